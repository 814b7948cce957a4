#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/ASR/Unified/StreamingUnifiedAsrManager.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "tests/support/UnifiedTestModels.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline {
namespace {

const UnifiedConfig kConfig(70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10);

/// One beep every 20 frames, so that every window holds at least one.
const std::vector<std::pair<int, int>> kBeeps{{2, 1}, {22, 2}, {42, 3}, {62, 4}, {82, 5}, {102, 6}, {122, 1}, {142, 2}};
constexpr const char* kText = "hello world this is a test hello world";

class StreamingUnifiedAsrManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models = new testsupport::TemporaryDirectory();
        testing::writeUnifiedModelDirectory(models->path());
    }
    static void TearDownTestSuite() { delete models; }
    void SetUp() override { engine.loadModelsFrom(models->path()); }

    void append(std::size_t from, std::size_t count) {
        engine.appendAudio(testing::monoBuffer(std::span(audio).subspan(from, count)));
    }

    static inline testsupport::TemporaryDirectory* models = nullptr;
    std::vector<float> audio = testing::beepAudio(200000, kBeeps);
    StreamingUnifiedAsrManager engine{nullptr, kConfig, UnifiedEncoderPrecision::fp16};
};

TEST_F(StreamingUnifiedAsrManagerTest, FirstWindowWaitsForChunkPlusLookAhead) {
    EXPECT_EQ(engine.displayName(), "Parakeet Unified 0.6B (2080ms)");
    append(0, 26 * 1280 - 1);
    engine.processBufferedAudio();
    EXPECT_EQ(engine.processedChunks(), 0);
    EXPECT_EQ(engine.getPartialTranscript(), "");
    append(26 * 1280 - 1, 1);
    engine.processBufferedAudio();
    EXPECT_EQ(engine.processedChunks(), 1);
    EXPECT_EQ(engine.getPartialTranscript(), "hello");
}

TEST_F(StreamingUnifiedAsrManagerTest, StreamsInPiecesAndFinishesOnce) {
    std::vector<std::string> partials;
    engine.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    for (std::size_t at = 0; at < audio.size(); at += 7000) {
        append(at, std::min<std::size_t>(7000, audio.size() - at));
        engine.processBufferedAudio();
    }
    EXPECT_EQ(engine.finish(), kText);
    ASSERT_EQ(partials.size(), kBeeps.size());
    EXPECT_EQ(partials.front(), "hello");
    EXPECT_EQ(partials.back(), kText);

    const int chunks = engine.processedChunks();
    EXPECT_EQ(engine.finish(), kText);
    EXPECT_EQ(engine.processedChunks(), chunks);

    const auto timings = engine.consumeTokenTimings();
    ASSERT_EQ(timings.size(), kBeeps.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
        EXPECT_EQ(timings[i].tokenId, testing::kTokenBase + kBeeps[i].second);
        EXPECT_DOUBLE_EQ(timings[i].startTime, kBeeps[i].first * 0.08);
        EXPECT_DOUBLE_EQ(timings[i].endTime, kBeeps[i].first * 0.08 + 0.08);
    }
    EXPECT_TRUE(engine.consumeWordTimings().empty());
}

TEST_F(StreamingUnifiedAsrManagerTest, FinishDecodesTheRestAndWordTimingsGroupTokens) {
    append(0, audio.size());
    EXPECT_EQ(engine.finish(), kText);
    const auto words = engine.consumeWordTimings();
    ASSERT_EQ(words.size(), kBeeps.size());
    EXPECT_EQ(words[5].word, "test");
    EXPECT_TRUE(engine.consumeTokenTimings().empty());
}

TEST_F(StreamingUnifiedAsrManagerTest, ResetStartsANewSessionWithTheLoadedModels) {
    append(0, audio.size());
    engine.finish();
    engine.reset();
    EXPECT_EQ(engine.getPartialTranscript(), "");
    EXPECT_EQ(engine.processedChunks(), 0);
    append(0, 60000);
    EXPECT_EQ(engine.finish(), "hello world this");
}

TEST_F(StreamingUnifiedAsrManagerTest, CleanupReleasesTheModels) {
    engine.cleanup();
    append(0, 40000);
    EXPECT_THROW(engine.processBufferedAudio(), ASRError);
    EXPECT_THROW(engine.finish(), ASRError);
}

TEST(StreamingUnifiedAsrManagerErrorsTest, NothingRunsBeforeLoading) {
    StreamingUnifiedAsrManager engine(nullptr, kConfig, UnifiedEncoderPrecision::fp16);
    try {
        engine.processBufferedAudio();
        ADD_FAILURE() << "expected notInitialized";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
}

}  // namespace
}  // namespace ostrelline
