// The Mandarin road of the Kokoro engine: the store's pipeline with and without its optional parts, the user
// lexicon before and after the build, and Han text through the manager.
#include <gtest/gtest.h>

#include "KokoroHubFixture.hpp"
#include "KokoroTestModels.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneManager.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "tests/support/MandarinTestData.hpp"

using namespace ostrelline;
namespace fs = std::filesystem;
namespace support = velmora::testsupport;

// Fixture with a small Mandarin repo in which each source of a reading gives a recognisable tone.
// The dictionary puts 好 in tone 3, while the classifier model picks tone 4. The HMM tables are
// left out unless a test calls writeHmm().
class KokoroAneMandarinTest : public kokorotest::KokoroHubTest {
protected:
    void SetUp() override {
        KokoroHubTest::SetUp();
        HFClient::setOfflineMode(true);  // nothing missing can be fetched
        kokorotest::writeStageModels(repo());
        // The symbols of ㄋㄧ3 have distinct non-zero ids, so a test can recognise them in the model
        // input.
        hubtest::writeFile(repo() / "vocab.json", R"({"a": 0, "b": 0, "ㄋ": 1, "ㄧ": 2, "3": 3})");
        hubtest::writeFile(repo() / "voices/zf_001.bin", kokorotest::voicePackBytes());
        // 好 has two readings; the first, tone 3, is the one used when no classifier decides.
        hubtest::writeFile(repo() / "g2p/pinyin_single.bin",
                           support::pinyinSingleRecord(U'你', {"n\u01D0"}) +
                               support::pinyinSingleRecord(U'好', {"h\u01CEo", "h\u00E0o"}));
        hubtest::writeFile(repo() / "g2p/pinyin_phrases.bin", support::pinyinPhraseRecord("中国", {"zh\u014Dng", "gu\u00F3"}));
        // Labels ㄏㄠˇ 0, ㄏㄠˋ 1: the model always prefers ㄏㄠˋ.
        support::writeG2pwModel(repo() / "g2pw/g2pw.mlmodelc", 512, {0, 0}, {0, 1});
        hubtest::writeFile(repo() / "g2pw/vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n");
        hubtest::writeFile(repo() / "g2pw/POLYPHONIC_CHARS.txt", "好 ㄏㄠˇ\n好 ㄏㄠˋ\n");
    }
    // Writes all three HMM tables but lets the caller choose the start table, which must be four
    // floats (16 bytes) to be accepted. The transition table is 4 by 4, and the single emission
    // record accounts for "emit chars=1" in the log.
    void writeHmm(const std::string& start) {
        hubtest::writeFile(repo() / "g2p/jieba_hmm_start.bin", start);
        hubtest::writeFile(repo() / "g2p/jieba_hmm_trans.bin", support::float32Table(std::vector<float>(16, -1)));
        hubtest::writeFile(repo() / "g2p/jieba_hmm_emit.bin", support::emitRecord(U'你', {-1, -1, -1, -1}));
    }
    fs::path repo() const { return repoDirectory(KokoroAneVariant::mandarin); }
    // Returns a new store that is not loaded yet; the caller must call loadIfNeeded() before
    // asking for the pipeline.
    std::shared_ptr<KokoroAneModelStore> store() {
        return std::make_shared<KokoroAneModelStore>(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::mandarin);
    }
};

