// The chunked diarizer's model set: default configuration, the hub road from a written cache, local loading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Ostrelline/Diarization/DiarizerModels.hpp"
#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Ostrelline/Diarization/DiarizerTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using hubtest::ScopedEnv;
using hubtest::thrown;

TEST(DiarizerModelsTest, DefaultConfigurationFollowsCI) {
    {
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
    void SetUp() override { HFClient::setOfflineMode(true); }
    void TearDown() override { HFClient::setOfflineMode(false); }

    fs::path cache() const { return tmp.path() / "data" / "Ostrelline" / "Models" / "speaker-diarization"; }
    void writeCache() const {
        diarizertest::writeSegmentation(cache() / "pyannote_segmentation.mlmodelc");
        diarizertest::writeEmbedding(cache() / "wespeaker_v2.mlmodelc");
    }

    testsupport::TemporaryDirectory tmp{"diarizer-models"};
    ScopedEnv dataHome{"XDG_DATA_HOME", (tmp.path() / "data").string()};
    ScopedEnv ci{"CI", std::nullopt};
};

TEST_F(DiarizerCacheTest, EveryRoadLoadsTheCacheFolder) {
    writeCache();
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), cache());
    const fs::path sibling = cache().parent_path() / "elsewhere";
    const DiarizerModels sets[] = {DiarizerModels::load(), DiarizerModels::download(),
                                   DiarizerModels::downloadIfNeeded(cache()), DiarizerModels::download(sibling)};
    for (const auto& set : sets) {
        ASSERT_TRUE(set.segmentationModel && set.embeddingModel);
        EXPECT_NE(set.segmentationModel->modelDescription().output("segments"), nullptr);
        EXPECT_NE(set.embeddingModel->modelDescription().input("mask"), nullptr);
        EXPECT_EQ(set.embeddingModel->configuration()->computeUnits, MLComputeUnits::all);
        EXPECT_GT(set.compilationDuration, 0.0);
    }
    EXPECT_FALSE(fs::exists(sibling));

    auto cpu = std::make_shared<coreml::MLModelConfiguration>();
    cpu->computeUnits = MLComputeUnits::cpuOnly;
    EXPECT_EQ(DiarizerModels::load(std::nullopt, cpu).segmentationModel->configuration()->computeUnits,
              MLComputeUnits::cpuOnly);
}

TEST_F(DiarizerCacheTest, OfflineWithoutTheModelsDeletesNothing) {
    diarizertest::writeSegmentation(cache() / "pyannote_segmentation.mlmodelc");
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
    EXPECT_TRUE(thrown<coreml::MLModelError>(
        [&] { DiarizerModels::load(cache() / "pyannote_segmentation.mlmodelc", cache() / "missing.mlmodelc"); }));

    const auto missing = thrown<DiarizerError>(
        [&] { DiarizerModels::fromHubModels({{"pyannote_segmentation.mlmodelc", set.segmentationModel}}, 1.0); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "Failed to download required models.");
}

}  // namespace
}  // namespace ostrelline
