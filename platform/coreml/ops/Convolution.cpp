// Convolutions and pooling: conv, conv_transpose and the pooling ops.
//
// conv (1-D to 3-D, groups, dilation, every pad type), conv_transpose and
// the pooling ops. Dense stride-1 1-D convolutions with constant weights
// (pointwise ones below AVX-512 aside) run as tiles of output channels ×
// positions over the input in place
// (LineConvolution.hpp); dense 2-D ones with constant weights and a column
// stride of 1 or 2 (pointwise ones of stride 1 aside) as tiles of output channels ×
// positions, which may also take the ReLU, or residual add and ReLU, after them
// (PlaneConvolution.hpp). Other dense convolutions are im2col (skipped for pointwise ones)
// and the packed product kernels; with constant weights the im2col is built
// a block of output positions at a time, each block small enough to stay in
// cache, and the blocks spread over the threads; a 1-D block whose taps all
// fall inside the input skips im2col (the product reads the input in place,
// its (channel, tap) columns through a grouped view). Depthwise ones run direct
// loops. conv_transpose of 8 or more input channels (one group) with
// constant 1-D weights runs by stride phases on the same tiles; with other
// weights of that kind it is one product over the input channels and a
// gather of the taps; otherwise direct loops, the output channels split over
// the threads.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "platform/coreml/mil/Blob.hpp"
#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/Gemm.hpp"
#include "platform/coreml/ops/LineConvolution.hpp"
#include "platform/coreml/ops/PlaneConvolution.hpp"
#include "platform/coreml/ops/QuantizedGemm.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/dsp/InstructionSet.hpp"

