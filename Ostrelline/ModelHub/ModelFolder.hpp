#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The model folder of a family that fetches a repository whole and loads its
/// models itself: where it lives, whether it is there, fetching it and
/// loading one model of it.
namespace ModelFolder {

/// <Application Support>/Ostrelline/Models, or <temporary directory>/Ostrelline/Models
/// when the system reports no (absolute) Application Support directory.
std::filesystem::path modelsRootDirectory();

/// Loads <folder>/<name>.mlmodelc, or, when only <folder>/<name>.mlpackage
/// exists, compiles that package and loads the result; the compiled copy is
/// removed once loaded (nothing is left in the folder or the temporary
/// directory). Null when neither exists; compile and load errors are thrown.
std::shared_ptr<coreml::MLModel> loadCompiledOrPackage(
    const std::filesystem::path& folder, const std::string& name,
    std::shared_ptr<const coreml::MLModelConfiguration> configuration);

/// `loadCompiledOrPackage`, where a model missing in both forms is
/// `ASRError.processingFailed` "<family> model not found: <name>".
std::shared_ptr<coreml::MLModel> loadRequired(std::string_view family, const std::filesystem::path& folder,
                                              const std::string& name,
                                              std::shared_ptr<const coreml::MLModelConfiguration> configuration);

/// A new configuration with these compute units and nothing else set.
std::shared_ptr<coreml::MLModelConfiguration> configurationFor(coreml::MLComputeUnits units);

/// True when every one of `files` exists under `folder` (a folder of that
/// name counts, whatever it holds).
bool containsAll(const std::filesystem::path& folder, const std::set<std::string>& files);

/// True when none of `files` is missing or incomplete under `folder`
/// (`ModelCache::incompleteFiles`), so a partial download counts as absent.
bool isComplete(const std::filesystem::path& folder, const std::set<std::string>& files);

/// Brings the repository into <root>/<folder name> and returns that folder.
/// Without `force` a folder holding every one of `files` (`containsAll`) is
/// trusted ("<label> models already present at: <folder>"); with it the
/// folder is removed first (a failed removal is ignored). Then "Downloading
/// <label> models from HuggingFace..." and the hub's download; its errors are
/// thrown unchanged.
std::filesystem::path fetchRepository(Repo repo, const std::filesystem::path& root, bool force,
                                      const std::set<std::string>& files, const AppLogger& logger,
                                      std::string_view label, const DownloadProgressHandler& progressHandler);

/// The same road for a family that checks its files as the hub does: the
/// folder is trusted only when it `isComplete`, the hub fetches `variant`,
/// the download note names `detail` when there is one ("Downloading <label>
/// models (<detail>) from HuggingFace...") and a fetch ends with
/// "Successfully downloaded <label> models".
std::filesystem::path fetchUnlessComplete(Repo repo, const std::filesystem::path& root,
                                          const std::optional<std::string>& variant, bool force,
                                          const std::set<std::string>& files, const AppLogger& logger,
                                          std::string_view label, const DownloadProgressHandler& progressHandler,
                                          std::string_view detail = {});

}  // namespace ModelFolder

}  // namespace ostrelline
