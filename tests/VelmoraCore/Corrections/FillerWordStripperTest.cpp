/*
 * Checks that filler words leave a text together with the punctuation and spacing they strand, and
 * that the words after them get a capital where a sentence now starts. A table gives each input
 * with its cleaned text and the number of fillers removed, and both are compared at once. A last
 * test replaces the default filler list with its own.
 */
#include <gtest/gtest.h>

#include "VelmoraCore/Corrections/FillerWordStripper.hpp"

namespace velmora {
namespace {

struct StripCase {
    const char* name;
    std::string text;
    std::string expected;
    std::int64_t removed;
};

class FillerStripping : public ::testing::TestWithParam<StripCase> {};

TEST_P(FillerStripping, RemovesFillers) {
    const auto& example = GetParam();
    const auto result = FillerWordStripper().strip(example.text);
    EXPECT_EQ(result, (FillerWordStripper::Result{example.expected, example.removed}));
}

// Fillers in full capitals stay, so UM is kept while Um and uM go. A filler must be a word by
// itself: uh-huh and erm's are untouched. In "so, um?" the comma goes and the question mark joins
// the word before, giving "so?".
INSTANTIATE_TEST_SUITE_P(
    Examples, FillerStripping,
    ::testing::Values(
        StripCase{"LeadingFillerWithComma", "um, hello there", "Hello there", 1},
        StripCase{"FillerBetweenCommas", "I was, uh, thinking", "I was, thinking", 1},
        StripCase{"FullStopMovesOntoThePrecedingWord", "We left um. Then we ate", "We left. Then we ate", 1},
        StripCase{"SeparatorBeforeTheFillerIsDropped", "so, um?", "so?", 1},
        StripCase{"AfterASentence", "Hello. um, yes", "Hello. Yes", 1},
        StripCase{"TrailingFiller", "It works uh", "It works", 1},
        StripCase{"TrailingFillerBeforeALineBreak", "It works uh\n", "It works", 1},
        StripCase{"MissingSpaceIsRestored", "Yes,um okay", "Yes, okay", 1},
        StripCase{"CapitalsStay", "UM is a unit", "UM is a unit", 0},
        StripCase{"CapitalisedFillerGoes", "Um is a unit", "Is a unit", 1},
        StripCase{"MixedCaseGoes", "well uM yes", "well yes", 1},
        StripCase{"CapitalsStayButLaterFillersGo", "UM, um, ok", "UM, ok", 1},
        StripCase{"PartsOfWords", "umbrella uh-huh erm's don't-um", "umbrella uh-huh erm's don't-um", 0},
        StripCase{"TypographicApostrophe", "erm\u2019s", "erm\u2019s", 0},
        StripCase{"OnlyFillers", "uh um uhh", "", 3},
        StripCase{"Empty", "", "", 0},
        StripCase{"Ellipsis", "And then uh\u2026 we left", "And then\u2026 We left", 1},
        StripCase{"NonASCIICapitalisation", "Bien. uh, \u00e9t\u00e9", "Bien. \u00c9t\u00e9", 1},
        StripCase{"TerminalMarksKeepTheirOrder", "Really uh?!", "Really?!", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FillerWordStripper, CustomFillersAreLiteralAndEmptyOnesAreDropped) {
    // The dot matches itself, not any character.
    const FillerWordStripper stripper({"", "a.b", "hmm"});
    EXPECT_EQ(stripper.strip("say a.b now").text, "say now");
    EXPECT_EQ(stripper.strip("say axb now").text, "say axb now");
    EXPECT_EQ(stripper.strip("hmm, fine").text, "Fine");

    // Dropping the empty string leaves an empty list, which does not bring the default fillers
    // back, so um stays.
    const FillerWordStripper none(std::vector<std::string>{""});
    EXPECT_EQ(none.strip("um, hi"), (FillerWordStripper::Result{"um, hi", 0}));
}

}  // namespace
}  // namespace velmora
