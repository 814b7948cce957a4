#pragma once

#include <vector>

namespace ostrelline {

/// Vector routines over 32-bit floats.
struct VDSPOperations {
    VDSPOperations() = delete;

    /// Each element times 1 / max(‖v‖₂, 1e-12); empty stays empty; a NaN norm
    /// stays NaN.
    static std::vector<float> l2Normalize(const std::vector<float>& values);
    /// m + log(Σ exp(vᵢ − m)) with m the largest element; empty gives −∞.
    static float logSumExp(const std::vector<float>& values);
};

}  // namespace ostrelline
