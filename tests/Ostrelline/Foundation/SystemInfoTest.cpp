/*
 * Checks the one-line description of the host machine, its single appearance in the log, and two
 * vector operations, L2 normalisation and log-sum-exp. The summary is tested with a made-up host
 * for exact text and with the real one for its form only. The numeric tests concentrate on empty,
 * zero, infinite and NaN input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/SystemInfo.hpp"
#include "Ostrelline/Foundation/VDSPOperations.hpp"
#include "platform/foundation/Regex.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;

TEST(SystemInfo, SummaryOfAHostAndItsChipFallbacks) {
    // 32ull << 30 is 34359738368 bytes and must print as 32 GB, so the units are powers of 1024.
    SystemInfo::Host host{"6.1.0 (Debian GNU/Linux 12 (bookworm))", "x86_64", std::string("AMD EPYC 7B13"),
                          std::string("Standard PC"), 8, 16, 32ull << 30, false};
    EXPECT_EQ(SystemInfo::summary(host),
              "Linux 6.1.0 (Debian GNU/Linux 12 (bookworm)), arch=x86_64, chip=AMD EPYC 7B13, cores=8/16, "
              "mem=32 GB, rosetta=false");
    // The chip name falls back in steps: processor brand, then hardware model, then a fixed word.
    host.cpuBrand.reset();
    EXPECT_NE(SystemInfo::summary(host).find(", chip=Standard PC,"), std::string::npos);
    host.hardwareModel.reset();
    EXPECT_NE(SystemInfo::summary(host).find(", chip=UnknownChip,"), std::string::npos);

    platform::Regex form("^Linux .+, arch=[^,]+, chip=.+, cores=\\d+/\\d+, mem=[0-9.]+ [KMGTP]B, rosetta=false$");
    EXPECT_TRUE(form.matchesAny(SystemInfo::summary())) << SystemInfo::summary();
    EXPECT_FALSE(SystemInfo::isAppleSilicon);
    EXPECT_FALSE(SystemInfo::isIntelMac);
    EXPECT_TRUE(SystemInfo::currentResidentMemoryBytes());
    EXPECT_TRUE(SystemInfo::peakResidentMemoryBytes());
}

TEST(SystemInfo, LogOnceWritesOneLinePerProcess) {
    // The capture has to exist before the first call, because the line is written once and would
    // not come again. Two threads race for it, and a later call must add nothing.
    velmora::testsupport::LogCapture log;
    AppLogger logger("test", "SystemInfo");
    std::thread a([&] { SystemInfo::logOnce(logger); });
    std::thread b([&] { SystemInfo::logOnce(logger); });
    a.join();
    b.join();
    SystemInfo::logOnce(logger);
    ASSERT_EQ(log.count("Host environment: "), 1u);
    EXPECT_EQ(log.records()[0].level, platform::os::LogLevel::info);
    EXPECT_EQ(log.messages()[0], "Host environment: " + SystemInfo::summary());
}

TEST(VDSPOperations, L2Normalize) {
    EXPECT_EQ(VDSPOperations::l2Normalize({3, 4}), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(VDSPOperations::l2Normalize({0, 0, 0}), (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());
    // One NaN makes the norm NaN, and dividing by it spreads NaN to every element.
    auto withNaN = VDSPOperations::l2Normalize({1, std::nanf("")});
    EXPECT_TRUE(std::isnan(withNaN[0]) && std::isnan(withNaN[1]));
    auto tiny = VDSPOperations::l2Normalize({1e-20f});  // the norm is raised to 1e-12
    EXPECT_FLOAT_EQ(tiny[0], 1e-8f);
}

TEST(VDSPOperations, LogSumExp) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({0, 0}), std::log(2.0f));
    EXPECT_EQ(VDSPOperations::logSumExp({5}), 5.0f);
    // exp(1000) overflows a float, so the result is only finite if the maximum is taken out first:
    // 1000 + log(1 + 1).
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({1000, 1000}), 1000.0f + std::log(2.0f));
    EXPECT_EQ(VDSPOperations::logSumExp({}), -inf);
    // With an infinite maximum, inf - inf gives NaN. A term of -inf, as in the last case, adds
    // exp(-inf) = 0 and changes nothing.
    EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp({1, inf})));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({-inf, 0}), 0.0f);
}
