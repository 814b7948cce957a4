#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FramePositionModels.hpp"
#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using testing::kFrame;
using testing::PositionModelSet;
using testing::positionRecording;

ASRConfig configWith(int64_t concurrency, bool seamGapRepair = false, bool melContext = true,
                     bool dualDecode = false) {
    ASRConfig config = ASRConfig::defaults();
    config.parallelChunkConcurrency = concurrency;
    config.seamGapRepair = seamGapRepair;
    config.melChunkContext = melContext;
    config.dualDecodeArbitration = dualDecode;
    return config;
}

std::vector<double> drain(ProgressStream& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

double startOf(const ASRResult& result, const std::string& token) {
    for (const auto& timing : *result.tokenTimings) {
        if (timing.token == token) return timing.startTime;
    }
    ADD_FAILURE() << "no token " << token;
    return -1;
}

TEST(ChunkProcessorTest, ThirtySecondsFollowTheChunkTable) {
    constexpr int frames = 375;  // 480000 samples
    PositionModelSet set(frames);
    AsrManager engine(configWith(1), set.models());
    ProgressStream progress = engine.transcriptionProgressStream();
    TdtDecoderState state(2);
    const ASRResult result = engine.transcribe(positionRecording(frames), state);

    // Chunk 0 reads frames 0..186; chunk 1 one frame of mel context before
    // 161; chunk 2 is back-filled to a full window ending at the speech end.
    const auto calls = set.frontEnd->callsSnapshot();
    ASSERT_EQ(calls.size(), 3u);
    const int64_t lengths[] = {186 * kFrame, 187 * kFrame, 186 * kFrame};
    const int firstFrames[] = {0, 160, 189};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].audioLength, lengths[i]) << i;
        EXPECT_EQ(calls[i].firstFrame, firstFrames[i]) << i;
    }
    const std::vector<double> values = drain(progress);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_DOUBLE_EQ(values[1], 186.0 * 1280 / 480000);
    EXPECT_DOUBLE_EQ(values[2], 347.0 * 1280 / 480000);
    EXPECT_EQ(values[3], 1.0);

    // Every planted word once, in order, across both seams.
    EXPECT_EQ(result.text, PositionModelSet::text(0, frames));
    EXPECT_DOUBLE_EQ(result.duration, 30.0);
    EXPECT_FLOAT_EQ(result.confidence, 0.9f);
    // Every chunk stamps a token with the frame that carries it: chunk 1
    // counts from its context frame (160), the back-filled chunk 2 from 189.
    const double delay = 0.08;  // emission delay of one frame
    EXPECT_NEAR(startOf(result, " w110"), 105 * 0.08 - delay, 1e-9);
    EXPECT_NEAR(startOf(result, " w125"), 255 * 0.08 - delay, 1e-9);
    EXPECT_NEAR(startOf(result, " w136"), 365 * 0.08 - delay, 1e-9);
    // The caller's decoder state was not touched.
    EXPECT_FALSE(state.lastToken.has_value());
}

TEST(ChunkProcessorTest, ALoneWordInAnOverlapComesOutOnceAtItsFrame) {
    // 30 s: "the" at frame 20, "fox" at frame f, "dogs" at frame 360. Chunks
    // 0 and 1 both decode frames 161 to 185; chunk 1 and the back-filled
    // chunk 2 (emitting from 322 on) both decode 322 to 345. The layouts run
    // over each overlap and a few frames past both of its edges.
    constexpr int frames = 375;
    const std::string marker = "\xE2\x96\x81";
    std::vector<int> layouts;
    for (int f = 158; f <= 188; ++f) layouts.push_back(f);
    for (int f = 319; f <= 348; ++f) layouts.push_back(f);
    for (const int f : layouts) {
        SCOPED_TRACE(f);
        PositionModelSet set(0);
        set.joint->tokens = {{20, 1}, {f, 2}, {360, 3}};
        set.vocabulary = {{1, marker + "the"}, {2, marker + "fox"}, {3, marker + "dogs"}};
        AsrManager engine(configWith(1), set.models());
        TdtDecoderState state(2);
        const ASRResult result = engine.transcribe(positionRecording(frames), state);
        EXPECT_EQ(result.text, "the fox dogs");

        // One window that holds the word whole stamps it with this frame.
        ChunkProcessor processor;
        processor.totalSamples = frames * kFrame;
        processor.sampleSource = std::make_shared<ArrayAudioSampleSource>(positionRecording(frames));
        const auto window =
            processor.decodeOneChunk((f - 90) * kFrame, 187 * kFrame, 0, frames * kFrame, engine, 2, 240000, {});
        const auto fox = std::find_if(window.begin(), window.end(), [](const FrameToken& t) { return t.token == 2; });
        ASSERT_NE(fox, window.end());
        EXPECT_EQ(fox->timestamp, f);
        const auto single = engine.createTokenTimings({2}, {fox->timestamp}, {fox->confidence}, {fox->duration});
        ASSERT_EQ(single.size(), 1u);
        EXPECT_DOUBLE_EQ(startOf(result, " fox"), single.front().startTime);
    }
}