namespace coreml::mil {


namespace {

using namespace ops;

/// Spatial geometry, always as three dims (missing leading dims are 1).
struct Geometry {
    int spatial = 0;
    int64_t in[3] = {1, 1, 1}, kernel[3] = {1, 1, 1}, out[3] = {1, 1, 1};
    int64_t stride[3] = {1, 1, 1}, dilation[3] = {1, 1, 1}, before[3] = {0, 0, 0}, after[3] = {0, 0, 0};
    int64_t inCount() const { return in[0] * in[1] * in[2]; }
    int64_t outCount() const { return out[0] * out[1] * out[2]; }
    int64_t kernelCount() const { return kernel[0] * kernel[1] * kernel[2]; }
};

struct PadSpec {
    std::string type = "valid";
    std::vector<int64_t> pad, strides, dilations;
};

PadSpec padSpec(OpBuilder& b, bool allowSameLower) {
    PadSpec p;
    p.type = b.stringParam("pad_type", "valid");
    if (p.type != "valid" && p.type != "custom" && p.type != "same" && !(allowSameLower && p.type == "same_lower"))
        b.fail("unknown pad_type '" + p.type + "'");
    p.pad = b.intsParam("pad", {});
    p.strides = b.intsParam("strides", {});
    p.dilations = b.intsParam("dilations", {});
    for (int64_t v : p.strides)
        if (v <= 0) b.fail("strides must be positive");
    for (int64_t v : p.dilations)
        if (v <= 0) b.fail("dilations must be positive");
    for (int64_t v : p.pad)
        if (v < 0) b.fail("pad must not be negative");
    return p;
}

/// Fills the geometry of a convolution or pool over input spatial dims.
Geometry geometry(const Shape& x, const int64_t* kernel, const PadSpec& p, bool ceilMode = false) {
    Geometry g;
    g.spatial = x.rank - 2;
    if (g.spatial < 1 || g.spatial > 3) runtimeFail("expects 1 to 3 spatial dimensions, got input " + x.text());
    const int s = g.spatial;
    auto check = [&](const std::vector<int64_t>& v, std::size_t n, const char* name) {
        if (!v.empty() && v.size() != n) runtimeFail(std::string(name) + " has the wrong length");
    };
    check(p.strides, sz(s), "strides");
    check(p.dilations, sz(s), "dilations");
    if (p.type == "custom") check(p.pad, sz(2 * s), "pad");
    for (int i = 0; i < s; ++i) {
        const int j = 3 - s + i;
        g.in[j] = x[2 + i];
        g.kernel[j] = kernel[i];
        g.stride[j] = p.strides.empty() ? 1 : p.strides[sz(i)];
        g.dilation[j] = p.dilations.empty() ? 1 : p.dilations[sz(i)];
        const int64_t keff = (g.kernel[j] - 1) * g.dilation[j] + 1;
        if (p.type == "custom") {
            g.before[j] = p.pad.empty() ? 0 : p.pad[sz(2 * i)];
            g.after[j] = p.pad.empty() ? 0 : p.pad[sz(2 * i + 1)];
        } else if (p.type == "same" || p.type == "same_lower") {
            const int64_t outSize = (g.in[j] + g.stride[j] - 1) / g.stride[j];
            const int64_t total = std::max<int64_t>(0, (outSize - 1) * g.stride[j] + keff - g.in[j]);
            g.before[j] = p.type == "same" ? total / 2 : total - total / 2;
            g.after[j] = total - g.before[j];
        }
        const int64_t span = g.in[j] + g.before[j] + g.after[j] - keff;
        if (span < 0) runtimeFail("kernel larger than the padded input " + x.text());
        if (ceilMode) {
            g.out[j] = (span + g.stride[j] - 1) / g.stride[j] + 1;
            if ((g.out[j] - 1) * g.stride[j] >= g.in[j] + g.before[j] && (g.before[j] || g.after[j])) --g.out[j];
        } else {
            g.out[j] = span / g.stride[j] + 1;
        }
    }
    return g;
}

Shape outputShape(int64_t n, int64_t c, const Geometry& g) {
    Shape s{n, c};
    for (int i = 3 - g.spatial; i < 3; ++i) s.push(g.out[i]);
    return s;
}

/// im2col of one (batch, group) slice: rows (ci, k0, k1, k2), columns output positions.
void im2col(const float* x, int64_t channels, const Geometry& g, float* col) {
    const int64_t outCount = g.outCount();
    int64_t row = 0;
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t k0 = 0; k0 < g.kernel[0]; ++k0)
            for (int64_t k1 = 0; k1 < g.kernel[1]; ++k1)
                for (int64_t k2 = 0; k2 < g.kernel[2]; ++k2, ++row) {
                    float* dst = col + row * outCount;
                    const float* src = x + c * g.inCount();
                    int64_t o = 0;
                    for (int64_t o0 = 0; o0 < g.out[0]; ++o0) {
                        const int64_t i0 = o0 * g.stride[0] + k0 * g.dilation[0] - g.before[0];
                        for (int64_t o1 = 0; o1 < g.out[1]; ++o1) {
                            const int64_t i1 = o1 * g.stride[1] + k1 * g.dilation[1] - g.before[1];
                            const bool rowInside = i0 >= 0 && i0 < g.in[0] && i1 >= 0 && i1 < g.in[1];
                            const float* line = src + (i0 * g.in[1] + i1) * g.in[2];
                            for (int64_t o2 = 0; o2 < g.out[2]; ++o2, ++o) {
                                const int64_t i2 = o2 * g.stride[2] + k2 * g.dilation[2] - g.before[2];
                                dst[o] = rowInside && i2 >= 0 && i2 < g.in[2] ? line[i2] : 0.0f;
                            }
                        }
                    }
                }
}

/// A convolution over one spatial dimension: one input and output row, and
/// a kernel of one and no padding along the leading two.
bool isLine(const Geometry& g) {
    return g.out[0] == 1 && g.out[1] == 1 && g.in[0] == 1 && g.in[1] == 1 && g.kernel[0] == 1 && g.kernel[1] == 1 && g.before[0] == 0 &&
           g.before[1] == 0;
}

/// im2col of output positions [first, first + count) only, the rows split
/// over `pool`: rows (ci, k0, k1, k2) of `count` columns each. The positions
/// run as pieces of output lines (o0, o1 fixed): per row, the columns o2 whose
/// input column falls inside are one range, copied, the rest zeros.
void im2colColumns(const float* x, int64_t channels, const Geometry& g, int64_t first, int64_t count, float* col, ThreadPool* pool) {
    const int64_t kc = g.kernelCount(), rows = channels * kc;
    const int64_t firstO2 = first % g.out[2], firstLine = first / g.out[2];
    const int64_t firstO1 = firstLine % g.out[1], firstO0 = firstLine / g.out[1];
    parallelFor(rows * count >= 65536 ? pool : nullptr, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(count, 1)),
                [&](int64_t begin, int64_t end) {
                    int64_t c = begin / kc, tap = begin % kc;
                    int64_t k2 = tap % g.kernel[2], k1 = tap / g.kernel[2] % g.kernel[1], k0 = tap / (g.kernel[2] * g.kernel[1]);
                    for (int64_t row = begin; row < end; ++row) {
                        const float* src = x + c * g.inCount();
                        float* dst = col + row * count;
                        // Columns o2 in [lo, hi) read 0 ≤ o2·stride + offset < length; the others are padding.
                        const int64_t st = g.stride[2], offset = k2 * g.dilation[2] - g.before[2], length = g.in[2];
                        const int64_t lo = std::min(g.out[2], offset >= 0 ? 0 : (-offset + st - 1) / st);
                        const int64_t hi = std::max(lo, length - 1 - offset < 0 ? 0 : std::min(g.out[2], (length - 1 - offset) / st + 1));
                        int64_t o0 = firstO0, o1 = firstO1, o2 = firstO2;
                        for (int64_t i = 0; i < count;) {
                            const int64_t n = std::min(count - i, g.out[2] - o2);
                            const int64_t i0 = o0 * g.stride[0] + k0 * g.dilation[0] - g.before[0];
                            const int64_t i1 = o1 * g.stride[1] + k1 * g.dilation[1] - g.before[1];
                            float* d = dst + i;  // columns o2 … o2 + n − 1 of this line
                            if (i0 >= 0 && i0 < g.in[0] && i1 >= 0 && i1 < g.in[1]) {
                                const float* line = src + (i0 * g.in[1] + i1) * length;
                                const int64_t a = std::clamp(lo, o2, o2 + n), b = std::clamp(hi, a, o2 + n);
                                std::fill(d, d + (a - o2), 0.0f);
                                if (st == 1) std::copy(line + (a + offset), line + (b + offset), d + (a - o2));
                                else
                                    for (int64_t o = a; o < b; ++o) d[o - o2] = line[o * st + offset];
                                std::fill(d + (b - o2), d + n, 0.0f);
                            } else {
                                std::fill(d, d + n, 0.0f);
                            }
                            i += n;
                            o2 = 0;
                            if (++o1 == g.out[1]) o1 = 0, ++o0;
                        }
                        if (++k2 == g.kernel[2]) {
                            k2 = 0;
                            if (++k1 == g.kernel[1]) {
                                k1 = 0;
                                if (++k0 == g.kernel[0]) k0 = 0, ++c;
                            }
                        }
                    }
                });
}

/// Output positions per block of im2col columns: the block (rows × positions)
/// stays near 128 KiB, so it is written and read in cache, and a long input
/// needs no buffer of its whole im2col (hundreds of MB, fresh pages for every
/// call); blocks are narrowed until every thread gets one.
int64_t positionBlock(int64_t rows, int64_t positions, int threads) {
    const int64_t cached = std::max<int64_t>(32, (int64_t{1} << 15) / std::max<int64_t>(rows, 1) / 16 * 16);
    const int64_t shared = (positions + threads - 1) / threads;
    return std::max<int64_t>(16, std::min(cached, (shared + 15) / 16 * 16));
}

