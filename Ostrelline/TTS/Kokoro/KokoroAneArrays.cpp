// Builders of the Kokoro stage inputs and readers of their outputs, with bulk copies wherever the layout allows.
#include "Ostrelline/TTS/Kokoro/KokoroAneArrays.hpp"

#include <cstring>

#include "platform/dsp/Float16.hpp"
#include "platform/foundation/Precondition.hpp"

namespace ostrelline::KokoroAneArrays {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

/// The element count of a shape (1 for no dimensions), checked against `count`.
int64_t checkedCount(const std::vector<int64_t>& shape, int64_t count) {
    // Starting at 1 makes an empty shape describe a single value, while any zero dimension brings
    // the product to 0 and so requires an empty input. For example, {2, 3, 4} goes 1, 2, 6, 24 and
    // needs 24 values.
    int64_t product = 1;
    for (int64_t dimension : shape) {
        VELMORA_PRECONDITION(dimension >= 0, "KokoroAneArrays: negative dimension");
        // Checked at each step because a wrapped product could happen to equal `count`. Dimensions
        // are taken in order, so an overflow is refused even when a later dimension is 0.
        VELMORA_PRECONDITION(!__builtin_mul_overflow(product, dimension, &product),
                             "KokoroAneArrays: shape too large");
    }
    VELMORA_PRECONDITION(product == count, "KokoroAneArrays: shape does not match the number of values");
    return product;
}

// Goes by element index rather than by address, so it copes with gaps in either layout. Each value
// passes through float, which is wide enough for the float16 and float32 targets `retyped` is
// called with.
void genericCopy(const MLMultiArray& source, MLMultiArray& target, int64_t count) {
    for (int64_t i = 0; i < count; ++i) target.setValue(i, static_cast<float>(source.value(i)));
}

// Reshapes and converts in one pass. Only the element counts must agree, so a {2, 6} source can
// become {1, 3, 4} with its elements in the same index order.
Array retyped(const std::vector<int64_t>& shape, const MLMultiArray& source, MLMultiArrayDataType type) {
    const int64_t count = checkedCount(shape, source.count());
    Array target = MLMultiArray::makeUninitialised(shape, type);  // every element is written below
    if (count == 0) return target;
    // The bulk branches below read and write one unbroken run of `count` elements, so a gap on
    // either side forces the element-wise copy.
    if (!source.isContiguous() || !target->isContiguous()) {
        genericCopy(source, *target, count);
    } else if (source.dataType() == type) {
        std::memcpy(target->dataPointer(), source.dataPointer(),
                    static_cast<std::size_t>(count) * coreml::elementSize(type));
    } else if (source.dataType() == MLMultiArrayDataType::float32 && type == MLMultiArrayDataType::float16) {
        // Half values are handled as their raw 16-bit patterns, hence the uint16_t pointer.
        platform::dsp::floatToHalf(source.data<float>(), target->data<uint16_t>(), static_cast<std::size_t>(count));
    } else if (source.dataType() == MLMultiArrayDataType::float16 && type == MLMultiArrayDataType::float32) {
        platform::dsp::halfToFloat(source.data<uint16_t>(), target->data<float>(), static_cast<std::size_t>(count));
    } else {
        // Reached by the remaining source types, such as int32.
        genericCopy(source, *target, count);
    }
    return target;
}

}  // namespace

Array int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values) {
    const int64_t count = checkedCount(shape, static_cast<int64_t>(values.size()));
    Array array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

Array float16Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    const int64_t count = checkedCount(shape, static_cast<int64_t>(values.size()));
    Array array = MLMultiArray::make(shape, MLMultiArrayDataType::float16);
    if (count > 0) platform::dsp::floatToHalf(values.data(), array->data<uint16_t>(), values.size());
    return array;
}

Array float32Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    const int64_t count = checkedCount(shape, static_cast<int64_t>(values.size()));
    Array array = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    if (count > 0) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

Array float16Array(const std::vector<int64_t>& shape, const MLMultiArray& source) {
    return retyped(shape, source, MLMultiArrayDataType::float16);
}

Array float32Array(const std::vector<int64_t>& shape, const MLMultiArray& source) {
    return retyped(shape, source, MLMultiArrayDataType::float32);
}

std::vector<float> readFloats(const MLMultiArray& array) { return array.toFloats(); }

}  // namespace ostrelline::KokoroAneArrays
