#pragma once

// The slice parameters of slice ops (begin, end or size, stride and masks)
// resolved against a shape: shared by slice_update and the in-place update
// of a state buffer.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/coreml/mil/Kernel.hpp"

namespace coreml::mil::ops {

/// The resolved slice of one axis.
struct AxisSlice {
    int64_t start = 0, step = 1, length = 0;
    bool squeeze = false;
};

struct SliceSpec {
    IntsArg begin, end, stride;
    std::vector<int64_t> beginMask, endMask, squeezeMask;
    bool bySize = false;

    std::array<AxisSlice, kMaxRank> resolve(const Frame& f, const Shape& in) const;
};

/// The slice parameters of an op (`size` instead of `end` when bySize).
SliceSpec sliceSpec(OpBuilder& b, bool bySize);

/// Offset and strides of the selected slice in the source, its shape with
/// every axis (`full`) and without the squeezed ones.
void sliceGeometry(const Shape& in, const std::array<AxisSlice, kMaxRank>& axes, int64_t& start, int64_t* strides, Shape& full,
                   Shape& squeezed);

}  // namespace coreml::mil::ops