/// dst[o] += w · in[o · stride] for o in [lo, hi): a product then a sum per
/// position (no fused multiply-add), four positions at a time where they
/// lie side by side.
void addTap(float* dst, int64_t lo, int64_t hi, float w, const float* in, int64_t stride) {
    int64_t o = lo;
    const __m128 wv = _mm_set1_ps(w);
    if (stride == 1) {
        for (; o + 4 <= hi; o += 4) _mm_storeu_ps(dst + o, _mm_add_ps(_mm_loadu_ps(dst + o), _mm_mul_ps(wv, _mm_loadu_ps(in + o))));
    } else if (stride == 2) {
        // The even elements of eight in a row; the eighth, in[2 · o + 7], is
        // read but not used, so the loop stops a position early.
        for (; o + 5 <= hi; o += 4) {
            const __m128 x = _mm_shuffle_ps(_mm_loadu_ps(in + 2 * o), _mm_loadu_ps(in + 2 * o + 4), _MM_SHUFFLE(2, 0, 2, 0));
            _mm_storeu_ps(dst + o, _mm_add_ps(_mm_loadu_ps(dst + o), _mm_mul_ps(wv, x)));
        }
    }
    for (; o < hi; ++o) dst[o] += w * in[o * stride];
}

/// One depthwise channel: dst = bias + Σ taps, taps outside the input skipped.
void depthwiseChannel(const float* src, const float* k, float bias, const Geometry& g, float* dst) {
    if (g.kernel[0] == 1 && g.out[0] == 1 && g.in[0] == 1 && g.before[0] == 0) {
        // One or two spatial dimensions: per output row, one pass per tap over
        // the positions it reaches. Each position still starts from the bias
        // and adds its taps in order, skipping those in the padding.
        const int64_t st = g.stride[2], inLength = g.in[2], outLength = g.out[2];
        for (int64_t o1 = 0; o1 < g.out[1]; ++o1) {
            float* row = dst + o1 * outLength;
            std::fill(row, row + outLength, bias);
            for (int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
                const int64_t i1 = o1 * g.stride[1] + k1 * g.dilation[1] - g.before[1];
                if (i1 < 0 || i1 >= g.in[1]) continue;
                const float* line = src + i1 * inLength;
                for (int64_t tap = 0; tap < g.kernel[2]; ++tap) {
                    const int64_t offset = tap * g.dilation[2] - g.before[2];
                    const int64_t lo = offset >= 0 ? 0 : (-offset + st - 1) / st;
                    const int64_t last = inLength - 1 - offset;
                    const int64_t hi = last < 0 ? 0 : std::min(outLength, last / st + 1);
                    addTap(row, lo, hi, k[k1 * g.kernel[2] + tap], line + offset, st);
                }
            }
        }
        return;
    }
    int64_t o = 0;
    for (int64_t o0 = 0; o0 < g.out[0]; ++o0)
        for (int64_t o1 = 0; o1 < g.out[1]; ++o1)
            for (int64_t o2 = 0; o2 < g.out[2]; ++o2, ++o) {
                float s = bias;
                int64_t ki = 0;
                for (int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
                    const int64_t i0 = o0 * g.stride[0] + k0 * g.dilation[0] - g.before[0];
                    for (int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
                        const int64_t i1 = o1 * g.stride[1] + k1 * g.dilation[1] - g.before[1];
                        const bool inside = i0 >= 0 && i0 < g.in[0] && i1 >= 0 && i1 < g.in[1];
                        for (int64_t k2 = 0; k2 < g.kernel[2]; ++k2, ++ki) {
                            const int64_t i2 = o2 * g.stride[2] + k2 * g.dilation[2] - g.before[2];
                            if (inside && i2 >= 0 && i2 < g.in[2]) s += src[(i0 * g.in[1] + i1) * g.in[2] + i2] * k[ki];
                        }
                    }
                }
                dst[o] = s;
            }
}

/// make(values) over the float values of the constant weight `w`: read from
/// the weight file while it is there (fp16 widened), else its own. The op
/// keeps what `make` packs, so the model may drop the original.
template <class Make>
auto packedWeight(OpBuilder& b, const Value& w, Make make) {
    if (const MappedConstant* m = b.mapped(w)) {
        const Tensor values = m->decode(DType::fp32, b.pool());
        auto packed = make(values);
        b.consumed(w);
        return packed;
    }
    const Tensor& values = b.constant(w, "weight");
    if (values.storage() != Storage::f32) b.fail("weight must be a float tensor");
    auto packed = make(values);
    b.consumed(w);
    return packed;
}

/// A 2-D conv on the plane tiles: the input, bias and result slots, its
/// padding and kernel size, and the packed weights.
class PlaneConvolutionKernel final : public Kernel {
public:
    PlaneConvolutionKernel(int x, int bias, int y, DType type, PadSpec pads, int64_t kh, int64_t kw,
                           std::shared_ptr<const PlaneConvolution> plane)
        : x_(x), bias_(bias), y_(y), type_(type), pads_(std::move(pads)), kernel_{kh, kw}, plane_(std::move(plane)) {}

    void run(Frame& f) const override { compute(f, y_, -1, false); }

