// Arrays aligned and padded as the Neural Engine wants them.
#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/dsp/Float16.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

// Lays out arrays with padded rows on aligned memory, and makes views, copies and half-float
// conversions that respect such layouts. calculateOptimalStrides sets the layout:
// createAlignedArray sizes its memory from it, and createZeroCopyView falls back on it when the
// caller gives no strides. Strides and offsets count elements, so getElementSize must scale them
// before they move a byte pointer. Bad input throws ANEMemoryError, except in strideAwareCopy,
// which returns without copying when shapes or types differ.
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
    // Rank 0 gives an empty list and rank 1 a single 1. The return also keeps n - 2 below from
    // wrapping around.
    if (n < 2) return strides;
    const int64_t inner = shape[n - 1];
    // Rounds up by integer division: 20 becomes 35 / 16 * 16 = 32, while 16 stays 16.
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
    // Extents must be known to be non-negative before the casts to unsigned below, where -1 would
    // become a huge size.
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
        // Dividing the limit instead of multiplying the operands keeps the test itself from
        // overflowing.
        if (d0 != 0 && outer > maxBytes / d0) {
            throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
        }
        // The outer stride already includes the inner padding, so [2, 3, 20] needs 96 * 2 = 192
        // elements.
        capacity = outer * d0;
    }
    const uint64_t elementBytes = getElementSize(dataType);
    if (capacity > maxBytes / elementBytes) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    uint64_t bytes = capacity * elementBytes;
    // aligned_alloc expects a size that is a multiple of the alignment: 80 bytes become 128. The
    // limit of half the 64-bit range leaves room for this rounding.
    bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    // An empty shape or a zero outer extent still gets one block of 64 bytes, so a null pointer
    // below can only mean failure.
    if (bytes < aneAlignment) bytes = aneAlignment;

    void* memory = std::aligned_alloc(aneAlignment, static_cast<std::size_t>(bytes));
    if (memory == nullptr) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    if (zeroClear) std::memset(memory, 0, static_cast<std::size_t>(bytes));
    // The array owns the memory from here on (it frees it on failure too).
    return coreml::MLMultiArray::make(memory, std::move(shape), dataType, std::move(strides),
                                      [](void* p) { std::free(p); });
}

namespace {

/// Elements spanned by a shape laid out with strides (last offset + 1);
/// none when that does not fit in 64 bits.
std::optional<int64_t> extentOf(std::span<const int64_t> shape, std::span<const int64_t> strides) {
    std::optional<int64_t> last = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A zero extent spans nothing, and returning here keeps shape[i] - 1 from going negative.
        // An empty shape skips the loop and spans one element.
        if (shape[i] == 0) return 0;
        const auto step = platform::checkedMultiply(shape[i] - 1, strides[i]);
        last = step ? platform::checkedAdd(*last, *step) : std::nullopt;
        if (!last) return std::nullopt;
    }
    return platform::checkedAdd(*last, int64_t{1});
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> ANEMemoryUtils::createZeroCopyView(
    const std::shared_ptr<coreml::MLMultiArray>& source, int64_t offset, std::vector<int64_t> shape,
    std::optional<std::vector<int64_t>> strides) {
    if (!source) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    std::vector<int64_t> viewStrides = strides ? std::move(*strides) : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size() || offset < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] < 0 || viewStrides[i] < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    // Needed extent: strides[0] x shape[0]; the source's capacity likewise.
    const auto needed = shape.empty() ? std::optional<int64_t>(0) : platform::checkedMultiply(viewStrides[0], shape[0]);
    const auto& sourceShape = source->shape();
    const int64_t capacity = sourceShape.empty() ? 0 : source->strides()[0] * sourceShape[0];
    // Never reach past what the source itself spans either.
    const auto reach = extentOf(shape, viewStrides);
    // Both tests are needed because given strides may be larger inside than outside: shape [2, 3]
    // with strides [1, 10] needs only 2 by the outer product, yet its last element ends at 22.
    if (!needed || !reach || !platform::rangeFits(offset, *needed, capacity) ||
        !platform::rangeFits(offset, *reach, std::max(capacity, source->storageExtent())))
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    auto* base = static_cast<char*>(source->dataPointer()) +
                 offset * static_cast<int64_t>(getElementSize(source->dataType()));
    return coreml::MLMultiArray::make(base, std::move(shape), source->dataType(), std::move(viewStrides));
}

