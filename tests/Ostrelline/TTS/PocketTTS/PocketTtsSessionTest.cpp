/*
 * Drives a speech session over scripted models through enqueue, finish, cancel and drain, and
 * checks the frames, log lines and model call counts that come out. The number given to pipeline()
 * decides when a chunk ends: 0 brings EOS at the first step, while 1000 keeps it away so that
 * generation is still running when a test interferes. Where timing matters, controlStep() is
 * applied to the pipeline before the session is made, and call limits and counts take the place of
 * sleeps. The tests then drop their own references to see whether the generating thread has let go
 * of the models.
 */
#include "Ostrelline/TTS/PocketTTS/PocketTtsSession.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsGenerationFixture.hpp"

namespace ostrelline {
namespace {

using pockettest::drain;
using pockettest::failure;
using S = PocketTtsSynthesizer;

class PocketTtsSessionTest : public pockettest::GenerationTest {
protected:
    // The default seed 3 makes a session repeatable; nullopt asks for fresh noise, which
    // SameSeedSameAudio relies on.
    std::shared_ptr<PocketTtsSession> session(const S::KVPipeline& p, std::optional<std::uint64_t> seed = 3,
                                              const PocketTtsVoiceData& voice = {}) {
        return S::makeSession(p, voice, 0.7f, seed, PocketTtsLanguage::english, 50);
    }
};

TEST_F(PocketTtsSessionTest, SpeaksQueuedTextsInOrder) {
    // EOS at once: a padded text gives 3 + 2 frames.
    const auto s = session(pipeline(0));
    EXPECT_FALSE(s->isStateSession());
    s->enqueue("one two.");
    // Text of whitespace only takes no utterance index: "three four." still becomes utterance 1,
    // and only two "Session enqueued" lines are logged.
    s->enqueue("  \n ");
    s->enqueue("three four.");
    s->finish();
    // Text that comes after finish() is dropped, so the total stays at 2 utterances of 5 frames.
    s->enqueue("five six.");
    const auto frames = drain(s->frames());
    ASSERT_EQ(frames.size(), 10u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // With 5 frames per utterance, frame 7 must be utterance 1, frame 2.
        EXPECT_EQ(frames[i].utteranceIndex, int(i / 5));
        EXPECT_EQ(frames[i].chunkIndex, 0);
        EXPECT_EQ(frames[i].chunkCount, 1);
        EXPECT_EQ(frames[i].frameIndex, int(i % 5));
    }
    EXPECT_EQ(logs.count("Session enqueued"), 2u);
    EXPECT_TRUE(logs.contains("Session enqueued 'one two.', 1 chunk(s)"));
    // Chunk numbers start again at 0 for each utterance, and a short text is padded with spaces
    // and capitalised before it is spoken.
    EXPECT_TRUE(logs.contains("Session chunk 0: '        Three four.'"));
    EXPECT_TRUE(logs.contains("Session chunk 0 EOS at step 0"));
}

TEST_F(PocketTtsSessionTest, SameSeedSameAudio) {
    const auto p = pipeline(0);
    const auto speak = [&](std::optional<std::uint64_t> seed) {
        const auto s = session(p, seed);
        s->enqueue("one two.");
        s->enqueue("three four.");
        s->finish();
        return drain(s->frames());
    };
    const auto a = speak(5), b = speak(5), c = speak(std::nullopt), d = speak(std::nullopt);
    ASSERT_EQ(a.size(), 10u);
    ASSERT_EQ(b.size(), 10u);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].samples, b[i].samples);
    // The last frame belongs to the second utterance, so the two unseeded runs must still differ
    // that far in. Reading index 9 needs both runs to give 10 frames, as the seeded ones do.
    EXPECT_NE(c[9].samples, d[9].samples);
}

