// Vector routines with the semantics of the vDSP and vForce calls they stand for.
#include "platform/dsp/VectorOps.hpp"

#include <cmath>
#include <limits>

namespace platform::dsp {

float dot(const float* a, const float* b, std::size_t n) {
    float total = 0;
    for (std::size_t i = 0; i < n; ++i) total += a[i] * b[i];
    return total;
}

float sum(const float* a, std::size_t n) {
    float total = 0;
    for (std::size_t i = 0; i < n; ++i) total += a[i];
    return total;
}

float maxValue(const float* a, std::size_t n) {
    if (n == 0) return -std::numeric_limits<float>::infinity();
    float best = a[0];
    for (std::size_t i = 1; i < n; ++i) {
        if (a[i] > best) best = a[i];
    }
    return best;
}

std::size_t maxIndex(const float* a, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (a[i] > a[best]) best = i;
    }
    return best;
}

void multiplyScalar(const float* a, float scalar, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * scalar;
}

void addScalar(const float* a, float scalar, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + scalar;
}

void exp(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(a[i]);
}

}  // namespace platform::dsp
