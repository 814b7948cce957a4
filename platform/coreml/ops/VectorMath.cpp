// Vectorised float kernels for activations, softmax, exponentials and sines.
#include "platform/coreml/ops/VectorMath.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "platform/coreml/ops/Lanes.hpp"

namespace coreml::mil::ops {

namespace {

/// The exponential's range on every path: above kExpHigh it is infinite,
/// below kExpLow (ln of the smallest normal float) zero, never a subnormal,
/// so that a model gives the same zeros on every processor.
constexpr float kExpHigh = 88.72283935546875f, kExpLow = -87.3365447505531f;

/// The scalar paths' exp under that rule (NaN stays NaN).
inline float expOrZero(float x) { return x < kExpLow ? 0.0f : std::exp(x); }

/// c[0]·x^(N−1) + c[1]·x^(N−2) + ... + c[N−1] by Horner's rule, unrolled.
template <class F, std::size_t N>
F horner(F x, const float (&c)[N]) {
    F r = F::broadcast(c[0]);
    [&]<std::size_t... I>(std::index_sequence<I...>) { ((r = fma(r, x, F::broadcast(c[I + 1]))), ...); }(std::make_index_sequence<N - 1>());
    return r;
}

/// The exponential's reduction: x = n·ln2 + r with |r| <= ln2/2 (x clamped
/// to the range first), and p(r) with exp(r) = 1 + r + r²·p(r), p of degree 5.
template <class F>
struct ExpReduced {
    F n, r, p;
};
template <class F>
ExpReduced<F> reduceExp(F x) {
    F v = min(max(x, F::broadcast(kExpLow)), F::broadcast(kExpHigh));
    const F n = roundNearest(v * F::broadcast(1.44269504088896341f));
    v = fnma(n, F::broadcast(0.693359375f), v);
    v = fnma(n, F::broadcast(-2.12194440e-4f), v);
    F y = F::broadcast(1.9875691500e-4f);
    y = fma(y, v, F::broadcast(1.3981999507e-3f));
    y = fma(y, v, F::broadcast(8.3334519073e-3f));
    y = fma(y, v, F::broadcast(4.1665795894e-2f));
    y = fma(y, v, F::broadcast(1.6666665459e-1f));
    y = fma(y, v, F::broadcast(5.0000001201e-1f));
    return {n, v, y};
}

/// exp over a vector: exp(r) from the reduction, scaled by 2^n through the
/// exponent bits.
template <class F>
F expOf(F x) {
    const auto nan = unordered(x, x), over = greater(x, F::broadcast(kExpHigh)), under = less(x, F::broadcast(kExpLow));
    const ExpReduced<F> e = reduceExp(x);
    const F y = fma(e.p, e.r * e.r, e.r + F::broadcast(1.0f));
    F r = scaleByPowerOfTwo(y, e.n);
    r = select(over, F::broadcast(std::numeric_limits<float>::infinity()), r);
    r = select(under, F::zero(), r);
    return select(nan, x, r);
}
template <class F>
Halves<F> expOf(Halves<F> x) {
    return {expOf(x.low), expOf(x.high)};
}

/// exp(x) − 1 without the cancellation near zero: q = exp(r) − 1 from the
/// reduction, then 2^n·q + (2^n − 1) (from n = 25 on, 2^n·(q + 1): the 1 is
/// below half an ulp there, and 2^128 is no float). Within 2 ulp; −1 below
/// −17.4, infinity above the exponential's range, ±0 and NaN kept.
template <class F>
F expm1Of(F x) {
    const F one = F::broadcast(1.0f);
    const auto keepX = unordered(x, x) | equal(x, F::zero()), over = greater(x, F::broadcast(kExpHigh));
    const ExpReduced<F> e = reduceExp(x);
    const F q = fma(e.p, e.r * e.r, e.r);
    const F scale = scaleByPowerOfTwo(one, e.n);
    F r = select(greater(e.n, F::broadcast(24.0f)), scaleByPowerOfTwo(q + one, e.n), fma(scale, q, scale - one));
    r = select(over, F::broadcast(std::numeric_limits<float>::infinity()), r);
    return select(keepX, x, r);
}

/// The natural logarithm: x = m·2^e with m in [√½, √2) (subnormal x scaled
/// by 2^24 first), log m = 2s·(1 + s²/3 + s⁴/5 + s⁶/7 + s⁸/9) with
/// s = (m − 1)/(m + 1), |s| <= 0.172 (the series' next term below 3e-9 of
/// it), and e·ln2 in two parts. Within 2 ulp; −infinity at ±0, NaN below
/// zero, infinity and NaN kept.
template <class F>
F logOf(F x) {
    using I = typename F::Ints;
    const F one = F::broadcast(1.0f);
    const auto subnormal = less(x, F::broadcast(std::numeric_limits<float>::min()));
    const F y = select(subnormal, x * F::broadcast(16777216.0f), x);
    const I b = bitsOf(y);
    F m = fromBits((b & I::broadcast(0x007fffff)) | I::broadcast(0x3f800000));
    const auto high = greater(m, F::broadcast(1.41421356f));
    m = select(high, m * F::broadcast(0.5f), m);
    const F exponent = toFloats(shiftRight<23>(b) - I::broadcast(127)) + keep(high, one) - keep(subnormal, F::broadcast(24.0f));
    const F f = m - one;
    const F s = f / (f + F::broadcast(2.0f)), s2 = s * s, twoS = s + s;
    static constexpr float kSeries[] = {1.0f / 9.0f, 1.0f / 7.0f, 1.0f / 5.0f, 1.0f / 3.0f};
    const F logM = fma(twoS * s2, horner(s2, kSeries), twoS);
    F r = fma(exponent, F::broadcast(0.693359375f), fma(exponent, F::broadcast(-2.12194440e-4f), logM));
    const F inf = F::broadcast(std::numeric_limits<float>::infinity());
    r = select(equal(x, inf), inf, r);
    r = select(equal(x, F::zero()), F::zero() - inf, r);
    r = select(less(x, F::zero()), F::broadcast(std::numeric_limits<float>::quiet_NaN()), r);
    return select(unordered(x, x), x, r);
}

/// log(1 + x): log w of w = 1 + x, plus the part of x the sum lost over w
/// (c = x − (w − 1), exact). Within 2 ulp.
template <class F>
F log1pOf(F x) {
    const F one = F::broadcast(1.0f), w = x + one, inf = F::broadcast(std::numeric_limits<float>::infinity());
    F r = logOf(w) + (x - (w - one)) / w;
    r = select(equal(w, F::zero()), F::zero() - inf, r);
    r = select(equal(x, inf), inf, r);
    return select(equal(x, F::zero()), x, r);
}

/// log(1 + exp(x)) as max(x, 0) + log(1 + u), u = exp(−|x|) in (0, 1]:
/// log(1 + u) = 2·atanh(s) = 2s·(1 + s²/3 + ... + s¹⁴/15) with s = u/(2 + u)
/// <= 1/3 (the series' next term below 2e-9 of it), one division.
template <class F>
F softplusOf(F x) {
    const F u = expOf(F::zero() - abs(x));
    const F s = u / (u + F::broadcast(2.0f)), s2 = s * s;
    static constexpr float kSeries[] = {1.0f / 15.0f, 1.0f / 13.0f, 1.0f / 11.0f, 1.0f / 9.0f, 1.0f / 7.0f, 1.0f / 5.0f, 1.0f / 3.0f};
    const F p = horner(s2, kSeries);
    const F twoS = s + s;
    const F r = max(x, F::zero()) + fma(twoS * s2, p, twoS);
    return select(unordered(x, x), x, r);
}

/// Whether every lane of `mask` is set.
template <class F, class M>
bool allLanes(M mask) {
    return bits(mask) == (1u << F::kLanes) - 1;
}

/// r (its sign bit clear) with the sign of x.
template <class F>
F withSignOf(F r, F x) {
    using I = typename F::Ints;
    return fromBits(bitsOf(r) | (bitsOf(x) & I::broadcast(static_cast<int32_t>(0x80000000u))));
}

/// exp(−hi − lo) as exp(−hi)·(1 − lo), to within lo² (a square given
/// exactly as hi + lo).
template <class F>
F expOfNegatedSum(F hi, F lo) {
    const F e = expOf(F::zero() - hi);
    return fnma(e, lo, e);
}

/// erf z = z·P(z²) for 0 <= z < 1, P of degree 5 (z2 = z²), fitted to a
/// few 1e-8 of the exact values.
template <class F>
F erfSmallOf(F z, F z2) {
    static constexpr float kP[] = {-5.654105917e-04f, 4.923277535e-03f, -2.671638504e-02f, 1.128036454e-01f, -3.761234879e-01f, 1.128379107e+00f};
    return horner(z2, kP) * z;
}

/// erfc z = exp(−z²)·Q(t) for z >= 1, t = 1/(1 + z/2), Q of degree 8 fitted
/// over [1, 10.5] to a few 1e-8, z² given exactly as hi + lo.
template <class F>
F erfcLargeOf(F z, F hi, F lo) {
    const F one = F::broadcast(1.0f);
    const F t = one / fma(z, F::broadcast(0.5f), one);
    static constexpr float kQ[] = {7.524805516e-02f, -1.667684764e-01f, -8.127118053e-05f, 1.244950667e-01f, 1.492288262e-01f,
                                   2.554692328e-01f, 2.805637419e-01f,  2.822394073e-01f,  -5.676200544e-06f};
    const F q = horner(t, kQ);
    return expOfNegatedSum(hi, lo) * q;
}

/// erf: the small piece below 1, 1 − erfc above (z clamped to 10.5, where
/// erfc is long zero), each only where some lane takes it; the sign of x.
template <class F>
F erfOf(F x) {
    const F z = min(F::broadcast(10.5f), abs(x)), hi = z * z;
    const auto small = less(z, F::broadcast(1.0f));
    const F smallPiece = bits(small) ? erfSmallOf(z, hi) : F::zero();
    const F r = select(small, smallPiece, allLanes<F>(small) ? F::zero() : F::broadcast(1.0f) - erfcLargeOf(z, hi, fma(z, z, F::zero() - hi)));
    return select(unordered(x, x), x, withSignOf(r, x));
}

/// The GELUs' limits at ±infinity (−0 and infinity, where the formulas
/// may give infinity · 0), NaN kept: only where some lane is no finite
/// value (the same bits either way).
template <class F>
F geluEdges(F x, F r) {
    if (!bits(notLessEqual(abs(x), F::broadcast(std::numeric_limits<float>::max())))) return r;
    const F inf = F::broadcast(std::numeric_limits<float>::infinity());
    r = select(equal(x, F::zero() - inf), F::broadcast(-0.0f), r);
    r = select(equal(x, inf), inf, r);
    return select(unordered(x, x), x, r);
}

/// x·Φ(x), Φ the normal distribution: with c = erfc(|x|/√2)/2, x·(1 − c)
/// for x > 0 and x·c below (no cancellation for negative x). erfc z =
/// exp(−z²)·R(t), t = 1/(1 + z/2), R of degree 10 fitted over z in [0, 10.5]
/// (within 3e-7 in float): Φ needs no relative precision near zero, so one
/// piece serves (erf's small arguments need the other).
template <class F>
F geluExactOf(F x) {
    const F one = F::broadcast(1.0f), half = F::broadcast(0.5f);
    const F a = min(F::broadcast(14.8f), abs(x)), aa = a * a;
    const F t = one / fma(a, F::broadcast(0.5f * 0.707106781186547524f), one);
    static constexpr float kR[] = {3.402252868e-02f, -2.450691164e-01f, 7.266228795e-01f, -1.086749673e+00f, 7.903081775e-01f, -3.137377501e-01f,
                                   3.092654645e-01f,  2.173035741e-01f,  2.862651050e-01f, 2.817569673e-01f,  1.190549028e-05f};
    const F r = horner(t, kR);
    // exp(−z²) with z² = a²/2 given exactly as hi + lo.
    const F hi = aa * half, lo = fma(a, a, F::zero() - aa) * half;
    const F c = half * (expOfNegatedSum(hi, lo) * r);
    const F g = x * c;
    return geluEdges(x, select(greater(x, F::zero()), x - g, g));
}

/// 0.5·x·(1 + tanh(u)), u = √(2/π)·(x + 0.044715·x³), as x / (1 + exp(−2u)):
/// the same value, without the cancellation of 1 + tanh for negative x.
template <class F>
F geluTanhOf(F x) {
    const F u2 = fma(F::broadcast(0.044715f) * x, x * x, x) * F::broadcast(1.59576912160573071f);
    return geluEdges(x, x / (F::broadcast(1.0f) + expOf(F::zero() - u2)));
}

/// x·sigmoid(1.702·x).
template <class F>
F geluSigmoidOf(F x) {
    return geluEdges(x, x / (F::broadcast(1.0f) + expOf(x * F::broadcast(-1.702f))));
}

/// sigmoid (times = false) or x · sigmoid(x) (times = true).
template <class F>
F sigmoidOf(F x, bool times) {
    const F one = F::broadcast(1.0f);
    return (times ? x : one) / (one + expOf(F::zero() - x));
}

/// tanh: an odd Taylor polynomial below |x| = 0.3, else 1 - 2 / (exp(2|x|)
/// + 1) with the sign of x (relative error below 4e-7).
template <class F>
F tanhOf(F x) {
    const F a = abs(x), one = F::broadcast(1.0f);
    const auto smallLanes = less(a, F::broadcast(0.3f));
    // (Each piece only where some lane takes it: the same bits either way.)
    const F large = allLanes<F>(smallLanes) ? F::zero() : one - F::broadcast(2.0f) / (expOf(a + a) + one);
    const F signedLarge = withSignOf(large, x);
    if (bits(smallLanes) == 0) return signedLarge;
    const F x2 = x * x;
    F p = F::broadcast(21844.0f / 6081075.0f);
    p = fma(p, x2, F::broadcast(-1382.0f / 155925.0f));
    p = fma(p, x2, F::broadcast(62.0f / 2835.0f));
    p = fma(p, x2, F::broadcast(-17.0f / 315.0f));
    p = fma(p, x2, F::broadcast(2.0f / 15.0f));
    p = fma(p, x2, F::broadcast(-1.0f / 3.0f));
    // Large lanes take the sign of x (NaN stays NaN).
    return select(smallLanes, fma(p * x2, x, x), signedLarge);
}

/// sin (cosine false) or cos: x = q·π/2 + r with |r| ≤ π/4 (π/2 in three parts whose products with q are exact
/// up to |x| = 8192), minimax polynomials for sin r and cos r, the quadrant choosing one and the sign. Lanes
/// beyond 8192 in magnitude, infinite or NaN take the C library's value.
template <class F>
F sinCosOf(F x, bool cosine) {
    using I = typename F::Ints;
    const F q = roundNearest(x * F::broadcast(0.636619772367581343f));
    F r = fnma(q, F::broadcast(1.5703125f), x);
    r = fnma(q, F::broadcast(4.837512969970703125e-4f), r);
    r = fnma(q, F::broadcast(7.54978995489188216e-8f), r);
    const F z = r * r;
    F sinR = F::broadcast(-1.9515295891e-4f);
    sinR = fma(sinR, z, F::broadcast(8.3321608736e-3f));
    sinR = fma(sinR, z, F::broadcast(-1.6666654611e-1f));
    sinR = fma(sinR * z, r, r);
    F cosR = F::broadcast(2.443315711809948e-5f);
    cosR = fma(cosR, z, F::broadcast(-1.388731625493765e-3f));
    cosR = fma(cosR, z, F::broadcast(4.166664568298827e-2f));
    cosR = fma(cosR * z, z, fnma(F::broadcast(0.5f), z, F::broadcast(1.0f)));
    const I k = toInts(q) + I::broadcast(cosine ? 1 : 0);
    const I negative = shiftLeft<30>(k & I::broadcast(2));
    F result = fromBits(bitsOf(select(lowBitSet(k), cosR, sinR)) ^ negative);
    // sin(±0) = ±0 (the reduction loses the sign of zero).
    if (!cosine) result = select(equal(x, F::zero()), x, result);
    if (const unsigned outside = bits(notLessEqual(abs(x), F::broadcast(8192.0f)))) {
        alignas(64) float lanes[F::kLanes], values[F::kLanes];
        storeAligned(lanes, x);
        storeAligned(values, result);
        for (int i = 0; i < F::kLanes; ++i)
            if (outside & (1u << i)) values[i] = cosine ? std::cos(lanes[i]) : std::sin(lanes[i]);
        result = F::loadAligned(values);
    }
    return result;
}

// The element functions of the elementwise kernels.
struct Exp { template <class F> F operator()(F x) const { return expOf(x); } };
struct Sigmoid { template <class F> F operator()(F x) const { return sigmoidOf(x, false); } };
struct Silu { template <class F> F operator()(F x) const { return sigmoidOf(x, true); } };
struct Tanh { template <class F> F operator()(F x) const { return tanhOf(x); } };
struct Sin { template <class F> F operator()(F x) const { return sinCosOf(x, false); } };
struct Cos { template <class F> F operator()(F x) const { return sinCosOf(x, true); } };
struct Expm1 { template <class F> F operator()(F x) const { return expm1Of(x); } };
struct Log { template <class F> F operator()(F x) const { return logOf(x); } };
struct Log1p { template <class F> F operator()(F x) const { return log1pOf(x); } };
struct Erf { template <class F> F operator()(F x) const { return erfOf(x); } };
struct Softplus { template <class F> F operator()(F x) const { return softplusOf(x); } };
struct GeluExact { template <class F> F operator()(F x) const { return geluExactOf(x); } };
struct GeluTanh { template <class F> F operator()(F x) const { return geluTanhOf(x); } };
struct GeluSigmoid { template <class F> F operator()(F x) const { return geluSigmoidOf(x); } };

/// out[i] = Function()(in[i]) a vector at a time, the last one partly.
template <class F, class Function>
void eachVector(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; i += F::kLanes) storeFirst(out + i, n - i, Function()(F::loadFirst(in + i, n - i)));
}

/// x for x > 0, alpha·(exp(x) − 1) elsewhere.
template <class F>
void eluLanes(const float* in, float alpha, float* out, int64_t n) {
    const F a = F::broadcast(alpha);
    for (int64_t i = 0; i < n; i += F::kLanes) {
        const F x = F::loadFirst(in + i, n - i);
        storeFirst(out + i, n - i, select(greater(x, F::zero()), x, a * expm1Of(x)));
    }
}

template <class F>
float maxLanes(const float* in, int64_t n) {
    F m = F::broadcast(-std::numeric_limits<float>::infinity());
    typename F::Mask nan{};  // no lane
    int64_t i = 0;
    for (; i + F::kLanes <= n; i += F::kLanes) {
        const F x = F::load(in + i);
        nan = nan | unordered(x, x);
        m = max(m, x);
    }
    float r = reduceMax(m);
    for (; i < n; ++i) {
        if (std::isnan(in[i])) return in[i];
        r = std::max(r, in[i]);
    }
    return bits(nan) ? std::numeric_limits<float>::quiet_NaN() : r;
}

/// Summed in two vectors of eight doubles, for elements 0-7 and 8-15 of each
/// block of 16, added to one another and then across their lanes.
template <class F>
void momentsLanes(const float* in, int64_t n, double& mean, double& variance) {
    using D = typename F::Doubles;
    D s0 = D::zero(), s1 = D::zero();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = s0 + D::widen(in + i);
        s1 = s1 + D::widen(in + i + 8);
    }
    double sum = reduceAdd(s0 + s1);
    for (; i < n; ++i) sum += in[i];
    mean = sum / static_cast<double>(n);
    const D m = D::broadcast(mean);
    s0 = s1 = D::zero();
    for (i = 0; i + 16 <= n; i += 16) {
        const D d0 = D::widen(in + i) - m, d1 = D::widen(in + i + 8) - m;
        s0 = s0 + d0 * d0;
        s1 = s1 + d1 * d1;
    }
    double squares = reduceAdd(s0 + s1);
    for (; i < n; ++i) {
        const double d = in[i] - mean;
        squares += d * d;
    }
    variance = squares / static_cast<double>(n);
}

