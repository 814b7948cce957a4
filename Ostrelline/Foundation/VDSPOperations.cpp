// Vector routines over 32-bit floats.
#include "Ostrelline/Foundation/VDSPOperations.hpp"

#include <cmath>
#include <limits>

#include "platform/dsp/VectorOps.hpp"

namespace ostrelline {

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& values) {
    if (values.empty()) return values;
    float norm = std::sqrt(platform::dsp::dot(values.data(), values.data(), values.size()));
    // The floor avoids dividing by zero: an all-zero vector comes back as zeros, while {3, 4} has
    // norm 5 and becomes about {0.6, 0.8}.
    if (norm <= 1e-12f) norm = 1e-12f;  // a NaN norm fails the test and stays NaN
    std::vector<float> out(values.size());
    platform::dsp::multiplyScalar(values.data(), 1.0f / norm, out.data(), values.size());
    return out;
}

float VDSPOperations::logSumExp(const std::vector<float>& values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    float m = platform::dsp::maxValue(values.data(), values.size());
    std::vector<float> shifted(values.size());
    // With the maximum moved to 0, no finite input can overflow exp(). For {1000, 1000} the
    // shifted values are 0, their exponentials sum to 2, and the result is about 1000.693.
    platform::dsp::addScalar(values.data(), -m, shifted.data(), shifted.size());
    platform::dsp::exp(shifted.data(), shifted.data(), shifted.size());
    return m + std::log(platform::dsp::sum(shifted.data(), shifted.size()));
}

}  // namespace ostrelline
