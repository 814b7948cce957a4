// The models root of the offline engines and the compiled-or-package load of one model.
#include "Ostrelline/Engines/EngineModelFolder.hpp"

#include <system_error>

#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "platform/foundation/Paths.hpp"

namespace ostrelline {

namespace fs = std::filesystem;

// Picks the root folder for stored models and loads one model by base name, preferring a compiled
// bundle to a package that must be compiled first.
fs::path EngineModelFolder::modelsRootDirectory() {
    fs::path base = platform::paths::applicationSupportDirectory();
    // A relative base would make the result depend on the process's working directory, so it is
    // treated like an empty one.
    if (base.empty() || !base.is_absolute()) base = platform::paths::temporaryDirectory();
    return base / "Ostrelline" / "Models";
}

std::shared_ptr<coreml::MLModel> EngineModelFolder::loadCompiledOrPackage(
    const fs::path& folder, const std::string& name,
    std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    std::error_code error;
    const fs::path compiled = folder / (name + ".mlmodelc");
    // The error_code overload turns a failed existence check into false instead of an exception,
    // so an unreadable path falls through to the package and finally to null.
    if (fs::exists(compiled, error)) return coreml::MLModel::load(compiled, std::move(configuration));
    const fs::path package = folder / (name + ".mlpackage");
    if (fs::exists(package, error)) return MLModelConfigurationUtils::compileAndLoad(package, std::move(configuration));
    return nullptr;
}

}  // namespace ostrelline
