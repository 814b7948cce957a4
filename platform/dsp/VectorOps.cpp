// Vector routines with the semantics of the vDSP and vForce calls they stand for.
#include "platform/dsp/VectorOps.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "platform/dsp/BlasCore.hpp"
#include "platform/foundation/Precondition.hpp"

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

// A comparison with NaN is false, so a leading NaN is never replaced: {NaN, 1, 2} gives NaN, while
// {1, NaN, 2} gives 2.
float maxValue(const float* a, std::size_t n) {
    if (n == 0) return -std::numeric_limits<float>::infinity();
    float best = a[0];
    for (std::size_t i = 1; i < n; ++i) {
        if (a[i] > best) best = a[i];
    }
    return best;
}

// The strict comparison keeps the earliest of equal elements: {3, 7, 7} gives 1. Empty input gives
// 0 too, so check n before using the result as an index.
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

namespace {

/// out (m × n) = a (m × p) · b, or · bᵀ when `transposed` (b then n × p).
void product(const float* a, const float* b, float* out, std::size_t m, std::size_t n, std::size_t p,
             bool transposed) {
    constexpr auto limit = static_cast<std::size_t>(INT_MAX);
    // Must come before the casts to int below, which would otherwise change larger values.
    VELMORA_PRECONDITION(m <= limit && n <= limit && p <= limit, "matrix product: a dimension exceeds 32 bits");
    if (m == 0 || n == 0) return;
    // With no inner elements each output is an empty sum, thus zero. BLAS does not accept the
    // leading dimension of 0 that this case would pass.
    if (p == 0) {
        std::fill(out, out + m * n, 0.0f);
        return;
    }
    ensureBlasCore();
    const int rows = static_cast<int>(m), cols = static_cast<int>(n), inner = static_cast<int>(p);
    // The leading dimensions are row lengths. For 2 × 3 times 3 × 4 they are 3, 4 and 4; in the
    // transposed form b is stored as 4 × 3, so its own becomes 3.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, transposed ? CblasTrans : CblasNoTrans, rows, cols, inner, 1.0f, a,
                inner, b, transposed ? inner : cols, 0.0f, out, cols);
}

}  // namespace

void matrixMultiply(const float* a, const float* b, float* out, std::size_t m, std::size_t n, std::size_t p) {
    product(a, b, out, m, n, p, false);
}

void matrixMultiplyTransposed(const float* a, const float* b, float* out, std::size_t m, std::size_t n,
                              std::size_t p) {
    product(a, b, out, m, n, p, true);
}

// In a 2 × 3 matrix, row 0, column 2 moves from index 2 to index 4. The buffers must not overlap,
// since writes would reach elements not yet read.
void transpose(const float* a, float* out, std::size_t rows, std::size_t cols) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = a[r * cols + c];
    }
}

}  // namespace platform::dsp
