// The chunked diarizer's model set: the hub road with recovery, local loading and the default configuration.
#include "Ostrelline/Diarization/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"

namespace ostrelline {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Built on first use, so it does not depend on the order in which static objects of other source
// files are initialised.
const AppLogger& logger() {
    static const AppLogger instance("DiarizerModels");
    return instance;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

fs::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

// Only the presence of CI in the environment counts, so even an empty value or "false" selects CPU
// and Neural Engine, leaving the GPU out.
std::shared_ptr<coreml::MLModelConfiguration> DiarizerModels::defaultConfiguration() {
    const bool continuousIntegration = std::getenv("CI") != nullptr;
    return MLModelConfigurationUtils::defaultConfiguration(continuousIntegration
                                                               ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                                               : coreml::MLComputeUnits::all);
}

// Resolves the folder and configuration, has the hub supply the required models and passes its map
// to fromHubModels. Both downloadIfNeeded and the load without model paths end up here.
DiarizerModels DiarizerModels::download(const std::optional<fs::path>& directory,
                                        std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                                        const DownloadProgressHandler& progressHandler) {
    logger().info("Checking for diarizer models...");
    const auto started = Clock::now();
    const fs::path folder = directory ? *directory : defaultModelsDirectory();
    if (!configuration) configuration = defaultConfiguration();
    const auto& names = requiredModelNames();
    // The directory names the model folder itself, while the hub is given its parent: "models/set"
    // is passed as "models". Of the configuration, only computeUnits goes along; other settings in
    // it have no effect on this route.
    const ModelHub::ModelMap models =
        ModelHub::loadModels(Repo::diarizer, std::vector<std::string>(names.begin(), names.end()), folder.parent_path(),
                             configuration->computeUnits, std::nullopt, DownloadConfig::defaults(), progressHandler);
    // The time spans the whole loadModels call, including any fetching done there, and becomes the
    // set's compilationDuration.
    return fromHubModels(models, secondsSince(started));
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& directory,
                                                std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                                                const DownloadProgressHandler& progressHandler) {
    return download(directory, std::move(configuration), progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& directory,
                                    std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                                    const DownloadProgressHandler& progressHandler) {
    return download(directory, std::move(configuration), progressHandler);
}

// Loads both models straight from the given paths without going through the hub. Unlike download,
// it hands over the complete configuration, the same object for both models.
DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    logger().info("Loading predownloaded models");
    if (!configuration) configuration = defaultConfiguration();
    // Started after the configuration is settled, so the duration covers just the two loads.
    const auto started = Clock::now();
    auto segmentation = coreml::MLModel::load(localSegmentationModel, configuration);
    auto embedding = coreml::MLModel::load(localEmbeddingModel, configuration);
    return DiarizerModels(std::move(segmentation), std::move(embedding), secondsSince(started));
}

// Picks the two models out of the hub's map by file name. Both are looked up before the set is
// built, so a set with only one of them never comes out of here.
DiarizerModels DiarizerModels::fromHubModels(const ModelHub::ModelMap& models, double compilationDuration) {
    const auto take = [&](std::string_view file) {
        const auto found = models.find(std::string(file));
        // A missing entry and an entry with a null model are treated alike, which spares later
        // code a null check on models from the hub.
        if (found == models.end() || !found->second) throw DiarizerError(DiarizerError::Kind::modelDownloadFailed);
        return found->second;
    };
    auto segmentation = take(ModelNames::Diarizer::segmentationFile);
    auto embedding = take(ModelNames::Diarizer::embeddingFile);
    return DiarizerModels(std::move(segmentation), std::move(embedding), compilationDuration);
}

}  // namespace ostrelline
