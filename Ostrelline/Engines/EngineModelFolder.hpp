#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// Where the offline engines of this area keep their model folders, and how
/// one model of such a folder is loaded.
namespace EngineModelFolder {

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

}  // namespace EngineModelFolder

}  // namespace ostrelline
