// Vectorised float kernels for activations, softmax, exponentials and sines.
#include "platform/coreml/ops/VectorMath.hpp"

// GCC 12 reports the intrinsics' own placeholder operands as uninitialised
// once inlined; they are not.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "platform/coreml/ops/Lanes.hpp"

namespace coreml::mil::ops {

namespace {

/// The exponential's range on every path: above kExpHigh it is infinite,
/// below kExpLow (ln of the smallest normal float) zero, never a subnormal,
/// so that a model gives the same zeros on every processor.
constexpr float kExpHigh = 88.72283935546875f, kExpLow = -87.3365447505531f;

/// The scalar paths' exp under that rule (NaN stays NaN).
inline float expOrZero(float x) { return x < kExpLow ? 0.0f : std::exp(x); }

/// exp over 16 lanes: x = n·ln2 + r, |r| <= ln2/2, exp(r) by a degree-6
/// polynomial, scaled by 2^n through the exponent bits.
__attribute__((target("avx512f"))) __m512 exp16(__m512 x) {
    const __m512 hi = _mm512_set1_ps(kExpHigh), lo = _mm512_set1_ps(kExpLow);
    const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __mmask16 over = _mm512_cmp_ps_mask(x, hi, _CMP_GT_OQ);
    const __mmask16 under = _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ);
    __m512 v = _mm512_min_ps(_mm512_max_ps(x, lo), hi);
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(v, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), v);
    v = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), v);
    __m512 y = _mm512_set1_ps(1.9875691500e-4f);
    y = _mm512_fmadd_ps(y, v, _mm512_set1_ps(1.3981999507e-3f));
    y = _mm512_fmadd_ps(y, v, _mm512_set1_ps(8.3334519073e-3f));
    y = _mm512_fmadd_ps(y, v, _mm512_set1_ps(4.1665795894e-2f));
    y = _mm512_fmadd_ps(y, v, _mm512_set1_ps(1.6666665459e-1f));
    y = _mm512_fmadd_ps(y, v, _mm512_set1_ps(5.0000001201e-1f));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(v, v), _mm512_add_ps(v, _mm512_set1_ps(1.0f)));
    __m512 r = _mm512_scalef_ps(y, n);
    r = _mm512_mask_mov_ps(r, over, _mm512_set1_ps(std::numeric_limits<float>::infinity()));
    r = _mm512_mask_mov_ps(r, under, _mm512_setzero_ps());
    return _mm512_mask_mov_ps(r, nan, x);
}

__attribute__((target("avx512f"))) inline __mmask16 tailMask(int64_t left) { return static_cast<__mmask16>((1u << left) - 1); }

__attribute__((target("avx512f"))) void expAvx512(const float* in, float* out, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, exp16(_mm512_loadu_ps(in + i)));
    if (i < n) _mm512_mask_storeu_ps(out + i, tailMask(n - i), exp16(_mm512_maskz_loadu_ps(tailMask(n - i), in + i)));
}

