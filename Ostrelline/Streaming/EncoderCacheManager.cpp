// Zero-filled arrays and the cache triple of the cache-aware streaming encoders.
#include "Ostrelline/Streaming/EncoderCacheManager.hpp"

#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "platform/coreml/MLModelError.hpp"

namespace ostrelline {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Makes the zeroed starting caches of a streaming encoder and picks a cache triple out of a
// prediction result by name. createInitialCaches builds its arrays through createZeroArray, and
// extractCachesFromOutput returns the same Caches type, so a caller can handle the first step and
// the later ones alike.
std::shared_ptr<MLMultiArray> EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape,
                                                                   MLMultiArrayDataType dataType) {
    // Checked before the allocation, so a bad dimension is reported with the whole shape; an empty
    // shape has nothing to check and goes on to make.
    for (const std::int64_t dimension : shape) {
        if (dimension <= 0)
            throw coreml::MLModelError::invalidArgument("cannot allocate a multi-array of shape " +
                                                        MLMultiArray::shapeText(shape));
    }
    auto array = MLMultiArray::make(shape, dataType);
    // The fill guarantees the zeros whatever make leaves in the new array.
    reset(*array, 0);
    return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    auto channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    // If this or the next allocation throws, the shared pointers already held release their
    // arrays.
    auto time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    auto len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return {std::move(channel), std::move(time), std::move(len)};
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(const coreml::MLFeatureProvider& output,
                                                                         const std::string& channelKey,
                                                                         const std::string& timeKey,
                                                                         const std::string& lenKey) {
    // The pointers are passed on untested, so the caller has to check each one before using it.
    return {output.multiArrayValue(channelKey), output.multiArrayValue(timeKey), output.multiArrayValue(lenKey)};
}

}  // namespace ostrelline