/// Summed in 16 lanes at both levels, added across at the end.
template <class F>
float expShiftedSumLanes(const float* in, float shift, float* out, int64_t n) {
    using V = Sixteen<F>;
    const V s = V::broadcast(shift);
    V sum = V::zero();
    for (int64_t i = 0; i < n; i += V::kLanes) {
        const V e = keepFirst(n - i, expOf(V::loadFirst(in + i, n - i) - s));
        storeFirst(out + i, n - i, e);
        sum = sum + e;
    }
    return reduceAdd(sum);
}

template <class F>
void normalizeLanes(const float* in, int64_t n, double mean, double inv, double scale, double shift, float* out) {
    using D = typename F::Doubles;
    const D m = D::broadcast(mean), i = D::broadcast(inv), s = D::broadcast(scale), b = D::broadcast(shift);
    int64_t k = 0;
    for (; k + D::kLanes <= n; k += D::kLanes) storeNarrowed(out + k, (D::widen(in + k) - m) * i * s + b);
    for (; k < n; ++k) out[k] = static_cast<float>((in[k] - mean) * inv * scale + shift);
}

template <class F>
void scaleLanes(const float* in, float scale, float* out, int64_t n) {
    const F s = F::broadcast(scale);
    for (int64_t i = 0; i < n; i += F::kLanes) storeFirst(out + i, n - i, F::loadFirst(in + i, n - i) * s);
}