/// sigmoid (times = false) or x · sigmoid(x) (times = true).
__attribute__((target("avx512f"))) __m512 sigmoid16(__m512 x, bool times) {
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(times ? x : one, _mm512_add_ps(one, exp16(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}

__attribute__((target("avx512f"))) void sigmoidAvx512(const float* in, float* out, int64_t n, bool times) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, sigmoid16(_mm512_loadu_ps(in + i), times));
    if (i < n) _mm512_mask_storeu_ps(out + i, tailMask(n - i), sigmoid16(_mm512_maskz_loadu_ps(tailMask(n - i), in + i), times));
}

/// tanh over 16 lanes: an odd Taylor polynomial below |x| = 0.3, else
/// 1 - 2 / (exp(2|x|) + 1) with the sign of x (relative error below 4e-7).
__attribute__((target("avx512f"))) __m512 tanh16(__m512 x) {
    const __m512 a = _mm512_abs_ps(x), one = _mm512_set1_ps(1.0f);
    const __m512 large = _mm512_sub_ps(one, _mm512_div_ps(_mm512_set1_ps(2.0f), _mm512_add_ps(exp16(_mm512_add_ps(a, a)), one)));
    const __m512 x2 = _mm512_mul_ps(x, x);
    __m512 p = _mm512_set1_ps(21844.0f / 6081075.0f);
    p = _mm512_fmadd_ps(p, x2, _mm512_set1_ps(-1382.0f / 155925.0f));
    p = _mm512_fmadd_ps(p, x2, _mm512_set1_ps(62.0f / 2835.0f));
    p = _mm512_fmadd_ps(p, x2, _mm512_set1_ps(-17.0f / 315.0f));
    p = _mm512_fmadd_ps(p, x2, _mm512_set1_ps(2.0f / 15.0f));
    p = _mm512_fmadd_ps(p, x2, _mm512_set1_ps(-1.0f / 3.0f));
    const __m512 small = _mm512_fmadd_ps(_mm512_mul_ps(p, x2), x, x);
    // Large lanes take the sign of x (NaN stays NaN).
    const __m512 signedLarge = _mm512_castsi512_ps(_mm512_or_si512(
        _mm512_castps_si512(large), _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(static_cast<int>(0x80000000u)))));
    return _mm512_mask_mov_ps(signedLarge, _mm512_cmp_ps_mask(a, _mm512_set1_ps(0.3f), _CMP_LT_OQ), small);
}

__attribute__((target("avx512f"))) void tanhAvx512(const float* in, float* out, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, tanh16(_mm512_loadu_ps(in + i)));
    if (i < n) _mm512_mask_storeu_ps(out + i, tailMask(n - i), tanh16(_mm512_maskz_loadu_ps(tailMask(n - i), in + i)));
}

/// sin (cosine false) or cos over 16 lanes: x = q·π/2 + r with |r| ≤ π/4 (π/2 in three parts whose products
/// with q are exact up to |x| = 8192), minimax polynomials for sin r and cos r, the quadrant choosing one and
/// the sign. Lanes beyond 8192 in magnitude, infinite or NaN take the C library's value.
__attribute__((target("avx512f"))) __m512 sinCos16(__m512 x, bool cosine) {
    const __m512 q =
        _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(0.636619772367581343f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(q, _mm512_set1_ps(1.5703125f), x);
    r = _mm512_fnmadd_ps(q, _mm512_set1_ps(4.837512969970703125e-4f), r);
    r = _mm512_fnmadd_ps(q, _mm512_set1_ps(7.54978995489188216e-8f), r);
    const __m512 z = _mm512_mul_ps(r, r);
    __m512 sinR = _mm512_set1_ps(-1.9515295891e-4f);
    sinR = _mm512_fmadd_ps(sinR, z, _mm512_set1_ps(8.3321608736e-3f));
    sinR = _mm512_fmadd_ps(sinR, z, _mm512_set1_ps(-1.6666654611e-1f));
    sinR = _mm512_fmadd_ps(_mm512_mul_ps(sinR, z), r, r);
    __m512 cosR = _mm512_set1_ps(2.443315711809948e-5f);
    cosR = _mm512_fmadd_ps(cosR, z, _mm512_set1_ps(-1.388731625493765e-3f));
    cosR = _mm512_fmadd_ps(cosR, z, _mm512_set1_ps(4.166664568298827e-2f));
    cosR = _mm512_fmadd_ps(_mm512_mul_ps(cosR, z), z, _mm512_fnmadd_ps(_mm512_set1_ps(0.5f), z, _mm512_set1_ps(1.0f)));
    const __m512i k = _mm512_add_epi32(_mm512_cvtps_epi32(q), _mm512_set1_epi32(cosine ? 1 : 0));
    const __mmask16 odd = _mm512_test_epi32_mask(k, _mm512_set1_epi32(1));
    const __m512i negative = _mm512_slli_epi32(_mm512_and_si512(k, _mm512_set1_epi32(2)), 30);
    const __m512 y = _mm512_mask_mov_ps(sinR, odd, cosR);
    __m512 result = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(y), negative));
    // sin(±0) = ±0 (the reduction loses the sign of zero).
    if (!cosine) result = _mm512_mask_mov_ps(result, _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_EQ_OQ), x);
    const __mmask16 outside = _mm512_cmp_ps_mask(_mm512_abs_ps(x), _mm512_set1_ps(8192.0f), _CMP_NLE_UQ);
    if (outside) {
        alignas(64) float lanes[16], values[16];
        _mm512_store_ps(lanes, x);
        _mm512_store_ps(values, result);
        for (int i = 0; i < 16; ++i)
            if (outside & (1u << i)) values[i] = cosine ? std::cos(lanes[i]) : std::sin(lanes[i]);
        result = _mm512_load_ps(values);
    }
    return result;
}

