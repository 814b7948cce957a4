// Model input arrays of the offline engines (scalars, padded frame blocks) and rows read from outputs.
#include "Ostrelline/Engines/ModelArrays.hpp"

#include <algorithm>
#include <cstring>

#include "platform/dsp/Float16.hpp"

namespace ostrelline {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Builds the arrays fed to models and reads rows back out of their results. The shape test is
// meant to run before the row reader and the padding copy, because those two index batch 0 without
// checking bounds themselves. Padding takes a single block copy when the source layout matches the
// target and otherwise goes through the row reader.
std::shared_ptr<MLMultiArray> ModelArrays::int32Scalar(std::int64_t value, std::vector<std::int64_t> shape) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->setValue(0, static_cast<double>(value));
    return array;
}

bool ModelArrays::holds(const MLMultiArray& array, std::int64_t rows, std::int64_t width, bool exactWidth) {
    const auto& shape = array.shape();
    // Passing 0 for rows accepts an array without any frames, so callers that need some must ask
    // for them.
    return shape.size() == 3 && shape[0] >= 1 && shape[1] >= rows && (exactWidth ? shape[2] == width : shape[2] >= width);
}

std::shared_ptr<MLMultiArray> ModelArrays::paddedFrames(const MLMultiArray& frames, std::int64_t rows,
                                                        std::int64_t length, std::int64_t width) {
    auto padded = MLMultiArray::make({1, length, width}, MLMultiArrayDataType::float32);
    float* out = padded->data<float>();
    // The width must match exactly: in a wider source, row 1 would not start at element width, and
    // one block copy would shift every later row.
    const bool block = frames.dataType() == MLMultiArrayDataType::float32 && frames.isContiguous() &&
                       frames.shape()[2] == width;
    if (block) {
        // The caller must keep rows within length, or this writes past the end of the new array.
        // Rows after the copied ones keep the zeros the array was made with.
        std::memcpy(out, frames.dataPointer(), static_cast<std::size_t>(rows * width) * sizeof(float));
        return padded;
    }
    const auto values = ModelArrays::rows(frames, rows, width);
    for (std::size_t t = 0; t < values.size(); ++t) {
        std::copy(values[t].begin(), values[t].end(), out + static_cast<std::int64_t>(t) * width);
    }
    return padded;
}

std::vector<std::vector<float>> ModelArrays::rows(const MLMultiArray& array, std::int64_t count, std::int64_t width) {
    const std::int64_t rowStride = array.strides()[1];
    const std::int64_t columnStride = array.strides()[2];
    std::vector<std::vector<float>> result(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(width)));
    for (std::int64_t i = 0; i < count; ++i) {
        auto& row = result[static_cast<std::size_t>(i)];
        // Stepping by the stride skips any padding between rows: with a row stride of 576 and a
        // width of 560, row 2 starts at element 1152.
        const std::int64_t base = i * rowStride;
        if (columnStride == 1 && array.dataType() == MLMultiArrayDataType::float32) {
            std::copy_n(array.data<const float>() + base, width, row.begin());
        } else if (columnStride == 1 && array.dataType() == MLMultiArrayDataType::float16) {
            platform::dsp::halfToFloat(array.data<const std::uint16_t>() + base, row.data(),
                                       static_cast<std::size_t>(width));
        } else {
            std::vector<std::int64_t> index{0, i, 0};
            for (std::int64_t c = 0; c < width; ++c) {
                index[2] = c;
                row[static_cast<std::size_t>(c)] = static_cast<float>(array.value(index));
            }
        }
    }
    return result;
}

}  // namespace ostrelline