TEST_F(PocketTtsSessionTest, CancelStopsAndDropsLaterText) {
    auto p = pipeline(1000);
    auto step = controlStep(p);
    // One step may pass. Waiting for a second call then places the cancel in the middle of a
    // generation.
    step->limitCalls(1);
    const auto s = session(p);
    s->enqueue("one two three four five six seven eight nine ten");
    ASSERT_TRUE(step->waitForCalls(2));
    // The step under way when the session is cancelled still completes.
    s->cancel();
    EXPECT_TRUE(s->frames()->isFinished());
    const auto frames = drain(s->frames());
    // Two steps were asked for at most, so no more than two frames can have been queued before the
    // cancel.
    EXPECT_LE(frames.size(), 2u);
    // Both calls on a cancelled session must do nothing: the text starts no new step and the
    // second cancel is harmless.
    s->enqueue("one two.");
    s->cancel();
    EXPECT_LE(step->calls(), 2);
}

TEST_F(PocketTtsSessionTest, ConsumerEndingFramesCancelsTheSession) {
    auto p = pipeline(1000);
    auto step = controlStep(p);
    step->limitCalls(1);
    auto s = session(p);
    s->enqueue("one two three four five six seven eight nine ten");
    // Waiting for a real frame proves that generation has begun before the consumer ends the
    // stream.
    ASSERT_TRUE(s->frames()->next());
    s->frames()->finish();
    step->allowAll();
    s->enqueue("one two three");
    // The session and the pipeline both keep the step model alive. Dropping them leaves the
    // generating thread as the other possible holder, which waitForRelease() watches.
    s.reset();
    p = {};
    ASSERT_TRUE(pockettest::waitForRelease(step));
    EXPECT_LE(step->calls(), 2);
}

TEST_F(PocketTtsSessionTest, AFailingStepEndsTheSession) {
    auto p = pipeline(1000);
    auto step = controlStep(p);
    // The first step yields a frame and the second throws, so exactly one frame arrives before the
    // error.
    step->failAt(2);
    const auto s = session(p);
    s->enqueue("one two");
    s->enqueue("three four");
    s->finish();
    std::vector<S::AudioFrame> frames;
    // The error surfaces from next(), after the frame made before it has been handed over.
    EXPECT_EQ(failure([&] {
                  while (auto frame = s->frames()->next()) frames.push_back(*frame);
              }),
              "Processing failed: scripted failure");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].utteranceIndex, 0);
    s->cancel();
    // Still 2 calls: the queued "three four" is never started once a step has failed.
    EXPECT_EQ(step->calls(), 2);
}

TEST_F(PocketTtsSessionTest, DroppingASessionJoinsItsThread) {
    auto p = pipeline(1000);
    auto step = controlStep(p);
    auto s = session(p);
    // This handle outlives the session, so the state of the stream can be checked after the thread
    // is gone.
    const auto frames = s->frames();
    s->enqueue("one two three four five six seven eight nine ten");
    ASSERT_TRUE(step->waitForCalls(1));
    // finish() was not called, so dropping the session ends the generation even though its frames
    // are still held.
    s.reset();
    p = {};
    // Joined: the thread let go of the models before the reset returned.
    EXPECT_EQ(step.use_count(), 1);
    EXPECT_TRUE(frames->isFinished());
    // Ending by drop is a normal end for the reader, not an error.
    EXPECT_NO_THROW(drain(frames));
}

TEST_F(PocketTtsSessionTest, TheLastHolderOfTheFramesEndsAFinishedSession) {
    // After finish() the session may be dropped while its frames are read;
    // dropping those too stops the generation and joins its thread.
    auto p = pipeline(1000);
    auto step = controlStep(p);
    auto s = session(p);
    s->enqueue("one two three four five six seven eight nine ten");
    s->finish();
    auto frames = s->frames();
    s.reset();
    // A frame still arrives after the session handle is gone, because finish() lets the queued
    // text play on for whoever holds the frames.
    ASSERT_TRUE(frames->next());
    frames.reset();
    p = {};
    // Checked without waiting: dropping the frames must have joined the thread before it returned.
    EXPECT_EQ(step.use_count(), 1);
    // 150 steps is the whole budget for these ten words, so a smaller count shows that generation
    // was cut short.
    EXPECT_LT(step->calls(), 150);
}

