#pragma once

#include <cstddef>

// Vector routines with the semantics of the vDSP/vForce calls they stand for,
// over plain loops (left to the compiler's vectoriser; no reassociation).
namespace platform::dsp {

/// vDSP_dotpr: sum of a[i] * b[i], accumulated in order.
float dot(const float* a, const float* b, std::size_t n);
/// vDSP_sve: sum of the elements, in order.
float sum(const float* a, std::size_t n);
/// vDSP_maxv: the largest element (-infinity for n == 0); an element replaces
/// the running maximum only when greater, so NaNs after the first element are
/// skipped.
float maxValue(const float* a, std::size_t n);
/// vDSP_maxvi: index of the first largest element (0 for n == 0).
std::size_t maxIndex(const float* a, std::size_t n);
/// vDSP_vsmul: out[i] = a[i] * scalar (out may be a).
void multiplyScalar(const float* a, float scalar, float* out, std::size_t n);
/// vDSP_vsadd: out[i] = a[i] + scalar (out may be a).
void addScalar(const float* a, float scalar, float* out, std::size_t n);
/// vvexpf: out[i] = exp(a[i]) (out may be a).
void exp(const float* a, float* out, std::size_t n);
/// vDSP_mmul: the row-major product out (m × n) = a (m × p) · b (p × n), one
/// single-precision BLAS product with weight 1 that overwrites `out`. Every
/// dimension must fit a 32-bit signed integer.
void matrixMultiply(const float* a, const float* b, float* out, std::size_t m, std::size_t n, std::size_t p);
/// The same product with the second factor given transposed: out (m × n) =
/// a (m × p) · bᵀ, where b is the row-major n × p matrix.
void matrixMultiplyTransposed(const float* a, const float* b, float* out, std::size_t m, std::size_t n,
                              std::size_t p);
/// vDSP_mtrans: out (cols × rows) is the transpose of the row-major a (rows × cols).
void transpose(const float* a, float* out, std::size_t rows, std::size_t cols);

}  // namespace platform::dsp
