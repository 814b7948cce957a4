#include <gtest/gtest.h>

#include <cstring>

#include "KokoroHubFixture.hpp"
#include "KokoroTestModels.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneManager.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneOperatingSystem.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "tests/support/ScriptedModelBase.hpp"

using namespace ostrelline;
using velmora::testsupport::ScriptedModel;
namespace fs = std::filesystem;

namespace {

/// A voice pack whose prosody style (columns 128-255) of row r is r and
/// whose timbre style is `timbre`.
std::string rowVoicePack(float timbre) {
    // 130560 is 510 rows of 256 columns, one row for each phoneme count from 1 to 510.
    std::vector<float> values(130560);
    for (std::size_t row = 0; row < 510; ++row) {
        for (std::size_t column = 0; column < 256; ++column) {
            // For row 3, index 895 (column 127) still holds the timbre, and index 896 (column 128)
            // holds 3.0.
            values[row * 256 + column] = column < 128 ? timbre : static_cast<float>(row);
        }
    }
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

/// A voice pack of small styles, so the samples stay inside (-1, 1).
std::string quietVoicePack() {
    std::vector<float> values(130560, 0.0625f);
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// Reads 16-bit sample `index` behind the 44-byte header, so sample 3 starts at byte 50. memcpy
// avoids an unaligned read; the caller must keep the index inside the data.
int16_t wavSample(const std::vector<std::uint8_t>& wav, std::size_t index) {
    int16_t value;
    std::memcpy(&value, wav.data() + 44 + 2 * index, 2);
    return value;
}

}  // namespace

class KokoroAneManagerTest : public kokorotest::KokoroHubTest {
protected:
    void SetUp() override {
        // The base set-up runs first, since the directories written to below come from the base
        // fixture.
        KokoroHubTest::SetUp();
        HFClient::setOfflineMode(true);  // everything these tests read is on disk
        for (auto variant : KokoroAneVariants::allCases()) {
            const fs::path repo = repoDirectory(variant);
            kokorotest::writeStageModels(repo);
            // Phoneme characters with id 0 keep the samples small; "," and "!" are punctuation.
            hubtest::writeFile(repo / "vocab.json", R"({"h": 0, "e": 0, "l": 0, "o": 0, "a": 0, "b": 0, ",": 0, "!": 0})");
            // Variants differ in where voices live: English has af_heart.bin in the repo root,
            // Mandarin has voices/zf_001.bin.
            const std::string voice = KokoroAneVariants::useVoicesSubdir(variant)
                                          ? "voices/" + KokoroAneVariants::defaultVoice(variant) + ".bin"
                                          : KokoroAneVariants::defaultVoice(variant) + ".bin";
            hubtest::writeFile(repo / voice, rowVoicePack(0.5f));
            // The quiet voice goes beside the default one. For a voice in the repo root
            // parent_path() is empty, and the path becomes repo/quiet.bin.
            hubtest::writeFile(repo / fs::path(voice).parent_path() / "quiet.bin", quietVoicePack());
            if (variant == KokoroAneVariant::mandarin) hubtest::writeFile(repo / "g2pw/g2pw.mlmodelc/model.mil", "");
        }
        hubtest::writeFile(home.path() / ".cache/ostrelline/Models/kokoro/us_lexicon_cache.json",
                           R"({"lower": {"hello": ["h", "e", "l", "o"], "world": ["o", "l"]},
                               "caseSensitive": {"A": ["a"], "I": ["b"]}})");
    }
    std::shared_ptr<KokoroAneModelStore> store(KokoroAneVariant variant) {
        return std::make_shared<KokoroAneModelStore>(models, KokoroAneComputeUnits::cpuOnly(), variant);
    }
    std::unique_ptr<KokoroAneManager> manager(KokoroAneVariant variant) {
        auto made = std::make_unique<KokoroAneManager>(variant, std::nullopt, std::nullopt,
                                                       KokoroAneComputeUnits::cpuOnly(), store(variant));
        // Answers "ab" for any word, so that a fallback is easy to tell from a lexicon hit. The
        // lambda holds `this`, so the manager must not phonemize after the fixture is gone.
        made->setWordPhonemizerForTesting([this](const std::string& word) -> std::optional<std::vector<std::string>> {
            asked.push_back(word);
            return std::vector<std::string>{"a", "b"};
        });
        return made;
    }
    /// Wraps the loaded postAlbert stage so that its style_s inputs are kept.
    void recordStyles(KokoroAneModelStore& store) {
        // Loading comes first because model() throws on a store that is not loaded.
        store.loadIfNeeded();
        KokoroAneModelStore::ModelMap models;
        for (KokoroAneStage stage : KokoroAneStages::allCases()) models[stage] = store.model(stage);
        auto real = models[KokoroAneStage::postAlbert];
        // The wrapper forwards to the real stage, so synthesis gives the same result while the
        // inputs are recorded.
        postAlbert = std::make_shared<ScriptedModel>([real](const coreml::MLFeatureProvider& inputs) {
            return real->prediction(inputs);
        });
        models[KokoroAneStage::postAlbert] = postAlbert;
        store.installForTesting(models, *store.vocabulary(), *store.repoDirectory());
    }
    // First value of the latest style_s, which under rowVoicePack() is the row number itself.
    // Needs recordStyles() and at least one synthesis before it; with the quiet voice it would be
    // 0.0625 for every row.
    float lastStyleRow() const {
        return postAlbert->calls().back()->featureValue("style_s")->multiArrayValue()->floatValue(0);
    }
    std::vector<std::string> asked;
    // Null until recordStyles() has run.
    std::shared_ptr<ScriptedModel> postAlbert;
};

TEST_F(KokoroAneManagerTest, DefaultVoicesAndAvailability) {
    EXPECT_EQ(KokoroAneManager(KokoroAneVariant::english).defaultVoice(), "af_heart");
    EXPECT_EQ(KokoroAneManager(KokoroAneVariant::mandarin).defaultVoice(), "zf_001");
    EXPECT_EQ(KokoroAneManager(KokoroAneVariant::japanese).defaultVoice(), "jf_alpha");
    EXPECT_EQ(KokoroAneManager(KokoroAneVariant::japanese, "jm_kumo").defaultVoice(), "jm_kumo");

    auto japanese = manager(KokoroAneVariant::japanese);
    EXPECT_FALSE(japanese->isAvailable());
    EXPECT_FALSE(japanese->isAvailable()) << "asking loads nothing";
    japanese->initialize(std::vector<std::string>{"quiet"});
    EXPECT_TRUE(japanese->isAvailable());
    japanese->cleanup();
    EXPECT_FALSE(japanese->isAvailable());
}

TEST_F(KokoroAneManagerTest, EnglishTextToWav) {
    auto english = manager(KokoroAneVariant::english);
    // "Hello" is found through the lower-case table as h e l o, "world" as o l, and the
    // punctuation stays attached to its word.
    EXPECT_EQ(english->phonemes("Hello, world!"), "helo, ol!");
    EXPECT_EQ(english->phonemes("hello zorp"), "helo ab");
    EXPECT_EQ(asked, std::vector<std::string>{"zorp"});
    EXPECT_EQ(english->phonemes("AI"), "a b");

    const auto wav = english->synthesize("Hello, world!", std::string("quiet"));
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // A second run with the same text and voice supplies the raw floats for the WAV above, so the
    // test relies on synthesis being repeatable.
    const auto samples = english->synthesizeDetailed("Hello, world!", std::string("quiet")).samples;
    ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    ASSERT_GT(peak, 0);
    // A peak below 1 gives the next check its force: without normalisation a peak of 0.5 would be
    // written as 16383, not 32767.
    ASSERT_LT(peak, 1) << "quiet voice";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Exact comparison is fine here, as the peak is a copy of one of these values. The peak
        // may be negative, hence the absolute values.
        if (std::abs(samples[i]) == peak) {
            EXPECT_EQ(std::abs(wavSample(wav, i)), 32767) << "peak-normalised";
        }
    }

