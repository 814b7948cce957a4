// MLMultiArray: shaped, strided arrays over owned or borrowed memory.
#include "platform/coreml/MLMultiArray.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/coreml/MLModelError.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/os/Memory.hpp"

namespace coreml {

// Maps element types, allocates or adopts strided memory, and converts elements to and from
// double. Creation ends in the make overload that takes a pointer, which validates shape and
// strides and records the deleter that decides ownership. Element access takes two steps:
// storageOffset checks a logical index and turns it into an element offset, then readStorage or
// writeStorage converts at that offset without checking it. Bulk conversions follow the same path,
// except that toFloats handles contiguous float32 and float16 data as one block.
std::optional<MLMultiArrayDataType> parseMLMultiArrayDataType(int32_t raw) {
    switch (raw) {
        case 65552: return MLMultiArrayDataType::float16;
        case 65568: return MLMultiArrayDataType::float32;
        case 65600: return MLMultiArrayDataType::float64;
        case 131104: return MLMultiArrayDataType::int32;
        case 131080: return MLMultiArrayDataType::int8;
        default: return std::nullopt;
    }
}

std::size_t elementSize(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float32: return 4;
        case MLMultiArrayDataType::float64: return 8;
        case MLMultiArrayDataType::int32: return 4;
        case MLMultiArrayDataType::int8: return 1;
    }
    return 4;
}

std::string dataTypeName(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return "Float16";
        case MLMultiArrayDataType::float32: return "Float32";
        case MLMultiArrayDataType::float64: return "Float64";
        case MLMultiArrayDataType::int32: return "Int32";
        case MLMultiArrayDataType::int8: return "Int8";
    }
    // A value outside the enumerators is shown as its raw number, so an error text still
    // identifies it.
    return std::to_string(rawValue(type));
}

namespace {

// Multiplies the dimensions, starting from 1, so an empty shape counts as one element and a zero
// dimension gives zero.
int64_t checkedCount(std::span<const int64_t> shape) {
    int64_t count = 1;
    for (int64_t d : shape) {
        if (d < 0) throw MLModelError::invalidArgument("negative dimension in shape " + MLMultiArray::shapeText(shape));
        // Dividing the limit avoids overflowing in the test itself. The factor 16 leaves headroom
        // for the later conversion to bytes, at most 8 per element, and for rounding up the
        // allocation. A zero dimension skips the test because it would be a divisor.
        if (d != 0 && count > std::numeric_limits<int64_t>::max() / 16 / d)
            throw MLModelError::invalidArgument("shape too large: " + MLMultiArray::shapeText(shape));
        count *= d;
    }
    return count;
}

}  // namespace

std::string MLMultiArray::shapeText(std::span<const int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// Walks from the last dimension to the first, each stride being the product of the sizes after it:
// shape [2, 3, 4] gives [12, 4, 1].
std::vector<int64_t> MLMultiArray::contiguousStrides(std::span<const int64_t> shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    int64_t stride = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        // A zero dimension counts as 1 here, so strides stay positive: [2, 0, 4] gives [4, 4, 1].
        stride *= std::max<int64_t>(shape[i], 1);
    }
    return strides;
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<int64_t> shape, MLMultiArrayDataType dataType) {
    auto array = makeUninitialised(std::move(shape), dataType);
    // Clears the allocation up to its 64-byte rounding, not just the elements: ten float32 values
    // take 40 bytes and 64 are cleared. The formula must stay in step with the rounding in
    // makeUninitialised, or this would write past the block. All-zero bytes read as 0 in each
    // element type.
    std::memset(array->data_, 0, (static_cast<std::size_t>(std::max<int64_t>(array->count_, 1)) * elementSize(dataType) + 63) / 64 * 64);
    return array;
}