TEST(ChunkProcessorTest, FiveChunksOnTwoWorkersMergeInChunkOrder) {
    constexpr int frames = 700;
    PositionModelSet set(frames);
    set.frontEnd->finishInReverse = {{0, 160}};  // chunk 0 ends after chunk 1 (context frame 160)
    AsrManager engine(configWith(2), set.models());
    TdtDecoderState state(2);
    const ASRResult result = engine.transcribe(positionRecording(frames), state);

    const auto calls = set.frontEnd->callsSnapshot();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(set.frontEnd->maxConcurrent, 2);
    ASSERT_EQ(set.frontEnd->finished.size(), 5u);
    EXPECT_EQ(set.frontEnd->finished.front(), 160);  // chunk 1 finished first: completion order is not chunk order
    EXPECT_EQ(result.text, PositionModelSet::text(0, frames));
}

TEST(ChunkProcessorTest, ASlowProgressHandlerDoesNotHoldUpTheOtherWorkers) {
    constexpr int frames = 700;
    PositionModelSet set(frames);
    AsrManager engine(configWith(2), set.models());
    ChunkProcessor processor;
    processor.sampleSource = std::make_shared<ArrayAudioSampleSource>(positionRecording(frames));
    processor.totalSamples = frames * kFrame;
    // The first report waits until another worker has decoded a chunk.
    std::vector<double> values;
    bool othersRanMeanwhile = false;
    auto handler = [&](double value) {
        values.push_back(value);
        if (values.size() > 1) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!othersRanMeanwhile && std::chrono::steady_clock::now() < deadline) {
            othersRanMeanwhile = !set.frontEnd->callsSnapshot().empty();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const ASRResult result = processor.process(engine, ChunkProcessor::Clock::now(), handler, std::nullopt);
    EXPECT_TRUE(othersRanMeanwhile);
    EXPECT_EQ(result.text, PositionModelSet::text(0, frames));
    // Every chunk but the last reports once, in chunk order.
    ASSERT_EQ(values.size(), 4u);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_LT(values.back(), 1.0);
}

TEST(ChunkProcessorTest, PoolSizes) {
    constexpr int frames = 700;
    for (int64_t concurrency : {1, 4}) {
        SCOPED_TRACE(concurrency);
        PositionModelSet set(frames);
        AsrManager engine(configWith(concurrency), set.models());
        TdtDecoderState state(2);
        EXPECT_EQ(engine.transcribe(positionRecording(frames), state).text, PositionModelSet::text(0, frames));
        EXPECT_LE(set.frontEnd->maxConcurrent, concurrency);
    }
}

TEST(ChunkProcessorTest, AFailingChunkFailsTheCallAfterTheOthersStop) {
    constexpr int frames = 700;
    PositionModelSet set(frames);
    set.frontEnd->failingWindow = 321;  // chunk 2 (context frame before 322)
    AsrManager engine(configWith(2), set.models());
    ProgressStream progress = engine.transcriptionProgressStream();
    TdtDecoderState state(2);
    EXPECT_THROW(engine.transcribe(positionRecording(frames), state), std::runtime_error);
    EXPECT_THROW(drain(progress), std::runtime_error);
    // The running chunks were cancelled and joined: nothing runs after the call.
    const std::size_t seen = set.frontEnd->callsSnapshot().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(set.frontEnd->callsSnapshot().size(), seen);
    EXPECT_EQ(set.frontEnd->finished.size(), seen);
}

TEST(ChunkProcessorTest, TrailingSilenceIsNotDecoded) {
    // 250 frames of speech, then 50 frames of digital silence.
    std::vector<float> samples = positionRecording(250);
    samples.resize(300 * kFrame, 0.0f);
    PositionModelSet set(250);
    AsrManager engine(configWith(1), set.models());
    ProgressStream progress = engine.transcriptionProgressStream();
    TdtDecoderState state(2);
    const ASRResult result = engine.transcribe(samples, state);
    const auto calls = set.frontEnd->callsSnapshot();
    // Chunk 1 (start 161) is back-filled to a full window ending at the
    // speech end (frame 250); it is not the last chunk, so a progress value
    // is reported for it, and the next start lies past the audio.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].firstFrame, 64);
    EXPECT_EQ(calls[1].audioLength, 186 * kFrame);
    EXPECT_EQ(result.text, PositionModelSet::text(0, 250));
    EXPECT_DOUBLE_EQ(result.duration, 24.0);
    const std::vector<double> values = drain(progress);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_DOUBLE_EQ(values[2], 250.0 / 300);
}

TEST(ChunkProcessorTest, PlantedSeamGapIsRecovered) {
    constexpr int frames = 375;
    PositionModelSet set(frames);
    // The three chunk decodes miss the words of frames 150 to 190.
    set.frontEnd->missUntilCall = 3;
    set.joint->missed = {150, 190};
    {
        AsrManager engine(configWith(1, /*seamGapRepair=*/false), set.models());
        TdtDecoderState state(2);
        EXPECT_EQ(engine.transcribe(positionRecording(frames), state).text,
                  PositionModelSet::text(0, 150) + " " + PositionModelSet::text(190, frames));
    }
    set.frontEnd->calls.clear();
    velmora::testsupport::LogCapture log;
    AsrManager engine(configWith(1, /*seamGapRepair=*/true), set.models());
    TdtDecoderState state(2);
    const ASRResult result = engine.transcribe(positionRecording(frames), state);
    EXPECT_EQ(result.text, PositionModelSet::text(0, frames));
    // One repair window, from the gap start (frame 146, after the token at
    // 145) to the next token (frame 195).
    const auto calls = set.frontEnd->callsSnapshot();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].firstFrame, 146);
    EXPECT_TRUE(log.contains("Seam-gap repair: recovered 4 tokens in 11.68s\xE2\x80\x93" "15.60s gap"));
}

