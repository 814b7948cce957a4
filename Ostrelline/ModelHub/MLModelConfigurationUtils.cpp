// The default model configuration and models directory.
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/Paths.hpp"

namespace ostrelline {

std::shared_ptr<coreml::MLModelConfiguration> MLModelConfigurationUtils::defaultConfiguration(
    coreml::MLComputeUnits computeUnits) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = computeUnits;
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path directory = platform::paths::applicationSupportDirectory() / "Ostrelline" / "Models";
    if (repo) directory /= repo->folderName();
    return directory;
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