__attribute__((target("avx512f"))) void sinCosAvx512(const float* in, float* out, int64_t n, bool cosine) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, sinCos16(_mm512_loadu_ps(in + i), cosine));
    if (i < n) _mm512_mask_storeu_ps(out + i, tailMask(n - i), sinCos16(_mm512_maskz_loadu_ps(tailMask(n - i), in + i), cosine));
}

__attribute__((target("avx512f"))) float maxAvx512(const float* in, int64_t n) {
    __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __mmask16 nan = 0;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 x = _mm512_loadu_ps(in + i);
        nan |= _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
        m = _mm512_max_ps(m, x);
    }
    float r = _mm512_reduce_max_ps(m);
    for (; i < n; ++i) {
        if (std::isnan(in[i])) return in[i];
        r = std::max(r, in[i]);
    }
    return nan ? std::numeric_limits<float>::quiet_NaN() : r;
}

__attribute__((target("avx512f"))) void momentsAvx512(const float* in, int64_t n, double& mean, double& variance) {
    __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm256_loadu_ps(in + i)));
        s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm256_loadu_ps(in + i + 8)));
    }
    double sum = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
    for (; i < n; ++i) sum += in[i];
    mean = sum / static_cast<double>(n);
    const __m512d m = _mm512_set1_pd(mean);
    s0 = s1 = _mm512_setzero_pd();
    for (i = 0; i + 16 <= n; i += 16) {
        const __m512d d0 = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(in + i)), m);
        const __m512d d1 = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(in + i + 8)), m);
        s0 = _mm512_add_pd(s0, _mm512_mul_pd(d0, d0));
        s1 = _mm512_add_pd(s1, _mm512_mul_pd(d1, d1));
    }
    double squares = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
    for (; i < n; ++i) {
        const double d = in[i] - mean;
        squares += d * d;
    }
    variance = squares / static_cast<double>(n);
}

__attribute__((target("avx512f"))) float expShiftedSumAvx512(const float* in, float shift, float* out, int64_t n) {
    const __m512 s = _mm512_set1_ps(shift);
    __m512 sum = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(in + i), s));
        _mm512_storeu_ps(out + i, e);
        sum = _mm512_add_ps(sum, e);
    }
    if (i < n) {
        const __mmask16 m = tailMask(n - i);
        const __m512 e = _mm512_maskz_mov_ps(m, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, in + i), s)));
        _mm512_mask_storeu_ps(out + i, m, e);
        sum = _mm512_add_ps(sum, e);
    }
    return _mm512_reduce_add_ps(sum);
}

__attribute__((target("avx512f"))) void normalizeAvx512(const float* in, int64_t n, double mean, double inv, double scale,
                                                       double shift, float* out) {
    const __m512d m = _mm512_set1_pd(mean), i = _mm512_set1_pd(inv), s = _mm512_set1_pd(scale), b = _mm512_set1_pd(shift);
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m512d x = _mm512_cvtps_pd(_mm256_loadu_ps(in + k));
        _mm256_storeu_ps(out + k, _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_sub_pd(x, m), i), s), b)));
    }
    for (; k < n; ++k) out[k] = static_cast<float>((in[k] - mean) * inv * scale + shift);
}

