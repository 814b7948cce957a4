/*
 * Drives a streaming recogniser with synthetic audio in which beeps at known frames stand for
 * known words. Audio is appended first, then processing decodes whichever windows are complete,
 * and finishing decodes what is left. The tests follow the partial transcript, the chunk count and
 * the timings through that cycle, then through reset, cleanup and vocabulary boosting. Models are
 * written to disk once for the suite, while each test gets an engine of its own that loads them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/ASR/Unified/StreamingUnifiedAsrManager.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "tests/Ostrelline/ASR/Unified/UnifiedBoosting.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/UnifiedTestModels.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline {
namespace {

const UnifiedConfig kStreamingUnifiedAsrManagerConfig = UnifiedConfig::englishOffline();

/// One beep every 20 frames, so that every window holds at least one.
const std::vector<std::pair<int, int>> kStreamingUnifiedAsrManagerBeeps{{2, 1}, {22, 2}, {42, 3}, {62, 4}, {82, 5}, {102, 6}, {122, 1}, {142, 2}};
// The second number of each beep picks the word: 1 to 6 spell "hello world this is a test", and
// the closing 1 and 2 repeat the first two.
constexpr const char* kStreamingUnifiedAsrManagerText = "hello world this is a test hello world";

class StreamingUnifiedAsrManagerTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the model files are shared; the matching
    // tear-down deletes the directory object after the last test.
    static void SetUpTestSuite() {
        models = new testsupport::TemporaryDirectory();
        testing::writeUnifiedModelDirectory(models->path());
    }
    static void TearDownTestSuite() { delete models; }
    // A new fixture object, and so a new engine, exists for each test, which is why loading
    // happens here and not once for the suite.
    void SetUp() override { engine.loadModelsFrom(models->path()); }

    void append(std::size_t from, std::size_t count) {
        engine.appendAudio(testing::monoBuffer(std::span(audio).subspan(from, count)));
    }

    static inline testsupport::TemporaryDirectory* models = nullptr;
    // At 1280 samples per frame this is a little over 156 frames, so the last beep at frame 142
    // fits in.
    std::vector<float> audio = testing::beepAudio(200000, kStreamingUnifiedAsrManagerBeeps);
    StreamingUnifiedAsrManager engine{nullptr, kStreamingUnifiedAsrManagerConfig, UnifiedEncoderPrecision::fp16};
};

TEST_F(StreamingUnifiedAsrManagerTest, FirstWindowWaitsForChunkPlusLookAhead) {
    EXPECT_EQ(engine.displayName(), "Parakeet Unified 0.6B (2080ms)");
    // The first window needs 26 frames of 1280 samples, which is 33280 samples or the 2080 ms in
    // the display name. One sample less must decode nothing.
    append(0, 26 * 1280 - 1);
    engine.processBufferedAudio();
    EXPECT_EQ(engine.processedChunks(), 0);
    EXPECT_EQ(engine.getPartialTranscript(), "");
    append(26 * 1280 - 1, 1);
    engine.processBufferedAudio();
    EXPECT_EQ(engine.processedChunks(), 1);
    // The beep at frame 22 has already arrived but lies in the look-ahead, so only the first word
    // is out.
    EXPECT_EQ(engine.getPartialTranscript(), "hello");
}

TEST_F(StreamingUnifiedAsrManagerTest, StreamsInPiecesAndFinishesOnce) {
    std::vector<std::string> partials;
    engine.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // 7000 is no multiple of the 1280-sample frame, so pieces end inside frames and the engine has
    // to carry the remainder over.
    for (std::size_t at = 0; at < audio.size(); at += 7000) {
        append(at, std::min<std::size_t>(7000, audio.size() - at));
        engine.processBufferedAudio();
    }
    EXPECT_EQ(engine.finish(), kStreamingUnifiedAsrManagerText);
    // One callback per word: each partial holds the whole transcript so far, from "hello" up to
    // the full text.
    ASSERT_EQ(partials.size(), kStreamingUnifiedAsrManagerBeeps.size());
    EXPECT_EQ(partials.front(), "hello");
    EXPECT_EQ(partials.back(), kStreamingUnifiedAsrManagerText);

    const int chunks = engine.processedChunks();
    // A second finish returns the same text without decoding again, as the unchanged chunk count
    // shows.
    EXPECT_EQ(engine.finish(), kStreamingUnifiedAsrManagerText);
    EXPECT_EQ(engine.processedChunks(), chunks);

    const auto timings = engine.consumeTokenTimings();
    ASSERT_EQ(timings.size(), kStreamingUnifiedAsrManagerBeeps.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
        EXPECT_EQ(timings[i].tokenId, testing::kTokenBase + kStreamingUnifiedAsrManagerBeeps[i].second);
        // Times count from the start of the stream, not of a window: the beep at frame 22 starts
        // at 22 * 0.08 = 1.76 s. Each token lasts one frame.
        EXPECT_DOUBLE_EQ(timings[i].startTime, kStreamingUnifiedAsrManagerBeeps[i].first * 0.08);
        EXPECT_DOUBLE_EQ(timings[i].endTime, kStreamingUnifiedAsrManagerBeeps[i].first * 0.08 + 0.08);
    }
    // Token and word timings draw on the same store, so taking the tokens leaves no words. The
    // next test takes them the other way round.
    EXPECT_TRUE(engine.consumeWordTimings().empty());
}

TEST_F(StreamingUnifiedAsrManagerTest, FinishDecodesTheRestAndWordTimingsGroupTokens) {
    // No processing call comes in between, so finishing alone has to work through all the windows.
    append(0, audio.size());
    EXPECT_EQ(engine.finish(), kStreamingUnifiedAsrManagerText);
    const auto words = engine.consumeWordTimings();
    ASSERT_EQ(words.size(), kStreamingUnifiedAsrManagerBeeps.size());
    EXPECT_EQ(words[5].word, "test");
    EXPECT_TRUE(engine.consumeTokenTimings().empty());
}

TEST_F(StreamingUnifiedAsrManagerTest, ResetStartsANewSessionWithTheLoadedModels) {
    append(0, audio.size());
    engine.finish();
    // Clears the transcript and the chunk count but keeps the models, as nothing is loaded again
    // before the next audio.
    engine.reset();
    EXPECT_EQ(engine.getPartialTranscript(), "");
    EXPECT_EQ(engine.processedChunks(), 0);
    // 60000 samples are almost 47 frames, which hold the beeps at 2, 22 and 42 and so three words.
    append(0, 60000);
    EXPECT_EQ(engine.finish(), "hello world this");
}

TEST_F(StreamingUnifiedAsrManagerTest, CleanupReleasesTheModels) {
    engine.cleanup();
    // More than the 33280 samples of a first window, so processing has something to decode and
    // must fail for want of models.
    append(0, 40000);
    EXPECT_THROW(engine.processBufferedAudio(), ASRError);
    EXPECT_THROW(engine.finish(), ASRError);
}

TEST_F(StreamingUnifiedAsrManagerTest, VocabularyBoostingRescoresSegmentByThe15SecondSegment) {
    // Twenty seconds, one word every 20 frames; the CTC models read the offset as the term.
    auto beeps = kStreamingUnifiedAsrManagerBeeps;
    // The added beeps bring the total to twelve and end at frame 222, within the 250 frames of
    // 320000 samples.
    beeps.insert(beeps.end(), {{162, 3}, {182, 4}, {202, 1}, {222, 2}});
    const auto offsetAudio = testing::UnifiedBoosting::offset(testing::beepAudio(320000, beeps));
    const testing::UnifiedBoosting boosting;
    const struct {
        std::size_t configuredAfter;  // samples streamed before boosting is configured
        const char* before;           // the transcript at that point
        const char* firstSegment;     // the transcript once 15 s of audio have arrived since then
        const char* text;
    } cases[] = {
        {0, "", "Hallo world this is a test Hallo world this",
         "Hallo world this is a test Hallo world this is Hallo world"},
        // "this" began before boosting did, so its segment has no audio to
        // rescore against and stays as decoded.
        {60000, "hello world", "hello world this is a test hello world this is hello",
         "hello world this is a test hello world this is Hallo world"},
    };
    for (const auto& c : cases) {
        // All cases share one engine, so each starts with a clean session before it sets its own
        // callback.
        engine.reset();
        std::vector<std::string> partials;
        engine.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
        // Processes after every piece, as a live caller would. An empty range does nothing, which
        // the first case relies on when it configures boosting before any audio.
        const auto stream = [&](std::size_t from, std::size_t to) {
            for (std::size_t at = from; at < to; at += 8000) {
                const auto piece = std::span(offsetAudio).subspan(at, std::min<std::size_t>(8000, to - at));
                engine.appendAudio(testing::monoBuffer(piece));
                engine.processBufferedAudio();
            }
        };
        stream(0, c.configuredAfter);
        // The capture must exist before boosting is configured, or the message checked below would
        // be missed.
        velmora::testsupport::LogCapture logs;
        engine.configureVocabularyBoosting(testing::UnifiedBoosting::vocabulary(), boosting.ctcModels(),
                                           testing::UnifiedBoosting::config());
        EXPECT_TRUE(logs.contains("Vocabulary boosting configured with 1 terms"));
        EXPECT_EQ(engine.getPartialTranscript(), c.before);

        // Nothing is rescored before 15 s of audio have arrived since
        // boosting began; then the segment up to the last word is.
        const std::size_t segmentEnd = c.configuredAfter + 240000;
        // Stops one piece short of the 240000 samples that make 15 s at 16 kHz, so the next piece
        // alone brings the rescoring about.
        stream(c.configuredAfter, segmentEnd - 8000);
        EXPECT_EQ(engine.getPartialTranscript().find("Hallo"), std::string::npos);
        stream(segmentEnd - 8000, segmentEnd);
        EXPECT_EQ(engine.getPartialTranscript(), c.firstSegment);
        ASSERT_FALSE(partials.empty());
        // The rescored text also has to reach the callback, not just the getter.
        EXPECT_EQ(partials.back(), c.firstSegment);

        stream(segmentEnd, offsetAudio.size());
        // Finishing rescores what came after the first segment: in the second case the "hello" at
        // frame 202 turns into "Hallo" only now.
        EXPECT_EQ(engine.finish(), c.text);
        EXPECT_EQ(engine.finish(), c.text);
        // Rescoring changes words in the text, while the timings keep one entry for each of the
        // twelve beeps.
        EXPECT_EQ(engine.consumeTokenTimings().size(), beeps.size()) << "callers still see every decoded token";
    }
    engine.reset();
    EXPECT_EQ(engine.getPartialTranscript(), "");
}

// Stands outside the fixture because the fixture's set-up loads the models, and this engine must
// have none.
TEST(StreamingUnifiedAsrManagerErrorsTest, NothingRunsBeforeLoading) {
    StreamingUnifiedAsrManager engine(nullptr, kStreamingUnifiedAsrManagerConfig, UnifiedEncoderPrecision::fp16);
    try {
        engine.processBufferedAudio();
        // Reached only if nothing was thrown, so a silent return counts as a failure too.
        ADD_FAILURE() << "expected notInitialized";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
}

}  // namespace
}  // namespace ostrelline
