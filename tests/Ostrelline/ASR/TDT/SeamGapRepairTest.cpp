#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "FramePositionModels.hpp"
#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"

namespace ostrelline {
namespace {

using testing::kFrame;
using testing::PositionModelSet;

ChunkProcessor processorOver(std::vector<float> samples) {
    ChunkProcessor processor;
    processor.totalSamples = static_cast<int64_t>(samples.size());
    processor.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::move(samples));
    return processor;
}

TEST(SeamGapRepair, AdaptiveSpeechThreshold) {
    struct Case {
        float level;  // constant sample value
        float expected;
    };
    const Case cases[] = {{0.0f, 0.008f}, {0.1f, 0.008f}, {0.001f, 0.0005f}, {0.01f, 0.003f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_NEAR(processorOver(std::vector<float>(20 * kFrame + 100, c.level)).adaptiveSpeechRmsThreshold(),
                    c.expected, 1e-6);
    }
    // The 75th percentile of the non-silent frames: three quiet, one loud.
    std::vector<float> mixed(8 * kFrame, 0.0f);
    for (int64_t i = 0; i < 3 * kFrame; ++i) mixed[static_cast<std::size_t>(i)] = 0.004f;
    for (int64_t i = 3 * kFrame; i < 4 * kFrame; ++i) mixed[static_cast<std::size_t>(i)] = 0.02f;
    EXPECT_NEAR(processorOver(mixed).adaptiveSpeechRmsThreshold(), 0.006f, 1e-6);
}

TEST(SeamGapRepair, SpeechLikeSeconds) {
    std::vector<float> samples(10 * kFrame, 0.0f);
    for (int64_t i = 2 * kFrame; i < 7 * kFrame; ++i) samples[static_cast<std::size_t>(i)] = 0.01f;
    const ChunkProcessor processor = processorOver(samples);
    EXPECT_NEAR(processor.speechLikeSeconds(0, 10 * kFrame, 0.005f), 0.4, 1e-12);
    EXPECT_NEAR(processor.speechLikeSeconds(0, 10 * kFrame, 0.011f), 0.0, 1e-12);
    // Only whole frames that end by `to`: those at frames 2 and 3.
    EXPECT_NEAR(processor.speechLikeSeconds(2 * kFrame, 4 * kFrame + 1279, 0.005f), 0.16, 1e-12);
}

class SeamGapRepairEngine : public ::testing::Test {
protected:
    static constexpr int kFrames = 300;
    PositionModelSet set{kFrames};
    AsrManager engine{ASRConfig::defaults(), set.models()};
    ChunkProcessor processor = processorOver(testing::positionRecording(kFrames));
    ChunkProcessor::Vocabulary vocabulary{set.vocabulary.begin(), set.vocabulary.end()};

    std::vector<FrameToken> repair(std::vector<FrameToken> tokens, double minGapSeconds = 1.5) {
        return processor.repairSeamGaps(std::move(tokens), engine, 2, 240000, minGapSeconds, 0.0005f,
                                        ChunkProcessor::spliceSafeTokenIds(vocabulary), vocabulary, std::nullopt);
    }
    /// A planted word as the repair decodes it.
    static FrameToken at(int frame) { return {PositionModelSet::tokenAt(frame), frame, 0.9f, 1}; }
    /// A token of the merged list around a gap (an id of its own).
    static FrameToken anchor(int frame) { return {9000 + frame, frame, 0.5f, 1}; }
};

TEST_F(SeamGapRepairEngine, MinimumGapAndStrictBounds) {
    // Gap start 101 (after the token at 100), end 119: 18 frames qualify.
    const auto repaired = repair({anchor(100), anchor(119)});
    EXPECT_EQ(repaired, (std::vector<FrameToken>{anchor(100), at(105), at(115), anchor(119)}));
    EXPECT_EQ(set.frontEnd->callsSnapshot().size(), 1u);
    EXPECT_EQ(set.frontEnd->callsSnapshot()[0].firstFrame, 101);

    // 17 frames do not.
    EXPECT_EQ(repair({anchor(100), anchor(118)}), (std::vector<FrameToken>{anchor(100), anchor(118)}));
    EXPECT_EQ(set.frontEnd->callsSnapshot().size(), 1u);

    // A token at E − 1 is not recovered (E = 116 here, minimum gap 0.5 s = 6 frames).
    EXPECT_EQ(repair({anchor(100), anchor(116)}, 0.5), (std::vector<FrameToken>{anchor(100), at(105), anchor(116)}));
    // Its second pass tried the narrowed gap 106..116 at both window
    // starts and found nothing there: three decodes for this call.
    EXPECT_EQ(set.frontEnd->callsSnapshot().size(), 4u);
    // One token: unchanged, no decode.
    EXPECT_EQ(repair({anchor(100)}), (std::vector<FrameToken>{anchor(100)}));
    EXPECT_EQ(set.frontEnd->callsSnapshot().size(), 4u);
}

TEST_F(SeamGapRepairEngine, MinimumGapsBeyondAnyRecordingRepairNothing) {
    // Gaps longer than 2^31 frames (and an infinite one) are never reached.
    for (double minGapSeconds : {2e8, 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(minGapSeconds);
        EXPECT_EQ(repair({anchor(100), anchor(200)}, minGapSeconds),
                  (std::vector<FrameToken>{anchor(100), anchor(200)}));
    }
    EXPECT_TRUE(set.frontEnd->callsSnapshot().empty());
}

TEST_F(SeamGapRepairEngine, RepeatsOfTheAnchorsAreTrimmed) {
    // The token before the gap carries the id of the word at frame 105
    // (within 6 frames): that repeat is dropped.
    FrameToken before = at(100);
    before.token = PositionModelSet::tokenAt(105);
    const auto repaired = repair({before, anchor(125)});
    EXPECT_EQ(repaired, (std::vector<FrameToken>{before, at(115), anchor(125)}));
}

TEST_F(SeamGapRepairEngine, WindowNearTheEndStartsAWindowBeforeIt) {
    // Fewer than a window's samples follow the gap start: the window starts
    // at the total minus the window, rounded down to a frame.
    const auto repaired = repair({anchor(200), anchor(230)});
    EXPECT_EQ(repaired, (std::vector<FrameToken>{anchor(200), at(205), at(215), at(225), anchor(230)}));
    EXPECT_EQ(set.frontEnd->callsSnapshot().front().firstFrame, (kFrames * kFrame - 239360) / kFrame);
}

}  // namespace
}  // namespace ostrelline