// The eight-lane twins of the kernels above, for processors with AVX2 and
// FMA but not AVX-512: the same clamps, constants and operations in the same
// order, so that every lane gets the 16-lane kernel's bits; the sums keep
// the 16-lane kernels' lanes (two vectors of eight) and their final order.

__attribute__((target("avx2,fma"))) inline __m256 select8(__m256 mask, __m256 ifSet, __m256 otherwise) {
    return _mm256_blendv_ps(otherwise, ifSet, mask);
}

/// exp16 over eight lanes; 2^n applied as two exact powers of two (n reaches
/// 128, beyond a float's exponent), rounding once as scalef does.
__attribute__((target("avx2,fma"))) __m256 exp8(__m256 x) {
    const __m256 hi = _mm256_set1_ps(kExpHigh), lo = _mm256_set1_ps(kExpLow);
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 over = _mm256_cmp_ps(x, hi, _CMP_GT_OQ);
    const __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
    __m256 v = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(v, _mm256_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), v);
    v = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), v);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, v, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, v, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, v, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, v, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, v, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(v, v), _mm256_add_ps(v, _mm256_set1_ps(1.0f)));
    const __m256i k = _mm256_cvtps_epi32(n), half = _mm256_srai_epi32(k, 1), bias = _mm256_set1_epi32(127);
    const __m256 first = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    const __m256 second = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(k, half), bias), 23));
    __m256 r = _mm256_mul_ps(_mm256_mul_ps(y, first), second);
    r = select8(over, _mm256_set1_ps(std::numeric_limits<float>::infinity()), r);
    r = _mm256_andnot_ps(under, r);
    return select8(nan, x, r);
}

__attribute__((target("avx2,fma"))) void expAvx2(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; i += 8) store8(out + i, n - i, exp8(load8(in + i, n - i)));
}

__attribute__((target("avx2,fma"))) __m256 sigmoid8(__m256 x, bool times) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(times ? x : one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

__attribute__((target("avx2,fma"))) void sigmoidAvx2(const float* in, float* out, int64_t n, bool times) {
    for (int64_t i = 0; i < n; i += 8) store8(out + i, n - i, sigmoid8(load8(in + i, n - i), times));
}

__attribute__((target("avx2,fma"))) __m256 tanh8(__m256 x) {
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    const __m256 a = _mm256_andnot_ps(sign, x), one = _mm256_set1_ps(1.0f);
    const __m256 large = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(exp8(_mm256_add_ps(a, a)), one)));
    const __m256 x2 = _mm256_mul_ps(x, x);
    __m256 p = _mm256_set1_ps(21844.0f / 6081075.0f);
    p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-1382.0f / 155925.0f));
    p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(62.0f / 2835.0f));
    p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-17.0f / 315.0f));
    p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(2.0f / 15.0f));
    p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-1.0f / 3.0f));
    const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, x2), x, x);
    const __m256 signedLarge = _mm256_or_ps(large, _mm256_and_ps(x, sign));
    return select8(_mm256_cmp_ps(a, _mm256_set1_ps(0.3f), _CMP_LT_OQ), small, signedLarge);
}

__attribute__((target("avx2,fma"))) void tanhAvx2(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; i += 8) store8(out + i, n - i, tanh8(load8(in + i, n - i)));
}

