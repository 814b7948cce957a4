#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// A pool of reusable aligned arrays by name, and aligned arrays, views and
/// sample copies for the diarizers and voice activity detection. Failures are
/// `DiarizerError`s. The pool operations may be called from any thread.
class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    ANEMemoryOptimizer() = default;

    /// A zero-cleared aligned array; any failure is `DiarizerError` memoryAllocationFailed.
    std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType);
    /// The pooled array under `key` when its shape and type match, else a new
    /// zero-cleared one that replaces it in the pool.
    std::shared_ptr<coreml::MLMultiArray> getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                          coreml::MLMultiArrayDataType dataType);
    /// Puts a fresh zero-cleared array under `key`.
    void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                coreml::MLMultiArrayDataType dataType);
    void clearBufferPool();

    /// A view of `source`'s memory from element `offset`, with `shape` and its
    /// aligned strides; `DiarizerError` invalidArrayBounds when it would reach
    /// past the source.
    std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const std::shared_ptr<coreml::MLMultiArray>& source,
                                                             const std::vector<int64_t>& shape, int64_t offset);

    /// Copies floats into a 32-bit float array's memory from element
    /// `offset` (storage order), zeroing the rest when `pad`. Does nothing
    /// for other element types or an offset outside 0 ... count.
    void optimizedCopy(std::span<const float> source, coreml::MLMultiArray& destination, int64_t offset, bool pad);

    /// Number of pooled arrays (for diagnostics).
    std::size_t pooledBufferCount() const;

private:
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> bufferPool_;
    mutable std::mutex bufferLock_;
};

}  // namespace ostrelline
