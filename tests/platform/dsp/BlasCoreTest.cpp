/*
 * Checks how the OpenBLAS core is matched to the instruction set level in use. The decision is
 * first tested alone, as a table of level, detected core and environment flag. The second test
 * then looks at the core this process really ended up with and runs a small product on it. The
 * last one performs an actual switch, in a forked child because the core is process-wide state
 * that the other tests also read.
 */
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

TEST(BlasCoreTest, SwitchesToTheLevelsCoreUnlessTheOwnerNamedOne) {
    using platform::dsp::InstructionSet;
    struct Case {
        InstructionSet level;
        const char* detected;
        bool environment;
        std::optional<std::string> expected;
    };
    // An empty optional means the detected core stays. The spellings vary in case (COOPERLAKE,
    // sapphirerapids), so the lookup has to ignore case to satisfy the table.
    const std::vector<Case> cases{
        // An older core is upgraded on an AVX-512 processor.
        {InstructionSet::avx512, "Haswell", false, "SkylakeX"},
        {InstructionSet::avx512, "Zen", false, "SkylakeX"},
        {InstructionSet::avx512, "Prescott", false, "SkylakeX"},
        {InstructionSet::avx512, "SkylakeX", false, std::nullopt},
        {InstructionSet::avx512, "COOPERLAKE", false, std::nullopt},
        {InstructionSet::avx512, "SapphireRapids", false, std::nullopt},
        // Capped at AVX2: never an AVX-512 core; the library's AVX2 or older picks stay.
        {InstructionSet::avx2, "SkylakeX", false, "Haswell"},
        {InstructionSet::avx2, "sapphirerapids", false, "Haswell"},
        {InstructionSet::avx2, "Haswell", false, std::nullopt},
        {InstructionSet::avx2, "Zen", false, std::nullopt},
        {InstructionSet::avx2, "Prescott", false, std::nullopt},
        // Generic: no AVX core at all.
        {InstructionSet::generic, "SkylakeX", false, "Nehalem"},
        {InstructionSet::generic, "Zen", false, "Nehalem"},
        {InstructionSet::generic, "Sandybridge", false, "Nehalem"},
        {InstructionSet::generic, "Nehalem", false, std::nullopt},
        {InstructionSet::generic, "Prescott", false, std::nullopt},
        // OPENBLAS_CORETYPE is the owner's choice at every level.
        {InstructionSet::avx512, "Haswell", true, std::nullopt},
        {InstructionSet::avx2, "SkylakeX", true, std::nullopt},
        {InstructionSet::generic, "SkylakeX", true, std::nullopt},
    };
    // The environment flag is passed as an argument, so these cases give the same answer whatever
    // OPENBLAS_CORETYPE is set to.
    for (const auto& c : cases)
        EXPECT_EQ(platform::dsp::blasCoreSwitch(c.level, c.detected, c.environment), c.expected)
            << c.detected << " at " << platform::dsp::instructionSetName(c.level) << " environment=" << c.environment;
}

TEST(BlasCoreTest, StartUpChoiceIsTheActiveCoreOfTheLevelInUseAndKeepsAnOwnerChoice) {
    const BlasCore& core = platform::dsp::ensureBlasCore();
    EXPECT_EQ(core.active, openblas_get_corename());
    const auto level = platform::dsp::instructionSet();
    // A variable that is set but empty counts as no choice and falls through to the level checks.
    if (const char* named = std::getenv("OPENBLAS_CORETYPE"); named && *named) {
        EXPECT_EQ(core.choice, BlasCore::Choice::environment);
        EXPECT_EQ(core.active, core.detected);
    } else if (level == platform::dsp::InstructionSet::avx512) {
        // At AVX-512 the core must match the level exactly. Below that it may be older than the
        // level but not newer, which relies on the InstructionSet values being ordered.
        EXPECT_EQ(platform::dsp::blasCoreInstructionSet(core.active), level) << core.active << " (detected " << core.detected << ")";
    } else {
        EXPECT_LE(platform::dsp::blasCoreInstructionSet(core.active), level)
            << core.active << " (detected " << core.detected << ") at " << platform::dsp::instructionSetName(level);
    }
    // Products on the chosen core.
    const std::vector<float> a{1, 2, 3, 4, 5, 6}, b{1, 0, -1, 2, 0.5f, 1};
    std::vector<float> out(4);
    // A 2x3 matrix times a 3x2 one. The first entry is 1*1 + 2*(-1) + 3*0.5 = 0.5 and the full
    // result is 0.5, 7, 2, 16. These values are exact in float, so plain equality works.
    platform::dsp::matrixMultiply(a.data(), b.data(), out.data(), 2, 2, 3);
    EXPECT_EQ(out, (std::vector<float>{1 - 2 + 1.5f, 4 + 3, 4 - 5 + 3, 10 + 6}));
}

TEST(BlasCoreTest, SwitchingChoosesTheNamedCoreAndRestoresTheEnvironment) {
    // In a child process: the switch changes the whole process's core.
    const char* before = std::getenv("OPENBLAS_CORETYPE");
    // The marker keeps an unset variable distinct from one set to an empty string.
    const std::string saved = before ? before : "<unset>";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string active = platform::dsp::switchBlasCore("Sandybridge");
        const char* after = std::getenv("OPENBLAS_CORETYPE");
        const bool restored = (after ? std::string(after) : "<unset>") == saved;
        // The verdict travels as the exit code, because a gtest failure recorded in the child
        // would not reach the parent. _Exit skips the exit handlers and static destructors
        // inherited from the parent.
        std::_Exit(active == "Sandybridge" && active == openblas_get_corename() && restored ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code is meaningful only after a normal exit. A child killed by a signal, such as an
    // illegal instruction, fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
