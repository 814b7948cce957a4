// The chunked diarizer's model set: default configuration, the hub road (written cache, local hub), local loading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Ostrelline/Diarization/DiarizerModels.hpp"
#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Ostrelline/Diarization/DiarizerTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using hubtest::ScopedEnv;
using hubtest::thrown;

// Both halves make the same call and change only the CI variable. The compute units must follow
// it, while low precision accumulation on the GPU stays on either way.
TEST(DiarizerModelsTest, DefaultConfigurationFollowsCI) {
    {
        // The inner braces end this override before the second one for the same variable is
        // constructed, so the two never overlap.
        const ScopedEnv ci("CI", "");
        const auto configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU);
    }
    const ScopedEnv ci("CI", std::nullopt);
    const auto configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration->computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

/// Offline mode, the data home in a temporary folder.
class DiarizerCacheTest : public ::testing::Test {
protected:
    // The switch is a static of HFClient and outlives the test object. Without the matching call
    // in TearDown, the hub tests of the same program would run offline too.
    void SetUp() override { HFClient::setOfflineMode(true); }
    void TearDown() override { HFClient::setOfflineMode(false); }

    // Must equal what defaultModelsDirectory() derives from the XDG_DATA_HOME set below, since
    // several tests call load() or download() without a folder and expect to land here.
    fs::path cache() const { return tmp.path() / "data" / "Ostrelline" / "Models" / "speaker-diarization"; }
    void writeCache() const {
        diarizertest::writeSegmentation(cache() / "pyannote_segmentation.mlmodelc");
        diarizertest::writeEmbedding(cache() / "wespeaker_v2.mlmodelc");
    }

    // Declared before dataHome, whose initializer reads tmp.path(). Members are destroyed in
    // reverse, so the environment override ends before the folder object does.
    testsupport::TemporaryDirectory tmp{"diarizer-models"};
    ScopedEnv dataHome{"XDG_DATA_HOME", (tmp.path() / "data").string()};
    // Fixes the default configuration at MLComputeUnits::all, which the tests below expect
    // whenever they pass no configuration, wherever they run.
    ScopedEnv ci{"CI", std::nullopt};
};

TEST_F(DiarizerCacheTest, EveryRoadLoadsTheCacheFolder) {
    writeCache();
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), cache());
    // Nothing is ever written here. Offline, download(sibling) can succeed only by finding the
    // models in the cache folder, and the last check shows that it did not create the folder it
    // was given.
    const fs::path sibling = cache().parent_path() / "elsewhere";
    const DiarizerModels sets[] = {DiarizerModels::load(), DiarizerModels::download(),
                                   DiarizerModels::downloadIfNeeded(cache()), DiarizerModels::download(sibling)};
    for (const auto& set : sets) {
        ASSERT_TRUE(set.segmentationModel && set.embeddingModel);
        // "segments" is an output of the written segmentation model and "mask" an input of the
        // embedding model, so these two lookups would expose a set with its models swapped.
        EXPECT_NE(set.segmentationModel->modelDescription().output("segments"), nullptr);
        EXPECT_NE(set.embeddingModel->modelDescription().input("mask"), nullptr);
        EXPECT_EQ(set.embeddingModel->configuration()->computeUnits, MLComputeUnits::all);
        EXPECT_GT(set.compilationDuration, 0.0);
    }
    EXPECT_FALSE(fs::exists(sibling));

    auto cpu = std::make_shared<coreml::MLModelConfiguration>();
    // Differs from the default of this fixture, so the result shows that a passed configuration
    // reaches the loaded model instead of being replaced.
    cpu->computeUnits = MLComputeUnits::cpuOnly;
    EXPECT_EQ(DiarizerModels::load(std::nullopt, cpu).segmentationModel->configuration()->computeUnits,
              MLComputeUnits::cpuOnly);
}

