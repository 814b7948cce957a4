#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <optional>

#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The default model configuration and models directory shared by the model families.
namespace MLModelConfigurationUtils {

/// A new configuration with these compute units and low-precision
/// accumulation on the GPU allowed; nothing else set.
std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration(coreml::MLComputeUnits computeUnits);

/// Application Support / "Ostrelline" / "Models" (/ the repository's folder
/// name when one is given). Nothing is created on disk.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

/// Compiles a model package (a compiled directory is taken as it is) and
/// loads the result. A copy compiled into the temporary directory is removed
/// once the load is over, whether it succeeded or not: the loaded model holds
/// what it needs. Compile and load errors are thrown unchanged.
std::shared_ptr<coreml::MLModel> compileAndLoad(const std::filesystem::path& path,
                                                std::shared_ptr<const coreml::MLModelConfiguration> configuration);

/// Loads the compiled model at `location` with these compute units for a
/// family that names its own errors: `missing()` is thrown when nothing is at
/// the path and `unloadable(text)` when the runtime refuses the model (a
/// cancellation passes through unchanged). Both must throw.
std::shared_ptr<coreml::MLModel> loadCompiledModel(const std::filesystem::path& location,
                                                   coreml::MLComputeUnits computeUnits,
                                                   const std::function<void()>& missing,
                                                   const std::function<void(const std::string&)>& unloadable);
}  // namespace MLModelConfigurationUtils

/// Writes `value` into each of the first count() element slots from the data
/// pointer: as a float for Float32 arrays, as an integer (truncated) for
/// Int32 arrays; other element types are left unchanged. Meant for contiguous arrays.
void reset(coreml::MLMultiArray& array, double value);

/// A prediction with the same inputs and options, its result or error passed through.
std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(coreml::MLModel& model,
                                                            const coreml::MLFeatureProvider& inputs,
                                                            const coreml::MLPredictionOptions& options = {});

}  // namespace ostrelline
