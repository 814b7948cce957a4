#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// A pool of reusable zero-filled aligned arrays keyed by shape and element
/// type. Its methods run one at a time.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<int64_t> shape;
        coreml::MLMultiArrayDataType dataType;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };

    explicit MLArrayCache(int maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

    /// A pooled array of that shape and type (last returned first), else a new
    /// zero-filled aligned one. Throws the allocation errors of ANEMemoryUtils.
    std::shared_ptr<coreml::MLMultiArray> getArray(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType);
    /// Zero-fills and keeps the array while its key holds fewer than
    /// 100 / (number of keys) arrays; otherwise drops it.
    void returnArray(const std::shared_ptr<coreml::MLMultiArray>& array);
    /// Replaces the pool of each listed key with min(5, 100 / entries) new arrays.
    void prewarm(const std::vector<std::pair<std::vector<int64_t>, coreml::MLMultiArrayDataType>>& shapes);
    void clear();

    int maxCacheSize() const { return maxCacheSize_; }
    /// Pooled arrays under a key (for diagnostics and tests).
    std::size_t pooledCount(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType) const;
    std::size_t keyCount() const;

private:
    static constexpr int kTotalLimit = 100;
    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>, CacheKeyHash> cache_;
    int maxCacheSize_;
};

/// The process-wide pool (maxCacheSize 100).
MLArrayCache& sharedMLArrayCache();

}  // namespace ostrelline
