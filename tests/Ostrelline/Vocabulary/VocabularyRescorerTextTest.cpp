/*
 * Pins the text and configuration side of the rescorer with fixed inputs and exact expected
 * results. Tokens become words with token index ranges, spellings become normalized forms that are
 * compared by similarity, and words are located as byte ranges in a text from which substrings are
 * cut. The configuration tests read environment variables and check the weight computed from a
 * token count. Most calls are static and independent; the pooled forms need a rescorer built over
 * a vocabulary. Ranges are half-open throughout, and a missing value marks a result that could not
 * be determined.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "tests/Ostrelline/Vocabulary/RescorerFixtures.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace ostrelline {
namespace {

using R = VocabularyRescorer;
using Range = R::Range;

// The second and last fields are the same for every token, so cases differ only in piece text and
// times.
TokenTiming token(const std::string& piece, double start, double end) { return TokenTiming{piece, 0, start, end, 1}; }

TEST(VocabularyRescorerTextTest, BuildsWordsWithTokenRanges) {
    // U+2581 at the front of a piece starts a new word. The blank at index 2 adds no text or time
    // but still occupies an index, so "world" has range 3 to 4, and "hello" ends at 0.2 rather
    // than 0.3.
    const auto words = R::buildWordTimings(
        {token("\u2581hel", 0, 0.1), token("lo", 0.1, 0.2), token("<blank>", 0.2, 0.3), token("\u2581world", 0.3, 0.5)});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (R::WordTiming{"hello", 0, 0.2, Range{0, 2}}));
    EXPECT_EQ(words[1], (R::WordTiming{"world", 0.3, 0.5, Range{3, 4}}));

    // Tokens 0 and 2 form "ab", but a contiguous range would also take in the padding token 1. The
    // word and its times survive; only the range is given up.
    const auto split = R::buildWordTimings({token("\u2581a", 0, 0.1), token("<pad>", 0.1, 0.2), token("b", 0.2, 0.3)});
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0], (R::WordTiming{"ab", 0, 0.3, std::nullopt})) << "a skipped token inside a word breaks the range";

    // Without any marker the first piece still opens a word, and later pieces join it.
    const auto unmarked = R::buildWordTimings({token("he", 0, 0.1), token("llo", 0.1, 0.2)});
    ASSERT_EQ(unmarked.size(), 1u);
    EXPECT_EQ(unmarked[0].word, "hello");

    // The word starts at 0.5, when "x" begins, not at the marker's 0, and its range leaves index 0
    // out. A leading plain space separates words just as the marker does, which is why "y" stands
    // alone.
    const auto lone = R::buildWordTimings({token("\u2581", 0, 0.1), token("x", 0.5, 0.6), token(" y", 0.6, 0.7)});
    ASSERT_EQ(lone.size(), 2u);
    EXPECT_EQ(lone[0], (R::WordTiming{"x", 0.5, 0.6, Range{1, 2}})) << "a lone marker opens no word";
    EXPECT_EQ(lone[1].word, "y");
    EXPECT_TRUE(R::buildWordTimings({}).empty());
}

TEST(VocabularyRescorerTextTest, NormalizesForSimilarity) {
    // Hyphens and apostrophes are kept, while other punctuation vanishes without leaving a gap, so
    // "A.B.C." gives "abc". Whitespace runs, including line breaks, shrink to one space and are
    // trimmed at the ends. Lowercasing reaches beyond ASCII, as the accented E shows.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"Hello, World!", "hello world"}, {"e-mail", "e-mail"},   {"A.B.C.", "abc"},
        {"  New\r\nYork ", "new york"},   {"A+B", "ab"},          {"!!!", ""},
        {"It's\tfine", "it's fine"},      {"Caf\u00C9 2", "caf\u00E9 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(R::normalizeForSimilarity(c.input), c.expected) << c.input;
}

TEST(VocabularyRescorerTextTest, NormalizedFormsDropRepeats) {
    // "PIXL!" normalizes to the same "pixl" as the term and is dropped, and the empty alias yields
    // no form. The number is the word count, and the last field holds the alias text, or nothing
    // for the term's own spelling.
    const auto forms = R::normalizedForms("Pixl", {"PIXL!", "pix el", ""});
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0], (R::NormalizedForm{"pixl", 1, std::nullopt}));
    EXPECT_EQ(forms[1], (R::NormalizedForm{"pix el", 2, std::string("pix el")}));

    // Entries spelled alike pool their aliases.
    const auto rescorer = rescorertest::rescorer(rescorertest::vocabulary(
        {rescorertest::term("Oregano", {1}, std::vector<std::string>{"origano"}),
         rescorertest::term("oregano", {1}, std::vector<std::string>{"oreganno"})}));
    // Asking for the first entry alone also returns the second entry's alias, because both
    // normalize to "oregano". That shared spelling appears once, giving three forms.
    const auto pooled = rescorer.buildNormalizedForms(rescorer.vocabulary.terms[0]);
    ASSERT_EQ(pooled.size(), 3u);
    EXPECT_EQ(pooled[1].normalized, "origano");
    EXPECT_EQ(pooled[2].normalized, "oreganno");
    EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(), (std::unordered_set<std::string>{"oregano", "origano", "oreganno"}));
}

TEST(VocabularyRescorerTextTest, SimilarityAndCapitalization) {
    EXPECT_FLOAT_EQ(R::stringSimilarity("", ""), 1.0f);
    EXPECT_FLOAT_EQ(R::stringSimilarity("Oregano", "oregano"), 1.0f);
    // Similarity is one minus edit distance over the longer length: one substitution in three
    // letters gives 0.667. "flaw" to "lawn" takes two edits in four letters, giving 0.5.
    EXPECT_NEAR(R::stringSimilarity("cat", "cut"), 0.667f, 0.001f);
    EXPECT_FLOAT_EQ(R::stringSimilarity("flaw", "lawn"), 0.5f);

    // A leading capital in the original raises only the replacement's first character; the rest
    // stays as given, so "PIXL" is not lowered. Digits and empty strings pass through. Uppercasing
    // can lengthen the text: sharp s becomes "SS".
    const struct {
        std::string original;
        std::string replacement;
        std::string expected;
    } cases[] = {
        {"Pixel", "pixl", "Pixl"}, {"pixel", "pixl", "pixl"}, {"Pixel", "PIXL", "PIXL"},
        {"Pixel", "2pac", "2pac"}, {"", "pixl", "pixl"},      {"Pixel", "", ""},
        {"Straße", "\u00DFtr", "SStr"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::preserveCapitalization(c.original, c.replacement), c.expected) << c.original << " " << c.replacement;
    }
}

TEST(VocabularyRescorerTextTest, AlignsWordsToUTF8Ranges) {
    const std::string quoted = "I said \u201Chello\u201D.";
    const auto ranges = R::alignBaseWordsToUTF8Ranges(quoted, {"I", "said", "\u201Chello\u201D."});
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0], (Range{0, 1}));
    EXPECT_EQ(ranges[1], (Range{2, 6}));
    ASSERT_TRUE(ranges[2]);
    // The curly quotes take three bytes each, so the fourth word begins at byte 7 but its range
    // covers only bytes 10 to 15. Quotes and the full stop are left outside the range.
    EXPECT_EQ(R::substring(quoted, *ranges[2]), "hello");

    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("go go", {"go"}), std::vector<std::optional<Range>>{std::nullopt})
        << "a letter left uncovered";
    // The apostrophe could sit at byte 1 or byte 2. Ambiguity for one word voids the entire
    // result, so "x" and "y" get no range either.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("x''y", {"x", "'", "y"}), std::vector<std::optional<Range>>(3))
        << "two placements";
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("(hello)", {"(hello)"}), std::vector<std::optional<Range>>(1))
        << "an opening parenthesis is no safe boundary";
    // The dollar sign stays inside the range, unlike surrounding quotes or a trailing full stop.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("costs $5", {"costs", "$5"})[1], (Range{6, 8}));
    // One empty word makes the whole alignment fail, yet the result still has one entry per word.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges("a b", {"a", ""}), std::vector<std::optional<Range>>(2));
    EXPECT_TRUE(R::alignBaseWordsToUTF8Ranges("a b", {}).empty());
}

TEST(VocabularyRescorerTextTest, AlignmentOfRepetitiveTextsStaysFast) {
    // Every word can sit on many dashes, and a trailing letter defeats every
    // placement: a plain depth-first search would try them all.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "- ";
    text += "x";
    const std::vector<std::string> words(60, "-");
    const auto ranges = R::alignBaseWordsToUTF8Ranges(text, words);
    EXPECT_EQ(ranges, std::vector<std::optional<Range>>(60));

    // A long text that does align must still resolve to its last word. The trailing comma is part
    // of each word given but not of the range found.
    std::string exact;
    for (int i = 0; i < 300; ++i) exact += "word" + std::to_string(i) + ", ";
    std::vector<std::string> exactWords;
    for (int i = 0; i < 300; ++i) exactWords.push_back("word" + std::to_string(i) + ",");
    const auto found = R::alignBaseWordsToUTF8Ranges(exact, exactWords);
    ASSERT_TRUE(found[299]);
    EXPECT_EQ(R::substring(exact, *found[299]), "word299");
}

TEST(VocabularyRescorerTextTest, SubstringChecksOffsets) {
    const std::string text = "caf\u00E9 ok";
    // The accented letter occupies bytes 3 and 4, so an end of 5 is a character boundary and 4 is
    // not. Negative, reversed and overlong ranges also yield nothing instead of being clamped.
    EXPECT_EQ(R::substring(text, Range{0, 5}), "caf\u00E9");
    EXPECT_EQ(R::substring(text, Range{0, 4}), std::nullopt) << "inside a two-byte character";
    EXPECT_EQ(R::substring(text, Range{-1, 2}), std::nullopt);
    EXPECT_EQ(R::substring(text, Range{3, 2}), std::nullopt);
    EXPECT_EQ(R::substring(text, Range{0, 99}), std::nullopt);
}

TEST(VocabularyRescorerTextTest, StopwordSets) {
    // The exact sizes make any addition or removal show up here. "first" separates the two sets:
    // it counts as a stopword in one and not in the other.
    EXPECT_EQ(R::stopwords().size(), 122u);
    EXPECT_EQ(R::multiWordStopwords().size(), 83u);
    EXPECT_TRUE(R::stopwords().contains("first"));
    EXPECT_FALSE(R::multiWordStopwords().contains("first"));
    EXPECT_TRUE(R::multiWordStopwords().contains("of"));
}

TEST(VocabularyRescorerConfigTest, DefaultsAndEnvironment) {
    {
        velmora::testsupport::ScopedEnv pivot("OSTREL_CBW_TAPER_PIVOT", std::nullopt);
        velmora::testsupport::ScopedEnv exponent("OSTREL_CBW_TAPER_EXP", std::nullopt);
        velmora::testsupport::ScopedEnv single("OSTREL_SPOTTER_MIN_SIM", std::nullopt);
        velmora::testsupport::ScopedEnv multi("OSTREL_SPOTTER_MIN_SIM_MULTI", std::nullopt);
        velmora::testsupport::ScopedEnv rescue("OSTREL_SPOTTER_RESCUE", std::nullopt);
        // With no values given, the pivot is 1 and the exponent 2, so tapering has no effect on
        // terms of one or more tokens.
        EXPECT_EQ(R::Config::fromEnvironment(), (R::Config{true, 3, 1, 2.0f, 0.0f, 0.0f, true}));
    }
    // The pivot must be a whole integer with nothing around it: "4.0" and " 4" fall back to 1. The
    // switch ignores case, and an unknown word such as "maybe" leaves the default of true.
    const struct {
        const char* pivot;
        std::int64_t expectedPivot;
        const char* rescue;
        bool expectedRescue;
    } cases[] = {
        {"4", 4, "off", false}, {"4.0", 1, "NO", false}, {" 4", 1, "maybe", true}, {"four", 1, "On", true},
    };
    for (const auto& c : cases) {
        velmora::testsupport::ScopedEnv pivot("OSTREL_CBW_TAPER_PIVOT", c.pivot);
        velmora::testsupport::ScopedEnv exponent("OSTREL_CBW_TAPER_EXP", "1.5");
        velmora::testsupport::ScopedEnv rescue("OSTREL_SPOTTER_RESCUE", c.rescue);
        const auto config = R::Config::fromEnvironment();
        EXPECT_EQ(config.shortTermCbwTaperPivot, c.expectedPivot) << c.pivot;
        EXPECT_FLOAT_EQ(config.shortTermCbwTaperExponent, 1.5f);
        EXPECT_EQ(config.spotterRescueEnabled, c.expectedRescue) << c.rescue;
    }
}

TEST(VocabularyRescorerConfigTest, AdaptiveBoostWeight) {
    // Above the reference of 3 tokens, each doubling adds 0.3 of the base weight: 6 tokens give
    // 4.5 times 1.3, or 5.85, and 12 give 4.5 times 1.6, or 7.2. Smaller counts keep the base.
    const R::Config builtIn{true, 3, 1, 2.0f, 0, 0, true};
    const struct {
        std::int64_t tokens;
        float expected;
    } growth[] = {{0, 4.5f}, {1, 4.5f}, {3, 4.5f}, {4, 5.0602f}, {6, 5.85f}, {12, 7.2f}, {24, 8.55f}};
    for (const auto& c : growth) EXPECT_NEAR(builtIn.adaptiveCbw(4.5f, c.tokens), c.expected, 1e-3f) << c.tokens;

    // Below the pivot the weight is scaled by tokens over pivot, raised to the exponent: 2 tokens
    // give 4.5 times 4/9, or 2.0. Zero tokens count as one, so the weight stays at 0.5. Growth
    // above the reference still applies.
    const R::Config tapered{true, 3, 3, 2.0f, 0, 0, true};
    const struct {
        std::int64_t tokens;
        float expected;
    } taper[] = {{0, 0.5f}, {1, 0.5f}, {2, 2.0f}, {3, 4.5f}, {6, 5.85f}};
    for (const auto& c : taper) EXPECT_NEAR(tapered.adaptiveCbw(4.5f, c.tokens), c.expected, 1e-4f) << c.tokens;

    // Switching adaptation off bypasses the taper as well as the growth, even though the pivot of
    // 3 would otherwise reduce 2 tokens.
    const R::Config fixed{false, 3, 3, 2.0f, 0, 0, true};
    for (const std::int64_t tokens : {0, 2, 24}) EXPECT_FLOAT_EQ(fixed.adaptiveCbw(4.5f, tokens), 4.5f);
    // A reference count below 1 weighs as the default of 3, never infinite or NaN.
    for (const std::int64_t reference : {0, -2}) {
        const R::Config unusable{true, reference, 1, 2.0f, 0, 0, true};
        for (const auto& c : growth) {
            EXPECT_NEAR(unusable.adaptiveCbw(4.5f, c.tokens), c.expected, 1e-3f) << reference << " " << c.tokens;
        }
    }
}

TEST(VocabularyRescorerConfigTest, RawValues) {
    // Raw values are the enumerator names, matched with exact case; an unknown string gives no
    // value.
    EXPECT_EQ(R::parseCandidateOrigin("termCentricMultiWord"), R::CandidateOrigin::termCentricMultiWord);
    EXPECT_EQ(R::parseCandidateOrigin("TermCentricMultiWord"), std::nullopt);
    EXPECT_EQ(R::rawValue(R::CandidateOrigin::spotterRescue), "spotterRescue");
    EXPECT_EQ(R::parseLegacyApplicationOutcome("supersededByOverlap"), R::LegacyApplicationOutcome::supersededByOverlap);
    EXPECT_EQ(R::rawValue(R::LegacyApplicationOutcome::rejectedByComparison), "rejectedByComparison");
}

}  // namespace
}  // namespace ostrelline