TEST_F(PocketTtsSessionTest, PrefillsTheVoiceOnce) {
    PocketTtsVoiceData cloned;
    cloned.promptLength = 125;
    cloned.audioPrompt.assign(125 * 1024, 0.25f);
    // The prompt has 125 rows and one bos row goes in front, giving 126. A prefill model takes
    // them in one call; without it the conditioning model is called once per row.
    for (const bool prefill : {true, false}) {
        logs.clear();
        auto p = pipeline(0, prefill);
        auto cond = std::make_shared<pockettest::RecordingModel>(p.condModel);
        // One recorder plays both roles, so calls to either model land in the same list.
        p.condModel = p.condPrefillModel = cond;
        const auto s = session(p, 3, cloned);
        // The calls are read before any text is queued, so the voice must have been prefilled
        // while the session was made.
        const auto calls = cond->calls();
        if (prefill) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0]->multiArrayValue("valid_len")->toFloats(), std::vector<float>{126});
        } else {
            ASSERT_EQ(calls.size(), 126u);
            // The 0.5 row is the bos-before-voice vector, and it has to come before the 0.25 rows
            // of the voice.
            EXPECT_EQ(calls[0]->multiArrayValue("conditioning")->toFloats(), std::vector<float>(1024, 0.5f));
            EXPECT_EQ(calls[1]->multiArrayValue("conditioning")->toFloats(), std::vector<float>(1024, 0.25f));
        }
        EXPECT_TRUE(logs.contains("Session voice prefill at position 126"));
        // Chunks start from the voice: each adds only its own text.
        s->enqueue("one two.");
        s->enqueue("three four.");
        s->finish();
        EXPECT_EQ(drain(s->frames()).size(), 10u);
        EXPECT_TRUE(logs.contains("KV cache prefilled to position 126"));
    }

    // A snapshot or an empty prompt needs no model call and no bos-before-voice vector.
    PocketTtsVoiceData snapshotVoice;
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 1;
    // The layer holds one row but has offset 3. The expected log position is 3, so the offset
    // counts and not the number of rows.
    snapshot.layers.push_back({std::vector<float>(2048, 1.0f), 3});
    snapshotVoice.cacheSnapshot = snapshot;
    auto p = pipeline(0);
    // A copy, so that removing the vector does not change the fixture's own constants.
    auto withoutBos = std::make_shared<PocketTtsConstantsBundle>(*constants);
    withoutBos->bosBeforeVoice.reset();
    p.constants = withoutBos;
    auto cond = std::make_shared<pockettest::RecordingModel>(p.condModel);
    p.condModel = p.condPrefillModel = cond;
    for (const auto& [voice, position] : {std::pair{snapshotVoice, 3}, std::pair{PocketTtsVoiceData{}, 0}}) {
        logs.clear();
        const auto s = session(p, 3, voice);
        EXPECT_TRUE(cond->calls().empty());
        EXPECT_TRUE(logs.contains("Session voice prefill at position " + std::to_string(position)));
        s->cancel();
    }

    EXPECT_EQ(failure([&] { session(p, 3, cloned); }),
              "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download "
              "the language pack to get constants_bin/bos_before_voice.bin.");
    // The pipeline shares this bundle, so the next session sees the vector that is one float
    // short.
    withoutBos->bosBeforeVoice = std::vector<float>(1023, 0.5f);
    EXPECT_EQ(failure([&] { session(p, 3, cloned); }),
              "Processing failed: bos_before_voice has 1023 floats, expected 1024");
    // Both faulty vectors are refused before the first model call.
    EXPECT_TRUE(cond->calls().empty());
}

}  // namespace
}  // namespace ostrelline