TEST(ChunkProcessorTest, ASingleDecodedChunkGetsNoSeamGapRepair) {
    // The words of frames 50 to 100 are missed, leaving a gap of speech that
    // a repair window would fill. With one decoded chunk there is no seam:
    // trailing silence after a speech end inside the first chunk, or input of
    // at most one window (as the disk-backed path hands over).
    struct Case {
        const char* name;
        int speechFrames;
        int totalFrames;
    };
    const Case cases[] = {{"trailing silence", 150, 200}, {"one window", 150, 150}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = positionRecording(c.speechFrames);
        samples.resize(static_cast<std::size_t>(c.totalFrames * kFrame), 0.0f);
        PositionModelSet set(c.speechFrames);
        set.frontEnd->missUntilCall = 1;
        set.joint->missed = {50, 100};
        AsrManager engine(configWith(1, /*seamGapRepair=*/true), set.models());
        ChunkProcessor processor;
        processor.totalSamples = static_cast<int64_t>(samples.size());
        processor.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::move(samples));
        const ASRResult result = processor.process(engine, ChunkProcessor::Clock::now(), nullptr, std::nullopt);
        EXPECT_EQ(set.frontEnd->callsSnapshot().size(), 1u);
        EXPECT_EQ(result.text, PositionModelSet::text(0, 50) + " " + PositionModelSet::text(100, c.speechFrames));
    }
}

/// Counts the copies the chunk processor asks for.
class CountingEngine : public AsrManager {
public:
    using AsrManager::AsrManager;
    std::unique_ptr<ChunkWindowDecoder> makeWindowDecoderCopy() const override {
        ++copies;
        return AsrManager::makeWindowDecoderCopy();
    }
    mutable int copies = 0;
};

TEST(ChunkProcessorTest, WorkerCopiesOnlyOnTheChunkRoad) {
    constexpr int frames = 375;
    struct Case {
        bool dualDecode;
        int copies;
    };
    for (const Case c : {Case{false, 3}, Case{true, 0}}) {
        SCOPED_TRACE(c.dualDecode);
        PositionModelSet set(frames);
        CountingEngine engine(configWith(4, false, /*melContext=*/false, c.dualDecode), set.models());
        TdtDecoderState state(2);
        EXPECT_EQ(engine.transcribe(positionRecording(frames), state).text, PositionModelSet::text(0, frames));
        EXPECT_EQ(engine.copies, c.copies);
    }
}