    /// The convolution into slot `output`, the output pass adding slot
    /// `residual` (-1: none) and applying ReLU when asked; false, with
    /// nothing computed, when the residual is not an fp32 tensor of the
    /// result's shape.
    bool compute(Frame& f, int output, int residual, bool relu) const {
        const Tensor& a = f.in(x_);
        if (a.shape.rank != 4) runtimeFail("weight rank differs from the input rank");
        const int64_t n = a.shape[0], cin = a.shape[1], cout = plane_->outputChannels();
        if (cin != plane_->inputChannels())
            runtimeFail("weight [" + std::to_string(cout) + ", " + std::to_string(plane_->inputChannels()) + ", " +
                        std::to_string(kernel_[0]) + ", " + std::to_string(kernel_[1]) + "] does not fit input " + a.shape.text() +
                        " with 1 groups");
        const Tensor* biasT = bias_ >= 0 ? &f.in(bias_) : nullptr;
        if (biasT && biasT->count() != cout) runtimeFail("bias length differs from the output channels");
        const Geometry g = geometry(a.shape, kernel_, pads_);
        const Shape shape = outputShape(n, cout, g);
        const Tensor* res = residual >= 0 ? &f.in(residual) : nullptr;
        if (res && (!res->defined() || res->storage() != Storage::f32 || res->halfBits || res->list || !(res->shape == shape))) return false;
        Tensor& out = f.output(output, type_, shape);
        const PlaneConvolution::Geometry pg{g.in[1], g.in[2], g.out[1], g.out[2], g.stride[1], g.stride[2],
                                            g.dilation[1], g.dilation[2], g.before[1], g.before[2]};
        plane_->run(a.f32(), n, pg, out.f32(), biasT ? biasT->f32() : nullptr, type_ == DType::fp16,
                    PlaneConvolution::Epilogue{res ? res->f32() : nullptr, relu}, f.pool);
        return true;
    }

    int output() const { return y_; }
    DType type() const { return type_; }

private:
    int x_, bias_, y_;
    DType type_;
    PadSpec pads_;
    int64_t kernel_[2];
    std::shared_ptr<const PlaneConvolution> plane_;
};

/// A plane conv with the residual add and ReLU after it in its output pass.
class FusedPlaneConvolution final : public Kernel {
public:
    FusedPlaneConvolution(std::vector<CompiledStep> members, int residual, bool relu, int output)
        : members_(std::move(members)), residual_(residual), relu_(relu), output_(output) {}

    void run(Frame& f) const override {
        const auto& conv = static_cast<const PlaneConvolutionKernel&>(*members_.front().kernel);
        if (conv.compute(f, output_, residual_, relu_)) return;
        // Shapes the output pass cannot take: the ops as written, their
        // intermediate results dropped after.
        for (const CompiledStep& step : members_) step.run(f);
        for (std::size_t i = 0; i + 1 < members_.size(); ++i)
            for (int s : members_[i].outputs) f.release(s);
    }

private:
    std::vector<CompiledStep> members_;
    int residual_;
    bool relu_;
    int output_;
};

