// The models root with its temporary-directory fallback, a repository folder's fetch and the compiled-or-package load.
#include "Ostrelline/ModelHub/ModelFolder.hpp"

#include <system_error>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "platform/foundation/Paths.hpp"

namespace ostrelline {

namespace fs = std::filesystem;

fs::path ModelFolder::modelsRootDirectory() {
    fs::path base = platform::paths::applicationSupportDirectory();
    if (base.empty() || !base.is_absolute()) base = platform::paths::temporaryDirectory();
    return base / "Ostrelline" / "Models";
}

std::shared_ptr<coreml::MLModel> ModelFolder::loadCompiledOrPackage(
    const fs::path& folder, const std::string& name,
    std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    std::error_code error;
    const fs::path compiled = folder / (name + ".mlmodelc");
    if (fs::exists(compiled, error)) return coreml::MLModel::load(compiled, std::move(configuration));
    const fs::path package = folder / (name + ".mlpackage");
    if (fs::exists(package, error)) return MLModelConfigurationUtils::compileAndLoad(package, std::move(configuration));
    return nullptr;
}

std::shared_ptr<coreml::MLModel> ModelFolder::loadRequired(
    std::string_view family, const fs::path& folder, const std::string& name,
    std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    auto model = loadCompiledOrPackage(folder, name, std::move(configuration));
    if (!model) throw ASRError::processingFailed(std::string(family) + " model not found: " + name);
    return model;
}

std::shared_ptr<coreml::MLModelConfiguration> ModelFolder::configurationFor(coreml::MLComputeUnits units) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = units;
    return configuration;
}

bool ModelFolder::containsAll(const fs::path& folder, const std::set<std::string>& files) {
    std::error_code error;
    for (const auto& file : files) {
        if (!fs::exists(folder / file, error)) return false;
    }
    return true;
}

fs::path ModelFolder::fetchRepository(Repo repo, const fs::path& root, bool force, const std::set<std::string>& files,
                                      const AppLogger& logger, std::string_view label,
                                      const DownloadProgressHandler& progressHandler) {
    const fs::path folder = root / repo.folderName();
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (containsAll(folder, files)) {
        logger.info(std::string(label) + " models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + std::string(label) + " models from HuggingFace...");
    ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler, std::nullopt);
    return folder;
}

fs::path ModelFolder::fetchUnlessComplete(Repo repo, const fs::path& root, const std::optional<std::string>& variant,
                                          bool force, const std::set<std::string>& files, const AppLogger& logger,
                                          std::string_view label, const DownloadProgressHandler& progressHandler) {
    const fs::path folder = root / repo.folderName();
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (ModelCache::incompleteFiles(folder, files).empty()) {
        logger.info(std::string(label) + " models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + std::string(label) + " models from HuggingFace...");
    ModelHub::download(repo, root, variant, {}, DownloadConfig::defaults(), progressHandler, std::nullopt);
    logger.info("Successfully downloaded " + std::string(label) + " models");
    return folder;
}

}  // namespace ostrelline