__attribute__((target("avx2,fma"))) __m256 sinCos8(__m256 x, bool cosine) {
    const __m256 q = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.636619772367581343f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(q, _mm256_set1_ps(1.5703125f), x);
    r = _mm256_fnmadd_ps(q, _mm256_set1_ps(4.837512969970703125e-4f), r);
    r = _mm256_fnmadd_ps(q, _mm256_set1_ps(7.54978995489188216e-8f), r);
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 sinR = _mm256_set1_ps(-1.9515295891e-4f);
    sinR = _mm256_fmadd_ps(sinR, z, _mm256_set1_ps(8.3321608736e-3f));
    sinR = _mm256_fmadd_ps(sinR, z, _mm256_set1_ps(-1.6666654611e-1f));
    sinR = _mm256_fmadd_ps(_mm256_mul_ps(sinR, z), r, r);
    __m256 cosR = _mm256_set1_ps(2.443315711809948e-5f);
    cosR = _mm256_fmadd_ps(cosR, z, _mm256_set1_ps(-1.388731625493765e-3f));
    cosR = _mm256_fmadd_ps(cosR, z, _mm256_set1_ps(4.166664568298827e-2f));
    cosR = _mm256_fmadd_ps(_mm256_mul_ps(cosR, z), z, _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), z, _mm256_set1_ps(1.0f)));
    const __m256i k = _mm256_add_epi32(_mm256_cvtps_epi32(q), _mm256_set1_epi32(cosine ? 1 : 0));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256 odd = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(k, one), one));
    const __m256 negative = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(k, _mm256_set1_epi32(2)), 30));
    __m256 result = _mm256_xor_ps(select8(odd, cosR, sinR), negative);
    // sin(±0) = ±0 (the reduction loses the sign of zero).
    if (!cosine) result = select8(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ), x, result);
    const __m256 magnitude = _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u))), x);
    const int outside = _mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(8192.0f), _CMP_NLE_UQ));
    if (outside) {
        alignas(32) float lanes[8], values[8];
        _mm256_store_ps(lanes, x);
        _mm256_store_ps(values, result);
        for (int i = 0; i < 8; ++i)
            if (outside & (1 << i)) values[i] = cosine ? std::cos(lanes[i]) : std::sin(lanes[i]);
        result = _mm256_load_ps(values);
    }
    return result;
}

__attribute__((target("avx2,fma"))) void sinCosAvx2(const float* in, float* out, int64_t n, bool cosine) {
    for (int64_t i = 0; i < n; i += 8) store8(out + i, n - i, sinCos8(load8(in + i, n - i), cosine));
}

__attribute__((target("avx2,fma"))) float maxAvx2(const float* in, int64_t n) {
    __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity()), nan = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        m = _mm256_max_ps(m, x);
    }
    __m128 h = _mm_max_ps(_mm256_extractf128_ps(m, 1), _mm256_castps256_ps128(m));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    float r = _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
    for (; i < n; ++i) {
        if (std::isnan(in[i])) return in[i];
        r = std::max(r, in[i]);
    }
    return _mm256_movemask_ps(nan) ? std::numeric_limits<float>::quiet_NaN() : r;
}

/// The sum of a vector of four doubles' lanes as _mm512_reduce_add_pd sums
/// those of the eight-lane vector [low, high].
__attribute__((target("avx2,fma"))) inline double reduceAdd(__m256d low, __m256d high) {
    const __m256d t = _mm256_add_pd(high, low);
    const __m128d u = _mm_add_pd(_mm256_extractf128_pd(t, 1), _mm256_castpd256_pd128(t));
    return _mm_cvtsd_f64(_mm_add_sd(u, _mm_unpackhi_pd(u, u)));
}