/// conv of `x` with the `weight` input, or with `fixed` weights (those of
/// conv_quantized, expanded at load).
std::unique_ptr<Kernel> convolution(OpBuilder& b, std::shared_ptr<const Tensor> fixed) {
    b.expectOutputs(1);
    const Value x = b.input("x"), w = fixed ? Value{} : b.input("weight");
    const auto bias = b.optionalInput("bias");
    if (!isFloat(x.dtype) || (!fixed && !isFloat(w.dtype))) b.fail("expects float operands");
    if (bias && !isFloat(bias->dtype)) b.fail("expects a float bias");
    const PadSpec pads = padSpec(b, true);
    const int64_t groups = b.intParam("groups", 1);
    if (groups <= 0) b.fail("groups must be positive");
    const int xs = x.slot, ws = w.slot, bs = bias ? bias->slot : -1, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    // Dense 2-D convolutions with constant weights and a column stride of 1 or 2: tiles of output channels × positions
    // (pointwise ones of stride 1 stay one product over the input as it is).
    const int64_t strideW = pads.strides.size() == 2 ? pads.strides[1] : 1;
    const bool pointwise = (fixed ? fixed->shape.rank == 4 && fixed->shape[2] * fixed->shape[3] == 1
                                  : w.rank() == 4 && w.shapeKnown() && w.dims[2] * w.dims[3] == 1) &&
                           std::all_of(pads.strides.begin(), pads.strides.end(), [](int64_t s) { return s == 1; });
    if (groups == 1 && x.rank() == 4 && !pointwise && PlaneConvolution::available()) {
        std::shared_ptr<const PlaneConvolution> plane;
        const auto make = [pool = b.pool()](const Tensor& v) {
            return std::make_shared<const PlaneConvolution>(v.f32(), v.shape[0], v.shape[1], v.shape[2], v.shape[3], pool);
        };
        if (fixed && fixed->shape.rank == 4 && fixed->shape[0] > 0 && PlaneConvolution::fits(fixed->shape[3], strideW)) {
            plane = make(*fixed);
        } else if (!fixed && b.isConstant(w) && w.rank() == 4 && w.shapeKnown() && w.dims[0] > 0 && PlaneConvolution::fits(w.dims[3], strideW)) {
            plane = packedWeight(b, w, make);
        }
        if (plane) {
            b.roundsOwnResults();
            const int64_t kh = fixed ? fixed->shape[2] : w.dims[2], kw = fixed ? fixed->shape[3] : w.dims[3];
            return std::make_unique<PlaneConvolutionKernel>(xs, bs, ys, t, pads, kh, kw, std::move(plane));
        }
    }
    // Dense stride-1 1-D convolutions with constant weights: tiles of output channels × positions. Below
    // AVX-512, pointwise ones are one product over the input as it is instead: the AVX2 line tile (4
    // channels × 24 positions, its inputs found through a table of offsets) ran a 0.6 B encoder's
    // pointwise convolutions at two thirds of the product kernels' rate; AVX-512's (8 × 48) keeps up.
    std::shared_ptr<const LineConvolution> line;
    const bool lineShape = groups == 1 && std::all_of(pads.strides.begin(), pads.strides.end(), [](int64_t s) { return s == 1; }) &&
                           LineConvolution::available();
    const int64_t shortestLineKernel = platform::dsp::instructionSet() == platform::dsp::InstructionSet::avx512 ? 1 : 2;
    if (lineShape && fixed && fixed->shape.rank == 3 && fixed->shape[0] > 0 && fixed->shape[2] >= shortestLineKernel) {
        line = std::make_shared<const LineConvolution>(fixed->f32(), fixed->shape[0], fixed->shape[1], fixed->shape[2]);
    } else if (lineShape && !fixed && b.isConstant(w) && w.rank() == 3 && w.shapeKnown() && w.dims[0] > 0 && w.dims[2] >= shortestLineKernel) {
        line = packedWeight(b, w, [](const Tensor& v) {
            return std::make_shared<const LineConvolution>(v.f32(), v.shape[0], v.shape[1], v.shape[2]);
        });
    }
    // Other dense convolutions with constant weights: [Cout, Cin·kernel] packed once.
    std::shared_ptr<const PackedMatrix> packed;
    if (!line && fixed && fixed->shape.rank >= 2 && fixed->shape[0] > 0 && groups == 1) {
        packed = std::make_shared<const PackedMatrix>(PackedMatrix::fromRows(fixed->f32(), fixed->shape[0], fixed->count() / fixed->shape[0], b.pool()));
    } else if (!line && !fixed && groups == 1 && b.isConstant(w) && w.rank() >= 2 && w.shapeKnown() && w.dims[0] > 0) {
        packed = std::make_shared<const PackedMatrix>(packedConstantRows(b, w, "weight"));
    }
    // fp16 results are rounded as each path writes them.
    const bool half = t == DType::fp16;
    b.roundsOwnResults();
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const Tensor& weight = fixed ? *fixed : f.in(ws);
        if (weight.shape.rank != a.shape.rank) runtimeFail("weight rank differs from the input rank");
        const int64_t n = a.shape[0], cin = a.shape[1], cout = weight.shape[0];
        if (cin % groups || cout % groups || weight.shape[1] != cin / groups)
            runtimeFail("weight " + weight.shape.text() + " does not fit input " + a.shape.text() + " with " +
                        std::to_string(groups) + " groups");
        const Tensor* biasT = bs >= 0 ? &f.in(bs) : nullptr;
        if (biasT && biasT->count() != cout) runtimeFail("bias length differs from the output channels");
        const Geometry g = geometry(a.shape, weight.shape.dims + 2, pads);
        Tensor& out = f.output(ys, t, outputShape(n, cout, g));
        const int64_t cgIn = cin / groups, cgOut = cout / groups, kc = g.kernelCount(), oc = g.outCount();
        float* Y = out.f32();
        if (line) {
            const LineConvolution::Geometry lg{g.in[2], g.out[2], g.dilation[2], g.before[2]};
            const Scratch<float> windows(f, static_cast<std::size_t>(line->scratchFloats(lg, f.pool)));
            for (int64_t b0 = 0; b0 < n; ++b0)
                line->run(a.f32() + b0 * cin * g.in[2], lg, Y + b0 * cout * oc, biasT ? biasT->f32() : nullptr, half, f.pool, windows.data());
            return;
        }
        if (packed) {
            // Yᵀ[positions, Cout] = colᵀ · Wᵀ, read and written through strides.
            const bool pointwise = kc == 1 && oc == g.inCount() && g.before[0] + g.before[1] + g.before[2] == 0 &&
                                   g.stride[0] * g.stride[1] * g.stride[2] == 1;
            if (pointwise) {
                for (int64_t b0 = 0; b0 < n; ++b0)
                    packed->multiply(MatrixView::columnMajor(a.f32() + b0 * cin * oc, oc), oc,
                                     OutputView::columnMajor(Y + b0 * cout * oc, oc).roundedToHalf(half), biasT ? biasT->f32() : nullptr, f.pool);
                return;
            }
            // Output positions in blocks, each its own im2col and product; each element's sum is the same whatever
            // the blocks. Several blocks spread over the threads (each thread its own column buffer); a single one
            // splits its rows and its product over them.
            const int64_t rows = cin * kc, block = positionBlock(rows, oc, f.pool ? f.pool->threadCount() : 1);
            const int64_t blocks = (oc + block - 1) / block;
            ThreadPool* inner = blocks >= 2 ? nullptr : f.pool;
            // 1-D: a block whose taps all fall inside the input reads it in place (rows (ci, k): k·dilation
            // apart, channels an input row apart), without im2col; blocks at the padded ends build theirs.
            const bool line = isLine(g);
            const int64_t st = g.stride[2], span = (g.kernel[2] - 1) * g.dilation[2] - g.before[2];
            for (int64_t b0 = 0; b0 < n; ++b0) {
                const float* src = a.f32() + b0 * cin * g.inCount();
                const OutputView y = OutputView::columnMajor(Y + b0 * cout * oc, oc).roundedToHalf(half);
                parallelFor(blocks >= 2 ? f.pool : nullptr, blocks, 1, [&](int64_t begin, int64_t end) {
                    thread_local std::vector<float> columns;
                    for (int64_t i = begin; i < end; ++i) {
                        const int64_t first = i * block, count = std::min(block, oc - first);
                        const OutputView part{y.data + first, y.rowStride, y.columnStride, y.halfRounding};
                        if (line && first * st - g.before[2] >= 0 && (first + count - 1) * st + span < g.in[2]) {
                            const MatrixView direct{src + first * st - g.before[2], st, g.dilation[2], g.kernel[2], g.in[2]};
                            packed->multiply(direct, count, part, biasT ? biasT->f32() : nullptr, inner);
                            continue;
                        }
                        columns.resize(std::max(columns.size(), sz(rows * block)));
                        im2colColumns(src, cin, g, first, count, columns.data(), inner);
                        packed->multiply(MatrixView::columnMajor(columns.data(), count), count, part, biasT ? biasT->f32() : nullptr, inner);
                    }
                });
            }
            return;
        }
        const float* W = weight.f32();
        if (cgIn == 1 && cgOut == 1) {
            // Depthwise: direct loops, channels split over the threads.
            const int64_t channels = n * cout;
            const int64_t work = oc * kc;
            parallelFor(channels * work >= 65536 ? f.pool : nullptr, channels, std::max<int64_t>(1, 16384 / std::max<int64_t>(work, 1)),
                        [&](int64_t begin, int64_t end) {
                            for (int64_t i = begin; i < end; ++i) {
                                const int64_t b0 = i / cout, c = i % cout;
                                float* channel = Y + (b0 * cout + c) * oc;
                                depthwiseChannel(a.f32() + (b0 * cin + c) * g.inCount(), W + c * kc, biasT ? biasT->f32()[c] : 0.0f, g,
                                                 channel);
                                if (half) roundToHalf(channel, oc, nullptr);
                            }
                        });
            return;
        }
        Buffer col = f.acquire(sz(cgIn * kc * oc) * sizeof(float));
        Scratch<std::byte> scratch(f, gemmScratchBytes(cgOut, oc, cgIn * kc, biasT != nullptr));
        for (int64_t b0 = 0; b0 < n; ++b0)
            for (int64_t gr = 0; gr < groups; ++gr) {
                float* dst = Y + (b0 * cout + gr * cgOut) * oc;
                if (biasT)
                    for (int64_t c = 0; c < cgOut; ++c) std::fill(dst + c * oc, dst + (c + 1) * oc, biasT->f32()[gr * cgOut + c]);
                im2col(a.f32() + (b0 * cin + gr * cgIn) * g.inCount(), cgIn, g, static_cast<float*>(col.data()));
                gemm(false, false, cgOut, oc, cgIn * kc, W + gr * cgOut * cgIn * kc, cgIn * kc,
                     static_cast<float*>(col.data()), oc, dst, oc, biasT != nullptr, f.pool, scratch.data());
                if (half) roundToHalf(dst, cgOut * oc, f.pool);
            }
        f.recycle(std::move(col));
    });
}

