/*
 * Drives the speech manager from text, IPA or token ids to audio, using small models written to a
 * temporary directory with the hub client offline. The written models give an audio length that
 * follows from the token ids, so most checks compare sizes with expectedLength to prove which ids
 * reached the models. Other tests follow the life cycle: calls are refused until initialize has
 * run and again after cleanup, even when cleanup comes in the middle of a call. Failures in
 * loading models or reference audio must arrive as typed errors.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "Ostrelline/TextFrontEnd/PhonemeChunker.hpp"
#include "StyleTTS2TestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/TextFrontEnd/G2PTestModels.hpp"
#include "platform/foundation/Text.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
using coreml::MLComputeUnits;
namespace fs = std::filesystem;

namespace {

/// Audio samples the written models give for these ids (see StyleTTS2TestModels.hpp).
std::size_t expectedLength(const std::vector<int32_t>& ids) {
    // The result is 1025 * frames + 78, where frames is the sum of the durations of all ids. For 2
    // frames that is 2128.
    std::size_t frames = 0;
    for (int frame : styletts2test::expectedDurations(std::vector<int>(ids.begin(), ids.end()))) frames += frame;
    return 128 + frames + 1024 * frames - 50;
}

const char* const lexicon = R"({"lower": {"hello": ["h", "\u0259", "l", "O"], "cafe": ["k", "\u00e6", "f", "A"]},
                                "caseSensitive": {"A": ["A"]}})";

class StyleTTS2ManagerTest : public hubtest::HubTest {
protected:
    // Runs after the members are initialised, so the paths below are ready. Everything the manager
    // loads must be on disk before initialize, since offline mode rules out a download.
    void SetUp() override {
        HubTest::SetUp();
        HFClient::setOfflineMode(true);
        styletts2test::writeBaseModels(models / "styletts2");
        for (int bucket : {64, 128, 256}) styletts2test::writeBucketModels(models / "styletts2", bucket);
        // Encoder and decoder pass ids through unchanged, so with the vocabulary below the letter
        // "a" becomes id 4 and then the phoneme "a".
        g2ptest::writeEnglishEncoder(sharedAssets / "G2PEncoder.mlmodelc", 12, [](int64_t id) { return id; });
        g2ptest::writeEnglishDecoder(sharedAssets / "G2PDecoder.mlmodelc", 12, g2ptest::DecoderKind::copy);
        hubtest::writeFile(sharedAssets / "g2p_vocab.json",
                           R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": "a"}})");
        hubtest::writeFile(sharedAssets / "us_lexicon_cache.json", lexicon);
        velmora::testsupport::writeAudioFile(reference, {velmora::testsupport::sineWave(220, 24000, 2400)}, 24000);
    }

    template <typename Body>
    StyleTTS2Error errorOf(Body body) {
        auto error = hubtest::thrown<StyleTTS2Error>(body);
        return error ? *error : StyleTTS2Error::notInitialized();
    }

    // Declared before homeEnv and sharedAssets, which both take their value from its path.
    // Pointing HOME here keeps the test away from the user's real cache.
    hubtest::TemporaryDirectory home{"styletts2-manager-home"};
    hubtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    hubtest::ScopedEnv ciEnv{"CI", std::nullopt};
    fs::path sharedAssets = home.path() / ".cache/ostrelline/Models/kokoro";
    fs::path models = temp.path() / "models";
    fs::path reference = temp.path() / "reference.wav";
};

}  // namespace

// Round 0 checks a new manager and round 1 the same manager after cleanup; both must refuse all
// five entry points in the same way.
TEST_F(StyleTTS2ManagerTest, NotInitializedBeforeAndAfter) {
    StyleTTS2Manager manager(models, MLComputeUnits::cpuOnly);
    // Well-formed ids and a one-frame mel of 80 bands, so that the arguments give no other reason
    // to refuse.
    const std::vector<int32_t> ids = {0, 50};
    const std::vector<float> mel(80, 0.0f);
    const std::vector<std::function<void()>> calls = {
        [&] { manager.synthesize("hello", reference); },
        [&] { manager.synthesizeIpa("h", reference); },
        [&] { manager.synthesize(ids, reference); },
        [&] { manager.synthesize(ids, mel, 1); },
        [&] { manager.referenceMel(reference); },
    };
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(manager.isAvailable());
        for (const auto& call : calls) EXPECT_EQ(errorOf(call).kind(), StyleTTS2Error::Kind::notInitialized);
        if (round == 0) {
            manager.initialize();
            EXPECT_TRUE(manager.isAvailable());
            EXPECT_EQ(manager.synthesize("hello", reference).size(),
                      expectedLength(StyleTTS2TextCleaner::encode("h\u0259lo\u028A", true)));
            manager.cleanup();
        }
    }
    // Cleanup is not final: the same object can be initialised again.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(StyleTTS2ManagerTest, InitializesOnceAndLogsItsParts) {
    StyleTTS2Manager manager(models, MLComputeUnits::cpuAndGPU);
    manager.initialize();
    // The second call must return without loading again, which the count of 1 below proves.
    manager.initialize();
    EXPECT_EQ(logs.count("Loading StyleTTS2 CoreML models from"), 1u);
    EXPECT_TRUE(logs.contains("Loaded Misaki lexicon cache: 2 lower entries, 1 case-sensitive entries"));
    EXPECT_TRUE(logs.contains("StyleTTS2 ready (compute units: cpuAndGPU)"));
    // This stage keeps its own compute units even though the manager was given cpuAndGPU.
    EXPECT_EQ(manager.store()->decoderPre()->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // 7 is not a named value of the enum, so the name lookup must have a fallback.
    EXPECT_EQ(StyleTTS2Manager::computeUnitsName(static_cast<MLComputeUnits>(7)), "unknown");

    const auto mel = manager.referenceMel(reference);
    // A frame starts every 300 samples, plus one: 2400 / 300 + 1 = 9, with 80 bands each.
    EXPECT_EQ(mel.frames, 2400 / 300 + 1);
    EXPECT_EQ(mel.mel.size(), 80u * 9u);
}

TEST_F(StyleTTS2ManagerTest, AnUnusableLexiconFallsBackToG2P) {
    // Replaces the good file from SetUp. A broken lexicon costs only the lookup, so initialize
    // must still succeed and log why.
    hubtest::writeFile(sharedAssets / "us_lexicon_cache.json", "not json");
    StyleTTS2Manager manager(models, MLComputeUnits::cpuOnly);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(logs.contains("Lexicon cache load failed ("));
    EXPECT_TRUE(logs.contains("); falling back to G2P-only path"));
    // The G2P model spells "a" as "a".
    EXPECT_EQ(manager.synthesize("a", reference).size(), expectedLength({0, 43}));
}

TEST_F(StyleTTS2ManagerTest, TextIpaAndTokenRoads) {
    StyleTTS2Manager manager(models, MLComputeUnits::cpuOnly);
    manager.initialize();

    // Empty text: the lone pad id.
    EXPECT_EQ(manager.synthesize("", reference).size(), expectedLength({0}));
    // Text of nothing but white space takes the same path as empty text.
    EXPECT_EQ(manager.synthesize(" \n ", reference).size(), expectedLength({0}));

    // A long text is cut into chunks of at most 255 characters whose audio is joined without gaps.
    std::string text;
    for (int i = 0; i < 50; ++i) text += i ? " hello" : "hello";
    // Each word is five characters, so 50 words and 49 spaces make 299 characters, too many for
    // one chunk of 255.
    std::vector<std::string> words(50, "h\u0259lo\u028A");
    const auto chunks = PhonemeChunker::chunk(platform::text::join(words, " "), 255);
    ASSERT_EQ(chunks.size(), 2u);
    std::size_t total = 0;
    // Every chunk is encoded with its own pad id. That is why a chunk stops at 255 characters: the
    // pad brings it to 256, the size of the largest bucket.
    for (const auto& chunk : chunks) total += expectedLength(StyleTTS2TextCleaner::encode(chunk, true));
    EXPECT_EQ(manager.synthesize(text, reference).size(), total);

    // IPA: one sequence with the pad; more than 256 ids are refused, never chunked.
    EXPECT_EQ(manager.synthesizeIpa("h", reference).size(), expectedLength({0, 50}));
    // 256 letters and the pad make 257 ids, one more than the largest bucket takes.
    const auto error = errorOf([&] { manager.synthesizeIpa(std::string(256, 'a'), reference); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(error.tokenCount(), 257);

    // Token ids as given, no pad.
    const std::vector<int32_t> ids = {50};
    EXPECT_EQ(manager.synthesize(ids, reference).size(), expectedLength({50}));
    const auto mel = manager.referenceMel(reference);
    // Compares the samples themselves, not just the size: computing the mel beforehand must change
    // nothing, and two runs on equal input must give equal audio.
    EXPECT_EQ(manager.synthesize(ids, mel.mel, mel.frames), manager.synthesize(ids, reference));
    // The mel has values for nine frames, so a frame count of 0 contradicts it.
    EXPECT_EQ(errorOf([&] { manager.synthesize(ids, mel.mel, 0); }).text(), "input");
    // The vector type is spelled out to select the token overload rather than the text one.
    EXPECT_EQ(errorOf([&] { manager.synthesize(std::vector<int32_t>{}, reference); }).text(), "input");
}

TEST_F(StyleTTS2ManagerTest, CleanupDuringACallEndsIt) {
    StyleTTS2Manager manager(models, MLComputeUnits::cpuOnly);
    std::string text;
    for (int i = 0; i < 50; ++i) text += i ? " hello" : "hello";
    // Between the two chunks of a long text: the second finds no synthesizer.
    manager.initialize();
    {
        // Runs cleanup from inside synthesize at the moment this line is logged. The inner scope
        // ends the trigger before the manager is used again.
        velmora::testsupport::LogTrigger cleanup("StyleTTS2 chunk 2/2", [&] { manager.cleanup(); });
        EXPECT_EQ(errorOf([&] { manager.synthesize(text, reference); }).kind(), StyleTTS2Error::Kind::notInitialized);
        EXPECT_TRUE(cleanup.fired());
    }
    // Only the first chunk got as far as its alignment; the second stopped before any model work.
    EXPECT_EQ(logs.count("StyleTTS2 alignment"), 1u);
    EXPECT_FALSE(manager.isAvailable());
    // Within a chunk, once its durations are known: its next model is gone.
    manager.initialize();
    {
        velmora::testsupport::LogTrigger cleanup("StyleTTS2 alignment", [&] { manager.cleanup(); });
        EXPECT_EQ(errorOf([&] { manager.synthesizeIpa("h", reference); }).kind(), StyleTTS2Error::Kind::notInitialized);
        EXPECT_TRUE(cleanup.fired());
    }
    // An interrupted call leaves nothing behind that would spoil a new start.
    manager.initialize();
    EXPECT_EQ(manager.synthesizeIpa("h", reference).size(), expectedLength({0, 50}));
}

TEST_F(StyleTTS2ManagerTest, UnreadableReferenceAudio) {
    StyleTTS2Manager manager(models, MLComputeUnits::cpuOnly);
    manager.initialize();
    hubtest::writeFile(temp.path() / "broken.wav", "not audio");
    // A file that cannot be decoded and one that does not exist must give the same error kind. The
    // text is valid, so only the reference can fail.
    for (const fs::path& file : {temp.path() / "broken.wav", temp.path() / "missing.wav"}) {
        const auto error = errorOf([&] { manager.synthesize("hello", file); });
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::unsupportedReferenceAudio) << file;
        EXPECT_TRUE(error.description().starts_with("StyleTTS2 reference audio could not be loaded: "));
    }
}

TEST_F(StyleTTS2ManagerTest, ModelFailuresReachTheCaller) {
    // Takes one bundle out of an otherwise complete set, before the manager looks for it.
    fs::remove_all(models / "styletts2/text_encoder_fp16.mlmodelc");
    StyleTTS2Manager manager(models, MLComputeUnits::cpuOnly);
    const auto error = errorOf([&] { manager.initialize(); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::downloadFailed);  // offline: the missing bundle cannot come
    EXPECT_FALSE(manager.isAvailable());
    // A failed initialize must not leave a partly loaded store behind.
    EXPECT_EQ(manager.store(), nullptr);
}
