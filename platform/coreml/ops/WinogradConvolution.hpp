#pragma once

// Dense 3×3 convolutions of stride 1 by Winograd's minimal filtering
// F(4×4, 3×3): each 6×6 tile of the input becomes 36 transformed values
// (Bᵀ d B), the weights 36 transformed values per channel pair (G g Gᵀ, in
// double precision at load), the 36 products over the input channels run as
// products of the packed kernels (Gemm.hpp), and each tile's 36 sums give
// 4×4 outputs (Aᵀ m A) with the bias, the residual and ReLU in that pass.
// A tile needs 36 multiply-adds a channel pair where the direct sums need
// 144. The transforms run a vector of tiles along an output row at a time,
// every lane by the same operations in the same order, and each product's
// element is one chain of multiply-adds over the input channels: AVX2 and
// AVX-512 give the same bits.

#include <cstdint>
#include <vector>

#include "platform/coreml/mil/Tensor.hpp"
#include "platform/coreml/ops/PlaneConvolution.hpp"

namespace coreml::mil {
class ThreadPool;
}

namespace coreml::mil::ops {

class WinogradConvolution {
public:
    /// Whether weights of that shape are worth the transformed copy: 3×3
    /// kernels between enough channels that the products run near their
    /// rate (the runtime keeps the direct tiles for the others).
    static bool suitsWeights(int64_t cout, int64_t cin, int64_t kh, int64_t kw);
    /// Whether a call of that geometry runs this way (stride and dilation
    /// 1, fp32 results, an output plane large enough for whole tiles to
    /// pay for their transforms); else the direct tiles run it.
    static bool suits(int64_t cout, int64_t cin, int64_t kh, int64_t kw, const PlaneConvolution::Geometry& g, bool half);

    /// Transforms W[cout][cin][3][3] (row-major floats), the output channels
    /// split over `pool` (may be null).
    WinogradConvolution(const float* w, int64_t cout, int64_t cin, ThreadPool* pool = nullptr);

    /// y = the convolution of x (+ bias when given), then the epilogue's
    /// residual and ReLU, as PlaneConvolution::run for a geometry `suits`
    /// accepts.
    void run(const float* x, int64_t batch, const PlaneConvolution::Geometry& g, float* y, const float* bias,
             const PlaneConvolution::Epilogue& epilogue, ThreadPool* pool) const;

private:
    struct Plan;
    /// Runs [run0, run0 + runs) of `plan` as one band: their transformed
    /// inputs in v, their sums in m, each pass over `pool` (may be null).
    void runBand(const Plan& plan, int64_t run0, int64_t runs, float* v, float* m, ThreadPool* pool) const;

    // [36][cout][cin]: the transformed weights of each of the tile's 36 values,
    // in pages first touched by the threads that write them.
    Buffer u_;
    const float* weights() const { return static_cast<const float*>(u_.data()); }
    int64_t cout_ = 0, cin_ = 0;
};

}  // namespace coreml::mil::ops
