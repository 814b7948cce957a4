/*
 * Runs VantrelManager from text or phonemes to samples on small written models. The fixture puts
 * the models, the grapheme models and the lexicon into temporary folders and points HOME there, so
 * a manager finds all it needs with the hub offline. Most checks compare lengths: the samples of
 * each chunk plus the pauses between chunks. The others follow the manager's life, from use before
 * initialize, through cleanup and a second initialize, to a cleanup in the middle of a call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelError.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelManager.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelSymbols.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelSynthesizer.hpp"
#include "VantrelTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/TextFrontEnd/G2PTestModels.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
using coreml::MLComputeUnits;
namespace fs = std::filesystem;

namespace {

class VantrelManagerTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // Offline, so a file missing from the folders shows as a failure and not as a download.
        HFClient::setOfflineMode(true);
        vantreltest::writeModelSet(models / "vantrel-v2-coreml/nano", 128);
        g2ptest::writeEnglishEncoder(sharedAssets / "G2PEncoder.mlmodelc", 12, [](int64_t id) { return id; });
        g2ptest::writeEnglishDecoder(sharedAssets / "G2PDecoder.mlmodelc", 12, g2ptest::DecoderKind::copy);
        hubtest::writeFile(sharedAssets / "g2p_vocab.json",
                           R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": "a"}})");
        // "hello" holds the single symbol "O", which the manager has to spell out as two before
        // synthesis; RoadsAndFailures relies on it.
        hubtest::writeFile(sharedAssets / "us_lexicon_cache.json",
                           R"({"lower": {"hello": ["h", "\u0259", "l", "O"]}, "caseSensitive": {"A": ["A"]}})");
    }

    std::unique_ptr<VantrelManager> manager(float noiseScale = 0) {
        // With the default noise scale of 0 the latent carries no noise.
        auto result =
            std::make_unique<VantrelManager>(VantrelVariant::nano, models, MLComputeUnits::cpuOnly, noiseScale, 1.0f);
        result->initialize();
        return result;
    }
    /// Samples of one chunk with the written models at speed 1: one frame per interspersed token.
    static std::size_t chunkSamples(const std::string& chunk) {
        // n symbols become 2n + 1 tokens of 256 samples each: "ab" gives 5 × 256 = 1280.
        return (2 * VantrelSymbols::sequence(chunk).size() + 1) * 256;
    }
    template <typename Body>
    VantrelError errorOf(Body body) {
        auto error = hubtest::thrown<VantrelError>(body);
        return error ? *error : VantrelError::notInitialized();
    }

    // The order of these members matters: the folder must exist before HOME points to it and
    // before the paths below are built from it.
    hubtest::TemporaryDirectory home{"vantrel-home"};
    hubtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    hubtest::ScopedEnv ciEnv{"CI", std::nullopt};
    fs::path sharedAssets = home.path() / ".cache/ostrelline/Models/kokoro";
    fs::path models = temp.path() / "models";
};

}  // namespace

TEST_F(VantrelManagerTest, Pauses) {
    struct Row {
        const char* chunk;
        int samples;
    };
    // The last character decides the pause, after trailing blanks and tabs are skipped. A newline
    // is not skipped, so "a?\n" gets the default 1920, as a letter or an empty chunk does.
    const Row rows[] = {{"a?", 6720}, {"a? \t", 6720}, {"a!", 5760}, {"a.", 5280}, {"a;", 3840},
                        {"a:", 3120}, {"a,", 2160},    {"ab", 1920}, {"", 1920},   {"a?\n", 1920}};
    for (const Row& row : rows) EXPECT_EQ(VantrelManager::pauseSamples(row.chunk), row.samples) << row.chunk;

    auto vantrel = manager();
    for (const std::string& mark : {std::string("?"), std::string(","), std::string("b")}) {
        const std::string first = std::string(230, 'a') + mark;
        const std::string ipa = first + " " + std::string(20, 'b');
        // The text is cut at the blank, and no pause follows the last chunk. For "?" that is 463 ×
        // 256 + 6720 + 41 × 256 = 135744 samples.
        const auto audio = vantrel->synthesizeIpa(ipa, 7);
        EXPECT_EQ(audio.size(), chunkSamples(first) + static_cast<std::size_t>(VantrelManager::pauseSamples(first)) +
                                    chunkSamples(std::string(20, 'b')))
            << mark;
    }
    // A first chunk with no known symbol is skipped, its pause still precedes the next chunk.
    const auto audio = vantrel->synthesizeIpa(std::string(240, '1') + "ab", 7);
    // The skipped chunk ends in "1", so its pause is the default one.
    ASSERT_EQ(audio.size(), 1920 + chunkSamples("ab"));
    for (std::size_t i = 0; i < 1920; ++i) ASSERT_EQ(audio[i], 0.0f) << i;
}

TEST_F(VantrelManagerTest, RoadsAndFailures) {
    VantrelManager fresh(VantrelVariant::nano, models, MLComputeUnits::cpuOnly);
    EXPECT_EQ(errorOf([&] { fresh.synthesize("hello"); }).kind(), VantrelError::Kind::notInitialized);
    EXPECT_EQ(errorOf([&] { fresh.synthesizeIpa("a"); }).kind(), VantrelError::Kind::notInitialized);

    auto vantrel = manager();
    // A second initialize must not load again: the encoder's log line still counts 1.
    vantrel->initialize();
    EXPECT_EQ(logs.count("encoder loaded from"), 1u);
    EXPECT_TRUE(logs.contains("Vantrel nano ready \u2014 lexicon 1 entries, compute cpuOnly"));
    EXPECT_EQ(vantrel->synthesize("hello").size(), chunkSamples("h\u0259lo\u028A"));

    // Empty and blank input is refused at once. "123" gets further, but none of its characters has
    // an id, so its chunk is skipped and the error comes from the empty result.
    EXPECT_EQ(errorOf([&] { vantrel->synthesizeIpa(""); }).description(),
              "Vantrel input processing failed: no speakable phonemes in input");
    EXPECT_EQ(errorOf([&] { vantrel->synthesizeIpa("   "); }).description(),
              "Vantrel input processing failed: no speakable phonemes in input");
    EXPECT_EQ(errorOf([&] { vantrel->synthesizeIpa("123"); }).description(),
              "Vantrel input processing failed: synthesis produced no audio");
    EXPECT_EQ(errorOf([&] { vantrel->synthesize("\xC2\xA7"); }).kind(), VantrelError::Kind::phonemizationFailed);

    vantrel->cleanup();
    EXPECT_FALSE(vantrel->isAvailable());
    EXPECT_EQ(errorOf([&] { vantrel->synthesizeIpa("a"); }).kind(), VantrelError::Kind::notInitialized);
    // After cleanup the models have to be read again, which brings the count to 2.
    vantrel->initialize();
    EXPECT_EQ(logs.count("encoder loaded from"), 2u);
}

TEST_F(VantrelManagerTest, CleanupDuringACallFailsItsNextChunk) {
    auto vantrel = manager();
    const std::string first = std::string(230, 'a') + "?", second = std::string(20, 'b');
    {
        // The first chunk has its models when the cleanup comes; the second finds the store unloaded.
        velmora::testsupport::LogTrigger cleanup("synthesizer bucket f", [&] { vantrel->cleanup(); });
        EXPECT_EQ(errorOf([&] { vantrel->synthesizeIpa(first + " " + second, 7); }).kind(),
                  VantrelError::Kind::notInitialized);
        // Makes sure the cleanup really ran during the call; the closing brace then ends the
        // trigger, so the next load is not disturbed.
        EXPECT_TRUE(cleanup.fired());
    }
    EXPECT_FALSE(vantrel->isAvailable());
    vantrel->initialize();
    EXPECT_EQ(vantrel->synthesizeIpa(first + " " + second, 7).size(),
              chunkSamples(first) + static_cast<std::size_t>(VantrelManager::pauseSamples(first)) + chunkSamples(second));
}

TEST_F(VantrelManagerTest, ChunkSeeds) {
    // Noise scale 1 makes the audio depend on the seed, which the other tests leave without
    // effect.
    auto vantrel = manager(1.0f);
    const std::string first = std::string(236, 'a') + ",";
    const std::string second = std::string(10, 'b');
    const auto audio = vantrel->synthesizeIpa(first + " " + second, UINT64_MAX);
    EXPECT_EQ(audio, vantrel->synthesizeIpa(first + " " + second, UINT64_MAX));

    // Chunk 1 of seed 2^64 - 1 gets seed 0, which stands for the fixed start.
    auto store = std::make_shared<VantrelModelStore>(VantrelVariant::nano, models, MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    const VantrelSynthesizer synthesizer(store, VantrelVariant::nano);
    const auto ids = VantrelSymbols::intersperse(VantrelSymbols::sequence(second));
    // This constant gives the same audio as seed 0, so the match shows that the seed rises by one
    // per chunk and wraps around.
    const auto tail = synthesizer.synthesize(ids, 1.0f, 1.0f, 0x9e3779b97f4a7c15ULL);
    ASSERT_GE(audio.size(), tail.size());
    // Compared from the back, as the second chunk's samples end the audio and the pause before
    // them need not be counted.
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), audio.end() - static_cast<std::ptrdiff_t>(tail.size())));
    // The first chunk takes the caller's seed unchanged.
    const auto head = synthesizer.synthesize(VantrelSymbols::intersperse(VantrelSymbols::sequence(first)), 1.0f, 1.0f,
                                             UINT64_MAX);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), audio.begin()));
}

TEST_F(VantrelManagerTest, AMissingLexiconOnlyWarns) {
    // The file has to go before manager(), whose initialize reads the lexicon. Phoneme input does
    // not need it, so the manager still counts as available.
    fs::remove(sharedAssets / "us_lexicon_cache.json");
    auto vantrel = manager();
    EXPECT_TRUE(vantrel->isAvailable());
    EXPECT_TRUE(logs.contains("English frontend load failed ("));
    EXPECT_TRUE(logs.contains("); text synthesis unavailable, use synthesize(ipa:). Detail: "));
    EXPECT_EQ(vantrel->synthesizeIpa("ab").size(), chunkSamples("ab"));
}