std::shared_ptr<MLMultiArray> MLMultiArray::makeUninitialised(std::vector<int64_t> shape, MLMultiArrayDataType dataType) {
    const int64_t count = checkedCount(shape);
    // An empty array still gets room for one element, so its data pointer is not null.
    const std::size_t bytes = static_cast<std::size_t>(std::max<int64_t>(count, 1)) * elementSize(dataType);
    // 64-byte aligned; arrays of megabytes (a decoder's key and value
    // caches, read whole at every step) start on a huge page and have their
    // whole huge pages advised as such before they are first written: a
    // cache in small pages takes a translation miss every 4 KB, and the
    // processor's prefetchers stop at each page's end.
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t rounded = (bytes + 63) / 64 * 64;
    const bool huge = rounded >= kHugePage;
    // std::aligned_alloc expects a size that is a multiple of the alignment, hence both roundings.
    // A 3 MiB array, for example, reserves 4 MiB on a 2 MiB boundary.
    void* memory = huge ? std::aligned_alloc(kHugePage, (rounded + kHugePage - 1) / kHugePage * kHugePage) : std::aligned_alloc(64, rounded);
    if (!memory) throw std::bad_alloc();
    if (huge) platform::os::adviseHugePages(memory, rounded);
    // Computed before the call below, since the shape is moved away there and argument evaluation
    // order is not fixed.
    auto strides = contiguousStrides(shape);
    return make(memory, std::move(shape), dataType, std::move(strides), [](void* p) { std::free(p); });
}

// An owning caller hands over its memory even when strides or shape are rejected: the deleter runs
// before the exception leaves, so the caller must not free it again.
std::shared_ptr<MLMultiArray> MLMultiArray::make(void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                                 std::vector<int64_t> strides, Deleter deleter) {
    if (strides.size() != shape.size()) {
        if (deleter) deleter(data);
        throw MLModelError::invalidArgument("strides " + shapeText(strides) + " do not match shape " + shapeText(shape));
    }
    int64_t count;
    // checkedCount throws by itself, so its exception is caught just to release the memory and
    // then passed on.
    try {
        count = checkedCount(shape);
    } catch (...) {
        if (deleter) deleter(data);
        throw;
    }
    for (int64_t s : strides) {
        // Zero strides are accepted; they make all indices of a dimension share the same storage.
        if (s < 0) {
            if (deleter) deleter(data);
            throw MLModelError::invalidArgument("negative stride in " + shapeText(strides));
        }
    }
    // Null is allowed only when the count is zero. A rank 0 array has one element and so needs
    // memory.
    if (!data && count > 0) throw MLModelError::invalidArgument("null data pointer for a non-empty array");
    std::shared_ptr<MLMultiArray> array(new MLMultiArray());
    array->shape_ = std::move(shape);
    array->strides_ = std::move(strides);
    array->dataType_ = dataType;
    array->count_ = count;
    array->data_ = data;
    array->deleter_ = std::move(deleter);
    return array;
}

std::shared_ptr<MLMultiArray> MLMultiArray::fromValues(std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                                       std::span<const float> values) {
    auto array = make(std::move(shape), dataType);
    // A value count that differs from the shape throws here, and the new array is released with
    // its pointer.
    array->assignFloats(values);
    return array;
}

std::shared_ptr<MLMultiArray> MLMultiArray::fromValues(std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                                       std::initializer_list<float> values) {
    return fromValues(std::move(shape), dataType, std::span<const float>(values.begin(), values.size()));
}

MLMultiArray::~MLMultiArray() {
    // Borrowed memory has no deleter and is left alone. An empty array built over a null pointer
    // passes that null to its deleter.
    if (deleter_) deleter_(data_);
}

bool MLMultiArray::isContiguous() const {
    int64_t expected = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        // The index in a dimension of size 1 is always 0, so its stride has no effect: shape [2,
        // 1, 3] with strides [3, 99, 1] is contiguous.
        if (shape_[i] != 1 && strides_[i] != expected) return false;
        expected *= shape_[i];
    }
    return true;
}

// Adds up the offset of the last element and one more. Shape [2, 3] with strides [4, 1] spans 4 +
// 2 + 1 = 7 elements although it holds 6. Empty arrays return early because size minus one would
// be negative.
int64_t MLMultiArray::storageExtent() const {
    if (count_ == 0) return 0;
    int64_t last = 0;
    for (std::size_t i = 0; i < shape_.size(); ++i) last += (shape_[i] - 1) * strides_[i];
    return last + 1;
}

// Peels off one index per dimension, last dimension first. With shape [2, 3] and strides [4, 1],
// index 4 gives column 1 and row 1, so offset 1 + 4 = 5. The range check also rejects any index
// into an empty array, which keeps a zero dimension from becoming a divisor below.
int64_t MLMultiArray::storageOffset(int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_)
        throw MLModelError::invalidArgument("index " + std::to_string(linearIndex) + " out of range for " +
                                            std::to_string(count_) + " elements");
    int64_t offset = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        const int64_t d = shape_[i];
        offset += (linearIndex % d) * strides_[i];
        linearIndex /= d;
    }
    return offset;
}

