// CTC models downloaded and loaded through the model hub, served by a local hub, and vocabulary
// files tokenized for them.
#include <gtest/gtest.h>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/Vocabulary/CtcKeywordSpotter.hpp"
#include "Ostrelline/Vocabulary/CtcModels.hpp"
#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/Vocabulary/CtcTestModels.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;

// Each test starts with a hub that already serves a complete model folder under the 110M variant's
// repository. SetUp writes that folder with the scripted front end, encoder and vocab.json, then
// publishes it. No tokenizer.json is among those files, so a test that tokenizes has to add one
// itself.
class CtcModelsHubTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        hubtest::HubTest::SetUp();
        const hubtest::TemporaryDirectory source("ctc-source");
        ctctest::writeModelFolder(source.path());
        hubtest::publishFolder(hub, repo(CtcModelVariant::ctc110m).remotePath(), source.path());
    }

    // Redirects the default model folder into the test's temporary directory. Base members are
    // built before derived ones, so temp already exists when this initializer reads its path, and
    // the variable is set before SetUp runs.
    hubtest::ScopedEnv dataHome{"XDG_DATA_HOME", (temp.path() / "data").string()};
};

TEST_F(CtcModelsHubTest, DownloadsIntoTheDefaultFolderOnceAndLoads) {
    const fs::path expected = temp.path() / "data" / "Ostrelline" / "Models" / "parakeet-ctc-110m-coreml";
    const fs::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, /*force=*/false);
    EXPECT_EQ(folder, expected);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_TRUE(logs.contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));

    // Present files are trusted: the hub is not asked again.
    hub.clearRequests();
    // The request list was cleared just before, so an empty list afterwards speaks for this second
    // call alone.
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false), expected);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("CTC models already present at: " + expected.string()));

    const CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary.size(), 3u);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.configuration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    const CtcKeywordSpotter spotter(models, ctctest::blank);
    // Fifteen seconds of zeros is exactly one full window: 240000 samples / 1250 per frame = 192
    // frames, none of them trimmed as padding.
    EXPECT_EQ(spotter.computeWithStagedModels(std::vector<float>(240000, 0.0f)).totalFrames,
              ctctest::framesPerWindow);

    // Force removes the folder and fetches it again.
    hub.clearRequests();
    // One file is taken away and a foreign one planted, so that both halves of a forced download
    // show: vocab.json has to come back and stale.bin has to go. Fetching just the missing file
    // would leave stale.bin behind.
    fs::remove(folder / "vocab.json");
    std::ofstream(folder / "stale.bin") << "old";
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, /*force=*/true), expected);
    EXPECT_FALSE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(folder / "stale.bin"));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
}

TEST_F(CtcModelsHubTest, DownloadAndLoadIntoAGivenFolder) {
    const fs::path folder = temp.path() / "models" / "parakeet-ctc-110m-coreml";
    const CtcModels models = CtcModels::downloadAndLoad(folder, CtcModelVariant::ctc110m);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    // Token 0 comes from the published vocab.json, where the word-start mark is written as a JSON
    // escape; it must arrive decoded.
    EXPECT_EQ(models.vocabulary.at(0), "\u2581a");
}

TEST_F(CtcModelsHubTest, OfflineWithFilesMissingIsTheHubsError) {
    // Offline mode has to be on before either call. The folder was never filled, so both calls
    // need the hub and must throw, and the empty request list shows that they gave up without
    // contacting it.
    ModelHub::setOfflineMode(true);
    const fs::path folder = temp.path() / "offline" / "parakeet-ctc-110m-coreml";
    EXPECT_THROW(CtcModels::download(folder, CtcModelVariant::ctc110m, false), DownloadError);
    EXPECT_THROW(CtcModels::load(folder, CtcModelVariant::ctc110m), DownloadError);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(CtcModelsHubTest, VocabularyFileTermsGetCtcTokenIds) {
    // With no merges, each character stays its own token, and "b", absent from the vocabulary,
    // becomes the unknown id 2.
    hub.addFile(repo(CtcModelVariant::ctc110m).remotePath(), "tokenizer.json",
                R"({"model": {"type": "BPE", "vocab": {"<unk>": 2, "▁": 1, "a": 0}, "merges": []}})");
    const auto file = temp.write("vocab.json", R"({"terms": [
        {"text": "aab", "tokenIds": [9, 9], "aliases": ["ab"], "minSimilarity": 0.7},
        {"text": "baa", "ctcTokenIds": [5]}
    ], "minTermLength": 2})");
    const auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary.size(), 3u);
    EXPECT_EQ(models.sourceDirectory, temp.path() / "data" / "Ostrelline" / "Models" / "parakeet-ctc-110m-coreml");
    ASSERT_EQ(vocabulary.terms.size(), 2u);
    EXPECT_EQ(vocabulary.terms[0].tokenIds, std::nullopt);
    // "aab" gains a leading word mark and splits into ▁, a, a, b, which gives 1, 0, 0, 2.
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds, (std::optional<std::vector<int>>{{1, 0, 0, 2}}));
    EXPECT_EQ(vocabulary.terms[0].aliases, (std::optional<std::vector<std::string>>{{"ab"}}));
    EXPECT_EQ(vocabulary.terms[0].minSimilarity, 0.7f);
    // The ids computed from the text, 1, 2, 0, 0 for "baa", replace the [5] given in the file.
    EXPECT_EQ(vocabulary.terms[1].ctcTokenIds, (std::optional<std::vector<int>>{{1, 2, 0, 0}}));
    EXPECT_EQ(vocabulary.minTermLength, 2);

    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((temp.path() / "missing.txt").string(),
                                                            CtcModelVariant::ctc110m),
                 platform::PlatformError);
}

}  // namespace
}  // namespace ostrelline
