#pragma once

// Masks of a vector's first lanes, for the tails of the eight-lane kernels.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace coreml::mil::ops {

/// All bits set in the first min(left, 8) of eight 32-bit lanes (for
/// _mm256_maskload_ps / _mm256_maskstore_ps, which neither read nor write
/// the other lanes' memory).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i laneMask8(int64_t left) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<int64_t>(left, 0, 8))), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

/// Loads the first min(left, 8) floats, zero in the other lanes; stores as
/// many (whole vectors without the masked forms, which are slow on some
/// processors).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 load8(const float* p, int64_t left) {
    return left >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, laneMask8(left));
}
[[gnu::target("avx2"), gnu::always_inline]] inline void store8(float* p, int64_t left, __m256 v) {
    if (left >= 8) _mm256_storeu_ps(p, v);
    else _mm256_maskstore_ps(p, laneMask8(left), v);
}

}  // namespace coreml::mil::ops
