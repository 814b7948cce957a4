// The pool of reusable zero-filled arrays keyed by shape and type.
#include "Ostrelline/ModelHub/MLArrayCache.hpp"

#include <algorithm>
#include <cstring>

#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"

namespace ostrelline {

// Lends out arrays and takes them back, so that repeated requests for the same shape and type need
// no new allocation. Arrays are cleared when they are returned, not when they are taken, so
// getArray can hand out a pooled one at once. A mutex guards the map in each operation.
std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    std::size_t h = std::hash<int32_t>()(coreml::rawValue(key.dataType));
    // Multiplying before each dimension is mixed in makes the order count, so {2, 3} and {3, 2}
    // normally hash differently.
    for (int64_t d : key.shape) h = h * 1000003u ^ std::hash<int64_t>()(d);
    return h;
}

std::shared_ptr<coreml::MLMultiArray> MLArrayCache::getArray(const std::vector<int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(CacheKey{shape, dataType}); it != cache_.end() && !it->second.empty()) {
        auto array = std::move(it->second.back());
        // The key stays in the map when its last array is taken, so it still counts in keyCount
        // and in the limit of returnArray.
        it->second.pop_back();
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

// The pool stores this same object, not a copy, so the caller must not use the array after
// returning it.
void MLArrayCache::returnArray(const std::shared_ptr<coreml::MLMultiArray>& array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    CacheKey key{array->shape(), array->dataType()};
    const int keys = static_cast<int>(cache_.size());
    // The total is shared out over the known keys: were it 100, four keys would allow 25 arrays
    // each. The test for one key or fewer also avoids dividing by zero in an empty pool.
    const int limit = keys <= 1 ? kTotalLimit : kTotalLimit / keys;
    auto it = cache_.find(key);
    const std::size_t held = it == cache_.end() ? 0 : it->second.size();
    // Leaves before the clearing below, so an array that will not be kept costs no memset.
    if (static_cast<int>(held) >= limit) return;
    // Zero every element the array spans (padding included).
    std::memset(array->dataPointer(), 0,
                static_cast<std::size_t>(array->storageExtent()) * ANEMemoryUtils::getElementSize(array->dataType()));
    cache_[std::move(key)].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, coreml::MLMultiArrayDataType>>& shapes) {
    // Also keeps the division below from having a zero divisor.
    if (shapes.empty()) return;
    std::lock_guard lock(mutex_);
    const int perEntry = std::min(5, kTotalLimit / static_cast<int>(shapes.size()));
    for (const auto& [shape, dataType] : shapes) {
        std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays;
        try {
            for (int i = 0; i < perEntry; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (...) {
            continue;  // this key's pool stays as it was
        }
        // Replaces what the key held and does not add to it. It runs only after all allocations
        // for the key have succeeded.
        cache_[CacheKey{shape, dataType}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::pooledCount(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    // Uses find because operator[] would add the key.
    auto it = cache_.find(CacheKey{shape, dataType});
    return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache(100);
    return cache;
}

}  // namespace ostrelline
