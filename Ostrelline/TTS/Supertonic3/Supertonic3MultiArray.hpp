#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Values between plain arrays and multi-arrays for the Supertonic3 engine.
namespace Supertonic3MultiArray {

/// A float32 array of that shape holding the values row-major; a value count
/// other than the shape's product is `invalidTensorShape` of stage "makeFloat32".
std::shared_ptr<coreml::MLMultiArray> makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape);
/// The same for int32 ("makeInt32").
std::shared_ptr<coreml::MLMultiArray> makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape);
/// Every element as float, in logical row-major order (strides honoured;
/// half, double and integer elements converted).
std::vector<float> extractFloats(const coreml::MLMultiArray& array);

}  // namespace Supertonic3MultiArray

}  // namespace ostrelline
