/*
 * Streams text through the synthesizer and checks how many frames come, how they are numbered and
 * how the stream ends: by EOS, budget, full cache, error, consumer or cancellation. The helper
 * splits the text into chunks and makeStream generates them in the background, while the test
 * pulls frames one by one, drains them or lets collect() join them into one result. The scripted
 * EOS logit grows by one with each cache position, so the offset given to pipeline() picks the
 * step at which EOS appears. Tests that stop early hold back the step model and then drop their
 * own references, so that its release shows the work has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/AudioPostProcessor.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsGenerationFixture.hpp"

namespace ostrelline {
namespace {

using pockettest::drain;
using pockettest::failure;
using S = PocketTtsSynthesizer;

class PocketTtsStreaming : public pockettest::GenerationTest {
protected:
    // A small maxTokens is what forces a split: with 3, "one two. three four." becomes two chunks.
    // Without a seed a random one is drawn for each stream.
    S::FrameStream stream(const S::KVPipeline& p, const std::string& text, std::optional<std::uint64_t> seed = 7,
                          int maxTokens = 50, PocketTtsVoiceData voice = {}, float temperature = 0.7f) {
        auto chunks = S::chunkTextWithMetadata(text, *constants->tokenizer, maxTokens, PocketTtsLanguage::english);
        return S::makeStream(p, voice, chunks, temperature, seed ? *seed : S::randomSeed(), PocketTtsLanguage::english);
    }
};

TEST_F(PocketTtsStreaming, ChunkEndsAtEosOrTheBudget) {
    const std::string six = "one two three four five six", three = "one two three",
                      ten = "one two three four five six seven eight nine ten";
    // The cases without EOS fit a budget of 25 frames plus 12.5 per word, rounded down: 25 for no
    // words, 37 for one and 150 for ten.
    const struct {
        std::string text;
        double eosAfterPrefill;  // the EOS logit at step s is s minus this
        int frames;
    } cases[] = {
        {"one", 1000, 37},
        {ten, 1000, 150},
        {"", 1000, 25},
        // EOS (logit −3.5) at step 10: frames-after-EOS 1 or 3, plus 2.
        {six, 13.5, 13},
        {three, 13.5, 15},
        // A logit of exactly −4.0 at step 10 is no EOS; it comes at step 11.
        {six, 14, 14},
        // EOS too late for the budget.
        {"one", 36.5, 37},
    };
    for (const auto& c : cases) {
        // The text rows come before step 0, so adding them to the offset makes the logit at step s
        // equal to s minus eosAfterPrefill. With 13.5 it is -4.5 at step 9 and -3.5 at step 10,
        // where EOS is taken.
        const double offset = textRows(c.text) + c.eosAfterPrefill;
        const auto frames = drain(stream(pipeline(offset), c.text));
        ASSERT_EQ(int(frames.size()), c.frames) << c.text << " " << offset;
        for (int i = 0; i < c.frames; ++i) {
            EXPECT_EQ(frames[std::size_t(i)].frameIndex, i);
            EXPECT_EQ(frames[std::size_t(i)].samples.size(), 1920u);
            EXPECT_EQ(frames[std::size_t(i)].chunkCount, 1);
            // A plain stream leaves the utterance index empty; sessions set it.
            EXPECT_FALSE(frames[std::size_t(i)].utteranceIndex);
        }
    }
    EXPECT_TRUE(logs.contains("Stream chunk 1 EOS at step 10"));
    EXPECT_TRUE(logs.contains("Stream chunk 1 EOS at step 11"));
    // This is the late case: 33 + 3 + 2 would be 38 frames, so the budget of 37 ends the chunk
    // first although EOS was seen.
    EXPECT_TRUE(logs.contains("Stream chunk 1 EOS at step 33"));
    EXPECT_TRUE(logs.contains("Stream chunk 1/1: '        One two three.'"));
}

TEST_F(PocketTtsStreaming, ChunksShareTheGeneratorAndDecoderState) {
    // EOS at once: two words are padded (3 + 2 frames per chunk).
    const auto p = pipeline(0);
    const std::string text = "one two. three four.";
    const auto frames = drain(stream(p, text, 7, 3));
    ASSERT_EQ(frames.size(), 10u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].chunkIndex, int(i / 5));
        EXPECT_EQ(frames[i].frameIndex, int(i % 5));
        EXPECT_EQ(frames[i].chunkCount, 2);
    }
    // Without noise a chunk's first sample is BOS[0] (0) + the prefilled
    // position + the Mimi offset, which counts frames across chunks.
    const auto quiet = drain(stream(p, text, 7, 3, {}, 0.0f));
    ASSERT_EQ(quiet.size(), 10u);
    EXPECT_EQ(quiet[0].samples[0], float(textRows("one two.")));
    // The cache starts afresh for the second chunk, so only its own text rows count, but the
    // decoder has already seen 5 frames.
    EXPECT_EQ(quiet[5].samples[0], float(textRows("three four.") + 5));

    const auto again = drain(stream(p, text, 7, 3));
    ASSERT_EQ(again.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(again[i].samples, frames[i].samples);
    const auto random1 = drain(stream(p, text, std::nullopt, 3));
    const auto random2 = drain(stream(p, text, std::nullopt, 3));
    EXPECT_NE(random1[0].samples, random2[0].samples);
    // Frame 9 lies in the second chunk, so unseeded noise has to differ there as well as at the
    // start.
    EXPECT_NE(random1[9].samples, random2[9].samples);
}

TEST_F(PocketTtsStreaming, CapacityEndsTheChunkNormally) {
    // The voice fills 500 rows and the text 10: steps at 510 and 511, then the cache is full.
    PocketTtsVoiceData voice;
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 1;
    // One row of data with offset 500: the offset alone puts the voice at position 500.
    snapshot.layers.push_back({std::vector<float>(2048, 0.0f), 500});
    voice.cacheSnapshot = snapshot;
    // Guards the arithmetic of this test: 500 + 10 leaves 2 of 512 rows, hence 2 frames.
    ASSERT_EQ(textRows("one"), 10);
    const auto frames = drain(stream(pipeline(1000), "one", 7, 50, voice));
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_TRUE(logs.contains("Stream chunk 1 reached the cache capacity at step 2"));
}

TEST_F(PocketTtsStreaming, ConsumerEndingTheStreamStopsTheSteps) {
    auto p = pipeline(1000);
    auto step = controlStep(p);
    // Only the first step may pass, so the consumer can end the stream before the second has been
    // let through.
    step->limitCalls(1);
    auto frames = stream(p, "one two three four five six seven eight nine ten");
    ASSERT_TRUE(frames->next());
    frames->finish();
    // Lets a waiting step return, so the generating thread can notice that the stream has ended
    // and release the model.
    step->allowAll();
    p = {};
    ASSERT_TRUE(pockettest::waitForRelease(step));
    // At most the step already waiting when the stream ended ran.
    EXPECT_LE(step->calls(), 2);
}

TEST_F(PocketTtsStreaming, DroppingTheStreamStopsTheSteps) {
    auto p = pipeline(1000);
    auto step = controlStep(p);
    step->limitCalls(1);
    auto frames = stream(p, "one two three four five six seven eight nine ten");
    // No frame is taken here: dropping the handle alone has to stop the generation, even with a
    // frame unread.
    ASSERT_TRUE(step->waitForCalls(1));
    frames.reset();
    step->allowAll();
    p = {};
    ASSERT_TRUE(pockettest::waitForRelease(step));
    EXPECT_LE(step->calls(), 2);
}

TEST_F(PocketTtsStreaming, AFailingStepEndsTheStreamWithItsError) {
    auto p = pipeline(1000);
    auto step = controlStep(p);
    step->failAt(4);
    const auto frames = stream(p, "one two");
    int received = 0;
    EXPECT_EQ(failure([&] {
                  while (frames->next()) ++received;
              }),
              "Processing failed: scripted failure");
    // Steps 1 to 3 deliver their frames before the fourth throws.
    EXPECT_EQ(received, 3);
    // The one-shot form rethrows it.
    step->failAt(step->calls() + 2);
    // The call count runs on from the first stream. It stands at 4, so the failure is set for call
    // 6, the second step of this run.
    EXPECT_EQ(failure([&] { S::collect(stream(p, "one two"), false); }), "Processing failed: scripted failure");
}

TEST_F(PocketTtsStreaming, OneShotCollectsEveryFrame) {
    const auto p = pipeline(0);
    const auto result = S::collect(stream(p, "one two. three four.", 7, 3), false);
    EXPECT_EQ(result.frameCount, 10);
    EXPECT_EQ(result.samples.size(), 10u * 1920);
    // The audio is 44 header bytes followed by 2 bytes per sample: 44 + 2 * 19200 = 38444.
    EXPECT_EQ(result.audio.size(), 44u + 2 * result.samples.size());
    EXPECT_FALSE(result.eosStep);
    EXPECT_TRUE(logs.contains("Generated 10 frames in "));
    // 19200 samples at 24000 per second last 0.80 seconds.
    EXPECT_TRUE(logs.contains("Audio duration: 0.80s"));

    // De-essing: the rumble filter, then the de-esser when at least 3 samples remain.
    for (const std::vector<float>& samples : {std::vector<float>{0.5f, -0.25f}, std::vector<float>{0.5f, -0.25f, 0.1f, 0.3f}}) {
        // A channel filled by hand feeds collect() exact samples without running a model.
        auto handMade = std::make_shared<platform::ThrowingChannel<S::AudioFrame>>();
        handMade->yield({samples, 0, 0, 1, std::nullopt});
        handMade->finish();
        std::vector<float> expected = samples;
        AudioPostProcessor::removeRumble(expected, 24000, 80);
        if (expected.size() >= 3) AudioPostProcessor::deEss(expected, 24000, 6000, -3);
        const auto cleaned = S::collect(handMade, true);
        EXPECT_EQ(cleaned.samples, expected);
        // Makes sure the filters changed something; otherwise the comparison above would also pass
        // if they did nothing.
        EXPECT_NE(cleaned.samples, samples);
        EXPECT_EQ(cleaned.frameCount, 1);
    }
}

TEST_F(PocketTtsStreaming, CancelledCallerGetsNoPartialResult) {
    auto p = pipeline(1000);
    auto step = controlStep(p);
    step->limitCalls(1);
    const platform::CancellationToken caller;
    std::string outcome;
    std::thread worker([&] {
        // The scope makes the token current for this thread, which is how collect() learns that
        // its caller was cancelled.
        platform::CancellationScope scope(caller);
        outcome = failure<platform::CancellationError>([&] { S::collect(stream(p, "one two three"), false); });
    });
    // By the second call the first step has run, so there is already something that collect()
    // could wrongly return as a result.
    ASSERT_TRUE(step->waitForCalls(2));
    caller.cancel();
    // The limit is lifted only after the join, so collect() must return because of the
    // cancellation and not because more steps were allowed.
    worker.join();
    step->allowAll();
    p = {};
    ASSERT_TRUE(pockettest::waitForRelease(step));
    EXPECT_NE(outcome, "nothing thrown");
}

}  // namespace
}  // namespace ostrelline