int64_t MLMultiArray::storageOffset(std::span<const int64_t> indices) const {
    if (indices.size() != shape_.size())
        throw MLModelError::invalidArgument("index of rank " + std::to_string(indices.size()) + " for an array of rank " +
                                            std::to_string(shape_.size()));
    int64_t offset = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // Each index is checked against its own dimension, because an index too large for one
        // dimension could still land on another element's storage.
        if (indices[i] < 0 || indices[i] >= shape_[i])
            throw MLModelError::invalidArgument("index " + shapeText(indices) + " out of range for shape " +
                                                shapeText(shape_));
        offset += indices[i] * strides_[i];
    }
    return offset;
}

// Takes an offset already resolved by storageOffset and does no range check. Double holds each of
// these element types exactly, int32 included.
double MLMultiArray::readStorage(int64_t offset) const {
    switch (dataType_) {
        case MLMultiArrayDataType::float16: return platform::dsp::halfToFloat(static_cast<const uint16_t*>(data_)[offset]);
        case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
        case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
        case MLMultiArrayDataType::int32: return static_cast<const int32_t*>(data_)[offset];
        case MLMultiArrayDataType::int8: return static_cast<const int8_t*>(data_)[offset];
    }
    return 0;
}

namespace {
// Converting an out-of-range double to an integer is undefined in C++, so the limits are tested
// before the cast. For int8, 200 becomes 127 and -3.7 becomes -3; NaN becomes 0.
template <class I>
I saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}
}  // namespace

void MLMultiArray::writeStorage(int64_t offset, double v) {
    switch (dataType_) {
        case MLMultiArrayDataType::float16:
            static_cast<uint16_t*>(data_)[offset] = platform::dsp::floatToHalf(static_cast<float>(v));
            break;
        case MLMultiArrayDataType::float32: static_cast<float*>(data_)[offset] = static_cast<float>(v); break;
        case MLMultiArrayDataType::float64: static_cast<double*>(data_)[offset] = v; break;
        case MLMultiArrayDataType::int32: static_cast<int32_t*>(data_)[offset] = saturate<int32_t>(v); break;
        case MLMultiArrayDataType::int8: static_cast<int8_t*>(data_)[offset] = saturate<int8_t>(v); break;
    }
}

double MLMultiArray::value(int64_t linearIndex) const { return readStorage(storageOffset(linearIndex)); }
double MLMultiArray::value(std::span<const int64_t> indices) const { return readStorage(storageOffset(indices)); }
void MLMultiArray::setValue(int64_t linearIndex, double v) { writeStorage(storageOffset(linearIndex), v); }
void MLMultiArray::setValue(std::span<const int64_t> indices, double v) { writeStorage(storageOffset(indices), v); }

std::vector<float> MLMultiArray::toFloats() const {
    std::vector<float> out(static_cast<std::size_t>(count_));
    // The count test comes first because an empty array may have a null data pointer.
    if (count_ > 0 && isContiguous()) {
        // Logical order is storage order: one block copy or conversion.
        if (dataType_ == MLMultiArrayDataType::float32) {
            std::memcpy(out.data(), data_, out.size() * sizeof(float));
            return out;
        }
        if (dataType_ == MLMultiArrayDataType::float16) {
            platform::dsp::halfToFloat(static_cast<const uint16_t*>(data_), out.data(), out.size());
            return out;
        }
    }
    // Strided arrays and the remaining element types resolve each index separately.
    for (int64_t i = 0; i < count_; ++i) out[i] = static_cast<float>(readStorage(storageOffset(i)));
    return out;
}

std::vector<int32_t> MLMultiArray::toInt32s() const {
    std::vector<int32_t> out(static_cast<std::size_t>(count_));
    // Fractions are cut toward zero, and values beyond the int32 range stop at its limits.
    for (int64_t i = 0; i < count_; ++i) out[i] = saturate<int32_t>(readStorage(storageOffset(i)));
    return out;
}

void MLMultiArray::assignFloats(std::span<const float> values) {
    // Checked before the first write, so a mismatch leaves the array unchanged.
    if (static_cast<int64_t>(values.size()) != count_)
        throw MLModelError::invalidArgument(std::to_string(values.size()) + " values for an array of " +
                                            std::to_string(count_) + " elements");
    for (int64_t i = 0; i < count_; ++i) writeStorage(storageOffset(i), values[i]);
}

}  // namespace coreml
