// The FSMN voice activity model pair: finding, downloading and loading it.
#include "Ostrelline/VAD/FsmnVadModels.hpp"

#include <string>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"

namespace ostrelline {

const AppLogger& FsmnVadModels::logger() {
    static const AppLogger instance("FsmnVadModels");
    return instance;
}

std::filesystem::path FsmnVadModels::defaultFolder() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::fsmnVad);
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

std::filesystem::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    const std::filesystem::path folder = defaultFolder();
    if (force) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger().info("FSMN-VAD models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading FSMN-VAD models from HuggingFace...");
    ModelHub::download(Repo::fsmnVad, MLModelConfigurationUtils::defaultModelsDirectory(), std::nullopt, {},
                       DownloadConfig::defaults(), progressHandler, std::nullopt);
    return folder;
}

FsmnVadModels FsmnVadModels::load(const std::filesystem::path& folder) {
    auto preprocessor = loadModel(ModelNames::FsmnVad::preprocessor, folder,
                                  MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly));
    auto scorer =
        loadModel(ModelNames::FsmnVad::scorer, folder,
                  MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine));
    logger().info("Loaded FSMN-VAD models");
    return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

std::shared_ptr<coreml::MLModel> FsmnVadModels::loadModel(
    std::string_view name, const std::filesystem::path& folder,
    std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    std::error_code error;
    const std::filesystem::path compiled = folder / (std::string(name) + ".mlmodelc");
    if (std::filesystem::exists(compiled, error)) return coreml::MLModel::load(compiled, std::move(configuration));
    const std::filesystem::path package = folder / (std::string(name) + ".mlpackage");
    if (std::filesystem::exists(package, error)) {
        return MLModelConfigurationUtils::compileAndLoad(package, std::move(configuration));
    }
    throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(name));
}

bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::exists(folder / ModelNames::FsmnVad::preprocessorFile, error) &&
           std::filesystem::exists(folder / ModelNames::FsmnVad::scorerFile, error);
}

}  // namespace ostrelline
