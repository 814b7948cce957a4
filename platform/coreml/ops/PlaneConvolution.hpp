#pragma once

// Dense 2-D convolutions with constant weights (one group, stride 1 or 2
// along the last axis) as tiles of 8 output channels × 48 output positions
// (AVX-512; on AVX2 4 channels × 24 positions). The sums run over the depth
// (input channel, kernel row, kernel column) in order, each a chain of
// multiply-adds from zero as the packed products compute it, and go
// straight into the output rows with the bias: the bits of im2col and the
// packed product, without the column buffer or the transposed write of the
// product's tiles. Two ways to the inputs, with the same bits:
// - in place (AVX-512, and AVX2 below 64 output channels): a tile is part
//   of one output row and reads the input rows where they are (a row of
//   zeros for a padding row, masked loads for the padding columns); on AVX2
//   a depth of more than about 12 KB of a tile's input columns runs a block
//   of kernel rows at a time through every panel, the sums kept between
//   blocks;
// - packed (AVX2 from 64 output channels on): a tile is a run of the
//   output plane row after row, and its inputs are packed a 12 KB block of
//   depth at a time, as im2col would lay out that tile's columns, so that
//   the block stays in L1 while every panel runs over it with aligned loads;
//   the sums are kept between blocks, and weights past 256 KB run a block
//   at a time over a strip of neighbouring tiles.
// The output pass may also add a residual of the output's shape and apply
// ReLU (a residual network's block end), so those ops make no pass of their
// own over the result.

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml::mil {
class ThreadPool;
}

namespace coreml::mil::ops {

class WinogradConvolution;

class PlaneConvolution {
public:
    /// Whether the tile kernels may run (AVX-512, or AVX2 with FMA and F16C).
    static bool available();
    /// Whether a kernel of that many columns and a column stride fit the tiles.
    static bool fits(int64_t kernelWidth, int64_t strideWidth) { return kernelWidth >= 1 && kernelWidth <= 16 && (strideWidth == 1 || strideWidth == 2); }

    /// Packs W[cout][cin][kh][kw] (row-major floats); the transformed tiles'
    /// weight transform is split over `pool` (null: this thread only).
    PlaneConvolution(const float* w, int64_t cout, int64_t cin, int64_t kh, int64_t kw, ThreadPool* pool = nullptr);

    struct Geometry {
        int64_t height = 0, width = 0;        // input rows and columns
        int64_t outHeight = 0, outWidth = 0;  // output rows and columns
        int64_t strideH = 1, strideW = 1, dilationH = 1, dilationW = 1;
        int64_t top = 0, left = 0;  // padding before the first row and column
    };

    /// What the output pass does after the bias (fp32 results only): add
    /// `residual` (laid out as the output), then ReLU (v > 0 ? v : 0).
    struct Epilogue {
        const float* residual = nullptr;
        bool relu = false;
    };

    /// y[batch][cout][outHeight][outWidth] = the convolution of
    /// x[batch][cin][height][width] (+ bias[cout] when given), rounded to
    /// fp16 values when `half`, then the epilogue's steps; tiles spread over
    /// `pool` (may be null) when the work is large enough.
    void run(const float* x, int64_t batch, const Geometry& g, float* y, const float* bias, bool half, const Epilogue& epilogue,
             ThreadPool* pool) const;

    int64_t outputChannels() const { return cout_; }
    int64_t inputChannels() const { return cin_; }

private:
    void runInPlace(const float* x, int64_t batch, const Geometry& g, float* y, const float* bias, bool half, const Epilogue& epilogue,
                    ThreadPool* pool, int threads, bool parallel) const;

    // Per block of depth, for each panel, [block depth][panel] (zero beyond
    // cout); one block when the tiles read the input in place.
    std::vector<float> panels_;
    bool packsInputs_ = false;
    // The 3×3 layers between enough channels also run by transformed tiles
    // (WinogradConvolution.hpp) where the call's geometry suits them.
    std::shared_ptr<const WinogradConvolution> winograd_;
    int64_t cout_ = 0, cin_ = 0, kh_ = 0, kw_ = 0;
    int64_t panel_ = 8;  // channels per panel: the tiles' (8 on AVX-512, 4 on AVX2)
};

}  // namespace coreml::mil::ops

#include <memory>

#include "platform/coreml/mil/CompiledFunction.hpp"

namespace coreml::mil::ops {

/// For the compiler: the output slot of a conv step whose kernel runs on the
/// plane tiles with fp32 results (the only kind whose output pass can take
/// the ops after it), else -1.
int planeConvolutionOutput(const Kernel& kernel);

/// One kernel for a conv on the plane tiles and the ops after it that read
/// only its result: a residual add (`residual` the other operand's slot, -1
/// when there is none) and ReLU (`relu`), writing slot `output` in the conv's
/// output pass with the bits the ops give one after the other. `members`
/// are the steps it replaces, the conv first; they run as written for a call
/// whose residual differs in shape from the conv's result.
std::unique_ptr<Kernel> fusePlaneConvolutionOutput(std::vector<CompiledStep> members, int residual, bool relu, int output);

}  // namespace coreml::mil::ops
