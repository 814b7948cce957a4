#pragma once

#include <cstdint>
#include <vector>

namespace ostrelline::WeightInterpolation {

/// Linear resampling of per-frame weights from one length to another, with
/// half-frame centres.
struct InterpolationCoefficients {
    std::vector<std::int64_t> lowerIndices{};
    std::vector<std::int64_t> upperIndices{};
    std::vector<float> lowerWeights{};
    std::vector<float> upperWeights{};
    /// The highest input index `interpolate` reads.
    std::int64_t maxInputIndex = 0;
    std::int64_t outputLength = 0;

    /// A length below 1 gives empty coefficients.
    InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

    /// `outputLength` values; an input not longer than `maxInputIndex` (the
    /// empty one included) gives an empty output.
    std::vector<float> interpolate(const std::vector<float>& input) const;
};

}  // namespace ostrelline::WeightInterpolation
