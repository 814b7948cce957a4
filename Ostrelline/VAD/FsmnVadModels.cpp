// The FSMN voice activity model pair: finding, downloading and loading it.
#include "Ostrelline/VAD/FsmnVadModels.hpp"

#include <string>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelFolder.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"

namespace ostrelline {

const AppLogger& FsmnVadModels::logger() {
    // Built on the first call, which C++ makes thread-safe for a local static, and alive until the
    // program ends, so callers may keep the reference.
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
    // The directory is asked for without a repository here, unlike in defaultFolder(), because the
    // repository is handed over as an argument of its own.
    return ModelFolder::fetchRepository(Repo::fsmnVad, MLModelConfigurationUtils::defaultModelsDirectory(), force,
                                        ModelNames::FsmnVad::requiredModels(), logger(), "FSMN-VAD", progressHandler);
}

// Both models are loaded before the pair is built, so an exception from either one leaves the
// caller with no half-filled pair.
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
    return ModelFolder::loadRequired("FSMN-VAD", folder, std::string(name), std::move(configuration));
}

// Tests the same required list that `download` asks for. A model added to the pair has to enter
// that list, or this check would report a folder as complete without it.
bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) {
    return ModelFolder::containsAll(folder, ModelNames::FsmnVad::requiredModels());
}

}  // namespace ostrelline