std::unique_ptr<Kernel> makeConv(OpBuilder& b) { return convolution(b, nullptr); }

/// conv with uint8 weights, expanded once: linear (W = Wq · quant_scale +
/// quant_bias, each a scalar or one value per output channel) or through a
/// lookup table (W = quant_scale[Wq], a table of 2^nbits values).
std::unique_ptr<Kernel> makeConvQuantized(OpBuilder& b) {
    const Value w = b.input("weight");
    if (w.dtype != DType::uint8) b.fail("'weight' must be a uint8 tensor");
    const Tensor& q = b.constant(w, "weight");
    if (q.shape.rank < 3 || q.shape[0] <= 0) b.fail("'weight' must be [Cout, Cin/groups, kernel...]");
    const std::string type = b.stringParam("quantization_type");
    const int64_t nbits = b.intParam("nbits", 8);
    if (nbits < 1 || nbits > 8) b.fail("'nbits' must be between 1 and 8, not " + std::to_string(nbits));
    const Tensor& scale = b.constTensor("quant_scale");
    const int64_t cout = q.shape[0], perChannel = q.count() / cout, n = q.count();
    auto expanded = std::make_shared<Tensor>();
    expanded->dtype = DType::fp32;
    expanded->shape = q.shape;
    expanded->buffer = Buffer(sz(n) * sizeof(float));
    expanded->data = expanded->buffer.data();
    float* out = expanded->f32();
    const int32_t* levels = q.i32();
    const int64_t limit = int64_t{1} << nbits;
    for (int64_t i = 0; i < n; ++i)
        if (levels[i] < 0 || levels[i] >= limit)
            b.fail("'weight' holds " + std::to_string(levels[i]) + ", beyond " + std::to_string(nbits) + " bits");
    if (type == "linear") {
        const Tensor& offset = b.constTensor("quant_bias");
        auto channelValues = [&](const Tensor& t, const char* name) {
            if (t.count() != 1 && t.count() != cout)
                b.fail(std::string("'") + name + "' must hold one value or one per output channel (" + std::to_string(cout) + "), not " +
                       std::to_string(t.count()));
            return [&t](int64_t c) { return t.f32()[t.count() == 1 ? 0 : c]; };
        };
        const auto s = channelValues(scale, "quant_scale");
        const auto o = channelValues(offset, "quant_bias");
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(levels[i]) * s(i / perChannel) + o(i / perChannel);
    } else if (type == "lut") {
        if (scale.count() != limit)
            b.fail("'quant_scale' must be a table of " + std::to_string(limit) + " values for " + std::to_string(nbits) + " bits, not " +
                   std::to_string(scale.count()));
        for (int64_t i = 0; i < n; ++i) out[i] = scale.f32()[levels[i]];
    } else {
        b.fail("'quantization_type' must be \"linear\" or \"lut\", not \"" + type + "\"");
    }
    b.consumed(w);
    return convolution(b, std::move(expanded));
}

