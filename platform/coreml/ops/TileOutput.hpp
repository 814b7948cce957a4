#pragma once

// The last step of the convolution tiles, shared by the direct tiles
// (PlaneConvolution.cpp) and the transformed ones (WinogradConvolution.cpp):
// a vector of sums to the output with the bias and the epilogue, in one order
// of operations for both, so both give the same bits from the same sums.

#include "platform/coreml/ops/Lanes.hpp"

namespace coreml::mil::ops {

/// Vector v of one output channel's row from its sum r: the bias, the fp16
/// rounding of fp16 results, the residual (laid out as the output, or null)
/// and ReLU, stored in full or, past `count` positions, under `mask`.
template <class F>
inline void writeOutput(F r, F bias, float* dst, const float* res, int v, int count, typename F::Mask mask, bool half, bool relu) {
    constexpr int L = F::kLanes;
    r = r + bias;
    if (half) r = roundToHalf(r);
    const bool whole = count >= L * (v + 1);
    if (res) r = r + (whole ? F::load(res + L * v) : F::loadMasked(res + L * v, mask));
    // max(r, 0) gives the second operand for NaN and for either zero: r > 0 ? r : 0.
    if (relu) r = max(r, F::zero());
    if (whole) store(dst + L * v, r);
    else storeMasked(dst + L * v, mask, r);
}

}  // namespace coreml::mil::ops
