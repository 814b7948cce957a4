/*
 * Drives the manager from its public calls down to its log lines, using model packs written to a
 * temporary cache while the hub is offline. The fixture writes a pack and two voices, and the
 * tests then go through refusal before initialize(), synthesis, streaming, sessions, cloning and
 * cleanup(). Prefill positions in the captured log show which voice was used, so the log is
 * cleared where an earlier step could already have written the expected message. The last test
 * calls the synthesizer directly and follows the order of its set-up checks.
 */
#include "Ostrelline/TTS/PocketTTS/PocketTtsManager.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Ostrelline/ModelHub/HFClient.hpp"
#include "platform/foundation/FileContents.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsGenerationFixture.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using pockettest::drain;
using pockettest::failure;
using P = PocketTtsModelPlacement;
using S = PocketTtsSynthesizer;
using testsupport::TemporaryDirectory;
using velmora::testsupport::LogCapture;

// Compared in full. The inner text is "PocketTTS model not initialized"; the "Model ... not found"
// around it is the same frame that the constants and state-model messages further down carry.
const std::string notInitialized = "Model PocketTTS model not initialized not found";

/// CPU seconds used by every thread of this process so far.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// Samples a model pipeline decoded: every one a number, not all silence.
void expectAudible(const std::vector<float>& samples) {
    // A failed ASSERT returns from this helper only, so the calling test still runs its remaining
    // checks.
    ASSERT_FALSE(samples.empty());
    bool audible = false;
    for (const float sample : samples) {
        ASSERT_TRUE(std::isfinite(sample));
        audible = audible || sample != 0.0f;
    }
    EXPECT_TRUE(audible);
}

/// Written english packs in a local cache with the voices "alba" (position 1)
/// and "bob" (position 5); the hub is offline, so nothing is fetched. The
/// text "hello" prefills 13 rows, so the log names the voice's position + 13.
class PocketTtsManagerTest : public ::testing::Test {
protected:
    PocketTtsManagerTest() { HFClient::setOfflineMode(true); }
    ~PocketTtsManagerTest() override {
        // Both switches are static and would outlive the fixture. Resetting them in the destructor
        // keeps one test's settings from reaching the next, even when an ASSERT ended the test
        // early.
        HFClient::setOfflineMode(false);
        PocketTtsModelStore::setStatePlacementSupportedForTesting(true);
    }

    fs::path root() const { return temp.path() / "Models" / "pocket-tts" / "v2.1" / "english"; }
    // Writes the pack and both voice files first and only then constructs the manager, with "alba"
    // as its default voice. Nothing is loaded until initialize(), so a test can still replace
    // files in root() between the two calls. The pack has 6 layers, as the english language
    // expects.
    std::unique_ptr<PocketTtsManager> manager(P placement) {
        pockettest::writePack(root(), placement, PocketTtsPrecision::fp16, 6);
        for (const auto& [name, offset] : {std::pair{"alba", 1}, std::pair{"bob", 5}}) {
            pockettest::VoiceFile voice;
            // The init-capture copies the structured binding into a variable of the lambda's own.
            // The argument is ignored, so whatever it is, the voice reports the same position.
            voice.offset = [offset = offset](int) { return std::int64_t{offset}; };
            pockettest::writeFile(root() / "constants_bin" / (std::string(name) + ".safetensors"), voice.bytes());
        }
        return std::make_unique<PocketTtsManager>("alba", PocketTtsLanguage::english, temp.path(),
                                                  PocketTtsPrecision::fp16, placement);
    }

    TemporaryDirectory temp{"pocket-manager"};
    LogCapture logs;
};