std::unique_ptr<Kernel> makeConvTranspose(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x"), w = b.input("weight");
    const auto bias = b.optionalInput("bias");
    if (!isFloat(x.dtype) || !isFloat(w.dtype)) b.fail("expects float operands");
    PadSpec pads = padSpec(b, false);
    const int64_t groups = b.intParam("groups", 1);
    if (groups <= 0) b.fail("groups must be positive");
    const bool hasOutputShape = b.has("output_shape");
    const auto outputShapeParam = b.intsParam("output_shape", {});
    const int xs = x.slot, ws = w.slot, bs = bias ? bias->slot : -1, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    // 1-D, one group, constant weights of 8 or more input channels: by stride phases.
    std::shared_ptr<const TransposedLineConvolution> phased;
    if (groups == 1 && LineConvolution::available() && b.isConstant(w) && w.rank() == 3 && w.shapeKnown() && w.dims[0] >= 8 &&
        w.dims[1] * w.dims[2] > 4) {
        phased = packedWeight(b, w, [](const Tensor& v) {
            return std::make_shared<const TransposedLineConvolution>(v.f32(), v.shape[0], v.shape[1], v.shape[2]);
        });
    }
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const Tensor& weight = f.in(ws);
        const int s = a.shape.rank - 2;
        if (s < 1 || s > 3 || weight.shape.rank != a.shape.rank) runtimeFail("expects 1 to 3 spatial dimensions");
        const int64_t n = a.shape[0], cin = a.shape[1];
        if (weight.shape[0] != cin || cin % groups) runtimeFail("weight " + weight.shape.text() + " does not fit input " + a.shape.text());
        const int64_t cgIn = cin / groups, cgOut = weight.shape[1], cout = cgOut * groups;
        const Tensor* biasT = bs >= 0 ? &f.in(bs) : nullptr;
        if (biasT && biasT->count() != cout) runtimeFail("bias length differs from the output channels");
        int64_t in[3] = {1, 1, 1}, k[3] = {1, 1, 1}, st[3] = {1, 1, 1}, dl[3] = {1, 1, 1}, full[3] = {1, 1, 1}, crop[3] = {0, 0, 0},
                outD[3] = {1, 1, 1};
        for (int i = 0; i < s; ++i) {
            const int j = 3 - s + i;
            in[j] = a.shape[2 + i];
            k[j] = weight.shape[2 + i];
            st[j] = pads.strides.size() == sz(s) ? pads.strides[sz(i)] : 1;
            dl[j] = pads.dilations.size() == sz(s) ? pads.dilations[sz(i)] : 1;
            full[j] = (in[j] - 1) * st[j] + (k[j] - 1) * dl[j] + 1;
            if (pads.type == "custom" && pads.pad.size() == sz(2 * s)) {
                crop[j] = pads.pad[sz(2 * i)];
                outD[j] = full[j] - pads.pad[sz(2 * i)] - pads.pad[sz(2 * i + 1)];
            } else if (pads.type == "same") {
                outD[j] = in[j] * st[j];
                crop[j] = std::max<int64_t>(0, full[j] - outD[j]) / 2;
            } else {
                outD[j] = full[j];
            }
            if (hasOutputShape) {
                if (outputShapeParam.size() != sz(a.shape.rank)) runtimeFail("output_shape has the wrong length");
                outD[j] = outputShapeParam[sz(2 + i)];
            }
            if (outD[j] < 0) runtimeFail("negative output size");
        }
        Shape shape{n, cout};
        for (int i = 3 - s; i < 3; ++i) shape.push(outD[i]);
        Tensor& out = f.output(ys, t, shape);
        const int64_t fullCount = full[0] * full[1] * full[2], inCount = in[0] * in[1] * in[2], kc = k[0] * k[1] * k[2];
        const auto cropped = [&](const std::vector<float>& acc, float* dst) {
            int64_t o = 0;
            for (int64_t o0 = 0; o0 < outD[0]; ++o0)
                for (int64_t o1 = 0; o1 < outD[1]; ++o1)
                    for (int64_t o2 = 0; o2 < outD[2]; ++o2, ++o) {
                        const int64_t p0 = o0 + crop[0], p1 = o1 + crop[1], p2 = o2 + crop[2];
                        dst[o] = p0 < full[0] && p1 < full[1] && p2 < full[2] ? acc[sz((p0 * full[1] + p1) * full[2] + p2)] : 0.0f;
                    }
        };
        if (phased) {
            const TransposedLineConvolution::Geometry pg{in[2], st[2], dl[2], crop[2], outD[2]};
            const Scratch<float> windows(f, static_cast<std::size_t>(phased->scratchFloats(pg, f.pool)));
            for (int64_t b0 = 0; b0 < n; ++b0)
                phased->run(a.f32() + b0 * cin * inCount, pg, out.f32() + b0 * cout * outD[2], biasT ? biasT->f32() : nullptr, f.pool,
                            windows.data());
            return;
        }
        if (groups == 1 && cin >= 8) {
            // Z[(co, tap), j] = Σ_ci W[ci, co, tap] · x[ci, j] as one product, then
            // each output channel gathers its taps at j·stride + tap·dilation.
            const int64_t rows = cout * kc;
            Buffer products = f.acquire(sz(rows * inCount) * sizeof(float));
            float* Z = static_cast<float*>(products.data());
            for (int64_t b0 = 0; b0 < n; ++b0) {
                gemm(true, false, rows, inCount, cin, weight.f32(), rows, a.f32() + b0 * cin * inCount, inCount, Z, inCount, false, f.pool);
                parallelFor(cout * kc * inCount >= 65536 ? f.pool : nullptr, cout, std::max<int64_t>(1, 65536 / std::max<int64_t>(kc * inCount, 1)),
                            [&](int64_t begin, int64_t end) {
                                std::vector<float> acc(sz(fullCount));
                                for (int64_t co = begin; co < end; ++co) {
                                    std::fill(acc.begin(), acc.end(), biasT ? biasT->f32()[co] : 0.0f);
                                    for (int64_t k0 = 0; k0 < k[0]; ++k0)
                                        for (int64_t k1 = 0; k1 < k[1]; ++k1)
                                            for (int64_t k2 = 0; k2 < k[2]; ++k2) {
                                                const float* z = Z + (co * kc + (k0 * k[1] + k1) * k[2] + k2) * inCount;
                                                for (int64_t j0 = 0; j0 < in[0]; ++j0)
                                                    for (int64_t j1 = 0; j1 < in[1]; ++j1) {
                                                        const int64_t p0 = j0 * st[0] + k0 * dl[0], p1 = j1 * st[1] + k1 * dl[1];
                                                        float* line = acc.data() + (p0 * full[1] + p1) * full[2] + k2 * dl[2];
                                                        const float* values = z + (j0 * in[1] + j1) * in[2];
                                                        for (int64_t j2 = 0; j2 < in[2]; ++j2) line[j2 * st[2]] += values[j2];
                                                    }
                                            }
                                    cropped(acc, out.f32() + (b0 * cout + co) * outD[0] * outD[1] * outD[2]);
                                }
                            });
            }
            f.recycle(std::move(products));
            return;
        }
        // Output channels are independent: split over the threads, each summing in the same order.
        const int64_t perChannel = cgIn * inCount * kc;
        parallelFor(n * cout * perChannel >= 65536 ? f.pool : nullptr, n * cout, std::max<int64_t>(1, 65536 / std::max<int64_t>(perChannel, 1)),
                    [&](int64_t begin, int64_t end) {
            std::vector<float> acc(sz(fullCount));
            for (int64_t item = begin; item < end; ++item) {
                const int64_t b0 = item / cout, co = item % cout;
                std::fill(acc.begin(), acc.end(), biasT ? biasT->f32()[co] : 0.0f);
                const int64_t gr = co / cgOut, cl = co % cgOut;
                for (int64_t ci = 0; ci < cgIn; ++ci) {
                    const int64_t cIn = gr * cgIn + ci;
                    const float* src = a.f32() + (b0 * cin + cIn) * inCount;
                    const float* wk = weight.f32() + (cIn * cgOut + cl) * kc;
                    for (int64_t j0 = 0; j0 < in[0]; ++j0)
                        for (int64_t j1 = 0; j1 < in[1]; ++j1)
                            for (int64_t j2 = 0; j2 < in[2]; ++j2) {
                                const float v = src[(j0 * in[1] + j1) * in[2] + j2];
                                for (int64_t k0 = 0; k0 < k[0]; ++k0)
                                    for (int64_t k1 = 0; k1 < k[1]; ++k1)
                                        for (int64_t k2 = 0; k2 < k[2]; ++k2) {
                                            const int64_t p0 = j0 * st[0] + k0 * dl[0], p1 = j1 * st[1] + k1 * dl[1], p2 = j2 * st[2] + k2 * dl[2];
                                            acc[sz((p0 * full[1] + p1) * full[2] + p2)] += v * wk[(k0 * k[1] + k1) * k[2] + k2];
                                        }
                            }
                }
                cropped(acc, out.f32() + (b0 * cout + co) * outD[0] * outD[1] * outD[2]);
            }
                    });
    });
}

