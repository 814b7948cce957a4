/*
 * Checks how the extractor compares an inserted text with its edited version and turns replaced
 * runs of words into pairs of original and corrected text. A table of examples drives one
 * parameterised test, which gathers the observations into plain string pairs and compares the
 * whole list. Separate tests cover the token limit, with the message it logs, and the phrase
 * normaliser from the corrections support header.
 */
#include <gtest/gtest.h>

#include "VelmoraCore/Corrections/CorrectionObservationExtractor.hpp"
#include "VelmoraCore/Corrections/CorrectionSupport.hpp"
#include "tests/support/LogCapture.hpp"

namespace velmora {
namespace {

struct ExtractionCase {
    const char* name;
    std::string inserted;
    std::string edited;
    std::vector<std::pair<std::string, std::string>> expected;  // original, corrected
};

class Extraction : public ::testing::TestWithParam<ExtractionCase> {};

TEST_P(Extraction, FindsTheReplacedRuns) {
    const auto& example = GetParam();
    // The two 3s cap the words on each side of a replaced run. Five words for five are skipped
    // although teh in the same text still gives a pair, and cat replaced by four words gives
    // nothing.
    CorrectionObservationExtractor extractor(3, 3);
    const auto observations = extractor.extract(example.inserted, example.edited, "com.example.notes");
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& observation : observations) {
        EXPECT_EQ(observation.bundleIdentifier, std::optional<std::string>("com.example.notes"));
        found.emplace_back(observation.original, observation.corrected);
    }
    // Comparing vectors makes order and repeats count: mending teh twice must give the same pair
    // twice.
    EXPECT_EQ(found, example.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Extraction,
    ::testing::Values(
        ExtractionCase{"OneWordReplaced", "I want to go to the beech.", "I want to go to the beach!",
                       {{"beech", "beach"}}},
        ExtractionCase{"CapitalisationOnly", "paris", "Paris", {}},
        ExtractionCase{"PunctuationOnly", "Hello, world.", "Hello world!", {}},
        ExtractionCase{"InsertedWord", "send it", "send it now", {}},
        ExtractionCase{"DeletedWord", "send it now", "send it", {}},
        ExtractionCase{"WholeTextReplaced", "good morning", "Hi There", {{"good morning", "Hi There"}}},
        ExtractionCase{"KeepsTheUsersCapitals", "their going home", "They're going home",
                       {{"their", "They're"}}},
        ExtractionCase{"TooManyOriginalWordsSkipsOnlyThatGap",
                       "one two three four five stop teh end", "six seven eight nine ten stop the end",
                       {{"teh", "the"}}},
        ExtractionCase{"TooManyCorrectedWords", "a cat b", "a dog eats some food b", {}},
        ExtractionCase{"TwoGapsInOrder", "teh cat sat on teh mat", "the cat sat on the mat",
                       {{"teh", "the"}, {"teh", "the"}}},
        ExtractionCase{"EmptyInserted", "", "hello", {}},
        ExtractionCase{"EmptyEdited", "hello", "", {}},
        ExtractionCase{"TypographicApostropheSplits", "don\u2019t go", "do not go",
                       {{"don t", "do not"}}},
        ExtractionCase{"AsciiApostropheJoins", "dont go", "don't go", {{"dont", "don't"}}},
        ExtractionCase{"HyphensSeparate", "rock-n-roll", "rock and roll", {{"n", "and"}}},
        // With equal subsequence lengths the walk skips original tokens first:
        // 'x a' against 'a y a' aligns the last 'a' with the first, leaving no
        // gap with two sides.
        // Skipping corrected tokens first would align nothing and report the
        // whole text.
        ExtractionCase{"TiesSkipOriginalTokensFirst", "x a", "a y a", {}},
        ExtractionCase{"TiesAfterACommonPrefix", "so x a", "so a y a", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Extraction, TextsBeyondTheAlignmentLimitGiveNothing) {
    // Word lists of n words ending in a typo that the edit mends.
    auto words = [](std::size_t n, const std::string& last) {
        std::string text;
        // Counting from 1 leaves room for the last word, so words(3, "teh") is "word word teh",
        // three tokens.
        for (std::size_t i = 1; i < n; ++i) text += "word ";
        return text + last;
    };
    const CorrectionObservationExtractor extractor(3, 3);
    const std::size_t limit = CorrectionObservationExtractor::maxAlignedTokens;
    testsupport::LogCapture logs;
    // Exactly the limit is still aligned, and nothing is logged.
    EXPECT_EQ(extractor.extract(words(limit, "teh"), words(limit, "the"), std::nullopt).size(), 1u);
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_TRUE(extractor.extract(words(limit + 1, "teh"), words(limit + 1, "the"), std::nullopt).empty());
    // One side over the limit is enough to refuse the pair, even when the other holds a single
    // word.
    EXPECT_TRUE(extractor.extract(words(limit + 1, "teh"), "the", std::nullopt).empty());
    // Both refusals log the figure 4000 as text, so this string has to change together with
    // maxAlignedTokens.
    EXPECT_EQ(logs.count("exceed the limit of 4000 per side"), 2u);
}

TEST(NormalizePhrase, TrimsCollapsesAndLowerCases) {
    EXPECT_EQ(corrections::normalizePhrase("  Hello\t  World\n"), "hello world");
    // A no-break space counts as white space too, so nothing is left.
    EXPECT_EQ(corrections::normalizePhrase(" \u00a0 "), "");
    // Lower-casing does not fold ß into ss, so the two spellings stay different phrases.
    EXPECT_EQ(corrections::normalizePhrase("STRASSE Stra\u00dfe"), "strasse stra\u00dfe");
}

}  // namespace
}  // namespace velmora