/// momentsAvx512's lanes: four vectors of four doubles for its two of eight.
__attribute__((target("avx2,fma"))) void momentsAvx2(const float* in, int64_t n, double& mean, double& variance) {
    __m256d s[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 4; ++k) s[k] = _mm256_add_pd(s[k], _mm256_cvtps_pd(_mm_loadu_ps(in + i + 4 * k)));
    // momentsAvx512 adds its two vectors of eight (lanes 0-7 and 8-15 of each block), then their halves.
    double sum = reduceAdd(_mm256_add_pd(s[0], s[2]), _mm256_add_pd(s[1], s[3]));
    for (; i < n; ++i) sum += in[i];
    mean = sum / static_cast<double>(n);
    const __m256d m = _mm256_set1_pd(mean);
    for (auto& v : s) v = _mm256_setzero_pd();
    for (i = 0; i + 16 <= n; i += 16)
        for (int k = 0; k < 4; ++k) {
            const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(in + i + 4 * k)), m);
            s[k] = _mm256_add_pd(s[k], _mm256_mul_pd(d, d));
        }
    double squares = reduceAdd(_mm256_add_pd(s[0], s[2]), _mm256_add_pd(s[1], s[3]));
    for (; i < n; ++i) {
        const double d = in[i] - mean;
        squares += d * d;
    }
    variance = squares / static_cast<double>(n);
}

/// expShiftedSumAvx512's sum: lanes 0-7 and 8-15 of each block of 16 in two
/// vectors, added at the end as _mm512_reduce_add_ps adds its halves.
__attribute__((target("avx2,fma"))) float expShiftedSumAvx2(const float* in, float shift, float* out, int64_t n) {
    const __m256 s = _mm256_set1_ps(shift);
    __m256 low = _mm256_setzero_ps(), high = _mm256_setzero_ps();
    for (int64_t i = 0; i < n; i += 16) {
        const int64_t left = n - i;
        const __m256 e0 = exp8(_mm256_sub_ps(load8(in + i, left), s));
        const __m256 m0 = _mm256_castsi256_ps(laneMask8(left));
        store8(out + i, left, e0);
        low = _mm256_add_ps(low, _mm256_and_ps(m0, e0));
        if (left > 8) {
            const __m256 e1 = exp8(_mm256_sub_ps(load8(in + i + 8, left - 8), s));
            const __m256 m1 = _mm256_castsi256_ps(laneMask8(left - 8));
            store8(out + i + 8, left - 8, e1);
            high = _mm256_add_ps(high, _mm256_and_ps(m1, e1));
        }
    }
    const __m256 t = _mm256_add_ps(high, low);
    const __m128 u = _mm_add_ps(_mm256_extractf128_ps(t, 1), _mm256_castps256_ps128(t));
    const __m128 w = _mm_add_ps(u, _mm_shuffle_ps(u, u, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtss_f32(_mm_add_ss(w, _mm_shuffle_ps(w, w, 1)));
}

__attribute__((target("avx2,fma"))) void normalizeAvx2(const float* in, int64_t n, double mean, double inv, double scale, double shift,
                                                     float* out) {
    const __m256d m = _mm256_set1_pd(mean), i = _mm256_set1_pd(inv), s = _mm256_set1_pd(scale), b = _mm256_set1_pd(shift);
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(in + k));
        _mm_storeu_ps(out + k, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(x, m), i), s), b)));
    }
    for (; k < n; ++k) out[k] = static_cast<float>((in[k] - mean) * inv * scale + shift);
}

void normalizeGeneric(const float* in, int64_t n, double mean, double inv, double scale, double shift, float* out) {
    for (int64_t k = 0; k < n; ++k) out[k] = static_cast<float>((in[k] - mean) * inv * scale + shift);
}

void expGeneric(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = expOrZero(in[i]);
}

void sigmoidGeneric(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

void tanhGeneric(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = std::tanh(in[i]);
}

void sinGeneric(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = std::sin(in[i]);
}

void cosGeneric(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = std::cos(in[i]);
}

void siluGeneric(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[i] / (1.0f + std::exp(-in[i]));
}

float maxGeneric(const float* in, int64_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) {
        if (std::isnan(in[i])) return in[i];
        m = std::max(m, in[i]);
    }
    return m;
}

void momentsGeneric(const float* in, int64_t n, double& mean, double& variance) {
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += in[i];
    mean = sum / static_cast<double>(n);
    double squares = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double d = in[i] - mean;
        squares += d * d;
    }
    variance = squares / static_cast<double>(n);
}

