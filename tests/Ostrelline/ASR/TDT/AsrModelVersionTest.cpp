/*
 * Pins the per-version facts of the model sets and the configuration presets against literal
 * values. The lookups in asr_model_version take an AsrModelVersion, in places with an encoder
 * precision, and their results are compared with tables, so a changed constant fails here before a
 * wrong file is requested. The first two tests need no model files on disk. The last one sets the
 * CI environment variable for a block at a time, because the optimized preset is read under both
 * settings.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Ostrelline/ASR/TDT/AsrModelVersion.hpp"
#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "tests/support/ScopedEnv.hpp"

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
        // The rows share the expectations below, so the version name in the trace tells which row
        // failed.
        SCOPED_TRACE(std::string(asr_model_version::name(row.version)));
        EXPECT_EQ(asr_model_version::blankId(row.version), row.blankId);
        EXPECT_EQ(asr_model_version::decoderLayers(row.version), row.decoderLayers);
        EXPECT_EQ(asr_model_version::encoderHiddenSize(row.version), row.encoderHiddenSize);
        EXPECT_EQ(asr_model_version::hasFusedEncoder(row.version), row.fused);
    }
}

TEST(AsrModelVersionTest, FileNamesAndFolders) {
    using namespace asr_model_version;
    EXPECT_EQ(jointFile(AsrModelVersion::v3), "JointDecisionv3.mlmodelc");
    EXPECT_EQ(jointFile(AsrModelVersion::v2), "JointDecision.mlmodelc");
    EXPECT_EQ(jointFile(AsrModelVersion::tdtJa), "Jointerv2.mlmodelc");
    EXPECT_EQ(decoderFile(AsrModelVersion::tdtJa), "Decoderv2.mlmodelc");
    EXPECT_EQ(decoderFile(AsrModelVersion::tdtCtc110m), "Decoder.mlmodelc");
    EXPECT_EQ(encoderFile(AsrModelVersion::v3, ParakeetEncoderPrecision::int4),
              std::optional<std::string_view>("EncoderInt4.mlmodelc"));
    // Asking for int4 does not change the file for v2: it gets the same Encoder.mlmodelc, while v3
    // above switches to EncoderInt4.mlmodelc.
    EXPECT_EQ(encoderFile(AsrModelVersion::v2, ParakeetEncoderPrecision::int4),
              std::optional<std::string_view>("Encoder.mlmodelc"));
    // The fused set has no separate encoder, so the lookup returns an empty optional. Callers must
    // test it before using the name.
    EXPECT_FALSE(encoderFile(AsrModelVersion::tdtCtc110m).has_value());
    EXPECT_EQ(vocabularyFile(AsrModelVersion::tdtJa), "vocab.json");
    EXPECT_EQ(vocabularyFile(AsrModelVersion::v3), "parakeet_vocab.json");
    EXPECT_EQ(repository(AsrModelVersion::tdtJa).folderName(), "parakeet-ja");
    EXPECT_EQ(repository(AsrModelVersion::v3).folderName(), "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(requiredModels(AsrModelVersion::tdtCtc110m).count("Encoder.mlmodelc"), 0u);
    EXPECT_EQ(requiredModels(AsrModelVersion::v3, ParakeetEncoderPrecision::int4).count("EncoderInt4.mlmodelc"), 1u);
    EXPECT_EQ(AsrModels::requiredModelNames().size(), 4u);

    AsrModels fused;
    // Setting the version on an otherwise untouched AsrModels is enough to flip the answer, so
    // usesSplitFrontend() does not depend on an encoder being loaded.
    fused.version = AsrModelVersion::tdtCtc110m;
    EXPECT_FALSE(fused.usesSplitFrontend());
    fused.version = AsrModelVersion::tdtJa;
    EXPECT_TRUE(fused.usesSplitFrontend());
}

TEST(AsrModelsTest, ConfigurationPresets) {
    auto defaults = AsrModels::defaultConfiguration();
    EXPECT_EQ(defaults->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults->allowLowPrecisionAccumulationOnGPU);
    {
        // The variable is held until the block closes, so the configuration has to be built inside
        // it.
        velmora::testsupport::ScopedEnv ci("CI", "");
        auto optimized = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(optimized->computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_FALSE(optimized->allowLowPrecisionAccumulationOnGPU);
    }
    {
        velmora::testsupport::ScopedEnv ci("CI", std::nullopt);
        auto optimized = AsrModels::optimizedConfiguration(true);
        EXPECT_EQ(optimized->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(optimized->allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
}

}  // namespace
}  // namespace ostrelline