TEST_F(PocketTtsManagerTest, RefusesSynthesisBeforeInitialize) {
    const auto m = manager(P::gpu);
    EXPECT_FALSE(m->isAvailable());
    EXPECT_EQ(m->language(), PocketTtsLanguage::english);
    // An empty voice is enough here: the initialization check comes before anything that would
    // look at the voice.
    const PocketTtsVoiceData voice;
    EXPECT_EQ(failure([&] { m->synthesize("hello"); }), notInitialized);
    EXPECT_EQ(failure([&] { m->synthesize("hello", voice); }), notInitialized);
    EXPECT_EQ(failure([&] { m->synthesizeDetailed("hello"); }), notInitialized);
    EXPECT_EQ(failure([&] { m->synthesizeStreaming("hello"); }), notInitialized);
    EXPECT_EQ(failure([&] { m->synthesizeStreaming("hello", voice); }), notInitialized);
    EXPECT_EQ(failure([&] { m->makeSession(); }), notInitialized);
    EXPECT_EQ(failure([&] { m->makeSession(voice); }), notInitialized);
    // A failed synthesis leaves an existing output file as it was.
    const fs::path out = temp.write("out.wav", "old");
    EXPECT_EQ(failure([&] { m->synthesizeToFile("hello", out); }), notInitialized);
    EXPECT_EQ(platform::files::readContents(out), "old");
    // The refused calls must not load the models as a side effect.
    EXPECT_FALSE(logs.contains("Loading PocketTTS CoreML models"));
}

TEST_F(PocketTtsManagerTest, SynthesizesWithTheDefaultVoice) {
    const auto m = manager(P::gpu);
    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_TRUE(logs.contains("PocketTtsManager initialized"));
    // With no voice named, the default one is used. The log below proves it: "alba" ends at
    // position 1 and the text adds 13 rows, giving 14.
    const auto result = m->synthesizeDetailed("hello", std::nullopt, 0.7f, false);
    EXPECT_EQ(result.frameCount, 5);
    EXPECT_EQ(result.samples.size(), 5u * 1920);
    // The first step's NaN sequence stands for the BOS latent inside the flow LM.
    expectAudible(result.samples);
    EXPECT_TRUE(logs.contains("KV cache prefilled to position 14"));
    // Takes effect on the next call without another initialize(): "bob" ends at position 5, so the
    // prefill reaches 5 + 13 = 18.
    m->setDefaultVoice("bob");
    const fs::path out = temp.write("out.wav", "old");
    // The output already holds "old" and must be replaced as a whole, which the exact size check
    // below would reveal if old bytes were left behind.
    m->synthesizeToFile("hello", out);
    EXPECT_TRUE(logs.contains("KV cache prefilled to position 18"));
    const std::string written = platform::files::readContents(out);
    EXPECT_EQ(written.substr(0, 4), "RIFF");
    // A 44-byte WAV header, then 5 frames of 1920 samples at 2 bytes each: 44 + 19200 = 19244
    // bytes.
    EXPECT_EQ(written.size(), 44u + 2 * 5 * 1920);
    EXPECT_TRUE(logs.contains("Saved synthesized audio to: out.wav"));
    EXPECT_EQ(m->synthesize("hello", std::string("alba")).size(), written.size());

    // Streams and sessions of the key/value path.
    const auto frames = drain(m->synthesizeStreaming("hello"));
    ASSERT_EQ(frames.size(), 5u);
    // A plain key/value stream leaves the utterance index empty; frames that come from a session
    // carry one, starting at 0.
    EXPECT_FALSE(frames[0].utteranceIndex);
    for (const auto& frame : frames) expectAudible(frame.samples);
    // The default voice is still "bob" at this point, which is why the session's voice prefill is
    // logged at position 5.
    const auto session = m->makeSession(std::nullopt, 0.7f, 9);
    EXPECT_FALSE(session->isStateSession());
    session->enqueue("hello");
    // No more text will follow, so the frame stream can end and drain() can return.
    session->finish();
    const auto spoken = drain(session->frames());
    ASSERT_EQ(spoken.size(), 5u);
    EXPECT_EQ(spoken[4].utteranceIndex, 0);
    EXPECT_TRUE(logs.contains("Session voice prefill at position 5"));
}

TEST_F(PocketTtsManagerTest, CleanupKeepsTheLoadedStore) {
    const auto m = manager(P::gpu);
    m->initialize();
    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    EXPECT_EQ(failure([&] { m->synthesize("hello"); }), notInitialized);
    // The first initialize() logged the loading message, so it has to be dropped before its
    // absence can mean anything.
    logs.clear();
    // cleanup() makes the manager refuse work but keeps the models, so this call makes it
    // available again without loading them a second time.
    m->initialize();
    EXPECT_FALSE(logs.contains("Loading PocketTTS CoreML models"));
    EXPECT_EQ(m->synthesizeDetailed("hello", std::nullopt, 0.7f, false).frameCount, 5);
}

