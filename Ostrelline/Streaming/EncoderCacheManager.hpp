#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Zero-filled arrays and the (channel, time, length) cache triple of the
/// cache-aware streaming encoders. Stateless; every function may be called
/// from any thread and returns arrays that belong to the caller.
struct EncoderCacheManager {
    EncoderCacheManager() = delete;

    /// The shapes of one encoder's caches; stored as given, not checked.
    struct CacheConfig {
        std::vector<std::int64_t> channelShape;  ///< attention key/value cache
        std::vector<std::int64_t> timeShape;     ///< convolution state
        std::vector<std::int64_t> lenShape;      ///< cache-length counter
    };

    /// The three caches. From `createInitialCaches` all are present; from
    /// `extractCachesFromOutput` a missing one is empty.
    struct Caches {
        std::shared_ptr<coreml::MLMultiArray> channel;
        std::shared_ptr<coreml::MLMultiArray> time;
        std::shared_ptr<coreml::MLMultiArray> len;
    };

    /// A new array of exactly this shape and type with every element 0.
    /// A dimension of 0 or below is refused with `coreml::MLModelError`
    /// (invalid argument), as an allocation the runtime refuses is.
    static std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                                 coreml::MLMultiArrayDataType dataType);

    /// Channel and time caches of 32-bit floats and a 32-bit integer length,
    /// all zero, made in that order; the first failure is thrown and no
    /// partial triple is returned.
    static Caches createInitialCaches(const CacheConfig& config);

    /// The outputs of those three names as the prediction result holds them
    /// (not copied); a name that is absent or not an array gives an empty
    /// pointer. Never throws.
    static Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output, const std::string& channelKey,
                                          const std::string& timeKey, const std::string& lenKey);
};

}  // namespace ostrelline
