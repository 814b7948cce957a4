// Vectorised float kernels for activations, softmax, exponentials and sines.
#include "platform/coreml/ops/VectorMath.hpp"

// GCC 12 reports the intrinsics' own placeholder operands as uninitialised
// once inlined; they are not.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "platform/coreml/ops/CpuFeatures.hpp"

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

}  // namespace

void vectorNormalize(const float* in, int64_t n, double mean, double inv, double scale, double shift, float* out) {
    if (hasAvx512()) return normalizeAvx512(in, n, mean, inv, scale, shift, out);
    for (int64_t k = 0; k < n; ++k) out[k] = static_cast<float>((in[k] - mean) * inv * scale + shift);
}

void vectorExp(const float* in, float* out, int64_t n) {
    if (hasAvx512()) return expAvx512(in, out, n);
    for (int64_t i = 0; i < n; ++i) out[i] = expOrZero(in[i]);
}

void vectorSigmoid(const float* in, float* out, int64_t n) {
    if (hasAvx512()) return sigmoidAvx512(in, out, n, false);
    for (int64_t i = 0; i < n; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

void vectorTanh(const float* in, float* out, int64_t n) {
    if (hasAvx512()) return tanhAvx512(in, out, n);
    for (int64_t i = 0; i < n; ++i) out[i] = std::tanh(in[i]);
}

void vectorSin(const float* in, float* out, int64_t n) {
    if (hasAvx512()) return sinCosAvx512(in, out, n, false);
    for (int64_t i = 0; i < n; ++i) out[i] = std::sin(in[i]);
}

void vectorCos(const float* in, float* out, int64_t n) {
    if (hasAvx512()) return sinCosAvx512(in, out, n, true);
    for (int64_t i = 0; i < n; ++i) out[i] = std::cos(in[i]);
}

void vectorSilu(const float* in, float* out, int64_t n) {
    if (hasAvx512()) return sigmoidAvx512(in, out, n, true);
    for (int64_t i = 0; i < n; ++i) out[i] = in[i] / (1.0f + std::exp(-in[i]));
}

float vectorMax(const float* in, int64_t n) {
    if (hasAvx512()) return maxAvx512(in, n);
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) {
        if (std::isnan(in[i])) return in[i];
        m = std::max(m, in[i]);
    }
    return m;
}

void vectorMoments(const float* in, int64_t n, double& mean, double& variance) {
    if (n <= 0) {
        mean = variance = NAN;
        return;
    }
    if (hasAvx512()) return momentsAvx512(in, n, mean, variance);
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

float vectorExpShiftedSum(const float* in, float shift, float* out, int64_t n) {
    if (hasAvx512()) return expShiftedSumAvx512(in, shift, out, n);
    // Summed in double: one float sum in index order drifts once it passes
    // 1 (each small term then rounds up), by 1.6e-4 over 8,193 terms.
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += out[i] = expOrZero(in[i] - shift);
    return static_cast<float>(sum);
}

void vectorScale(const float* in, float scale, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[i] * scale;
}

}  // namespace coreml::mil::ops