TEST(ChunkProcessorTest, DualDecodeRoadDecodesInSequence) {
    constexpr int frames = 375;
    PositionModelSet set(frames);
    AsrManager engine(configWith(4, false, /*melContext=*/false, /*dualDecode=*/true), set.models());
    ProgressStream progress = engine.transcriptionProgressStream();
    velmora::testsupport::LogCapture log;
    TdtDecoderState state(2);
    const ASRResult result = engine.transcribe(positionRecording(frames), state);
    // The rising signal has no quiet cut: all three ways start at 0, 162 and
    // 324, so B and C repeat A and are not decoded.
    const auto calls = set.frontEnd->callsSnapshot();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(set.frontEnd->maxConcurrent, 1);
    EXPECT_EQ(calls[1].firstFrame, 162);
    // The last chunk (start 324) reaches back 136 frames to a full window.
    EXPECT_EQ(calls[2].firstFrame, 188);
    EXPECT_EQ(calls[2].audioLength, 187 * kFrame);
    EXPECT_EQ(result.text, PositionModelSet::text(0, frames));
    const std::vector<double> values = drain(progress);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_DOUBLE_EQ(values[1], 1.0 / 3);
    EXPECT_DOUBLE_EQ(values[2], 1.0);
    EXPECT_TRUE(log.contains("[dual-decode probe] A=(n=") && log.contains("-> A"));
}

TEST(ChunkProcessorTest, DiskBackedFilesAndTheirTemporaryFile) {
    constexpr int frames = 375;
    velmora::testsupport::TemporaryDirectory files;
    const auto wav = files.path() / "speech.wav";
    velmora::testsupport::writeAudioFile(wav, {positionRecording(frames)}, 16000,
                                         velmora::testsupport::AudioCodec::pcmFloat32);
    velmora::testsupport::TemporaryDirectory temporary;
    velmora::testsupport::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    auto leftovers = [&] {
        return std::distance(std::filesystem::directory_iterator(temporary.path()),
                             std::filesystem::directory_iterator());
    };

    PositionModelSet set(frames);
    {
        AsrManager engine(configWith(2), set.models());
        TdtDecoderState state(2);
        EXPECT_EQ(engine.transcribeDiskBacked(wav, state).text, PositionModelSet::text(0, frames));
        EXPECT_EQ(leftovers(), 0);
    }
    {
        set.frontEnd->failingWindow = 160;
        AsrManager engine(configWith(2), set.models());
        ProgressStream progress = engine.transcriptionProgressStream();
        TdtDecoderState state(2);
        EXPECT_THROW(engine.transcribeDiskBacked(wav, state), std::runtime_error);
        EXPECT_THROW(drain(progress), std::runtime_error);
        EXPECT_EQ(leftovers(), 0);
    }
    {
        // Shorter than 0.3 s: rejected, and the temporary file is gone too.
        const auto tiny = files.path() / "tiny.wav";
        velmora::testsupport::writeAudioFile(tiny, {std::vector<float>(4000, 0.1f)}, 16000);
        AsrManager engine(configWith(2), set.models());
        TdtDecoderState state(2);
        EXPECT_THROW(engine.transcribeDiskBacked(tiny, state), ASRError);
        EXPECT_EQ(leftovers(), 0);
    }
}

TEST(ChunkProcessorTest, FileEntryTakesTheDiskBackedPathAboveTheThreshold) {
    // A short file: the whole-file path decodes one window with the caller's
    // state, the disk-backed path goes through the chunk processor with
    // fresh states and leaves it untouched.
    constexpr int frames = 150;  // 192000 samples
    velmora::testsupport::TemporaryDirectory files;
    const auto wav = files.path() / "speech.wav";
    velmora::testsupport::writeAudioFile(wav, {positionRecording(frames)}, 16000,
                                         velmora::testsupport::AudioCodec::pcmFloat32);
    struct Case {
        bool streamingEnabled;
        int64_t threshold;
        bool diskBacked;
    };
    const Case cases[] = {
        {true, 192000, false},  // an estimate equal to the threshold reads the whole file
        {true, 191999, true},
        {false, 191999, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        PositionModelSet set(frames);
        ASRConfig config = configWith(2);
        config.streamingEnabled = c.streamingEnabled;
        config.streamingThreshold = c.threshold;
        AsrManager engine(config, set.models());
        TdtDecoderState state(2);
        EXPECT_EQ(engine.transcribe(wav, state).text, PositionModelSet::text(0, frames));
        EXPECT_EQ(state.lastToken.has_value(), !c.diskBacked);
    }
}

TEST(ChunkProcessorTest, EmptySourceDecodesNothing) {
    PositionModelSet set(1);
    AsrManager engine(configWith(2), set.models());
    ChunkProcessor processor;
    processor.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::vector<float>{});
    const ASRResult result = processor.process(engine, ChunkProcessor::Clock::now(), nullptr, std::nullopt);
    EXPECT_EQ(result.text, "");
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    EXPECT_EQ(result.duration, 0.0);
    EXPECT_TRUE(set.frontEnd->callsSnapshot().empty());
}

}  // namespace
}  // namespace ostrelline
