// The default model configuration and models directory.
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Paths.hpp"

namespace ostrelline {

// Builds model configurations and model paths, and loads Core ML models from compiled directories
// or from packages that must be compiled first. compileAndLoad compiles into a directory of its
// own and ties the removal of that copy to scope exit, while loadCompiledModel skips compiling and
// turns failures into the caller's own errors through two callbacks. Two free functions sit beside
// them: one fills an array's memory with a value, the other forwards a prediction. Nothing here
// keeps state between calls.
std::shared_ptr<coreml::MLModelConfiguration> MLModelConfigurationUtils::defaultConfiguration(
    coreml::MLComputeUnits computeUnits) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = computeUnits;
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// Takes the Application Support path as reported, without the temporary-directory fallback of
// ModelFolder::modelsRootDirectory.
std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path directory = platform::paths::applicationSupportDirectory() / "Ostrelline" / "Models";
    if (repo) directory /= repo->folderName();
    return directory;
}

namespace {

/// Removes the directory `compileModel` made for `given` in the temporary
/// directory (with its parent when that is left empty there); a compiled
/// model that `compileModel` gave back as it is, or anything outside the
/// temporary directory, stays.
void removeCompiledCopy(const std::filesystem::path& compiled, const std::filesystem::path& given) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Equivalent paths mean the given directory was already compiled and belongs to the caller. An
    // error also ends here, so nothing is deleted unless the two are known to differ.
    if (fs::equivalent(compiled, given, error) || error) return;
    // Both sides are made canonical, since a temporary directory reached through a link would
    // otherwise not match by components.
    const fs::path temporary = fs::weakly_canonical(fs::temp_directory_path(error), error);
    if (error) return;
    const fs::path copy = fs::weakly_canonical(compiled, error);
    if (error) return;
    const fs::path relative = copy.lexically_relative(temporary);
    // With /tmp as temporary directory, /tmp/x/M.mlmodelc gives x/M.mlmodelc and goes on;
    // /home/M.mlmodelc gives ../home/M.mlmodelc and /tmp itself gives ".", and both stop here.
    if (relative.empty() || *relative.begin() == "." || *relative.begin() == "..") return;
    fs::remove_all(copy, error);
    if (copy.parent_path() != temporary) fs::remove(copy.parent_path(), error);  // only when empty
}

}  // namespace

std::shared_ptr<coreml::MLModel> MLModelConfigurationUtils::compileAndLoad(
    const std::filesystem::path& path, std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    const std::filesystem::path compiled = coreml::MLModel::compileModel(path);
    // The destructor runs after load has produced its result or while its exception unwinds, so
    // the copy outlives the load in both cases. It holds references, so both paths must be
    // declared before it.
    struct RemoveCompiledCopy {
        const std::filesystem::path& compiled;
        const std::filesystem::path& given;
        ~RemoveCompiledCopy() { removeCompiledCopy(compiled, given); }
    } removal{compiled, path};
    return coreml::MLModel::load(compiled, std::move(configuration));
}

std::shared_ptr<coreml::MLModel> MLModelConfigurationUtils::loadCompiledModel(
    const std::filesystem::path& location, coreml::MLComputeUnits computeUnits, const std::function<void()>& missing,
    const std::function<void(const std::string&)>& unloadable) {
    if (!itemExists(location)) missing();
    try {
        return coreml::MLModel::load(location, defaultConfiguration(computeUnits));
    } catch (const platform::CancellationError&) {
        // Caught ahead of the catch-all, which would otherwise report a cancellation as an
        // unloadable model.
        throw;
    } catch (...) {
        unloadable(platform::describe(std::current_exception()));
    }
    return nullptr;
}

void reset(coreml::MLMultiArray& array, double value) {
    // Never write past the memory the array spans.
    const int64_t slots = std::min(array.count(), array.storageExtent());
    switch (array.dataType()) {
        case coreml::MLMultiArrayDataType::float32:
            std::fill(array.data<float>(), array.data<float>() + slots, static_cast<float>(value));
            break;
        case coreml::MLMultiArrayDataType::int32: {
            int32_t v = 0;
            // NaN and infinities leave v at 0. Clamping comes before the cast because converting
            // an out-of-range double is undefined: -2.7 becomes -2 and 3e9 becomes 2147483647.
            if (std::isfinite(value))
                v = static_cast<int32_t>(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
            std::fill(array.data<int32_t>(), array.data<int32_t>() + slots, v);
            break;
        }
        default: break;
    }
}

std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(coreml::MLModel& model, const coreml::MLFeatureProvider& inputs,
                                                            const coreml::MLPredictionOptions& options) {
    return model.prediction(inputs, options);
}

}  // namespace ostrelline
