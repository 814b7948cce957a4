#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/TdtDecoderV3.hpp"

namespace ostrelline {
namespace {

constexpr int kBlank = 8192;

// 506 and 1502 are blocklisted English pieces; 600 and 601 French ones;
// 700 is Cyrillic.
const TokenVocabulary kTdtScriptFilterVocabulary{
    {506, "\xE2\x96\x81the"}, {1502, "\xE2\x96\x81" "and"}, {600, "\xE2\x96\x81le"},
    {601, "\xE2\x96\x81\xC3\xA9t\xC3\xA9"}, {700, "\xE2\x96\x81\xD0\xB4\xD0\xB0"}, {3, "\xE2\x96\x81"},
};

TEST(EnglishBlocklistTest, ListHoldsTheFortyFourIds) {
    const auto& ids = TdtDecoderV3::englishBlocklistIds();
    EXPECT_EQ(ids.size(), 44u);
    EXPECT_TRUE(ids.contains(506));
    EXPECT_TRUE(ids.contains(5726));
    EXPECT_FALSE(ids.contains(600));
}

TEST(EnglishBlocklistTest, ReplacesWithTheBestLatinCandidate) {
    struct Case {
        int label;
        std::vector<int> ids;
        std::vector<float> logits;
        int expectedLabel;
        std::optional<double> expectedScore;  // none: unchanged
    };
    const double e1 = std::exp(-1.0), e2 = std::exp(-2.0);
    const Case cases[] = {
        // The second candidate is the first acceptable one.
        {506, {506, 600, 601}, {2.0f, 1.0f, 0.0f}, 600, e1 / (1 + e1 + e2)},
        // Ties keep the earlier position; an empty cleaned piece is accepted.
        {506, {3, 600}, {1.0f, 1.0f}, 3, 0.5},
        // The softmax covers the whole logit list, also beyond the ids.
        {506, {600}, {1.0f, 1.0f}, 600, 0.5},
        // Not blocklisted, or the blank: unchanged.
        {600, {601}, {5.0f}, 600, std::nullopt},
        {kBlank, {600}, {5.0f}, kBlank, std::nullopt},
        // Only the blank, other blocklisted ids, unknown ids and non-Latin pieces.
        {506, {kBlank, 1502, 99, 700}, {4.0f, 3.0f, 2.0f, 1.0f}, 506, std::nullopt},
        {506, {}, {}, 506, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedLabel);
        int label = c.label;
        float score = 0.25f;
        TdtDecoderV3::applyEnglishBlocklist(label, score, c.ids, c.logits, kTdtScriptFilterVocabulary, kBlank);
        EXPECT_EQ(label, c.expectedLabel);
        EXPECT_NEAR(score, c.expectedScore.value_or(0.25), 1e-6);
    }
}

TEST(EnglishBlocklistTest, NonFiniteLogits) {
    const float inf = std::numeric_limits<float>::infinity();
    int label = 506;
    float score = 0.25f;
    // The first accepted candidate is kept even at negative infinity.
    TdtDecoderV3::applyEnglishBlocklist(label, score, {600, 601}, {-inf, -inf}, kTdtScriptFilterVocabulary, kBlank);
    EXPECT_EQ(label, 600);
    EXPECT_EQ(score, 0.0f);
}

TEST(TokenLanguageFilterStepTest, ReplacesOnlyForeignPieces) {
    struct Case {
        int label;
        std::optional<Language> language;
        bool withTopK;
        int expectedLabel;
    };
    const Case cases[] = {
        {506, Language::russian, true, 700},
        {506, Language::french, true, 506},    // Latin already
        {3, Language::russian, true, 3},       // bare boundary mark
        {kBlank, Language::russian, true, kBlank},
        {99, Language::russian, true, 99},     // no piece
        {506, std::nullopt, true, 506},
        {506, Language::russian, false, 506},  // a model without top-K
        {506, Language::greek, true, 506},     // no Greek candidate: the Latin token stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int label = c.label;
        float score = 0.9f;
        const std::optional<std::vector<int>> ids =
            c.withTopK ? std::optional<std::vector<int>>({506, 700}) : std::nullopt;
        const std::optional<std::vector<float>> logits =
            c.withTopK ? std::optional<std::vector<float>>({1.0f, 1.0f}) : std::nullopt;
        TdtDecoderV3::tokenLanguageFilter(label, score, ids, logits, c.language, &kTdtScriptFilterVocabulary, kBlank);
        EXPECT_EQ(label, c.expectedLabel);
        // A replacement scores 1/2 (two equal logits); otherwise the score stays.
        EXPECT_FLOAT_EQ(score, c.expectedLabel == c.label ? 0.9f : 0.5f);
    }
}

}  // namespace
}  // namespace ostrelline