template <class F>
void subtractLanes(const float* in, float shift, float* out, int64_t n) {
    const F s = F::broadcast(shift);
    for (int64_t i = 0; i < n; i += F::kLanes) storeFirst(out + i, n - i, F::loadFirst(in + i, n - i) - s);
}

/// The columns' factors after their sums: the logarithm of each sum, or its
/// reciprocal, rounded to float.
void softmaxFactors(const double* sums, float* factors, int64_t width, bool logarithm) {
    for (int64_t i = 0; i < width; ++i) factors[i] = static_cast<float>(logarithm ? std::log(sums[i]) : 1.0 / sums[i]);
}

/// The maxima a row at a time, then the exponentials a row at a time (into
/// a row of the block's own where in must stay, for the logarithm) and their
/// double sums, then the factors applied a row at a time.
template <class F>
void softmaxColumnsLanes(const float* in, float* out, int64_t size, int64_t stride, int64_t width, bool logarithm) {
    using D = typename F::Doubles;
    alignas(64) float maxima[kSoftmaxColumns], factors[kSoftmaxColumns], exps[kSoftmaxColumns];
    alignas(64) double sums[kSoftmaxColumns];
    for (int64_t i = 0; i < width; i += F::kLanes) store(maxima + i, F::broadcast(-std::numeric_limits<float>::infinity()));
    for (int64_t k = 0; k < size; ++k)
        for (int64_t i = 0; i < width; i += F::kLanes)
            store(maxima + i, max(F::loadFirst(in + k * stride + i, width - i), F::load(maxima + i)));
    std::fill(sums, sums + width, 0.0);
    for (int64_t k = 0; k < size; ++k) {
        float* e = logarithm ? exps : out + k * stride;
        for (int64_t i = 0; i < width; i += F::kLanes)
            storeFirst(e + i, width - i, expOf(F::loadFirst(in + k * stride + i, width - i) - F::load(maxima + i)));
        int64_t i = 0;
        for (; i + D::kLanes <= width; i += D::kLanes) store(sums + i, D::load(sums + i) + D::widen(e + i));
        for (; i < width; ++i) sums[i] += e[i];
    }
    softmaxFactors(sums, factors, width, logarithm);
    for (int64_t k = 0; k < size; ++k) {
        const float* p = in + k * stride;
        float* q = out + k * stride;
        for (int64_t i = 0; i < width; i += F::kLanes) {
            const F f = F::load(factors + i);
            storeFirst(q + i, width - i,
                       logarithm ? (F::loadFirst(p + i, width - i) - F::load(maxima + i)) - f : F::loadFirst(q + i, width - i) * f);
        }
    }
}