enum class Pool { avg, max, l2 };

std::unique_ptr<Kernel> makePool(OpBuilder& b, Pool kind) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (!isFloat(x.dtype)) b.fail("expects a float input");
    const auto kernel = b.intsParam("kernel_sizes");
    for (int64_t k : kernel)
        if (k <= 0) b.fail("kernel_sizes must be positive");
    const PadSpec pads = padSpec(b, true);
    const bool ceilMode = b.boolParam("ceil_mode", false);
    const bool exclude = kind == Pool::avg && b.boolParam("exclude_padding_from_average", false);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        if (static_cast<int>(kernel.size()) != a.shape.rank - 2) runtimeFail("kernel_sizes length differs from the spatial rank");
        const Geometry g = geometry(a.shape, kernel.data(), pads, ceilMode);
        const int64_t nc = a.shape[0] * a.shape[1];
        Tensor& out = f.output(ys, t, outputShape(a.shape[0], a.shape[1], g));
        for (int64_t p = 0; p < nc; ++p) {
            const float* src = a.f32() + p * g.inCount();
            float* dst = out.f32() + p * g.outCount();
            int64_t o = 0;
            for (int64_t o0 = 0; o0 < g.out[0]; ++o0)
                for (int64_t o1 = 0; o1 < g.out[1]; ++o1)
                    for (int64_t o2 = 0; o2 < g.out[2]; ++o2, ++o) {
                        double acc = kind == Pool::max ? -std::numeric_limits<double>::infinity() : 0.0;
                        int64_t counted = 0;
                        for (int64_t k0 = 0; k0 < g.kernel[0]; ++k0)
                            for (int64_t k1 = 0; k1 < g.kernel[1]; ++k1)
                                for (int64_t k2 = 0; k2 < g.kernel[2]; ++k2) {
                                    const int64_t i0 = o0 * g.stride[0] + k0 - g.before[0];
                                    const int64_t i1 = o1 * g.stride[1] + k1 - g.before[1];
                                    const int64_t i2 = o2 * g.stride[2] + k2 - g.before[2];
                                    if (i0 < 0 || i0 >= g.in[0] || i1 < 0 || i1 >= g.in[1] || i2 < 0 || i2 >= g.in[2]) continue;
                                    const double v = src[(i0 * g.in[1] + i1) * g.in[2] + i2];
                                    ++counted;
                                    if (kind == Pool::max) acc = std::max(acc, v);
                                    else if (kind == Pool::avg) acc += v;
                                    else acc += v * v;
                                }
                        if (kind == Pool::avg) acc /= static_cast<double>(exclude ? std::max<int64_t>(counted, 1) : g.kernelCount());
                        if (kind == Pool::l2) acc = std::sqrt(acc);
                        dst[o] = static_cast<float>(acc);
                    }
        }
    });
}

}  // namespace

namespace ops {

int planeConvolutionOutput(const Kernel& kernel) {
    const auto* conv = dynamic_cast<const PlaneConvolutionKernel*>(&kernel);
    return conv && conv->type() == DType::fp32 ? conv->output() : -1;
}

std::unique_ptr<Kernel> fusePlaneConvolutionOutput(std::vector<CompiledStep> members, int residual, bool relu, int output) {
    return std::make_unique<FusedPlaneConvolution>(std::move(members), residual, relu, output);
}

}  // namespace ops

void registerConvolutionOps(OpRegistry& r) {
    r.add("conv", makeConv);
    r.add("conv_quantized", makeConvQuantized);
    r.add("conv_transpose", makeConvTranspose);
    r.add("avg_pool", [](OpBuilder& b) { return makePool(b, Pool::avg); });
    r.add("max_pool", [](OpBuilder& b) { return makePool(b, Pool::max); });
    r.add("l2_pool", [](OpBuilder& b) { return makePool(b, Pool::l2); });
}

}  // namespace coreml::mil
