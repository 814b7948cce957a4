// Vectorised float kernels for activations, softmax, exponentials and sines.
#include "platform/coreml/ops/VectorMath.hpp"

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

/// exp over a vector: x = n·ln2 + r, |r| <= ln2/2, exp(r) by a degree-6
/// polynomial, scaled by 2^n through the exponent bits.
template <class F>
F expOf(F x) {
    const F hi = F::broadcast(kExpHigh), lo = F::broadcast(kExpLow);
    const auto nan = unordered(x, x), over = greater(x, hi), under = less(x, lo);
    F v = min(max(x, lo), hi);
    const F n = roundNearest(v * F::broadcast(1.44269504088896341f));
    v = fnma(n, F::broadcast(0.693359375f), v);
    v = fnma(n, F::broadcast(-2.12194440e-4f), v);
    F y = F::broadcast(1.9875691500e-4f);
    y = fma(y, v, F::broadcast(1.3981999507e-3f));
    y = fma(y, v, F::broadcast(8.3334519073e-3f));
    y = fma(y, v, F::broadcast(4.1665795894e-2f));
    y = fma(y, v, F::broadcast(1.6666665459e-1f));
    y = fma(y, v, F::broadcast(5.0000001201e-1f));
    y = fma(y, v * v, v + F::broadcast(1.0f));
    F r = scaleByPowerOfTwo(y, n);
    r = select(over, F::broadcast(std::numeric_limits<float>::infinity()), r);
    r = select(under, F::zero(), r);
    return select(nan, x, r);
}
template <class F>
Halves<F> expOf(Halves<F> x) {
    return {expOf(x.low), expOf(x.high)};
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
    using I = typename F::Ints;
    const F a = abs(x), one = F::broadcast(1.0f);
    const F large = one - F::broadcast(2.0f) / (expOf(a + a) + one);
    const F x2 = x * x;
    F p = F::broadcast(21844.0f / 6081075.0f);
    p = fma(p, x2, F::broadcast(-1382.0f / 155925.0f));
    p = fma(p, x2, F::broadcast(62.0f / 2835.0f));
    p = fma(p, x2, F::broadcast(-17.0f / 315.0f));
    p = fma(p, x2, F::broadcast(2.0f / 15.0f));
    p = fma(p, x2, F::broadcast(-1.0f / 3.0f));
    const F small = fma(p * x2, x, x);
    // Large lanes take the sign of x (NaN stays NaN).
    const F signedLarge = fromBits(bitsOf(large) | (bitsOf(x) & I::broadcast(static_cast<int32_t>(0x80000000u))));
    return select(less(a, F::broadcast(0.3f)), small, signedLarge);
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

/// out[i] = Function()(in[i]) a vector at a time, the last one partly.
template <class F, class Function>
void eachVector(const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; i += F::kLanes) storeFirst(out + i, n - i, Function()(F::loadFirst(in + i, n - i)));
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
        .max = entryPoint<F, maxLanes<F>>,
        .moments = entryPoint<F, momentsLanes<F>>,
        .expShiftedSum = entryPoint<F, expShiftedSumLanes<F>>,
        .normalize = entryPoint<F, normalizeLanes<F>>,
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
