#pragma once

// Dense 1-D convolutions of stride 1 with constant weights (one group) as
// tiles of output channels × output positions. A tile's sums run over the
// depth (input channel, tap) in order, each a chain of multiply-adds from
// zero as the packed products compute it, reading the input rows in place
// (a zero-padded copy of the tile's window only where its taps reach the
// padding), and go straight into the output rows with the bias and any fp16
// rounding: the bits of im2col and the packed product, without the column
// buffer or the transposed write of the product's tiles. The weights are
// packed once, eight output channels to a panel.

#include <cstdint>
#include <vector>

namespace coreml::mil {
class ThreadPool;
}

namespace coreml::mil::ops {

class LineConvolution {
public:
    /// Whether this processor has the tile kernels (AVX-512, or AVX2 with FMA and F16C).
    static bool available();

    /// Packs W[cout][cin][kernel] (row-major floats).
    LineConvolution(const float* w, int64_t cout, int64_t cin, int64_t kernel);

    struct Geometry {
        int64_t length = 0;     // input positions
        int64_t outLength = 0;  // output positions
        int64_t dilation = 1;
        int64_t before = 0;  // padding before the first input position
    };

    /// y[cout][outLength] = the convolution of x[cin][length] (+ bias[cout]
    /// when given), rounded to fp16 values when `half`; tiles spread over
    /// `pool` (may be null) when the product is large enough.
    /// `scratch` holds scratchFloats(g, pool) floats (the padded windows of
    /// each thread), so a call allocates nothing.
    void run(const float* x, const Geometry& g, float* y, const float* bias, bool half, ThreadPool* pool, float* scratch) const;
    int64_t scratchFloats(const Geometry& g, const ThreadPool* pool) const;

    int64_t outputChannels() const { return cout_; }
    int64_t inputChannels() const { return cin_; }
    int64_t kernel() const { return kernel_; }

private:
    std::vector<float> panels_;  // [ceil(cout / 8)][cin · kernel][8], zero beyond cout
    int64_t cout_ = 0, cin_ = 0, kernel_ = 0;
};

/// A transposed 1-D convolution (one group, constant weights) by stride
/// phases, without a zero-stuffed input or a product over every tap: output
/// position P = j · stride + t · dilation gathers, per residue of P modulo
/// the stride, the taps of that residue, each a product over the input
/// channels (a chain of multiply-adds from zero, channels in order) at a
/// shifted input position, added to the bias in tap order: the bits of the
/// product over the input followed by the ordered overlap-add.
class TransposedLineConvolution {
public:
    /// Packs W[cin][cout][kernel] (row-major floats).
    TransposedLineConvolution(const float* w, int64_t cin, int64_t cout, int64_t kernel);

    struct Geometry {
        int64_t length = 0;  // input positions
        int64_t stride = 1, dilation = 1;
        int64_t crop = 0;       // leading positions of the full output dropped
        int64_t outLength = 0;  // output positions (beyond the full output: zeros)
    };

    /// y[cout][outLength] from x[cin][length] (+ bias[cout] when given).
    /// `scratch` holds scratchFloats(g, pool) floats (each thread's window and sums).
    void run(const float* x, const Geometry& g, float* y, const float* bias, ThreadPool* pool, float* scratch) const;
    int64_t scratchFloats(const Geometry& g, const ThreadPool* pool) const;

private:
    std::vector<float> panels_;  // [kernel][ceil(cout / 8)][cin][8], zero beyond cout
    int64_t cin_ = 0, cout_ = 0, kernel_ = 0;
};

}  // namespace coreml::mil::ops
