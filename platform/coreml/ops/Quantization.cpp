// Run-time quantize and dequantize, per tensor or per channel along one axis.

#include <cmath>

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// Quantize and dequantize share one scheme: a builder checks the op's types, reads its constant
// parameters into an Affine and returns a kernel that captures that Affine by copy. At each run
// the kernel sizes its output like the input and lets forEachChannel pair every element with its
// scale and zero point, while a small lambda does the arithmetic. The 8-bit integers are held as
// int32_t elements on both sides, so range limits come from explicit clamping and not from the
// storage.
struct Affine {
    std::vector<float> scale;
    std::vector<float> zeroPoint;  // empty: 0
    int64_t axis = 0;              // meaningful when scale has several values
    bool perChannel = false;
};

/// Reads scale, zero point and axis; a vector scale needs an axis, a scalar forbids it.
Affine affineParams(OpBuilder& b) {
    Affine a;
    const Tensor& scale = b.constTensor("scale");
    if (scale.shape.rank > 1) b.fail("'scale' must be a scalar or a vector");
    for (int64_t i = 0; i < scale.count(); ++i) {
        a.scale.push_back(static_cast<float>(scale.at(i)));
        // Tested after the conversion to float, since that is the value quantize divides by.
        if (a.scale.back() == 0) b.fail("'scale' must not be zero");
    }
    if (b.has("zero_point")) {
        const Tensor& zp = b.constTensor("zero_point");
        if (zp.shape.rank > 1 || (zp.count() != 1 && zp.count() != scale.count()))
            b.fail("'zero_point' must be a scalar or a vector of the scale's length");
        for (int64_t i = 0; i < zp.count(); ++i) a.zeroPoint.push_back(static_cast<float>(zp.at(i)));
    }
    // Rank decides, not length: a scale of shape [1] counts as a vector, so it needs an axis, and
    // that axis must then have size 1.
    a.perChannel = scale.shape.rank == 1 || (!a.zeroPoint.empty() && b.constTensor("zero_point").shape.rank == 1);
    if (a.perChannel != b.has("axis"))
        b.fail(a.perChannel ? "vector parameters need an 'axis'" : "'axis' is given only with vector parameters");
    if (a.perChannel) a.axis = b.intParam("axis");
    return a;
}

/// Calls f(i, scale, zeroPoint) for every element of a tensor of `shape`.
template <class F>
void forEachChannel(const Affine& a, const Shape& shape, F&& f) {
    if (!a.perChannel) {
        const float zp = a.zeroPoint.empty() ? 0.0f : a.zeroPoint[0];
        for (int64_t i = 0; i < shape.count(); ++i) f(i, a.scale[0], zp);
        return;
    }
    const int axis = normalizeAxis(a.axis, shape.rank, "quantization");
    const AxisSplit s = splitAt(shape, axis);
    // The longer of the two counts, because a vector scale may come with a single zero point or
    // none.
    const auto channels = static_cast<int64_t>(std::max(a.scale.size(), a.zeroPoint.size()));
    if (s.size != channels)
        runtimeFail("axis " + std::to_string(a.axis) + " has " + std::to_string(s.size) + " channels, the parameters " +
                    std::to_string(channels));
    // A single value serves every channel, and an empty zero point falls back to 0.
    auto pick = [](const std::vector<float>& v, int64_t c, float fallback) {
        return v.empty() ? fallback : v[v.size() == 1 ? 0 : sz(c)];
    };
    for (int64_t o = 0; o < s.outer; ++o)
        for (int64_t c = 0; c < s.size; ++c) {
            const float scale = pick(a.scale, c, 1.0f), zp = pick(a.zeroPoint, c, 0.0f);
            // For shape [2, 3, 4] and axis 1, o = 1 and c = 2 give (1 · 3 + 2) · 4 = 20, so this
            // channel's run is elements 20 to 23.
            const int64_t base = (o * s.size + c) * s.inner;
            for (int64_t k = 0; k < s.inner; ++k) f(base + k, scale, zp);
        }
}

std::unique_ptr<Kernel> makeQuantize(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("input");
    if (!isFloat(x.dtype)) b.fail("'input' must be fp16 or fp32");
    const std::string name = b.stringParam("output_dtype");
    const auto dtype = parseDType(name);
    if (!dtype || (*dtype != DType::int8 && *dtype != DType::uint8)) b.fail("'output_dtype' must be int8 or uint8");
    // Sharing the output's type also keeps the zero point within [lo, hi], which the NaN case in
    // the kernel relies on.
    if (b.has("zero_point") && b.constTensor("zero_point").dtype != *dtype)
        b.fail("'zero_point' must be of the output type " + name);
    if (b.output(0).dtype != *dtype) b.fail("declares " + std::string(dtypeName(b.output(0).dtype)) + " for " + name);
    const Affine a = affineParams(b);
    const float lo = *dtype == DType::int8 ? -128.0f : 0.0f, hi = *dtype == DType::int8 ? 127.0f : 255.0f;
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = *dtype](Frame& f) {
        const Tensor& in = f.in(xs);
        Tensor& out = f.output(ys, t, in.shape);
        const float* src = in.f32();
        int32_t* dst = out.i32();
        forEachChannel(a, in.shape, [&](int64_t i, float scale, float zp) {
            // The zero point is added after rounding: 1.25 at scale 0.5 and zero point 3 gives
            // 2.5, then 2, then 5, whereas adding first would round 5.5 to 6.
            const float q = std::nearbyint(src[i] / scale) + zp;  // ties to even
            // NaN must be caught before the clamp, which would let it through to an undefined
            // integer cast; it becomes the zero point, the code for 0. Infinities end at lo or hi.
            dst[i] = static_cast<int32_t>(std::isnan(q) ? zp : std::clamp(q, lo, hi));
        });
    });
}

std::unique_ptr<Kernel> makeDequantize(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("input");
    if (x.dtype != DType::int8 && x.dtype != DType::uint8) b.fail("'input' must be int8 or uint8");
    if (b.has("zero_point") && b.constTensor("zero_point").dtype != x.dtype)
        b.fail("'zero_point' must be of the input's type");
    const DType out = b.output(0).dtype;
    // The scale's type fixes the result's type, as the integer input says nothing about it.
    if (!isFloat(out) || b.constTensor("scale").dtype != out) b.fail("'scale' and the result must be of one float type");
    const Affine a = affineParams(b);
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot](Frame& f) {
        const Tensor& in = f.in(xs);
        Tensor& y = f.output(ys, out, in.shape);
        const int32_t* src = in.i32();
        float* dst = y.f32();
        forEachChannel(a, in.shape, [&](int64_t i, float scale, float zp) {
            // Undoes quantize up to its rounding and clamping: 5 with zero point 3 and scale 0.5
            // gives 1.0. The difference of two 8-bit values is exact in float, so only the product
            // rounds.
            dst[i] = (static_cast<float>(src[i]) - zp) * scale;
        });
    });
}

}  // namespace

void registerQuantizationOps(OpRegistry& r) {
    r.add("quantize", makeQuantize, 17);
    r.add("dequantize", makeDequantize, 17);
}

}  // namespace coreml::mil
