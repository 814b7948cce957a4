#pragma once

#include <vector>

namespace ostrelline {

/// Continuous integrate-and-fire over encoder frames.
namespace ParaformerCif {

struct Result {
    /// One embedding per fired token.
    std::vector<std::vector<float>> embeds;
    /// For each embedding, the frame it fired at (the row count for a fire on the tail).
    std::vector<int> fireFrames;
};

/// Accumulates weight x row until the weights reach 1.0, then emits the
/// pending frame and starts the next with the rest of the firing row; a tail
/// weight of 0.45 after the last row may fire the pending frame once more.
/// Each row fires at most once. Rows beyond the weights are not read. All
/// sums are 32-bit, in order.
Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows, const std::vector<float>& alphas);

}  // namespace ParaformerCif

}  // namespace ostrelline
