// Linear resampling of per-frame weights from one length to another, with half-frame centres.
#include "Ostrelline/OfflineDiarization/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>

namespace ostrelline::WeightInterpolation {

// Turns a pair of lengths into index and weight tables once, so that resampling takes two reads
// and a weighted sum per output value. The constructor fills the four tables in step, one entry
// per output position. interpolate relies on that, and on maxInputIndex to check the input's size
// once instead of at each read.
InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength) {
    if (inputLength < 1 || outputLength < 1) return;
    this->outputLength = outputLength;
    const float last = static_cast<float>(inputLength - 1);
    const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    const auto count = static_cast<std::size_t>(outputLength);
    lowerIndices.reserve(count);
    upperIndices.reserve(count);
    lowerWeights.reserve(count);
    upperWeights.reserve(count);
    for (std::int64_t i = 0; i < outputLength; ++i) {
        // From 2 inputs to 4 outputs the scale is 2 and the positions are -0.25, 0.25, 0.75 and
        // 1.25, which the two clamps turn into 0, 0.25, 0.75 and 1.
        float p = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        if (p > last) p = last;
        if (p <= 0) p = 0;
        const float lower = std::floor(p);
        const auto lowerIndex = static_cast<std::int64_t>(lower);
        // The neighbour of the last input would lie one past the end; the cap makes both indices
        // equal there.
        const std::int64_t upperIndex = std::min(lowerIndex + 1, inputLength - 1);
        const float fraction = p - lower;
        lowerIndices.push_back(lowerIndex);
        upperIndices.push_back(upperIndex);
        lowerWeights.push_back(1 - fraction);
        upperWeights.push_back(fraction);
        maxInputIndex = std::max(maxInputIndex, upperIndex);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
    if (static_cast<std::int64_t>(input.size()) <= maxInputIndex || lowerIndices.empty()) return {};
    std::vector<float> out(lowerIndices.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i] +
                 input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
    }
    return out;
}

}  // namespace ostrelline::WeightInterpolation
