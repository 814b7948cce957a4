// The pool of reusable aligned arrays and the aligned copies and views of the diarizers.
#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

// Keeps named aligned arrays for reuse and offers bounds-checked views and clipped float copies,
// taking layout and allocation from ANEMemoryUtils. The pool methods hold bufferLock_ while they
// allocate, so createAlignedArray must not take that lock itself. The pool shares ownership with
// its callers, so an array in use survives being replaced or cleared from the pool.
std::shared_ptr<coreml::MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape,
                                                                             coreml::MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        throw DiarizerError(DiarizerError::Kind::memoryAllocationFailed);
    }
}

std::shared_ptr<coreml::MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                          const std::vector<int64_t>& shape,
                                                                          coreml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    if (auto it = bufferPool_.find(key); it != bufferPool_.end()) {
        const auto& array = it->second;
        // A hit returns the same array with whatever its last user left in it; only new arrays are
        // zeroed. The lock guards the map, not the contents, so holders of one key share memory.
        if (array->shape() == shape && array->dataType() == dataType) return array;
    }
    // Allocating before touching the map leaves the old entry in place when this throws.
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                coreml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    bufferPool_[key] = createAlignedArray(shape, dataType);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

std::shared_ptr<coreml::MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(
    const std::shared_ptr<coreml::MLMultiArray>& source, const std::vector<int64_t>& shape, int64_t offset) {
    if (!source) throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    std::optional<int64_t> viewCount = 1;
    for (int64_t d : shape) {
        // A negative extent and an overflowing product both end as an empty optional, so the one
        // test below refuses both.
        viewCount = d < 0 ? std::nullopt : platform::checkedMultiply(*viewCount, d);
        if (!viewCount) throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    }
    if (!platform::rangeFits(offset, *viewCount, source->count()))
        throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    const auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    // The view spans its aligned extent: that too must stay inside the source's memory.
    int64_t reach = *viewCount == 0 ? 0 : 1;
    // Adds up the offset of the last element: [2, 3, 20] with strides [96, 32, 1] reaches 1 + 96 +
    // 64 + 19 = 180 slots for 120 elements. A view without elements skips the loop, as its zero
    // extent would add a negative term.
    for (std::size_t i = 0; i < shape.size() && *viewCount; ++i) reach += (shape[i] - 1) * strides[i];
    const int64_t sourceCapacity =
        std::max(source->storageExtent(), source->shape().empty() ? 0 : source->strides()[0] * source->shape()[0]);
    if (!platform::rangeFits(offset, reach, sourceCapacity)) throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    auto* base = static_cast<char*>(source->dataPointer()) +
                 offset * static_cast<int64_t>(ANEMemoryUtils::getElementSize(source->dataType()));
    // No deleter is passed and the source pointer is not kept here, so the caller must keep the
    // source alive while using the view.
    return coreml::MLMultiArray::make(base, shape, source->dataType(), strides);
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, coreml::MLMultiArray& destination, int64_t offset,
                                       bool pad) {
    if (destination.dataType() != coreml::MLMultiArrayDataType::float32) return;
    // Storage slots available from the data pointer (never more than the memory spans).
    const int64_t slots = std::min(destination.count(), destination.storageExtent());
    // An offset equal to slots passes and copies nothing.
    if (offset < 0 || offset > slots) return;
    // Samples that do not fit are dropped: with 100 slots and offset 90, 20 samples are cut to 10.
    const int64_t n = std::min<int64_t>(slots - offset, static_cast<int64_t>(source.size()));
    float* data = destination.data<float>();
    if (n > 0) std::memcpy(data + offset, source.data(), static_cast<std::size_t>(n) * sizeof(float));
    // Slots before the offset keep their values: with 10 slots, offset 2 and 3 samples, slots 5 to
    // 9 are zeroed and 0 and 1 stay.
    if (pad) std::fill(data + offset + n, data + slots, 0.0f);
}

}  // namespace ostrelline