TEST_F(KokoroAneMandarinTest, RefusalsComeInOrder) {
    KokoroAneModelStore english(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    // This store is not loaded either, yet the error names the variant, so the variant is checked
    // before the loaded state.
    const auto refused = hubtest::thrown<KokoroAneError>([&] { english.mandarinG2PPipeline(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), KokoroAneError::Kind::inputProcessingFailed);
    EXPECT_EQ(refused->text(), "Mandarin G2P requested on a non-mandarin store");
    const auto unloaded = hubtest::thrown<KokoroAneError>([&] { store()->mandarinG2PPipeline(); });
    ASSERT_TRUE(unloaded);
    EXPECT_EQ(unloaded->kind(), KokoroAneError::Kind::modelNotLoaded);
    EXPECT_EQ(unloaded->text(), "Mandarin G2P (repo not initialized)");
}

TEST_F(KokoroAneMandarinTest, BuildsOnceWithEveryPart) {
    writeHmm(support::float32Table({-1, -1, -1, -1}));
    auto mandarin = store();
    mandarin->loadIfNeeded();
    const auto pipeline = mandarin->mandarinG2PPipeline();
    EXPECT_TRUE(logs.contains("Loaded jieba HMM tables (emit chars=1)"));
    EXPECT_TRUE(logs.contains("Loaded Mandarin G2P (phrases=1, singles=2, jieba=true, g2pw=on)"));
    // Dictionary readings alone would give ㄋㄧ2ㄏㄠ3. With 好 in tone 4 there are no longer two third
    // tones in a row, so 你 keeps its 3.
    EXPECT_EQ(pipeline->phonemize("你好"), "ㄋㄧ3ㄏㄠ4") << "the classifier's choice";
    // The same pointer comes back, and the log count below confirms that no second build took
    // place.
    EXPECT_EQ(mandarin->mandarinG2PPipeline(), pipeline);
    EXPECT_EQ(logs.count("Loaded Mandarin G2P"), 1u);

    mandarin->cleanup();
    // Cleanup drops the finished pipeline too, so the store answers as it did before loading.
    EXPECT_EQ(hubtest::thrown<KokoroAneError>([&] { mandarin->mandarinG2PPipeline(); })->kind(),
              KokoroAneError::Kind::modelNotLoaded);
}

TEST_F(KokoroAneMandarinTest, OptionalPartsMissingOrBroken) {
    {
        fs::remove(repo() / "g2pw/vocab.txt");  // the classifier cannot be completed offline
        auto mandarin = store();
        mandarin->loadIfNeeded();
        // Both characters have tone 3 in the dictionary, and a third tone before another one turns
        // into tone 2.
        EXPECT_EQ(mandarin->mandarinG2PPipeline()->phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
        EXPECT_TRUE(logs.contains("Loaded Mandarin G2P (phrases=1, singles=2, jieba=false, g2pw=off)"));
    }
    // The file is back but lacks [SEP], so the classifier now fails while parsing and not while
    // being fetched.
    hubtest::writeFile(repo() / "g2pw/vocab.txt", "[PAD]\n[UNK]\n[CLS]\n");
    // Three floats are 12 bytes where 16 are expected.
    writeHmm(support::float32Table({-1, -1, -1}));
    // A new store is needed, since the earlier one keeps the pipeline it built.
    auto mandarin = store();
    mandarin->loadIfNeeded();
    EXPECT_EQ(mandarin->mandarinG2PPipeline()->phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_TRUE(logs.contains("Jieba HMM tables failed to parse (Jieba HMM table start has size 12 bytes, expected 16); "
                              "HMM segmentation disabled."));
    EXPECT_TRUE(logs.contains("g2pW load failed (BERT vocab is missing required special token '[SEP]') \u2014 "
                              "Mandarin G2P will run dict-only"));
    EXPECT_TRUE(logs.contains("jieba=false, g2pw=off)"));

    // Only the dictionary is required.
    fs::remove(repo() / "g2p/pinyin_single.bin");
    auto without = store();
    // Loading succeeds without the dictionary; its absence shows when the pipeline is requested.
    without->loadIfNeeded();
    EXPECT_THROW(without->mandarinG2PPipeline(), DownloadError);
}

TEST_F(KokoroAneMandarinTest, UserLexiconBeforeAndAfterTheBuild) {
    fs::remove(repo() / "g2pw/vocab.txt");  // the classifier cannot be completed offline
    auto mandarin = store();
    // Set before anything is loaded, the lexicon is held by the store and applied when the
    // pipeline is built.
    mandarin->setMandarinCustomLexicon(MandarinCustomLexicon::parse("你 @ㄋㄧ3"));
    mandarin->loadIfNeeded();
    const auto before = mandarin->mandarinG2PPipeline();
    // The user's tone stands: 你 stays at 3 before a third tone, where the dictionary reading would
    // change to 2.
    EXPECT_EQ(before->phonemize("你好"), "ㄋㄧ3ㄏㄠ3");
    mandarin->setMandarinCustomLexicon(MandarinCustomLexicon::parse("好 hao4"));
    // Here 好 comes from the new lexicon in tone 4, so 你 reads as 3 with or without its earlier
    // entry.
    EXPECT_EQ(mandarin->mandarinG2PPipeline()->phonemize("你好"), "ㄋㄧ3ㄏㄠ4");
    EXPECT_EQ(before->phonemize("你好"), "ㄋㄧ3ㄏㄠ3") << "a pipeline handed out keeps its lexicon";
    // A rebuilt pipeline gets the lexicon set last.
    mandarin->cleanup();
    // Cleanup also unloads the repo, and the pipeline cannot be requested before another load.
    mandarin->loadIfNeeded();
    EXPECT_EQ(mandarin->mandarinG2PPipeline()->phonemize("你好"), "ㄋㄧ3ㄏㄠ4");
}

TEST_F(KokoroAneMandarinTest, ManagerPhonemizesHanText) {
    fs::remove(repo() / "g2pw/vocab.txt");  // the classifier cannot be completed offline
    KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, std::nullopt, KokoroAneComputeUnits::cpuOnly(),
                             store());
    // Built-in readings use Han characters as symbols for some finals, here 中 and 我. The user
    // entry below is written out with @ and comes through unchanged.
    EXPECT_EQ(manager.phonemes("中国"), "ㄓ中1ㄍ我2");
    EXPECT_EQ(manager.phonemes("ab"), "ab");
    // Set after the first phonemization, the lexicon must take effect on the next call of the same
    // manager.
    manager.setMandarinCustomLexicon(MandarinCustomLexicon::parse("中国 @ㄓㄨㄥ1ㄍㄨㄛ2"));
    EXPECT_EQ(manager.phonemes("中国"), "ㄓㄨㄥ1ㄍㄨㄛ2");
    EXPECT_EQ(manager.phonemes("龘"), "龘") << "a character without reading is copied, not refused";
    // The samples come from the phonemes the front end made.
    EXPECT_EQ(manager.synthesizeDetailed("你").inputIds, (std::vector<int32_t>{0, 1, 2, 3, 0})) << "ㄋㄧ3";
}