TEST_F(PocketTtsManagerTest, ClonesWithoutInitialize) {
    const auto m = manager(P::gpu);
    // The encoder lies beside the version directories and not inside the language root, and
    // manager() does not write it.
    pockettest::writeMimiEncoder(temp.path() / "Models" / "pocket-tts" / "mimi_encoderv2.mlmodelc");
    EXPECT_FALSE(m->isVoiceCloningAvailable());
    // Cloning loads the encoder it needs by itself, although the manager is not initialized and
    // reports cloning as unavailable just before.
    const auto voice = m->cloneVoice(std::vector<float>(24000, 0.5f));
    EXPECT_EQ(voice.promptLength, 13);
    const fs::path file = temp.path() / "voice.bin";
    m->saveClonedVoice(voice, file);
    EXPECT_EQ(m->loadClonedVoice(file).audioPrompt, voice.audioPrompt);
    m->initialize();
    EXPECT_TRUE(m->isVoiceCloningAvailable());
    // A cloned voice is prefilled with bos_before_voice: 13 + 1 rows, then the text.
    EXPECT_EQ(m->synthesizeDetailed("hello", std::nullopt, 0.7f, false).frameCount, 5);
    EXPECT_EQ(drain(m->synthesizeStreaming("hello", voice)).size(), 5u);
    // 13 prompt rows, 1 row for bos_before_voice and 13 text rows make 27.
    EXPECT_TRUE(logs.contains("KV cache prefilled to position 27"));

    // The one-shot form with voice data: a WAV of the five frames.
    logs.clear();
    const auto wav = m->synthesize("hello", voice, 0.7f, false);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(wav.size(), 44u + 2 * 5 * 1920);
    EXPECT_TRUE(logs.contains("KV cache prefilled to position 27"));

    // Cloning a recording straight into a voice file.
    const fs::path recording = temp.path() / "speaker.wav";
    // Same samples and rate as the vector cloned above, stored as 32-bit floats so that no
    // rounding creeps in. That is what allows the prompts to be compared for exact equality.
    velmora::testsupport::writeAudioFile(recording, {std::vector<float>(24000, 0.5f)}, 24000,
                                         velmora::testsupport::AudioCodec::pcmFloat32);
    const fs::path saved = temp.path() / "speaker-voice.bin";
    const auto fromFile = m->cloneVoiceToFile(recording, saved);
    EXPECT_EQ(fromFile.promptLength, voice.promptLength);
    EXPECT_EQ(fromFile.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(m->loadClonedVoice(saved).audioPrompt, voice.audioPrompt);
    // A recording that cannot be cloned writes no file.
    EXPECT_ANY_THROW(m->cloneVoiceToFile(temp.path() / "absent.wav", temp.path() / "absent-voice.bin"));
    EXPECT_FALSE(fs::exists(temp.path() / "absent-voice.bin"));
}

TEST_F(PocketTtsManagerTest, DroppingAStateStreamStopsItsWork) {
    // A state model whose end of speech never comes: the text would run to thousands of frames.
    const auto m = manager(P::aneState);
    const fs::path model = root() / ModelNames::PocketTTS::pocketStateFile;
    // Takes away the model that manager() wrote, so that the endless one replaces it completely.
    // This has to happen before initialize(), which loads whatever is on disk.
    fs::remove_all(model);
    pockettest::writeStateModel(model, {.eosOffset = 1e9});
    m->initialize();
    std::string text;
    for (int i = 0; i < 400; ++i) text += "hello ";

    // A process that ends right after dropping streams exits cleanly: no generation is left running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (int i = 0; i < 3; ++i) {
                // Each stream is destroyed at the end of its loop pass, while far more frames are
                // still to come. Taking one frame first makes sure that its generation is really
                // under way.
                auto stream = m->synthesizeStreaming(text);
                // Code 2 sets a stream without a first frame apart from the expected exit with 0,
                // and _Exit leaves at once without running destructors.
                if (!stream->next()) std::_Exit(2);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    // Here the parent process repeats the drop, to measure what is left running afterwards.
    auto stream = m->synthesizeStreaming(text);
    ASSERT_TRUE(stream->next());
    stream.reset();
    // Dropped: the generation has stopped, so the process idles.
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // One thread that kept generating would use close to a full CPU second during the sleep; the
    // limit allows a twentieth of that.
    EXPECT_LT(processCpuSeconds() - before, 0.05);
}

TEST_F(PocketTtsManagerTest, StatePlacementSpeaksThroughSessions) {
    const auto m = manager(P::aneState);
    m->initialize();
    const auto streamed = drain(m->synthesizeStreaming("hello"));
    ASSERT_EQ(streamed.size(), 5u);
    // In this placement the manager's stream is served by a session, so its frames do carry an
    // utterance index.
    EXPECT_EQ(streamed[0].utteranceIndex, 0);

    // Drops the messages of the streamed run, so that the snapshot count below covers this session
    // alone.
    logs.clear();
    const auto session = m->makeSession();
    EXPECT_TRUE(session->isStateSession());
    EXPECT_EQ(session->maxTokensPerChunk(), 50);
    session->enqueue("hello");
    session->enqueue("hello");
    session->finish();
    const auto frames = drain(session->frames());
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames[9].utteranceIndex, 1);
    // Both utterances start from one snapshot of the voice, so the voice is prepared once per
    // session and not once per text.
    EXPECT_EQ(logs.count("Session state voice snapshot ready at position 1"), 1u);
    EXPECT_TRUE(logs.contains("State KV prefilled to position 14"));
    EXPECT_TRUE(logs.contains("Session chunk 0 (state) EOS at step 0"));
    EXPECT_FALSE(logs.contains("Session voice prefill"));

    // A prompt voice without bos_before_voice fails its first chunk.
    fs::remove(root() / "constants_bin" / "bos_before_voice.bin");
    // Built directly because manager() would write the pack again and bring the removed file back.
    // A new manager is needed so that the constants are read from the changed directory.
    const auto other = std::make_unique<PocketTtsManager>("alba", PocketTtsLanguage::english, temp.path(),
                                                          PocketTtsPrecision::fp16, P::aneState);
    other->initialize();
    PocketTtsVoiceData prompt;
    prompt.promptLength = 2;
    // Two prompt rows of 1024 values each, to match promptLength.
    prompt.audioPrompt.assign(2048, 0.25f);
    const auto failing = other->makeSession(prompt);
    failing->enqueue("hello");
    // The missing constant stops neither initialize() nor makeSession() nor enqueue(); the error
    // reaches the caller when the frames are read.
    EXPECT_EQ(failure([&] { drain(failing->frames()); }),
              "Processing failed: PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the "
              "language pack.");
}

