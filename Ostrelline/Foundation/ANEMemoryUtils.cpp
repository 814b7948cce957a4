#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace ostrelline {

std::string ANEMemoryUtils::ANEMemoryError::description() const {
    switch (kind_) {
        case Kind::allocationFailed: return "ANEMemoryError.allocationFailed";
        case Kind::invalidShape: return "ANEMemoryError.invalidShape";
        case Kind::unsupportedDataType: return "ANEMemoryError.unsupportedDataType";
    }
    return "ANEMemoryError";
}

std::vector<int64_t> ANEMemoryUtils::calculateOptimalStrides(std::span<const int64_t> shape) {
    const std::size_t n = shape.size();
    std::vector<int64_t> strides(n, 1);
    if (n < 2) return strides;
    const int64_t inner = shape[n - 1];
    strides[n - 2] = (inner + aneTileSize - 1) / aneTileSize * aneTileSize;
    for (std::size_t k = n - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
    return strides;
}

std::size_t ANEMemoryUtils::getElementSize(coreml::MLMultiArrayDataType dataType) {
    switch (dataType) {
        case coreml::MLMultiArrayDataType::float16: return 2;
        case coreml::MLMultiArrayDataType::float64: return 8;
        case coreml::MLMultiArrayDataType::int8: return 1;
        default: return 4;
    }
}

std::shared_ptr<coreml::MLMultiArray> ANEMemoryUtils::createAlignedArray(
    std::vector<int64_t> shape, coreml::MLMultiArrayDataType dataType, bool zeroClear) {
    for (int64_t d : shape) {
        if (d < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    std::vector<int64_t> strides = calculateOptimalStrides(shape);
    // Capacity in elements, guarded against overflow.
    const uint64_t maxBytes = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 2;
    uint64_t capacity = 0;
    if (!shape.empty()) {
        const uint64_t outer = static_cast<uint64_t>(strides[0]);
        const uint64_t d0 = static_cast<uint64_t>(shape[0]);
        if (d0 != 0 && outer > maxBytes / d0) {
            throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
        }
        capacity = outer * d0;
    }
    const uint64_t elementBytes = getElementSize(dataType);
    if (capacity > maxBytes / elementBytes) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    uint64_t bytes = capacity * elementBytes;
    bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    if (bytes < aneAlignment) bytes = aneAlignment;

    void* memory = std::aligned_alloc(aneAlignment, static_cast<std::size_t>(bytes));
    if (memory == nullptr) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    if (zeroClear) std::memset(memory, 0, static_cast<std::size_t>(bytes));
    // The array owns the memory from here on (it frees it on failure too).
    return coreml::MLMultiArray::make(memory, std::move(shape), dataType, std::move(strides),
                                      [](void* p) { std::free(p); });
}

}  // namespace ostrelline
