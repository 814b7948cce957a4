#pragma once

// Vectorised float kernels for the activation, softmax, normalisation,
// exponential, logarithm, error-function and sine ops: 16 lanes with AVX-512, 8 with AVX2 (the same
// operations per lane, so the same bits), the C library's functions
// elsewhere, chosen at run time by the instruction-set level in use. exp
// agrees with std::exp within 2 ulp, with exact zero below the smallest
// normal result on every path, infinity above the largest and NaN kept.

#include <cstdint>

#include "platform/dsp/InstructionSet.hpp"

namespace coreml::mil::ops {

/// out[i] = exp(in[i]) (out may be in).
void vectorExp(const float* in, float* out, int64_t n);
/// out[i] = 1 / (1 + exp(-in[i])).
void vectorSigmoid(const float* in, float* out, int64_t n);
/// out[i] = tanh(in[i]) (relative error below 4e-7).
void vectorTanh(const float* in, float* out, int64_t n);
/// out[i] = sin(in[i]), cos(in[i]) (within 2.5e-7 of the exact values up to
/// |x| = 8192; the C library's beyond).
void vectorSin(const float* in, float* out, int64_t n);
void vectorCos(const float* in, float* out, int64_t n);
/// out[i] = in[i] / (1 + exp(-in[i])).
void vectorSilu(const float* in, float* out, int64_t n);
/// out[i] = exp(in[i]) − 1 (within 2 ulp, exact near zero).
void vectorExpm1(const float* in, float* out, int64_t n);
/// out[i] = log(in[i]) (within 2 ulp; subnormal inputs too).
void vectorLog(const float* in, float* out, int64_t n);
/// out[i] = log(1 + in[i]) (within 2 ulp).
void vectorLog1p(const float* in, float* out, int64_t n);
/// out[i] = erf(in[i]) (within 1.5e-7 of the exact value, 3 ulp of it).
void vectorErf(const float* in, float* out, int64_t n);
/// out[i] = log(1 + exp(in[i])) (relative error below 4e-7; zero where
/// the exact value is below the smallest normal float).
void vectorSoftplus(const float* in, float* out, int64_t n);
/// The GELUs (the limit, −0, at −infinity; zero where the value is below
/// the smallest normal): x·Φ(x) with Φ the normal distribution (relative
/// error below 1e-6); the tanh approximation 0.5·x·(1 + tanh(u)), u =
/// √(2/π)·(x + 0.044715·x³), computed as x / (1 + exp(−2u)); the sigmoid
/// approximation x·sigmoid(1.702·x). The approximations' relative error is
/// below 1e-6 + 4e-7·|a| for the exponential's argument a (the float
/// rounding of the argument: 2u, 1.702·x), 1e-6 where |a| < 1.
void vectorGeluExact(const float* in, float* out, int64_t n);
void vectorGeluTanh(const float* in, float* out, int64_t n);
void vectorGeluSigmoid(const float* in, float* out, int64_t n);
/// out[i] = in[i] > 0 ? in[i] : alpha · (exp(in[i]) − 1).
void vectorElu(const float* in, float alpha, float* out, int64_t n);
/// The largest element (-infinity for n == 0; NaN when one is NaN).
float vectorMax(const float* in, int64_t n);
/// The mean and the (biased) variance of n values, summed in double
/// precision (in several lanes where the processor has vectors of doubles).
void vectorMoments(const float* in, int64_t n, double& mean, double& variance);
/// out[i] = exp(in[i] - shift); returns the sum of the results (16 lane sums
/// with AVX-512 and AVX2, the same bits; a double sum elsewhere: never one
/// float sum in index order).
float vectorExpShiftedSum(const float* in, float shift, float* out, int64_t n);
/// out[i] = float(((in[i] - mean) * inv) * scale + shift), computed in
/// double precision in that order (the instance norm's normalisation).
void vectorNormalize(const float* in, int64_t n, double mean, double inv, double scale, double shift, float* out);
/// out[i] = in[i] * scale.
void vectorScale(const float* in, float scale, float* out, int64_t n);
/// out[i] = in[i] - shift.
void vectorSubtract(const float* in, float shift, float* out, int64_t n);
/// The widest block of columns vectorSoftmaxColumns takes.
constexpr int64_t kSoftmaxColumns = 256;
/// Softmax (logarithm: log-softmax) down each of `width` <= kSoftmaxColumns
/// columns of `size` rows, element (k, i) at in[k * stride + i] and
/// out[k * stride + i] (out may be in): per column its maximum, exp(x − max)
/// and their sum in double precision in row order, then the exponentials
/// times the reciprocal sum rounded to float (x − max − log of the sum). No
/// column's values depend on the others, on the block or on the lanes.
void vectorSoftmaxColumns(const float* in, float* out, int64_t size, int64_t stride, int64_t width, bool logarithm);

/// The kernels behind the functions above at one instruction-set level (at
/// most the processor's): those functions call the level in use; tests hold
/// the levels to one another in one run. `moments` takes n > 0.
struct VectorKernels {
    void (*exp)(const float* in, float* out, int64_t n);
    void (*sigmoid)(const float* in, float* out, int64_t n);
    void (*tanh)(const float* in, float* out, int64_t n);
    void (*sin)(const float* in, float* out, int64_t n);
    void (*cos)(const float* in, float* out, int64_t n);
    void (*silu)(const float* in, float* out, int64_t n);
    void (*expm1)(const float* in, float* out, int64_t n);
    void (*log)(const float* in, float* out, int64_t n);
    void (*log1p)(const float* in, float* out, int64_t n);
    void (*erf)(const float* in, float* out, int64_t n);
    void (*softplus)(const float* in, float* out, int64_t n);
    void (*geluExact)(const float* in, float* out, int64_t n);
    void (*geluTanh)(const float* in, float* out, int64_t n);
    void (*geluSigmoid)(const float* in, float* out, int64_t n);
    void (*elu)(const float* in, float alpha, float* out, int64_t n);
    float (*max)(const float* in, int64_t n);
    void (*moments)(const float* in, int64_t n, double& mean, double& variance);
    float (*expShiftedSum)(const float* in, float shift, float* out, int64_t n);
    void (*normalize)(const float* in, int64_t n, double mean, double inv, double scale, double shift, float* out);
    void (*scale)(const float* in, float scale, float* out, int64_t n);
    void (*subtract)(const float* in, float shift, float* out, int64_t n);
    void (*softmaxColumns)(const float* in, float* out, int64_t size, int64_t stride, int64_t width, bool logarithm);
};
const VectorKernels& vectorKernels(platform::dsp::InstructionSet level);

}  // namespace coreml::mil::ops
