#include "Ostrelline/Vocabulary/CtcModels.hpp"

#include <algorithm>
#include <limits>

#include "Ostrelline/ASR/TDT/AsrModelVersion.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/Vocabulary/NumberText.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Paths.hpp"

namespace ostrelline {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

/// Loads one model of a plain folder; a model that does not load as it is
/// gets compiled first.
std::shared_ptr<coreml::MLModel> loadDirectModel(const std::filesystem::path& directory, std::string_view entry,
                                                 std::string_view name,
                                                 const std::shared_ptr<const coreml::MLModelConfiguration>& configuration) {
    const std::filesystem::path path = directory / entry;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) throw AsrModelsError::modelNotFound(std::string(name), path.string());
    try {
        auto model = coreml::MLModel::load(path, configuration);
        logger().info("Loaded " + std::string(name) + " directly from: " + path.string());
        return model;
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
    }
    const std::filesystem::path compiled = coreml::MLModel::compileModel(path);
    return coreml::MLModel::load(compiled, configuration);
}

}  // namespace

std::string rawValue(CtcModelVariant variant) {
    switch (variant) {
        case CtcModelVariant::ctc110m:
            return "ctc110m";
        case CtcModelVariant::ctc06b:
            return "ctc06b";
    }
    return "ctc110m";
}

std::optional<CtcModelVariant> parseCtcModelVariant(std::string_view raw) {
    for (const CtcModelVariant variant : allCtcModelVariants()) {
        if (rawValue(variant) == raw) return variant;
    }
    return std::nullopt;
}

const std::vector<CtcModelVariant>& allCtcModelVariants() {
    static const std::vector<CtcModelVariant> cases{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
    return cases;
}

std::string displayName(CtcModelVariant variant) {
    switch (variant) {
        case CtcModelVariant::ctc110m:
            return "Parakeet CTC 110M (hybrid)";
        case CtcModelVariant::ctc06b:
            return "Parakeet CTC 0.6B (pure)";
    }
    return {};
}

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc06b ? Repo::parakeetCtc06b : Repo::parakeetCtc110m;
}

std::filesystem::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return platform::paths::applicationSupportDirectory() / "Ostrelline" / "Models" / repo(variant).folderName();
}

std::shared_ptr<coreml::MLModelConfiguration> CtcModels::defaultConfiguration() {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

bool CtcModels::modelsExist(const std::filesystem::path& directory) {
    std::error_code error;
    for (const std::string& entry : ModelNames::CTC::requiredModels()) {
        if (!std::filesystem::exists(directory / entry, error)) return false;
    }
    return std::filesystem::exists(directory / ModelNames::CTC::vocabularyPath, error);
}

CtcModels CtcModels::loadDirect(const std::filesystem::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + directory.string());
    const std::shared_ptr<const coreml::MLModelConfiguration> configuration = defaultConfiguration();
    auto melSpectrogram = loadDirectModel(directory, ModelNames::CTC::melSpectrogramPath,
                                          ModelNames::CTC::melSpectrogram, configuration);
    auto encoder =
        loadDirectModel(directory, ModelNames::CTC::audioEncoderPath, ModelNames::CTC::audioEncoder, configuration);
    logger().info("CTC models loaded with computeUnits: " + coreml::computeUnitsName(configuration->computeUnits));
    auto vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                  " vocab tokens)");
    return CtcModels(std::move(melSpectrogram), std::move(encoder), configuration, std::move(vocabulary), variant);
}

std::unordered_map<int, std::string> CtcModels::loadVocabulary(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / ModelNames::CTC::vocabularyPath;
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw AsrModelsError::modelNotFound("vocab.json", file.string());

    const platform::json::Json root = platform::json::parse(platform::files::readContents(file));
    std::unordered_map<int, std::string> vocabulary;
    const bool stringValues = root.is_object() && std::all_of(root.begin(), root.end(), [](const auto& value) {
        return value.is_string();
    });
    if (stringValues) {
        for (const auto& [key, value] : root.items()) {
            const auto id = numbertext::parseDecimalInt(key);
            if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
            vocabulary[static_cast<int>(*id)] = value.template get<std::string>();
        }
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

}  // namespace ostrelline
