/*
 * Checks how memory sizes are worded and that the host queries agree with uname and with each
 * other.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "platform/os/HostInfo.hpp"

namespace os = platform::os;

TEST(HostInfo, MemoryByteCountInThePlatformStyle) {
    // Units step by 1024. Kilobytes show no decimals, megabytes at most one and larger units at
    // most two, so 1536 reads 2 KB. One byte less than a mebibyte rounds to 1024 KB and is
    // therefore carried over to 1 MB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {993, "993 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1887437, "1.8 MB"},
        {16ull << 30, "16 GB"},
        {static_cast<std::uint64_t>(15.63 * (1ull << 30)), "15.63 GB"},
        {static_cast<std::uint64_t>(1.5 * (1ull << 40)), "1.5 TB"},
        {(1ull << 20) - 1, "1 MB"},
    };
    for (auto [bytes, text] : cases) EXPECT_EQ(os::formatMemoryByteCount(bytes), text) << bytes;
}

TEST(HostInfo, ReadsThisMachine) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(os::machineArchitecture(), names.machine);
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(os::operatingSystemVersionString().rfind(names.release, 0), 0u);
    EXPECT_GE(os::activeProcessorCount(), 1);
    EXPECT_GE(os::processorCount(), os::activeProcessorCount());
    EXPECT_GT(os::physicalMemoryBytes(), 0u);
    auto resident = os::residentMemoryBytes();
    auto peak = os::peakResidentMemoryBytes();
    ASSERT_TRUE(resident && peak);
    EXPECT_GT(*resident, 0u);
    EXPECT_GE(*peak, *resident / 2);  // sampled at different moments; peak is not below now by much
}
