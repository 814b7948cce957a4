#pragma once

// Vectorised float kernels for the activation, softmax, normalisation,
// exponential and sine ops: AVX-512 where the instruction-set level allows it
// (chosen at run time), the C library's functions elsewhere. exp agrees with
// std::exp within 2 ulp, with exact zero below the smallest normal result on
// every path, infinity above the largest and NaN kept.

#include <cstdint>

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
/// The largest element (-infinity for n == 0; NaN when one is NaN).
float vectorMax(const float* in, int64_t n);
/// The mean and the (biased) variance of n values, summed in double
/// precision (in several lanes where the processor has vectors of doubles).
void vectorMoments(const float* in, int64_t n, double& mean, double& variance);
/// out[i] = exp(in[i] - shift); returns the sum of the results (16 lane sums
/// with AVX-512, a double sum elsewhere: never one float sum in index order).
float vectorExpShiftedSum(const float* in, float shift, float* out, int64_t n);
/// out[i] = float(((in[i] - mean) * inv) * scale + shift), computed in
/// double precision in that order (the instance norm's normalisation).
void vectorNormalize(const float* in, int64_t n, double mean, double inv, double scale, double shift, float* out);
/// out[i] = in[i] * scale.
void vectorScale(const float* in, float scale, float* out, int64_t n);

}  // namespace coreml::mil::ops
