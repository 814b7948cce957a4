#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Builds the arrays the Kokoro stages take (int32, fp16, fp32), re-types
/// model outputs from one float width to the other, and reads any array back
/// as floats. A shape whose element count differs from the values given is a
/// programming error of the caller and stops the process.
namespace KokoroAneArrays {

using Array = std::shared_ptr<coreml::MLMultiArray>;

Array int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values);
Array float16Array(const std::vector<int64_t>& shape, std::span<const float> values);
Array float32Array(const std::vector<int64_t>& shape, std::span<const float> values);
/// A new fp16 / fp32 array holding the values of `source` (any numeric type,
/// any strides) in logical row-major order.
Array float16Array(const std::vector<int64_t>& shape, const coreml::MLMultiArray& source);
Array float32Array(const std::vector<int64_t>& shape, const coreml::MLMultiArray& source);
/// Every value of the array in logical row-major order, as floats.
std::vector<float> readFloats(const coreml::MLMultiArray& array);

}  // namespace KokoroAneArrays

}  // namespace ostrelline
