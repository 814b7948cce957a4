/*
 * Checks the table of languages with their codes and scripts, the test whether a text fits a
 * script, and the choice of the best token for a script from a list of candidates. The last builds
 * on the others: a candidate's piece is looked up in the vocabulary, judged against the script,
 * and the fitting one with the highest logit wins. Its probability still comes from a softmax over
 * all candidates that have a logit, so rejected ones lower it.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/Language.hpp"
#include "Ostrelline/ASR/TokenLanguageFilter.hpp"

namespace ostrelline {
namespace {

TEST(LanguageTest, CodesScriptsAndParsing) {
    // The order of the list is part of the check, since its first and last entries are fixed below
    // along with its size.
    const auto& all = language::allCases();
    ASSERT_EQ(all.size(), 28u);
    EXPECT_EQ(all.front(), Language::english);
    EXPECT_EQ(all.back(), Language::greek);
    // Each code must lead back to its own language, so two languages sharing a code would fail
    // here.
    for (Language l : all) {
        auto parsed = language::parse(language::rawValue(l));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, l);
    }
    EXPECT_EQ(language::rawValue(Language::french), "fr");
    EXPECT_EQ(language::rawValue(Language::greek), "el");
    // The script belongs to the language and not to a region: Serbian is Cyrillic here while
    // Croatian and Bosnian are Latin.
    EXPECT_EQ(language::script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(language::script(Language::croatian), Script::latin);
    EXPECT_EQ(language::script(Language::bosnian), Script::latin);
    EXPECT_EQ(language::script(Language::greek), Script::greek);
    EXPECT_EQ(language::script(Language::ukrainian), Script::cyrillic);
    // Parsing is case-sensitive and gives no value, instead of a default, for an empty or unlisted
    // code.
    EXPECT_FALSE(language::parse("EN").has_value());
    EXPECT_FALSE(language::parse("").has_value());
    EXPECT_FALSE(language::parse("ja").has_value());
}

// One expectation per script, because a text may fit several scripts at once or none.
struct MatchCase {
    const char* text;
    bool latin;
    bool cyrillic;
    bool greek;
};

TEST(TokenLanguageFilterTest, ScriptRanges) {
    // Every character must fit, so an empty text fits all scripts and a Cyrillic letter next to a
    // Latin one fits none. ASCII digits, punctuation, the space and U+007F are neutral, but the
    // controls below U+0020 are not. The combining accent counts for Latin and Greek, the no-break
    // space for Latin alone. Some literals are split so that a following "d", "1" or "a" is not
    // read as part of the hex escape.
    const MatchCase cases[] = {
        {"", true, true, true},
        {"123,.!?", true, true, true},
        {" ", true, true, true},
        {"\x7F", true, true, true},
        {"hello", true, false, false},
        {"a1", true, false, false},
        {"\xC3\xA9t\xC3\xA9", true, false, false},            // été
        {"\xC5\x82\xC3\xB3" "d\xC5\xBA", true, false, false},    // łódź
        {"\xE1\xBA\xA1", true, false, false},                 // U+1EA1
        {"\xD0\xBF\xD1\x80\xD0\xB8", false, true, false},     // при
        {"\xD0\xBF" "1", false, true, false},
        {"\xCC\x81", true, false, true},                      // U+0301 combining acute
        {"\xCE\xB1\xCE\xB2", false, false, true},             // αβ
        {"\xE1\xBC\x80", false, false, true},                 // U+1F00
        {"\xD0\xBF" "a", false, false, false},                   // Cyrillic + Latin letter
        {"\t", false, false, false},                          // control below U+0020
        {"\n", false, false, false},
        {"\xE4\xB8\xAD", false, false, false},                // 中
        {"\xC2\xA0", true, false, false},                     // U+00A0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin);
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic);
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::greek), c.greek);
    }
}

// Piece 2 has to count as Cyrillic although the boundary mark in front is no Cyrillic letter, so
// the mark must not weigh against a script. Ids outside this table, such as 99, stand for tokens
// without a piece.
class FilterTopKTest : public ::testing::Test {
protected:
    // 1: Latin word, 2: Cyrillic word, 3: boundary mark only, 4: digits,
    // 5: another Cyrillic word, 6: Greek word.
    TokenVocabulary vocabulary{
        {1, "\xE2\x96\x81the"},
        {2, "\xE2\x96\x81\xD0\xBF\xD1\x80\xD0\xB8"},
        {3, "\xE2\x96\x81"},
        {4, "42"},
        {5, "\xD0\xB4\xD0\xB0"},
        {6, "\xCE\xB1"},
    };
};

TEST_F(FilterTopKTest, PicksBestFittingCandidate) {
    // Id 1 has the highest logit but is Latin, so id 2 with 2.0 beats id 5 with 1.0, although 5
    // comes first.
    auto result = TokenLanguageFilter::filterTopK({1, 5, 2}, {3.0f, 1.0f, 2.0f}, vocabulary,
                                                  Script::cyrillic);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->tokenId, 2);
    // The exponents are the logits less the maximum of 3: 0, -2 and -1. That gives 0.368 / 1.503,
    // about 0.245, with the rejected Latin candidate still in the sum.
    const double sum = std::exp(0.0) + std::exp(-2.0) + std::exp(-1.0);
    EXPECT_NEAR(result->probability, std::exp(-1.0) / sum, 1e-6);
}

TEST_F(FilterTopKTest, TiesKeepTheEarliestAndEqualLogitsGiveAThird) {
    auto result = TokenLanguageFilter::filterTopK({1, 5, 2}, {0.0f, 0.0f, 0.0f}, vocabulary,
                                                  Script::cyrillic);
    ASSERT_TRUE(result.has_value());
    // Ids 5 and 2 both fit with equal logits; a later candidate must be strictly better to replace
    // an earlier one.
    EXPECT_EQ(result->tokenId, 5);
    EXPECT_NEAR(result->probability, 1.0f / 3.0f, 1e-6);

    // Only id 6 is Greek, yet its probability is a third and not 1, because the two rejected
    // candidates share the softmax.
    auto single = TokenLanguageFilter::filterTopK({1, 6, 2}, {0.0f, 0.0f, 0.0f}, vocabulary,
                                                  Script::greek);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->tokenId, 6);
    EXPECT_NEAR(single->probability, 1.0f / 3.0f, 1e-6);
}

TEST_F(FilterTopKTest, BoundaryMarkAndNeutralPiecesFitEveryScript) {
    for (Script s : {Script::latin, Script::cyrillic, Script::greek}) {
        auto mark = TokenLanguageFilter::filterTopK({3}, {0.5f}, vocabulary, s);
        ASSERT_TRUE(mark.has_value());
        EXPECT_EQ(mark->tokenId, 3);
        // A lone candidate makes up the whole softmax, so its probability is 1 whatever its logit.
        EXPECT_FLOAT_EQ(mark->probability, 1.0f);
        auto digits = TokenLanguageFilter::filterTopK({4}, {0.5f}, vocabulary, s);
        ASSERT_TRUE(digits.has_value());
        EXPECT_EQ(digits->tokenId, 4);
    }
}

TEST_F(FilterTopKTest, UnknownIdsNeverWinButCountInTheSoftmax) {
    // Id 99 has no piece to judge and cannot be chosen in spite of its higher logit. It still
    // takes its share: exp(-4) / (1 + exp(-4)) is about 0.018 for id 2.
    auto result = TokenLanguageFilter::filterTopK({99, 2}, {5.0f, 1.0f}, vocabulary,
                                                  Script::cyrillic);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->tokenId, 2);
    EXPECT_NEAR(result->probability, std::exp(-4.0) / (1.0 + std::exp(-4.0)), 1e-6);
}

TEST_F(FilterTopKTest, NoCandidateEmptyInputsAndLengthMismatch) {
    // No value comes back when nothing fits, when a list is empty, or when the vocabulary knows
    // none of the ids.
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({1}, {1.0f}, vocabulary, Script::greek));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocabulary, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({1}, {}, vocabulary, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({1}, {1.0f}, {}, Script::latin));
    // Only the common prefix counts: id 2 beyond it is ignored.
    auto prefix = TokenLanguageFilter::filterTopK({1, 2}, {1.0f}, vocabulary, Script::latin);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(prefix->tokenId, 1);
    // The probability of exactly 1 shows that id 2, which has no logit, is left out of the softmax
    // as well.
    EXPECT_FLOAT_EQ(prefix->probability, 1.0f);
    // Id 2 would fit Cyrillic, but without a logit it is no candidate, and id 1 is Latin.
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({1, 2}, {1.0f}, vocabulary, Script::cyrillic));
}

TEST_F(FilterTopKTest, NonFiniteLogits) {
    // In plain softmax arithmetic these values lead to infinity less infinity or to a sum that is
    // not a number. The probability must come out as exactly 0 then, so the checks compare for
    // equality, while the choice of the token still works.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A positive infinity anywhere: probability 0 for the chosen candidate.
    auto positive = TokenLanguageFilter::filterTopK({1, 2}, {inf, 1.0f}, vocabulary,
                                                    Script::cyrillic);
    ASSERT_TRUE(positive.has_value());
    EXPECT_EQ(positive->tokenId, 2);
    EXPECT_EQ(positive->probability, 0.0f);
    // The first fitting candidate is taken even at negative infinity.
    auto negative = TokenLanguageFilter::filterTopK({2, 1}, {-inf, 0.0f}, vocabulary,
                                                    Script::cyrillic);
    // A search that starts from negative infinity and asks for something greater would find
    // nothing here, so the first fitting candidate has to be accepted without a comparison.
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->tokenId, 2);
    EXPECT_EQ(negative->probability, 0.0f);
    // A not-a-number logit makes the sum not a number: probability 0.
    auto notANumber = TokenLanguageFilter::filterTopK({2, 1}, {1.0f, nan}, vocabulary,
                                                      Script::cyrillic);
    // The bad logit belongs to the Latin candidate, which is not chosen but still spoils the
    // common sum.
    ASSERT_TRUE(notANumber.has_value());
    EXPECT_EQ(notANumber->tokenId, 2);
    EXPECT_EQ(notANumber->probability, 0.0f);
}

}  // namespace
}  // namespace ostrelline
