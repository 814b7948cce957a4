#include "Ostrelline/ASR/TDT/AsrModels.hpp"

#include <cstdlib>

namespace ostrelline {

const std::set<std::string>& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

std::shared_ptr<coreml::MLModelConfiguration> AsrModels::defaultConfiguration() {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

std::shared_ptr<coreml::MLModelConfiguration> AsrModels::optimizedConfiguration(bool enableFP16) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = std::getenv("CI") != nullptr ? coreml::MLComputeUnits::cpuOnly
                                                                : coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration->allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return coreml::MLPredictionOptions{}; }

namespace asr_model_version {

Repo repository(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return Repo::parakeetV2;
        case AsrModelVersion::v3: return Repo::parakeetV3;
        case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

std::string_view preprocessorFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::preprocessorFile
                                             : ModelNames::ASR::preprocessorFile;
}

std::optional<std::string_view> encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2: return ModelNames::ASR::encoderFile;
        case AsrModelVersion::v3: return encoderFileName(precision);
        case AsrModelVersion::tdtCtc110m: return std::nullopt;
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::encoderFile;
    }
    return std::nullopt;
}

std::string_view decoderFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}

std::string_view jointFile(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v3: return ModelNames::ASR::jointV3File;
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::jointFile;
        default: return ModelNames::ASR::jointFile;
    }
}

std::string_view vocabularyFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile;
}

std::set<std::string> requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
        case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return {};
}

}  // namespace asr_model_version

}  // namespace ostrelline