/// The kernels of F's level.
template <class F>
VectorKernels lanesKernels() {
    return {
        .exp = entryPoint<F, eachVector<F, Exp>>,
        .sigmoid = entryPoint<F, eachVector<F, Sigmoid>>,
        .tanh = entryPoint<F, eachVector<F, Tanh>>,
        .sin = entryPoint<F, eachVector<F, Sin>>,
        .cos = entryPoint<F, eachVector<F, Cos>>,
        .silu = entryPoint<F, eachVector<F, Silu>>,
        .expm1 = entryPoint<F, eachVector<F, Expm1>>,
        .log = entryPoint<F, eachVector<F, Log>>,
        .log1p = entryPoint<F, eachVector<F, Log1p>>,
        .erf = entryPoint<F, eachVector<F, Erf>>,
        .softplus = entryPoint<F, eachVector<F, Softplus>>,
        .geluExact = entryPoint<F, eachVector<F, GeluExact>>,
        .geluTanh = entryPoint<F, eachVector<F, GeluTanh>>,
        .geluSigmoid = entryPoint<F, eachVector<F, GeluSigmoid>>,
        .elu = entryPoint<F, eluLanes<F>>,
        .max = entryPoint<F, maxLanes<F>>,
        .moments = entryPoint<F, momentsLanes<F>>,
        .expShiftedSum = entryPoint<F, expShiftedSumLanes<F>>,
        .normalize = entryPoint<F, normalizeLanes<F>>,
        .scale = entryPoint<F, scaleLanes<F>>,
        .subtract = entryPoint<F, subtractLanes<F>>,
        .softmaxColumns = entryPoint<F, softmaxColumnsLanes<F>>,
    };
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

/// The C library's functions one value at a time, in the forms the vector
/// kernels compute.
template <float (*Function)(float)>
void eachValue(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = Function(in[i]);
}
float expm1Value(float x) { return std::expm1(x); }
float logValue(float x) { return std::log(x); }
float log1pValue(float x) { return std::log1p(x); }
float erfValue(float x) { return std::erf(x); }
float softplusValue(float x) { return std::isnan(x) ? x : std::max(x, 0.0f) + std::log1p(expOrZero(-std::fabs(x))); }
float geluEdgesValue(float x, float r) { return std::isinf(x) ? (x < 0 ? -0.0f : x) : r; }
// The GELUs in double precision (without vectors there is no float form to match).
float geluExactValue(float x) {
    const double v = x, c = 0.5 * std::erfc(std::fabs(v) * 0.707106781186547524), g = v * c;
    return geluEdgesValue(x, static_cast<float>(v > 0 ? v - g : g));
}
float geluTanhValue(float x) {
    const double v = x;
    return geluEdgesValue(x, static_cast<float>(v / (1.0 + std::exp(-1.59576912160573071 * (v + 0.044715 * v * v * v)))));
}
float geluSigmoidValue(float x) {
    const double v = x;
    return geluEdgesValue(x, static_cast<float>(v / (1.0 + std::exp(-1.702 * v))));
}

void eluGeneric(const float* in, float alpha, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[i] > 0 ? in[i] : alpha * std::expm1(in[i]);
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

void scaleGeneric(const float* in, float scale, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[i] * scale;
}

void subtractGeneric(const float* in, float shift, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[i] - shift;
}

void softmaxColumnsGeneric(const float* in, float* out, int64_t size, int64_t stride, int64_t width, bool logarithm) {
    float maxima[kSoftmaxColumns], factors[kSoftmaxColumns], exps[kSoftmaxColumns];
    double sums[kSoftmaxColumns];
    std::fill(maxima, maxima + width, -std::numeric_limits<float>::infinity());
    std::fill(sums, sums + width, 0.0);
    for (int64_t k = 0; k < size; ++k)
        for (int64_t i = 0; i < width; ++i) maxima[i] = std::max(maxima[i], in[k * stride + i]);
    for (int64_t k = 0; k < size; ++k) {
        float* e = logarithm ? exps : out + k * stride;
        for (int64_t i = 0; i < width; ++i) sums[i] += e[i] = expOrZero(in[k * stride + i] - maxima[i]);
    }
    softmaxFactors(sums, factors, width, logarithm);
    for (int64_t k = 0; k < size; ++k)
        for (int64_t i = 0; i < width; ++i) {
            float& q = out[k * stride + i];
            q = logarithm ? in[k * stride + i] - maxima[i] - factors[i] : q * factors[i];
        }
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
        .expm1 = eachValue<expm1Value>,
        .log = eachValue<logValue>,
        .log1p = eachValue<log1pValue>,
        .erf = eachValue<erfValue>,
        .softplus = eachValue<softplusValue>,
        .geluExact = eachValue<geluExactValue>,
        .geluTanh = eachValue<geluTanhValue>,
        .geluSigmoid = eachValue<geluSigmoidValue>,
        .elu = eluGeneric,
        .max = maxGeneric,
        .moments = momentsGeneric,
        .expShiftedSum = expShiftedSumGeneric,
        .normalize = normalizeGeneric,
        .scale = scaleGeneric,
        .subtract = subtractGeneric,
        .softmaxColumns = softmaxColumnsGeneric,
    };
    static const VectorKernels avx2 = lanesKernels<F32x8>(), avx512 = lanesKernels<F32x16>();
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
void vectorExpm1(const float* in, float* out, int64_t n) { active().expm1(in, out, n); }
void vectorLog(const float* in, float* out, int64_t n) { active().log(in, out, n); }
void vectorLog1p(const float* in, float* out, int64_t n) { active().log1p(in, out, n); }
void vectorErf(const float* in, float* out, int64_t n) { active().erf(in, out, n); }
void vectorSoftplus(const float* in, float* out, int64_t n) { active().softplus(in, out, n); }
void vectorGeluExact(const float* in, float* out, int64_t n) { active().geluExact(in, out, n); }
void vectorGeluTanh(const float* in, float* out, int64_t n) { active().geluTanh(in, out, n); }
void vectorGeluSigmoid(const float* in, float* out, int64_t n) { active().geluSigmoid(in, out, n); }
void vectorElu(const float* in, float alpha, float* out, int64_t n) { active().elu(in, alpha, out, n); }
float vectorMax(const float* in, int64_t n) { return active().max(in, n); }

void vectorMoments(const float* in, int64_t n, double& mean, double& variance) {
    if (n <= 0) {
        mean = variance = NAN;
        return;
    }
    active().moments(in, n, mean, variance);
}

float vectorExpShiftedSum(const float* in, float shift, float* out, int64_t n) { return active().expShiftedSum(in, shift, out, n); }

void vectorScale(const float* in, float scale, float* out, int64_t n) { active().scale(in, scale, out, n); }
void vectorSubtract(const float* in, float shift, float* out, int64_t n) { active().subtract(in, shift, out, n); }
void vectorSoftmaxColumns(const float* in, float* out, int64_t size, int64_t stride, int64_t width, bool logarithm) {
    active().softmaxColumns(in, out, size, stride, width, logarithm);
}

}  // namespace coreml::mil::ops
