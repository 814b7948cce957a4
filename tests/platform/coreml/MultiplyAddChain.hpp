#pragma once

// The reference sums of the product and convolution kernels' bit checks.

#include <cmath>

#include "platform/dsp/InstructionSet.hpp"

namespace optest {

/// One step of a kernel's chain of multiply-adds, as the instruction-set level
/// in use takes it: fused (one rounding) with AVX2 or AVX-512; at the generic
/// level (processors without FMA) the product rounded before it is added. A
/// chain's order is the same at every level, so either gives the kernels' bits.
inline float multiplyAdd(float a, float b, float accumulator) {
    return platform::dsp::allows(platform::dsp::InstructionSet::avx2) ? std::fma(a, b, accumulator) : a * b + accumulator;
}

}  // namespace optest
