// Paraformer token times: fine fires, envelope, smoothing and percentiles,
// spans on silent and loud audio, the last token's cap, rescaled weights and
// the joining of continued pieces.

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "Ostrelline/Engines/Paraformer/ParaformerTimestamps.hpp"

namespace ostrelline {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace T = ParaformerTimestamps;

std::shared_ptr<MLMultiArray> logitsFor(const std::vector<int>& ids) {
    auto logits = MLMultiArray::make({1, static_cast<std::int64_t>(ids.size()), 12}, MLMultiArrayDataType::float16);
    for (std::size_t k = 0; k < ids.size(); ++k) logits->setValue({0, static_cast<std::int64_t>(k), ids[k]}, 1.0);
    return logits;
}

const std::unordered_map<int, std::string> kParaformerVocabulary{{1, "<s>"},          {2, "</s>"}, {3, "a"},  {4, "b"},
                                                       {5, "c"},            {6, "ni@@"}, {7, "\u2581hao"},
                                                       {8, "\u2581x@@"},    {9, ""}};

std::vector<TimestampedSegment> segments(const std::vector<int>& ids, const std::vector<float>& alphas,
                                         const std::vector<float>& audio) {
    return T::decodeWithTimestamps(*logitsFor(ids), static_cast<std::int64_t>(ids.size()), alphas, audio, kParaformerVocabulary);
}

void expectSegments(const std::vector<TimestampedSegment>& actual, const std::vector<TimestampedSegment>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].text, expected[i].text);
        EXPECT_NEAR(actual[i].startTime, expected[i].startTime, 1e-6);
        EXPECT_NEAR(actual[i].endTime, expected[i].endTime, 1e-6);
    }
}

TEST(ParaformerTimestamps, FiresEnvelopeSmoothingAndPercentiles) {
    EXPECT_EQ(T::cifWoHiddenFireIndices({0.5f, 0.5f, 0.5f, 0.5f}, 0.9999f), (std::vector<int>{1, 3}));
    EXPECT_EQ(T::cifWoHiddenFireIndices({2.5f, 0.0f}, 0.9999f), (std::vector<int>{0, 1}));
    // Two weights of 0.5, repeated three times, then the tail: fires at 0.02, 0.06 and 0.10 s.
    EXPECT_EQ(T::cifWoHiddenFireIndices({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.45f}, 0.9999f),
              (std::vector<int>{1, 3, 5}));

    struct Case {
        std::size_t samples;
        std::size_t frames;
    };
    for (const Case& c : {Case{160, 0}, Case{161, 1}, Case{319, 1}, Case{480, 3}, Case{0, 0}}) {
        EXPECT_EQ(T::energyEnvelope(std::vector<float>(c.samples, 0.5f), 16000, 0.01).size(), c.frames) << c.samples;
    }
    std::vector<float> blocks(480, 0.0f);
    std::fill(blocks.begin() + 160, blocks.begin() + 320, -0.5f);
    EXPECT_EQ(T::energyEnvelope(blocks, 16000, 0.01), (std::vector<float>{0.0f, 0.5f, 0.0f}));

    EXPECT_EQ(T::smooth({0, 3, 6, 9}, 3), (std::vector<float>{1.5f, 3, 6, 7.5f}));
    EXPECT_EQ(T::smooth({0, 3, 6}, 3), (std::vector<float>{0, 3, 6}));
    EXPECT_EQ(T::smooth({0, 3, 6, 9}, 1), (std::vector<float>{0, 3, 6, 9}));

    EXPECT_EQ(T::percentile({4, 1, 3, 2}, 0.5f), 2.0f);
    EXPECT_EQ(T::percentile({4, 1, 3, 2}, 0.1f), 1.0f);
    EXPECT_EQ(T::percentile({4, 1, 3, 2}, 1.0f), 4.0f);
    EXPECT_EQ(T::percentile({}, 0.5f), 0.0f);
}

TEST(ParaformerTimestamps, SilentAudioPlacesSpansBackToBack) {
    const std::vector<float> second(16000, 0.0f);
    // Fires at 0.02, 0.06, 0.10 s: a 0.04 s span counts as 0.1; twice the median gap (0.08) caps the last at 0.4.
    expectSegments(segments({3, 4}, {0.5f, 0.5f}, second), {{0.0, 0.1, "a"}, {0.1, 0.5, "b"}});
    // Fires at 0.30, 0.62, 0.94 s: the last token takes twice the median gap, 0.64 s, or the rest of shorter audio.
    const std::vector<float> slow(16, 0.0625f);
    expectSegments(segments({3, 4}, slow, std::vector<float>(32000, 0.0f)), {{0.0, 0.32, "a"}, {0.32, 0.96, "b"}});
    expectSegments(segments({3, 4}, slow, second), {{0.0, 0.32, "a"}, {0.32, 0.70, "b"}});
    // Spans never pass the end of the audio.
    expectSegments(segments({3, 4}, {0.5f, 0.5f}, std::vector<float>(2400, 0.0f)), {{0.0, 0.1, "a"}, {0.1, 0.15, "b"}});
}

TEST(ParaformerTimestamps, LoudRunsPlaceTheSpans) {
    // Loud from 0.05 to 0.15 s: smoothed frames 4 to 15 are above the threshold.
    std::vector<float> audio(16000, 0.0f);
    std::fill(audio.begin() + 800, audio.begin() + 2400, 0.5f);
    // The first token snaps to the run; the second finds only its last two frames and follows on.
    expectSegments(segments({3, 4}, {0.5f, 0.5f}, audio), {{0.04, 0.15, "a"}, {0.15, 0.55, "b"}});
}

TEST(ParaformerTimestamps, RescaledWeightsAndDegenerateInput) {
    const std::vector<float> second(16000, 0.0f);
    // One fire for three tokens: rescaled to 0.8 x 3 and 1.6, which fires three times, so two tokens get spans.
    const auto rescaled = segments({3, 4, 5}, {0.225f}, second);
    ASSERT_EQ(rescaled.size(), 2u);
    EXPECT_EQ(rescaled[0].text, "a");
    EXPECT_EQ(rescaled[1].text, "b");

    EXPECT_TRUE(segments({0, 1, 2, 11, 9}, {0.5f, 0.5f}, second).empty());  // no token
    EXPECT_TRUE(segments({3}, {}, second).empty());                           // one fire only
}

TEST(ParaformerTimestamps, ContinuedPiecesJoinTheNextPiece) {
    const std::vector<float> second(16000, 0.0f);
    // Fires at 0.02, 0.06, 0.10, 0.14 s.
    expectSegments(segments({6, 7, 8}, {0.5f, 0.5f, 0.5f}, second), {{0.0, 0.2, "nihao"}, {0.2, 0.6, "x"}});
}

}  // namespace
}  // namespace ostrelline
