/*
 * Checks how the instruction set level is chosen: a name is parsed, a requested cap is applied to
 * what the processor runs, and the process-wide level follows from both. The table tests pass
 * invented processors straight to the parsing and resolving functions, so their outcome does not
 * depend on the machine. The other two look at real processes: one compares the level in use with
 * a fresh resolution of the environment variable, and the last runs that test again in a child
 * process and reads its standard error.
 */
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/InstructionSet.hpp"
#include "tests/support/Subprocess.hpp"

namespace {

using platform::dsp::InstructionSet;

// Only case is ignored; the rest has to match exactly. The prefix "avx" and "avx2 " with its
// trailing blank give nullopt instead of the nearest level.
TEST(InstructionSetTest, ParsesTheThreeNamesInAnyCase) {
    const std::vector<std::pair<std::string, std::optional<InstructionSet>>> cases{
        {"avx512", InstructionSet::avx512}, {"AVX2", InstructionSet::avx2}, {"Generic", InstructionSet::generic},
        {"avx", std::nullopt},              {"sse4.2", std::nullopt},      {"", std::nullopt},
        {"avx2 ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(platform::dsp::parseInstructionSet(text), expected) << text;
}

TEST(InstructionSetTest, CapsAtTheRequestedLevelAndIgnoresAnUnknownOrHigherOneWithAWarning) {
    struct Case {
        InstructionSet processor;
        const char* requested;
        InstructionSet expected;
        const char* warning;  // nullptr: none
    };
    // The request can only lower the level. A null request leaves the processor's level as it is,
    // a request equal to it passes without a warning, and one above it is reported and ignored:
    // avx512 on an avx2 processor stays at avx2.
    const std::vector<Case> cases{
        {InstructionSet::avx512, nullptr, InstructionSet::avx512, nullptr},
        {InstructionSet::avx512, "", InstructionSet::avx512, nullptr},
        {InstructionSet::avx512, "avx512", InstructionSet::avx512, nullptr},
        {InstructionSet::avx512, "AVX2", InstructionSet::avx2, nullptr},
        {InstructionSet::avx512, "generic", InstructionSet::generic, nullptr},
        {InstructionSet::avx2, "avx2", InstructionSet::avx2, nullptr},
        {InstructionSet::avx2, "GENERIC", InstructionSet::generic, nullptr},
        {InstructionSet::avx2, "avx512", InstructionSet::avx2,
         "OSTRELLINE_MAX_ISA=avx512 is above what this processor runs; running avx2"},
        {InstructionSet::generic, "avx2", InstructionSet::generic,
         "OSTRELLINE_MAX_ISA=avx2 is above what this processor runs; running generic"},
        {InstructionSet::avx512, "sse2", InstructionSet::avx512,
         "OSTRELLINE_MAX_ISA=sse2 names no instruction set (avx512, avx2, generic); running avx512"},
    };
    for (const auto& c : cases) {
        std::string warning;
        EXPECT_EQ(platform::dsp::resolveInstructionSet(c.processor, c.requested, &warning), c.expected)
            << (c.requested ? c.requested : "(unset)");
        // A row without a warning expects the string to be still empty, so a needless warning
        // fails just as a missing one does.
        EXPECT_EQ(warning, c.warning ? c.warning : "") << (c.requested ? c.requested : "(unset)");
    }
}

TEST(InstructionSetTest, LevelInUseIsTheProcessorsCappedByTheVariable) {
    const InstructionSet level = platform::dsp::instructionSet();
    EXPECT_EQ(level, platform::dsp::resolveInstructionSet(platform::dsp::processorInstructionSet(),
                                                          std::getenv("OSTRELLINE_MAX_ISA"), nullptr));
    // Ties allows() to the order of the enumerators: at level avx2 it has to accept generic and
    // avx2 and refuse avx512.
    for (const auto other : {InstructionSet::generic, InstructionSet::avx2, InstructionSet::avx512})
        EXPECT_EQ(platform::dsp::allows(other), other <= level) << platform::dsp::instructionSetName(other);
}

// The variable is read once per process: the check runs in a child process
// (which level it names is the table's above: under an emulator the child may
// run on the real processor).
TEST(InstructionSetTest, AnIgnoredValueIsReportedOnceOnStandardErrorAsTheRuntimesWarnings) {
    // On Linux /proc/self/exe is the running test binary. The filter picks the test that asks for
    // the level in use, which makes the child read the variable set here.
    const auto run = [](const std::string& value) {
        velmora::testing::ProcessOptions options;
        options.environment["OSTRELLINE_MAX_ISA"] = value;
        return velmora::testing::runProcess("/proc/self/exe",
                                            {"--gtest_filter=InstructionSetTest.LevelInUseIsTheProcessorsCappedByTheVariable"},
                                            options);
    };
    const auto ignored = run("sse9");
    EXPECT_EQ(ignored.exitStatus, 0) << ignored.standardOutput;
    const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[WARN\] \[Ostrelline\.InstructionSet\] OSTRELLINE_MAX_ISA=sse9 names no )"
                          R"(instruction set \(avx512, avx2, generic\); running (avx512|avx2|generic))");
    std::istringstream lines(ignored.standardError);
    // The first counter takes each line that mentions the variable, the second only those that fit
    // the whole log format. Both at 1 means one report, in the right form.
    int warnings = 0, matching = 0;
    for (std::string text; std::getline(lines, text);) {
        if (text.find("OSTRELLINE_MAX_ISA") == std::string::npos) continue;
        ++warnings;
        matching += std::regex_match(text, line) ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1) << ignored.standardError;
    EXPECT_EQ(matching, 1) << ignored.standardError;

    // The lowest level is a valid cap on any processor, so the child must stay silent wherever
    // this runs.
    const auto accepted = run("generic");
    EXPECT_EQ(accepted.exitStatus, 0) << accepted.standardOutput;
    EXPECT_EQ(accepted.standardError.find("OSTRELLINE_MAX_ISA"), std::string::npos) << accepted.standardError;
}

}  // namespace