    english->setEnglishCustomLexicon({{"hello", "ab"}});
    EXPECT_EQ(english->phonemes("hello"), "ab") << "the custom entry beats the lexicon";
}

TEST_F(KokoroAneManagerTest, JapaneseIsPhonemesOnlyAndNotNormalised) {
    auto japanese = manager(KokoroAneVariant::japanese);
    // The unary plus turns each lambda into a plain function pointer, giving the list a single
    // element type. Latin text is refused like kana, so the refusal depends on the variant and not
    // on the script.
    for (auto call : {+[](KokoroAneManager& m) { m.phonemes("こんにちは"); },
                      +[](KokoroAneManager& m) { m.synthesize("hello"); }}) {
        try {
            call(*japanese);
            ADD_FAILURE();
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.description(),
                      "KokoroAne input processing failed: Japanese variant has no text G2P frontend; call "
                      "synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA.");
        }
    }
    const auto result = japanese->synthesizeFromPhonemesDetailed("ab", std::string("quiet"));
    const auto wav = japanese->synthesizeFromPhonemes("ab", std::string("quiet"));
    ASSERT_EQ(wav.size(), 44 + 2 * result.samples.size());
    for (std::size_t i = 0; i < result.samples.size(); ++i) {
        // The cast cuts toward zero, so 0.25 becomes 8191 from 8191.75. The quiet voice keeps the
        // product within the int16_t range.
        EXPECT_EQ(wavSample(wav, i), static_cast<int16_t>(result.samples[i] * 32767)) << "not normalised";
    }
}

