/*
 * Pins the variant table, the stage table and the shared constants to literal values. The tests
 * walk each list by index, so the order counts as well as the content, and they check the tables
 * against each other where two places state the same fact.
 */
#include <gtest/gtest.h>

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneStage.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVariant.hpp"

using namespace ostrelline;

TEST(KokoroAneTables, Variants) {
    struct Row {
        KokoroAneVariant variant;
        const char* raw;
        Repo repo;
        const char* voice;
        bool voicesSubdir;
        const char* folder;
    };
    // Rows follow the order of allCases, because the loop below pairs them by index.
    const Row rows[] = {
        {KokoroAneVariant::english, "english", Repo::kokoroAne, "af_heart", false, "kokoro-82m-coreml/ANE"},
        {KokoroAneVariant::mandarin, "mandarin", Repo::kokoroAneZh, "zf_001", true, "kokoro-82m-coreml/ANE-zh"},
        {KokoroAneVariant::japanese, "japanese", Repo::kokoroAneJa, "jf_alpha", true, "kokoro-82m-coreml/ANE-ja"},
    };
    // An ASSERT, because the loop goes on to index three entries.
    ASSERT_EQ(KokoroAneVariants::allCases().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(KokoroAneVariants::allCases()[i], row.variant);
        EXPECT_EQ(KokoroAneVariants::rawValue(row.variant), row.raw);
        EXPECT_EQ(KokoroAneVariants::parse(row.raw), row.variant);
        EXPECT_EQ(KokoroAneVariants::repo(row.variant), row.repo);
        EXPECT_EQ(KokoroAneVariants::repo(row.variant).folderName(), row.folder);
        // The three variants share one remote repository and differ only in the folder inside it.
        EXPECT_EQ(KokoroAneVariants::repo(row.variant).remotePath(), KokoroAneConstants::g2pRemoteRepo);
        EXPECT_EQ(KokoroAneVariants::defaultVoice(row.variant), row.voice);
        EXPECT_EQ(KokoroAneVariants::useVoicesSubdir(row.variant), row.voicesSubdir);
    }
    // Parsing takes the exact raw value only: a capital letter, a short form, an empty string or a
    // leading space gives no variant.
    for (const char* raw : {"English", "zh", "en", "", " english"}) {
        EXPECT_FALSE(KokoroAneVariants::parse(raw)) << raw;
    }
}

TEST(KokoroAneTables, StagesInPipelineOrder) {
    // The order is part of the contract here, since each entry is compared with the stage at the
    // same index.
    const std::pair<const char*, const char*> expected[] = {
        {"albert", "KokoroAlbert.mlmodelc"},       {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody.mlmodelc"},
        {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail.mlmodelc"},
    };
    const auto& stages = KokoroAneStages::allCases();
    ASSERT_EQ(stages.size(), 7u);
    std::set<std::string> bundles;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        EXPECT_EQ(KokoroAneStages::rawValue(stages[i]), expected[i].first);
        EXPECT_EQ(KokoroAneStages::bundleName(stages[i]), expected[i].second);
        EXPECT_EQ(KokoroAneStages::parse(expected[i].first), stages[i]);
        bundles.emplace(KokoroAneStages::bundleName(stages[i]));
    }
    // Comparing as sets ignores order. What counts is that the bundles the stages load are the
    // very ones the download list requires.
    EXPECT_EQ(bundles, ModelNames::KokoroAne::requiredCoreMLModels());
    EXPECT_EQ(KokoroAneStages::parse("postAlbert"), KokoroAneStage::postAlbert);
    // Matching is case-sensitive, and a bundle name is not accepted in place of a stage name.
    EXPECT_FALSE(KokoroAneStages::parse("PostAlbert"));
    EXPECT_FALSE(KokoroAneStages::parse("KokoroTail.mlmodelc"));
}

TEST(KokoroAneTables, Constants) {
    using C = KokoroAneConstants;
    EXPECT_EQ(C::bosTokenId, 0);
    EXPECT_EQ(C::bosTokenId, C::eosTokenId);
    // Two places are reserved for the start and end tokens: 510 phonemes + 2 = 512 inputs. The
    // voice pack has one row for each possible phoneme count, so its row count must follow the
    // same limit.
    EXPECT_EQ(C::maxPhonemeLength + 2, C::maxInputTokens);
    EXPECT_EQ(C::voicePackRows, C::maxPhonemeLength);
    // 510 rows of 256 values.
    EXPECT_EQ(C::voicePackRows * C::voicePackCols, 130560);
    EXPECT_EQ(C::sampleRate, 24000);
    EXPECT_EQ(C::maxAcousticFrames, 2000);
    EXPECT_EQ(C::defaultSpeed, 1.0f);
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {C::g2pPinyinSingleFile, C::g2pPinyinSingleRemoteFile},
        {C::g2pPinyinPhrasesFile, C::g2pPinyinPhrasesRemoteFile},
        {C::jiebaHmmStartFile, C::jiebaHmmStartRemoteFile},
        {C::jiebaHmmTransFile, C::jiebaHmmTransRemoteFile},
        {C::jiebaHmmEmitFile, C::jiebaHmmEmitRemoteFile},
        {C::g2pwVocabFile, C::g2pwVocabRemoteFile},
        {C::g2pwPolyphonicCharsFile, C::g2pwPolyphonicCharsRemoteFile},
    };
    // Local and remote file names have to agree; only the directories differ.
    for (const auto& [local, remote] : pairs) EXPECT_EQ(local, remote);
    EXPECT_EQ(C::g2pRemoteSubdir, "ANE-zh/assets");
    EXPECT_EQ(C::g2pwRemoteSubdir, "ANE-zh/g2pw");
    EXPECT_EQ(C::defaultVoiceMandarin, KokoroAneVariants::defaultVoice(KokoroAneVariant::mandarin));
}
