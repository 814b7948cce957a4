#pragma once

// A constant that a dequantizing constexpr op defines from small integers:
// value[p] = scale[q] * (data[p] - offset[q]), q the block of position p on a
// grid of `blocks` (same rank as the shape, each dividing its dimension; all
// ones = one scale for the tensor). Products that read it keep the integers
// instead of an expanded float copy; everything else gets `expand()`.

#include <cstdint>
#include <vector>

#include "platform/coreml/mil/Tensor.hpp"

namespace coreml::mil {

struct QuantizedConstant {
    DType dtype = DType::fp32;  // the constant's declared type (fp16 or fp32)
    Shape shape;
    Shape blocks;
    std::vector<uint8_t> data;  // row-major bytes of int4/uint4/int8/uint8 values
    bool isSigned = true;       // bytes are int8 (else uint8)
    int bits = 8;               // 4 when the data was declared int4/uint4: every value fits in a nibble
    std::vector<float> scale;   // per block, row-major over `blocks`
    std::vector<float> offset;  // per block; empty when all are zero

    /// Elements per block along a dimension.
    int64_t blockSize(int dim) const { return shape[dim] / blocks[dim]; }
    /// The expanded constant (float storage, rounded to fp16 when declared so).
    Tensor expand() const;
    /// Element i of the data.
    int32_t integerAt(int64_t i) const {
        const uint8_t b = data[static_cast<std::size_t>(i)];
        return isSigned ? static_cast<int32_t>(static_cast<int8_t>(b)) : static_cast<int32_t>(b);
    }
};

}  // namespace coreml::mil
