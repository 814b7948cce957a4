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

// Finds, fetches and loads the models of a repository kept in one folder under a root. Both public
// fetches run through one helper and differ in the presence test they hand it: plain existence, or
// the stricter test that rejects partial downloads. That helper returns a present folder at once
// and otherwise passes the work to ModelHub::download. Loading is a separate step that takes the
// returned folder and a model name, prefers the compiled form and falls back to compiling the
// package. No state is kept between calls, so presence is read from the disk each time.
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
    // The compiled form wins when both exist. The package road compiles on every call, because its
    // compiled copy is not kept.
    if (fs::exists(compiled, error)) return coreml::MLModel::load(compiled, std::move(configuration));
    const fs::path package = folder / (name + ".mlpackage");
    if (fs::exists(package, error)) return MLModelConfigurationUtils::compileAndLoad(package, std::move(configuration));
    return nullptr;
}

std::shared_ptr<coreml::MLModel> ModelFolder::loadRequired(
    std::string_view family, const fs::path& folder, const std::string& name,
    std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    auto model = loadCompiledOrPackage(folder, name, std::move(configuration));
    // Null means neither form exists, and that alone becomes this error; failures of compiling or
    // loading have already been thrown past this line.
    if (!model) throw ASRError::processingFailed(std::string(family) + " model not found: " + name);
    return model;
}

// Differs from MLModelConfigurationUtils::defaultConfiguration in leaving the low-precision
// accumulation setting untouched.
std::shared_ptr<coreml::MLModelConfiguration> ModelFolder::configurationFor(coreml::MLComputeUnits units) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = units;
    return configuration;
}

bool ModelFolder::containsAll(const fs::path& folder, const std::set<std::string>& files) {
    std::error_code error;
    for (const auto& file : files) {
        // Follows links, so a dangling link counts as missing here, unlike in itemExists. A lookup
        // error also reads as missing, and an empty set of files gives true.
        if (!fs::exists(folder / file, error)) return false;
    }
    return true;
}

bool ModelFolder::isComplete(const fs::path& folder, const std::set<std::string>& files) {
    return ModelCache::incompleteFiles(folder, files).empty();
}

namespace {

/// The fetch of both presence rules: a forced one removes the folder first,
/// else a folder that `present` accepts is trusted; then the hub's download,
/// followed by "Successfully downloaded <label> models" when `announce`.
fs::path fetch(Repo repo, const fs::path& root, const std::optional<std::string>& variant, bool force,
               bool (*present)(const fs::path&, const std::set<std::string>&), const std::set<std::string>& files,
               const AppLogger& logger, std::string_view label, std::string_view detail, bool announce,
               const DownloadProgressHandler& progressHandler) {
    const fs::path folder = root / repo.folderName();
    if (force) {
        std::error_code ignored;
        // If part of the folder cannot be removed, the download below still runs over what
        // remains.
        fs::remove_all(folder, ignored);
    } else if (present(folder, files)) {
        logger.info(std::string(label) + " models already present at: " + folder.string());
        // Returns before the hub is reached, so a present folder also works in offline mode.
        return folder;
    }
    const std::string shown = detail.empty() ? "" : " (" + std::string(detail) + ")";
    logger.info("Downloading " + std::string(label) + " models" + shown + " from HuggingFace...");
    // The empty set adds no model names, and the missing session configuration selects the shared
    // hub session. The hub checks its own required names for the repository and variant; `files`
    // is not tested again after the download.
    ModelHub::download(repo, root, variant, {}, DownloadConfig::defaults(), progressHandler, std::nullopt);
    if (announce) logger.info("Successfully downloaded " + std::string(label) + " models");
    return folder;
}

}  // namespace

fs::path ModelFolder::fetchRepository(Repo repo, const fs::path& root, bool force, const std::set<std::string>& files,
                                      const AppLogger& logger, std::string_view label,
                                      const DownloadProgressHandler& progressHandler) {
    // Existence alone is the test here, so a folder with an interrupted download inside a model
    // can pass as present.
    return fetch(repo, root, std::nullopt, force, containsAll, files, logger, label, {}, false, progressHandler);
}

fs::path ModelFolder::fetchUnlessComplete(Repo repo, const fs::path& root, const std::optional<std::string>& variant,
                                          bool force, const std::set<std::string>& files, const AppLogger& logger,
                                          std::string_view label, const DownloadProgressHandler& progressHandler,
                                          std::string_view detail) {
    return fetch(repo, root, variant, force, isComplete, files, logger, label, detail, true, progressHandler);
}

}  // namespace ostrelline
