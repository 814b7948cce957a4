#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/BlasCore.hpp"
#include "platform/dsp/VectorOps.hpp"

extern "C" char* openblas_get_corename(void);

namespace {

using platform::dsp::BlasCore;

TEST(BlasCoreTest, UpgradesOnlyAnOlderCoreOnAnAvx512ProcessorWithoutAnOwnerChoice) {
    struct Case {
        bool avx512;
        const char* detected;
        bool environment;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {true, "Haswell", false, "SkylakeX"},   {true, "Zen", false, "SkylakeX"},       {true, "Prescott", false, "SkylakeX"},
        {true, "SkylakeX", false, std::nullopt}, {true, "COOPERLAKE", false, std::nullopt}, {true, "SapphireRapids", false, std::nullopt},
        {true, "Haswell", true, std::nullopt},  {false, "Haswell", false, std::nullopt}, {false, "Prescott", false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::dsp::blasCoreUpgrade(c.avx512, c.detected, c.environment), c.expected)
            << c.detected << " avx512=" << c.avx512 << " environment=" << c.environment;
}

TEST(BlasCoreTest, StartUpChoiceIsTheActiveCoreAndKeepsAnOwnerChoice) {
    const BlasCore& core = platform::dsp::ensureBlasCore();
    EXPECT_EQ(core.active, openblas_get_corename());
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    if (const char* named = std::getenv("OPENBLAS_CORETYPE"); named && *named) {
        EXPECT_EQ(core.choice, BlasCore::Choice::environment);
        EXPECT_EQ(core.active, core.detected);
    } else if (avx512) {
        EXPECT_TRUE(platform::dsp::isAvx512BlasCore(core.active)) << core.active << " (detected " << core.detected << ")";
    }
    // Products on the chosen core.
    const std::vector<float> a{1, 2, 3, 4, 5, 6}, b{1, 0, -1, 2, 0.5f, 1};
    std::vector<float> out(4);
    platform::dsp::matrixMultiply(a.data(), b.data(), out.data(), 2, 2, 3);
    EXPECT_EQ(out, (std::vector<float>{1 - 2 + 1.5f, 4 + 3, 4 - 5 + 3, 10 + 6}));
}

TEST(BlasCoreTest, SwitchingChoosesTheNamedCoreAndRestoresTheEnvironment) {
    // In a child process: the switch changes the whole process's core.
    const char* before = std::getenv("OPENBLAS_CORETYPE");
    const std::string saved = before ? before : "<unset>";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string active = platform::dsp::switchBlasCore("Sandybridge");
        const char* after = std::getenv("OPENBLAS_CORETYPE");
        const bool restored = (after ? std::string(after) : "<unset>") == saved;
        std::_Exit(active == "Sandybridge" && active == openblas_get_corename() && restored ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