TEST_F(DiarizerCacheTest, OfflineWithoutTheModelsDeletesNothing) {
    // Only one of the two required models is written, so the cache is incomplete and offline mode
    // rules out fetching the other.
    diarizertest::writeSegmentation(cache() / "pyannote_segmentation.mlmodelc");
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the download runs.
    std::ofstream(cache() / "notes.txt") << "kept";
    const auto error = thrown<DownloadError>([] { DiarizerModels::download(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadError::Kind::modelMissing);
    EXPECT_TRUE(fs::exists(cache() / "notes.txt"));
    EXPECT_TRUE(fs::exists(cache() / "pyannote_segmentation.mlmodelc"));
}

TEST_F(DiarizerCacheTest, LocalModelsAndAnIncompleteSet) {
    writeCache();
    const DiarizerModels set =
        DiarizerModels::load(cache() / "pyannote_segmentation.mlmodelc", cache() / "wespeaker_v2.mlmodelc");
    EXPECT_EQ(set.segmentationModel->configuration()->computeUnits, MLComputeUnits::all);
    EXPECT_NE(set.embeddingModel->modelDescription().output("embedding"), nullptr);
    // Explicit paths are loaded as given: an absent one surfaces as the model loader's own error,
    // not as a DownloadError.
    EXPECT_TRUE(thrown<coreml::MLModelError>(
        [&] { DiarizerModels::load(cache() / "pyannote_segmentation.mlmodelc", cache() / "missing.mlmodelc"); }));

    // The map holds the segmentation model but no entry for the embedding model, so the set cannot
    // be assembled.
    const auto missing = thrown<DiarizerError>(
        [&] { DiarizerModels::fromHubModels({{"pyannote_segmentation.mlmodelc", set.segmentationModel}}, 1.0); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "Failed to download required models.");
}

/// The hub at 127.0.0.1, the cache in a temporary folder.
class DiarizerHubTest : public hubtest::HubTest {
protected:
    fs::path folder() const { return temp.path() / "Models" / "speaker-diarization"; }
    // Writes the model outside the cache and then offers it on the local hub, so publishing never
    // fills the folder under test. Every name but the embedding model's gets a segmentation model.
    void publish(const std::string& name) {
        const fs::path written = published.path() / name;
        if (name == "wespeaker_v2.mlmodelc") diarizertest::writeEmbedding(written);
        else diarizertest::writeSegmentation(written);
        hubtest::publishFolder(hub, remote, written, name);
    }
    // Counts the requests for one file's download address, which tells a fetched file from one
    // reused from the cache.
    std::size_t fetches(const std::string& file) const {
        return hub.requestCount(hubtest::LocalHub::resolveTarget(remote, file));
    }

    const std::string remote = Repo(Repo::diarizer).remotePath();
    testsupport::TemporaryDirectory published{"published-diarizer"};
    ScopedEnv ci{"CI", std::nullopt};
};

TEST_F(DiarizerHubTest, AModelTheHubLacksIsNamedAfterOneFreshAttempt) {
    publish("pyannote_segmentation.mlmodelc");
    // The hub offers one of the two models. The first attempt fails, the fresh one meets the same
    // gap, and the error that reaches the caller names the missing model.
    const auto error = thrown<DownloadError>([&] { DiarizerModels::download(folder()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Model file not found: wespeaker_v2.mlmodelc");
    EXPECT_TRUE(logs.contains("Required models not found after downloading speaker-diarization: [\"wespeaker_v2.mlmodelc\"]"));
    EXPECT_TRUE(logs.contains("First load failed: Model file not found: wespeaker_v2.mlmodelc"));
    EXPECT_EQ(hub.requestCount(hubtest::LocalHub::treeTarget(remote)), 3u) << "two attempts and the size diagnosis";
}

TEST_F(DiarizerHubTest, ABusyHubKeepsTheCacheForTheNextLoad) {
    publish("pyannote_segmentation.mlmodelc");
    publish("wespeaker_v2.mlmodelc");
    diarizertest::writeSegmentation(folder() / "pyannote_segmentation.mlmodelc");
    // Only one fault is queued for the folder listing. The first download has to use it up and
    // give up on it, because the second one lists the same address and succeeds.
    hub.pushFault(hubtest::LocalHub::treeTarget(remote), hubtest::LocalHub::Reply{503, "busy", "text/plain", {}});
    const auto busy = thrown<DownloadError>([&] { DiarizerModels::download(folder()); });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind(), DownloadError::Kind::rateLimited);
    EXPECT_TRUE(logs.contains("Load failed with transient network error; preserving model cache for resume."));
    // Looks at a file inside the model, since an emptied folder would still pass a check of the
    // folder alone.
    EXPECT_TRUE(fs::exists(folder() / "pyannote_segmentation.mlmodelc" / "model.mil"));

    const DiarizerModels set = DiarizerModels::download(folder());
    ASSERT_TRUE(set.segmentationModel && set.embeddingModel);
    // The cached copy and the published one come from the same writer, so the file on disk already
    // matches the hub's and needs no request. Only the absent model costs one.
    EXPECT_EQ(fetches("pyannote_segmentation.mlmodelc/model.mil"), 0u) << "the kept model is not fetched again";
    EXPECT_EQ(fetches("wespeaker_v2.mlmodelc/model.mil"), 1u);
}

}  // namespace
}  // namespace ostrelline