TEST_F(PocketTtsManagerTest, SetUpChecksInOrder) {
    const PocketTtsVoiceData voice;
    const std::string context = "Processing failed: PocketTtsSynthesizer requires a model store context.";
    EXPECT_EQ(failure([&] { S::synthesize("hello", "alba", 0.7f, 1, false, 50, PocketTtsLanguage::english); }), context);
    EXPECT_EQ(failure([&] { S::synthesizeStreaming("hello", voice, 0.7f, 1, 50, PocketTtsLanguage::english); }),
              context);
    EXPECT_EQ(failure([&] { S::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english); }), context);
    EXPECT_EQ(failure([&] { S::makeStateSession(voice, 0.7f, 1, PocketTtsLanguage::english, 50); }), context);

    // Called only for the files it writes; the manager itself is dropped at once.
    manager(P::gpu);
    PocketTtsModelStore store(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16, P::gpu);
    // Supplies the store context whose absence caused the errors above. The store is still
    // unloaded at first, so the next check to fail is the one for the constants.
    S::withModelStore(store, [&] {
        const std::string constants = "Model PocketTTS constants not loaded not found";
        EXPECT_EQ(failure([&] { S::synthesizeStreaming("hello", voice, 0.7f, 1, 50, PocketTtsLanguage::english); }),
                  constants);
        EXPECT_EQ(failure([&] { S::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english); }), constants);
        store.loadIfNeeded();
        // The constants are present now, but a GPU store holds no state models.
        EXPECT_EQ(failure([&] { S::makeStateSession(voice, 0.7f, 1, PocketTtsLanguage::english, 50); }),
                  "Model PocketTTS state models not loaded not found");
        // The same call now reports the platform instead of the missing models, so support is
        // checked before the models are looked up.
        PocketTtsModelStore::setStatePlacementSupportedForTesting(false);
        EXPECT_EQ(failure([&] { S::makeStateSession(voice, 0.7f, 1, PocketTtsLanguage::english, 50); }),
                  "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
                  "multifunction CoreML models).");
    });
}

}  // namespace
}  // namespace ostrelline
