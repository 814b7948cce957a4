#pragma once

#include <cstdint>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The per-frame arg-max of [batch, frame, class] scores.
namespace LogitsArgmax {

/// For each of the first `frames` frames of batch 0, the index of the
/// first largest of its V class scores (V = dimension 2), read through the
/// array's strides: 16-bit floats convert only the V values of each frame,
/// other types than 16- and 32-bit floats go through element access.
/// `ASRError.processingFailed` naming the shape when the array has fewer
/// than three dimensions or `frames` is negative or beyond dimension 1.
std::vector<int> argmaxPerFrame(const coreml::MLMultiArray& logits, std::int64_t frames);

}  // namespace LogitsArgmax

}  // namespace ostrelline