float expShiftedSumGeneric(const float* in, float shift, float* out, int64_t n) {
    // Summed in double: one float sum in index order drifts once it passes
    // 1 (each small term then rounds up), by 1.6e-4 over 8,193 terms.
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += out[i] = expOrZero(in[i] - shift);
    return static_cast<float>(sum);
}

/// The kernels of the level in use.
const VectorKernels& active() {
    static const VectorKernels& kernels = vectorKernels(platform::dsp::instructionSet());
    return kernels;
}

}  // namespace

const VectorKernels& vectorKernels(platform::dsp::InstructionSet level) {
    using platform::dsp::InstructionSet;
    static const VectorKernels generic{
        .exp = expGeneric,
        .sigmoid = sigmoidGeneric,
        .tanh = tanhGeneric,
        .sin = sinGeneric,
        .cos = cosGeneric,
        .silu = siluGeneric,
        .max = maxGeneric,
        .moments = momentsGeneric,
        .expShiftedSum = expShiftedSumGeneric,
        .normalize = normalizeGeneric,
    };
    static const VectorKernels avx2{
        .exp = expAvx2,
        .sigmoid = [](const float* in, float* out, int64_t n) { sigmoidAvx2(in, out, n, false); },
        .tanh = tanhAvx2,
        .sin = [](const float* in, float* out, int64_t n) { sinCosAvx2(in, out, n, false); },
        .cos = [](const float* in, float* out, int64_t n) { sinCosAvx2(in, out, n, true); },
        .silu = [](const float* in, float* out, int64_t n) { sigmoidAvx2(in, out, n, true); },
        .max = maxAvx2,
        .moments = momentsAvx2,
        .expShiftedSum = expShiftedSumAvx2,
        .normalize = normalizeAvx2,
    };
    static const VectorKernels avx512{
        .exp = expAvx512,
        .sigmoid = [](const float* in, float* out, int64_t n) { sigmoidAvx512(in, out, n, false); },
        .tanh = tanhAvx512,
        .sin = [](const float* in, float* out, int64_t n) { sinCosAvx512(in, out, n, false); },
        .cos = [](const float* in, float* out, int64_t n) { sinCosAvx512(in, out, n, true); },
        .silu = [](const float* in, float* out, int64_t n) { sigmoidAvx512(in, out, n, true); },
        .max = maxAvx512,
        .moments = momentsAvx512,
        .expShiftedSum = expShiftedSumAvx512,
        .normalize = normalizeAvx512,
    };
    switch (level) {
        case InstructionSet::avx512: return avx512;
        case InstructionSet::avx2: return avx2;
        case InstructionSet::generic: break;
    }
    return generic;
}

void vectorNormalize(const float* in, int64_t n, double mean, double inv, double scale, double shift, float* out) {
    active().normalize(in, n, mean, inv, scale, shift, out);
}

void vectorExp(const float* in, float* out, int64_t n) { active().exp(in, out, n); }
void vectorSigmoid(const float* in, float* out, int64_t n) { active().sigmoid(in, out, n); }
void vectorTanh(const float* in, float* out, int64_t n) { active().tanh(in, out, n); }
void vectorSin(const float* in, float* out, int64_t n) { active().sin(in, out, n); }
void vectorCos(const float* in, float* out, int64_t n) { active().cos(in, out, n); }
void vectorSilu(const float* in, float* out, int64_t n) { active().silu(in, out, n); }
float vectorMax(const float* in, int64_t n) { return active().max(in, n); }

void vectorMoments(const float* in, int64_t n, double& mean, double& variance) {
    if (n <= 0) {
        mean = variance = NAN;
        return;
    }
    active().moments(in, n, mean, variance);
}

float vectorExpShiftedSum(const float* in, float shift, float* out, int64_t n) { return active().expShiftedSum(in, shift, out, n); }

void vectorScale(const float* in, float scale, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[i] * scale;
}

}  // namespace coreml::mil::ops
