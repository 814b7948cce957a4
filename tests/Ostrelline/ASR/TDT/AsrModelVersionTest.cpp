#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/AsrModelVersion.hpp"

namespace ostrelline {
namespace {

TEST(AsrModelVersionTest, VersionTable) {
    struct Row {
        AsrModelVersion version;
        int blankId;
        int decoderLayers;
        int encoderHiddenSize;
        bool fused;
    };
    const Row rows[] = {
        {AsrModelVersion::v2, 1024, 2, 1024, false},
        {AsrModelVersion::v3, 8192, 2, 1024, false},
        {AsrModelVersion::tdtCtc110m, 1024, 1, 512, true},
        {AsrModelVersion::tdtJa, 3072, 2, 1024, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(asr_model_version::name(row.version)));
        EXPECT_EQ(asr_model_version::blankId(row.version), row.blankId);
        EXPECT_EQ(asr_model_version::decoderLayers(row.version), row.decoderLayers);
        EXPECT_EQ(asr_model_version::encoderHiddenSize(row.version), row.encoderHiddenSize);
        EXPECT_EQ(asr_model_version::hasFusedEncoder(row.version), row.fused);
    }
}

TEST(AsrModelsErrorTest, Descriptions) {
    EXPECT_EQ(AsrModelsError::modelNotFound("vocab.json", "/m/parakeet-ja/vocab.json").description(),
              "ASR model 'vocab.json' not found at: /m/parakeet-ja/vocab.json");
    EXPECT_EQ(AsrModelsError::downloadFailed("x").description(), "Failed to download ASR models: x");
    EXPECT_EQ(AsrModelsError::loadingFailed("x").description(), "Failed to load ASR models: x");
    EXPECT_EQ(AsrModelsError::modelCompilationFailed("x").description(),
              "Failed to compile ASR models: x. Try deleting the models and re-downloading.");
    EXPECT_EQ(AsrModelsError::loadingFailed("x").kind(), AsrModelsError::Kind::loadingFailed);
}

}  // namespace
}  // namespace ostrelline