TEST_F(KokoroAneManagerTest, MandarinTextWithoutHanPassesThrough) {
    auto mandarin = manager(KokoroAneVariant::mandarin);
    EXPECT_EQ(mandarin->phonemes("abba"), "abba");
    // Four characters plus one id at each end make six. Every vocabulary id is 0 here, so this
    // checks the count and not the mapping.
    EXPECT_EQ(mandarin->synthesizeDetailed("abba").inputIds, (std::vector<int32_t>{0, 0, 0, 0, 0, 0}));
}

TEST_F(KokoroAneManagerTest, StyleRowByCharacters) {
    auto japanese = manager(KokoroAneVariant::japanese);
    recordStyles(*japanese->store());
    const std::string unknown = "\xE3\x81\x82";  // not in the vocabulary
    // 90 known and 10 unknown characters make 100, hence row 99. Counting UTF-8 bytes would give
    // row 119, and counting known characters alone row 89.
    std::string hundred(90, 'a');
    for (int i = 0; i < 10; ++i) hundred += unknown;
    const std::pair<std::string, float> rows[] = {{"a", 0}, {hundred, 99}, {std::string(510, 'b'), 509}};
    for (const auto& [phonemes, row] : rows) {
        const auto result = japanese->synthesizeFromPhonemesDetailed(phonemes);
        EXPECT_EQ(lastStyleRow(), row);
        // 510 phonemes and the two end ids reach exactly 512.
        EXPECT_LE(result.inputIds.size(), 512u);
    }
    auto error = hubtest::thrown<KokoroAneError>([&] { japanese->synthesizeFromPhonemes(std::string(511, 'a')); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::phonemeSequenceTooLong);
    // The voice is fetched first: an unknown voice is reported before the length.
    EXPECT_THROW(japanese->synthesizeFromPhonemes(std::string(511, 'a'), std::string("nobody")), DownloadError);
}

TEST_F(KokoroAneManagerTest, BnnsWarningByVersion) {
    // The cases lie on both sides of the range 26.4 to 26.5; 27.4 shows that the minor version
    // alone does not decide.
    const std::pair<std::pair<int, int>, bool> versions[] = {
        {{26, 3}, false}, {{26, 4}, true}, {{26, 5}, true}, {{26, 6}, false}, {{27, 4}, false}};
    auto japanese = manager(KokoroAneVariant::japanese);
    for (const auto& [version, warns] : versions) {
        KokoroAneOperatingSystem::setVersionProviderForTesting(
            [version] { return KokoroAneOperatingSystem::Version{version.first, version.second, 0}; });
        // Clearing makes the count per version. The same manager is initialized again each time,
        // so the warning must also come when the models are already loaded.
        logs.clear();
        japanese->initialize();
        EXPECT_EQ(logs.count("known Apple BNNS bug"), warns ? 1u : 0u) << version.first << "." << version.second;
    }
    // The provider is set through a static call and would otherwise still apply after this test.
    KokoroAneOperatingSystem::setVersionProviderForTesting({});
}

TEST_F(KokoroAneManagerTest, WithoutTheLexiconEveryWordGoesToTheModel) {
    fs::remove(home.path() / ".cache/ostrelline/Models/kokoro/us_lexicon_cache.json");
    auto english = manager(KokoroAneVariant::english);
    EXPECT_EQ(english->phonemes("hello"), "ab");
    EXPECT_EQ(english->phonemes("hello"), "ab");
    // The repeated word is asked for twice, so the manager keeps no answer between calls.
    EXPECT_EQ(asked, (std::vector<std::string>{"hello", "hello"}));
    EXPECT_EQ(logs.count("English lexicon cache unavailable ("), 2u) << "tried again on every phonemization";
    // Two phonemes from the fallback and one id at each end.
    EXPECT_EQ(english->synthesizeDetailed("hello", std::string("quiet")).inputIds.size(), 4u);
}
