#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Input arrays the offline engines make for their models, and rows read
/// back from outputs.
namespace ModelArrays {

/// An int32 array of `shape` (one element by default) holding `value` first.
std::shared_ptr<coreml::MLMultiArray> int32Scalar(std::int64_t value, std::vector<std::int64_t> shape = {1});

/// True for a rank-3 array of at least one batch, `rows` rows and `width`
/// columns (exactly `width` when `exactWidth`).
bool holds(const coreml::MLMultiArray& array, std::int64_t rows, std::int64_t width, bool exactWidth = false);

/// A zero-filled float32 [1, length, width] array whose first `rows` rows
/// are the first `rows` rows of batch 0 of `frames` ([1, >= rows, width]),
/// one block copy when those are contiguous 32-bit floats, else read through
/// their strides and type.
std::shared_ptr<coreml::MLMultiArray> paddedFrames(const coreml::MLMultiArray& frames, std::int64_t rows,
                                                   std::int64_t length, std::int64_t width);

/// The first `width` values of each of the first `count` rows of batch 0 of
/// a rank-3 array, as float (16-bit floats converted).
std::vector<std::vector<float>> rows(const coreml::MLMultiArray& array, std::int64_t count, std::int64_t width);

}  // namespace ModelArrays

}  // namespace ostrelline
