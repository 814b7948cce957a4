/*
 * Drives a LuxTtsManager from construction through synthesis to cleanup, on a model set written to
 * a temporary folder. SetUp also writes a prompt file and points the G2P lookup at an empty
 * folder, so synthesis from text works only after a test calls writeResources(). The same word
 * then goes in as phonemes and as text, and equal samples show that both roads meet. Other tests
 * run the cleanup in the middle of a call, or start from a refused variant or a bad token table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "LuxTtsTestModels.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsManager.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsResources.hpp"
#include "platform/foundation/Compression.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
namespace fs = std::filesystem;
using Kind = LuxTtsError::Kind;

namespace {

class LuxTtsManagerTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        // The base class goes first here and last in TearDown, so its set-up surrounds everything
        // this fixture adds.
        HubTest::SetUp();
        luxtest::writeModelSet(base);
        // 25600 samples at 24 kHz: 100 prompt frames; every hundredth sample 1 (RMS 0.1).
        std::vector<float> samples(25600, 0.0f);
        for (std::size_t i = 0; i < samples.size(); i += 100) samples[i] = 1.0f;
        velmora::testsupport::writeAudioFile(prompt, {samples}, 24000, velmora::testsupport::AudioCodec::pcmFloat32);
        fs::create_directories(emptyResources);
        LuxTtsResources::setDirectoryForTesting(emptyResources);
    }
    void TearDown() override {
        // The directory is a static setting that outlives the fixture object; left in place, it
        // would send later tests in this process to this test's folder.
        LuxTtsResources::setDirectoryForTesting(std::nullopt);
        HubTest::TearDown();
    }
    void writeResources() {
        // One word is enough: "ba" is read as "baba", which lets a test write the phonemes of any
        // text of "ba"s by hand.
        hubtest::writeFile(resources / "luxtts_en_us_lexicon.tsv.zz", platform::compression::deflateRaw("ba\tbaba\n"));
        hubtest::writeFile(resources / "luxtts_en_us_g2p_aux.json",
                           R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {}})");
        LuxTtsResources::setDirectoryForTesting(resources);
    }
    // When the body throws nothing, the result is a download failure with the text "none". No test
    // here expects that, so a missing exception shows up as a failed comparison.
    template <typename Body>
    LuxTtsError failure(Body body) {
        auto error = hubtest::thrown<LuxTtsError>(body);
        return error ? *error : LuxTtsError::downloadFailed("none");
    }

    hubtest::TemporaryDirectory home{"lux-manager-home"};
    // Must be declared after `home`, whose path it reads: members are initialized in the order of
    // declaration.
    hubtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    fs::path base = temp.path() / "models";
    fs::path prompt = temp.path() / "prompt.wav";
    fs::path emptyResources = temp.path() / "no-resources";
    fs::path resources = temp.path() / "resources";
    // Ten words of four phonemes each make 40 prompt tokens, the same number as the id and phoneme
    // calls pass.
    const std::string promptText = "ba ba ba ba ba ba ba ba ba ba";
};

}  // namespace

TEST_F(LuxTtsManagerTest, EntryPointsAndLifecycle) {
    LuxTtsManager manager(base, "gpu");
    EXPECT_EQ(failure([&] { manager.synthesize("ba", prompt, promptText, 1.0f, 42); }).description(),
              "LuxTTS is not initialized. Call initialize() first.");
    EXPECT_EQ(failure([&] { manager.synthesizeTokenIds({1, 2}, prompt, {1, 2}, 1.0f, 42); }).kind(),
              Kind::notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(logs.contains("LuxTTS ready (variant: gpu)"));
    const auto firstStore = manager.store();
    manager.initialize();
    // The same pointer shows that a second initialize() on a ready manager keeps the loaded store.
    EXPECT_EQ(manager.store(), firstStore);

    // Ids and phonemes need no G2P data; the text road does.
    const auto byIds = manager.synthesizeTokenIds(std::vector<int64_t>(4, 1), prompt, std::vector<int64_t>(40, 2),
                                                  1.0f, 42);
    // 40 prompt tokens share 100 frames, which is 2.5 frames per token, so 4 text tokens give 10
    // generated frames.
    EXPECT_EQ(byIds.promptFrames, 100);
    EXPECT_EQ(byIds.generatedFrames, 10);
    const auto byPhonemes = manager.synthesizePhonemes("baba", prompt, std::string(10 * 4, 'b'), 1.0f, 42);
    EXPECT_EQ(byPhonemes.generatedFrames, 10);
    EXPECT_EQ(failure([&] { manager.synthesize("ba", prompt, promptText, 1.0f, 42); }).description(),
              "LuxTTS tokenizer failure: bundled G2P resources missing (looked in: " + emptyResources.string() + ")");

    // The files appear only now, after a failed call, and the manager is not initialized again:
    // the failed lookup must not be remembered.
    writeResources();
    const auto byText = manager.synthesize("ba", prompt, promptText, 1.0f, 42);
    const auto samePhonemes = manager.synthesizePhonemes("baba", prompt, "baba baba baba baba baba baba baba baba "
                                                         "baba baba", 1.0f, 42);
    EXPECT_EQ(byText.samples, samePhonemes.samples);
    // The spaces between the words have no token id. The message ends in two spaces: the separator
    // and the skipped token itself.
    EXPECT_TRUE(logs.contains("Skipped OOV phoneme tokens:  "));

    const fs::path missing = temp.path() / "missing.wav";
    const auto error = failure([&] { manager.synthesizeTokenIds({1, 1}, missing, {1, 1}, 1.0f, 42); });
    EXPECT_EQ(error.kind(), Kind::invalidPromptAudio);
    // rfind with position 0 tests for a prefix; what follows it, the audio reader's own message,
    // is left open.
    EXPECT_EQ(error.text().rfind("cannot load " + missing.string() + ": ", 0), 0u);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failure([&] { manager.synthesizePhonemes("baba", prompt, "baba", 1.0f, 42); }).kind(),
              Kind::notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_NE(manager.store(), firstStore);
    // The same seed must give the same samples from freshly loaded models.
    EXPECT_EQ(manager.synthesize("ba", prompt, promptText, 1.0f, 42).samples, byText.samples);
}

TEST_F(LuxTtsManagerTest, CleanupDuringACall) {
    LuxTtsManager manager(base, "gpu");
    manager.initialize();
    // Taken before the call, because store() returns null once the cleanup has run.
    const auto used = manager.store();
    // Declared outside the block, since the trigger lives only inside it while the result is
    // checked afterwards.
    std::optional<LuxTtsSynthesisResult> result;
    {
        // The vocoder is the call's last model: loaded afresh from the known folder, so the call completes.
        velmora::testsupport::LogTrigger cleanup("Loaded vocoder/Vocoder282", [&] { manager.cleanup(); });
        result = manager.synthesizeTokenIds(std::vector<int64_t>(4, 1), prompt, std::vector<int64_t>(40, 2), 1.0f, 42);
        EXPECT_TRUE(cleanup.fired());
    }
    EXPECT_EQ(result->generatedFrames, 10);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.store(), nullptr);
    // The store the call used was unloaded under it.
    EXPECT_EQ(failure([&] { used->textEncoder(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(failure([&] { manager.synthesizeTokenIds({1, 1}, prompt, {1, 1}, 1.0f, 42); }).kind(), Kind::notInitialized);
}

TEST_F(LuxTtsManagerTest, DownloadAndCreateAndFailures) {
    const auto manager = LuxTtsManager::downloadAndCreate(base, "gpu", coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(manager->isAvailable());
    // The units given to downloadAndCreate must reach the store that the manager builds.
    EXPECT_EQ(manager->store()->variantComputeUnits(), coreml::MLComputeUnits::cpuOnly);

    const auto refused = failure([&] { LuxTtsManager::downloadAndCreate(base, "metal"); });
    EXPECT_EQ(refused.description(), "LuxTTS model download failed: invalid variant 'metal'");

    LuxTtsManager broken(base, "gpu");
    // SetUp has written the whole model set, so the files are all present and initialize() fails
    // only on reading this table, which lacks the pad token.
    hubtest::writeFile(base / "luxtts/tokens.txt", "a\t1\n");
    EXPECT_EQ(failure([&] { broken.initialize(); }).text(), "tokens.txt has no pad token '_'");
    EXPECT_FALSE(broken.isAvailable());
}
