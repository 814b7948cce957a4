// Speech ranges from window probabilities: ends after silence, cuts of over-long speech, minimum length and padding.
#include <gtest/gtest.h>

#include <limits>

#include "Ostrelline/VAD/SpeechSegmentation.hpp"
#include "Ostrelline/VAD/VadManager.hpp"

namespace ostrelline {
namespace {

using Ranges = std::vector<SpeechSampleRange>;

VadSegmentationConfig oneSecondMaximum(bool useLongest = true) {
    return VadSegmentationConfig(0.15, 0.75, 1.0, 0.0, 0.3f, std::nullopt, 0.15f, 0.098, useLongest);
}

TEST(SpeechSegmentationTest, RangesOfTheTables) {
    const VadSegmentationConfig defaults;
    const VadSegmentationConfig noPadding(0.15, 0.75, 14.0, 0.0);
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::int64_t length;
        VadSegmentationConfig config;
        Ranges expected;
    };
    const Case cases[] = {
        {"speech then silence", {0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, 10 * 4096, defaults,
         {{2496, 17984}}},
        {"trailing speech", {0.9f, 0.9f}, 5000, defaults, {{0, 5000}}},
        {"cut at the longest candidate", {0.9f, 0.5f, 0.9f, 0.9f, 0.9f}, 20480, oneSecondMaximum(),
         {{0, 4096}, {8192, 20480}}},
        {"cut where the candidate ends", {0.9f, 0.5f, 0.5f, 0.9f, 0.9f}, 20480, oneSecondMaximum(),
         {{0, 4096}, {16384, 20480}}},
        {"too short", {0.9f}, 2399, defaults, {}},
        {"just long enough", {0.9f}, 2400, defaults, {{0, 2400}}},
        {"nothing", {}, 4096, defaults, {}},
        {"between the thresholds", {0.9f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f}, 6 * 4096, noPadding, {{0, 6 * 4096}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detectSpeechSampleRanges(c.probabilities, c.length, 0.85f, c.config), c.expected) << c.name;
    }
}

TEST(SpeechSegmentationTest, CandidateChoiceWithoutAClearSilence) {
    // Two candidates above the split threshold: the shorter, later one is
    // used only when the longest is not asked for.
    const std::vector<float> probabilities{0.9f, 0.5f, 0.5f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f};
    // Maximum 2 s: 32000 - 4096 = 27904 samples of speech before a cut.
    const auto config = [](bool longest) {
        return VadSegmentationConfig(0.15, 0.75, 2.0, 0.0, 0.3f, std::nullopt, 0.15f, 0.098, longest);
    };
    EXPECT_EQ(detectSpeechSampleRanges(probabilities, 8 * 4096, 0.85f, config(true)),
              (Ranges{{0, 4096}, {12288, 8 * 4096}}));
    EXPECT_EQ(detectSpeechSampleRanges(probabilities, 8 * 4096, 0.85f, config(false)),
              (Ranges{{0, 16384}, {20480, 8 * 4096}}));
    // A clear silence (at or below 0.3) wins over a longer unclear one.
    const std::vector<float> clear{0.9f, 0.5f, 0.5f, 0.9f, 0.2f, 0.9f, 0.9f, 0.9f};
    EXPECT_EQ(detectSpeechSampleRanges(clear, 8 * 4096, 0.85f, config(true)),
              (Ranges{{0, 16384}, {20480, 8 * 4096}}));
}

TEST(SpeechSegmentationTest, UninterruptedSpeechIsCutAtTheMaximum) {
    const std::vector<float> probabilities(60, 0.9f);
    const std::int64_t length = 60 * 4096;
    const Ranges ranges = detectSpeechSampleRanges(probabilities, length, 0.85f, VadSegmentationConfig());
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], (SpeechSampleRange{0, 53 * 4096 + 1600}));
    EXPECT_EQ(ranges[1], (SpeechSampleRange{54 * 4096 - 1600, length}));

    // Without a limit it stays one range.
    const VadSegmentationConfig unlimited(0.15, 0.75, std::numeric_limits<double>::infinity());
    EXPECT_EQ(detectSpeechSampleRanges(probabilities, length, 0.85f, unlimited), (Ranges{{0, length}}));
}

TEST(SpeechSegmentationTest, NarrowGapsShareThePadding) {
    // Minimum silence 0: every silent window ends speech at once. Ranges
    // (0, 4096) and (8192, ...); padding 0.16 s (2560) exceeds half the gap.
    const VadSegmentationConfig config(0.15, 0.0, 14.0, 0.16);
    const Ranges ranges = detectSpeechSampleRanges(std::vector<float>{0.9f, 0.1f, 0.9f}, 12288, 0.85f, config);
    EXPECT_EQ(ranges, (Ranges{{0, 4096 + 2048}, {8192 - 2048, 12288}}));

    // A gap of 1000 samples with padding 1600: 500 on each side; the ends
    // stay within the audio.
    Ranges gap{{2000, 10000}, {11000, 19000}};
    padSpeechSampleRanges(gap, 1600, 20000);
    EXPECT_EQ(gap, (Ranges{{400, 10500}, {10500, 20000}}));
}

TEST(SpeechSegmentationTest, ManagerTurnsRangesIntoSeconds) {
    VadManager engine(VadConfig::defaults(), std::shared_ptr<coreml::MLModel>());
    std::vector<VadResult> results;
    for (const float p : {0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}) {
        results.push_back(VadResult{p, p >= 0.85f, 0, VadState::initial()});
    }
    const std::vector<VadSegment> segments = engine.segmentSpeech(results, 10 * 4096);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_DOUBLE_EQ(segments[0].startTime, 0.156);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 1.124);
    EXPECT_TRUE(engine.segmentSpeech(results, 0).empty());
    EXPECT_TRUE(engine.segmentSpeech(std::vector<VadResult>{}, 4096).empty());

    // A negative threshold of 0.5 makes 0.65 the speech threshold.
    const VadSegmentationConfig negative(0.15, 0.75, 14.0, 0.0, 0.3f, 0.5f);
    std::vector<VadResult> soft(3, VadResult{0.7f, false, 0, VadState::initial()});
    EXPECT_EQ(engine.segmentSpeech(soft, 3 * 4096, negative), (std::vector<VadSegment>{{0.0, 0.768}}));
}

}  // namespace
}  // namespace ostrelline
