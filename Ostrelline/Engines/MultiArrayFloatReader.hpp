#pragma once

#include <cstdint>
#include <span>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Reads elements of one model output as float through its strides and
/// element type (the array's own element access: 16-bit floats converted by
/// the IEEE rules, subnormals, infinities and NaN included).
class MultiArrayFloatReader {
public:
    explicit MultiArrayFloatReader(const coreml::MLMultiArray& array) : array_(array) {}

    /// The element at `indices` (one per dimension, each within its dimension).
    float at(std::span<const std::int64_t> indices) const;
    /// The element at a logical (row-major) linear index.
    float atLinear(std::int64_t linearIndex) const;

    /// The linear index of the first largest element; NaN never wins, and an
    /// empty array gives 0.
    std::int64_t argmax() const;

private:
    const coreml::MLMultiArray& array_;
};

}  // namespace ostrelline
