#include <memory>
#include <optional>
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
using testing::positionRecording;

TEST(SingleChunkDecode, WindowsAndEmittedTokens) {
    // 500000 samples (390 whole frames and 800 samples) carrying their frame;
    // a token is planted at every frame 5, 15, 25, …
    constexpr int64_t T = 500000;
    std::vector<float> recording = positionRecording(391);
    recording.resize(T);
    constexpr int64_t N = 187 * kFrame;

    struct Case {
        const char* name;
        int64_t start;
        int64_t warmup;
        int64_t speechEnd;
        std::optional<testing::WindowCall> call;  // none: the model is not run
        std::vector<int> timestamps;
    };
    const Case cases[] = {
        // The last chunk reaches back 120 frames to fill the window up to the
        // end; only tokens after its start are emitted.
        {"back-filled last chunk", 324 * kFrame, 0, T, testing::WindowCall{T - 204 * kFrame, 204},
         {325, 335, 345, 355, 365, 375, 385}},
        // Speech ends 4 frames after the start: the window reaches back 182
        // frames, ends at frame 329 before the end, and is not cut there.
        {"back-filled before the end", 324 * kFrame, 0, 328 * kFrame + 160, testing::WindowCall{N, 142}, {325}},
        {"start past the end", 391 * kFrame, 0, T, std::nullopt, {}},
        {"last chunk after the speech end", 324 * kFrame, 0, 324 * kFrame, std::nullopt, {}},
        {"earlier chunk after the speech end", 100 * kFrame, 0, 100 * kFrame, testing::WindowCall{N, 100},
         {105, 115, 125, 135, 145, 155, 165, 175, 185, 195, 205, 215, 225, 235, 245, 255, 265, 275, 285}},
        {"warm-up prefix", 162 * kFrame, 8960, T, testing::WindowCall{N, 155},
         {165, 175, 185, 195, 205, 215, 225, 235, 245, 255, 265, 275, 285, 295, 305, 315, 325, 335}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PositionModelSet set(391);
        AsrManager engine(ASRConfig::defaults(), set.models());
        ChunkProcessor processor;
        processor.sampleSource = std::make_shared<ArrayAudioSampleSource>(recording);
        processor.totalSamples = T;
        const std::vector<FrameToken> tokens =
            processor.decodeOneChunk(c.start, N, c.warmup, c.speechEnd, engine, 2, 240000, std::nullopt);

        const auto calls = set.frontEnd->callsSnapshot();
        if (c.call) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].audioLength, c.call->audioLength);
            EXPECT_EQ(calls[0].firstFrame, c.call->firstFrame);
        } else {
            EXPECT_TRUE(calls.empty());
        }
        std::vector<int> timestamps;
        for (const FrameToken& token : tokens) {
            timestamps.push_back(token.timestamp);
            EXPECT_EQ(token.token, PositionModelSet::tokenAt(token.timestamp));  // global frames
        }
        EXPECT_EQ(timestamps, c.timestamps);
    }
}

}  // namespace
}  // namespace ostrelline
