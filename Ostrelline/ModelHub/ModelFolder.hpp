#pragma once

#include <filesystem>
#include <memory>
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

/// True when every one of `files` exists under `folder`.
bool containsAll(const std::filesystem::path& folder, const std::set<std::string>& files);

/// Brings the repository into <root>/<folder name> and returns that folder.
/// Without `force` a folder holding every one of `files` is trusted ("<label>
/// models already present at: <folder>"); with it the folder is removed first
/// (a failed removal is ignored). Then "Downloading <label> models from
/// HuggingFace..." and the hub's download; its errors are thrown unchanged.
std::filesystem::path fetchRepository(Repo repo, const std::filesystem::path& root, bool force,
                                      const std::set<std::string>& files, const AppLogger& logger,
                                      std::string_view label, const DownloadProgressHandler& progressHandler);

}  // namespace ModelFolder

}  // namespace ostrelline