void ANEMemoryUtils::strideAwareCopy(const coreml::MLMultiArray& source, coreml::MLMultiArray& destination) {
    const auto& shape = source.shape();
    if (shape.empty() || shape != destination.shape() || source.dataType() != destination.dataType()) return;
    // Besides saving work, this keeps shape.back() from being zero in the row division below.
    if (source.count() == 0) return;
    const std::size_t element = getElementSize(source.dataType());
    const auto* from = static_cast<const char*>(source.dataPointer());
    auto* to = static_cast<char*>(destination.dataPointer());
    const auto& sourceStrides = source.strides();
    const auto& destinationStrides = destination.strides();
    const std::size_t rank = shape.size();
    // Equal strides put each element at the same offset in both arrays, so one move is enough.
    if (sourceStrides == destinationStrides && sourceStrides.back() == 1) {
        // One block: every element up to the last one (padding between rows included).
        std::memmove(to, from, static_cast<std::size_t>(source.storageExtent()) * element);
        return;
    }
    // With an innermost stride other than 1 a row is not one run of bytes, so elements go one at a
    // time by logical index.
    if (sourceStrides.back() != 1 || destinationStrides.back() != 1) {
        for (int64_t i = 0; i < source.count(); ++i) destination.setValue(i, source.value(i));
        return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(shape.back()) * element;
    const int64_t rows = source.count() / shape.back();
    std::vector<int64_t> index(rank, 0);
    // Row offsets are computed apart for each array. For shape [2, 3, 20] with strides [96, 32, 1]
    // and [60, 20, 1], row 4 has index [1, 1] and moves from element 128 to element 80.
    for (int64_t r = 0; r < rows; ++r) {
        int64_t s = 0, d = 0;
        for (std::size_t k = 0; k + 1 < rank; ++k) {
            s += index[k] * sourceStrides[k];
            d += index[k] * destinationStrides[k];
        }
        std::memmove(to + d * static_cast<int64_t>(element), from + s * static_cast<int64_t>(element), rowBytes);
        // Steps the index like an odometer, leaving out the last dimension, which the row move
        // covers: [0, 2] carries over to [1, 0].
        for (std::size_t k = rank - 1; k-- > 0;) {
            if (++index[k] < shape[k]) break;
            index[k] = 0;
        }
    }
}

std::shared_ptr<coreml::MLMultiArray> ANEMemoryUtils::convertToFloat16(const coreml::MLMultiArray& source) {
    if (source.dataType() != coreml::MLMultiArrayDataType::float32)
        throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    // Clearing is skipped because every element is written below; padding slots stay unset and
    // must not be read.
    auto result = createAlignedArray(source.shape(), coreml::MLMultiArrayDataType::float16, false);
    // The bulk conversion needs both sides packed. A [2, 20] result starts its second row at slot
    // 32, not 20, so it takes the loop below even when the source is packed.
    if (source.isContiguous() && result->isContiguous()) {
        platform::dsp::floatToHalf(source.data<float>(), result->data<uint16_t>(), static_cast<std::size_t>(source.count()));
        return result;
    }
    // Padded layouts: convert element by element so every value lands in its own slot.
    for (int64_t i = 0; i < source.count(); ++i)
        result->data<uint16_t>()[result->storageOffset(i)] =
            platform::dsp::floatToHalf(source.data<float>()[source.storageOffset(i)]);
    return result;
}

void prefetchToNeuralEngine(const coreml::MLMultiArray& array) {
    // An empty array has no first element, and its last index would be -1.
    if (array.count() == 0) return;
    // volatile keeps the compiler from dropping reads whose values are not used.
    volatile double sink = array.value(0);
    sink = array.value(array.count() - 1);
    (void)sink;
}

}  // namespace ostrelline
