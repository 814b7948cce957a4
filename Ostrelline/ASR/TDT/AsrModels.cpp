#include "Ostrelline/ASR/TDT/AsrModels.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Json.hpp"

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

namespace {

const AppLogger& modelsLogger() {
    static const AppLogger logger("AsrModels");
    return logger;
}

std::optional<TokenVocabulary> vocabularyFromJson(const platform::json::Json& root) {
    TokenVocabulary vocabulary;
    if (root.is_array()) {
        int id = 0;
        for (const auto& piece : root) {
            if (!piece.is_string()) return std::nullopt;
            vocabulary[id++] = piece.get<std::string>();
        }
        return vocabulary;
    }
    if (root.is_object()) {
        for (const auto& [key, piece] : root.items()) {
            if (!piece.is_string()) return std::nullopt;
            if (auto id = Tokenizer::parseTokenId(key)) vocabulary[*id] = piece.get<std::string>();
        }
        return vocabulary;
    }
    return std::nullopt;
}

}  // namespace

TokenVocabulary AsrModels::loadVocabulary(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        modelsLogger().warning("Vocabulary file not found at " + file.string() +
                               ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(file.filename().string(), file.string());
    }
    std::optional<TokenVocabulary> vocabulary;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("The file couldn’t be opened.");
        std::ostringstream text;
        text << in.rdbuf();
        vocabulary = vocabularyFromJson(platform::json::parse(text.str()));
    } catch (const std::exception& error) {
        modelsLogger().error("Failed to load or parse vocabulary file at " + file.string() + ": " +
                             platform::describe(error));
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    if (!vocabulary) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    modelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) + " tokens from " +
                        file.string());
    return std::move(*vocabulary);
}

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
