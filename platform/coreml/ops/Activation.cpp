// Activations and softmax.

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/VectorMath.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

/// Elements from which an activation splits over the threads.
constexpr int64_t kGrain = 16384;

/// An element-wise float activation (addFloatUnary's), in chunks of kGrain.
template <class Make>
void addActivation(OpRegistry& r, const char* name, Make make) {
    addFloatUnary(r, name, std::move(make), kGrain);
}

/// out[i] = scale · kernel(inner · in[i]) a block at a time (out may be in).
template <void (*Kernel)(const float*, float*, int64_t)>
void scaledKernel(const float* in, float* out, int64_t n, float scale, float inner) {
    // The input is only read; both scalings work on out. The kernel runs in place on out, so it
    // must accept equal source and destination pointers. Each block of 256 floats goes through its
    // three passes before the next one starts, so the passes find their values still in cache.
    // With n = 600 the blocks hold 256, 256 and 88 elements.
    constexpr int64_t kBlock = 256;
    for (int64_t i = 0; i < n; i += kBlock) {
        const int64_t m = std::min(kBlock, n - i);
        for (int64_t j = 0; j < m; ++j) out[i + j] = inner * in[i + j];
        Kernel(out + i, out + i, m);
        for (int64_t j = 0; j < m; ++j) out[i + j] *= scale;
    }
}

// Adapts a function without parameters to the maker form that addActivation takes: the builder is
// ignored and f is handed back. It serves both forms used below, one float at a time and (in, out,
// count) over a run.
template <class F>
auto plain(F f) {
    return [f](OpBuilder&) { return f; };
}

/// Per-channel (axis 1) activations: run(in, out, count, alpha[c], beta[c])
/// over each channel's run of elements.
template <class Run>
void addChannelActivation(OpRegistry& r, const char* name, bool hasBeta, Run run) {
    r.add(name, [hasBeta, run](OpBuilder& b) {
        b.expectOutputs(1);
        const Value x = b.input("x");
        if (!isFloat(x.dtype)) b.fail("expects a float input");
        const Tensor& alphaT = b.constTensor("alpha");
        // Copied so that the kernel, which runs after this builder has returned, holds its own
        // values through the by-value capture.
        std::vector<float> alpha(alphaT.f32(), alphaT.f32() + alphaT.count());
        // Zeros of alpha's length when the op has no beta, so the kernel can index beta[c] without
        // a special case.
        std::vector<float> beta(alpha.size(), 0.0f);
        if (hasBeta) {
            const Tensor& betaT = b.constTensor("beta");
            if (betaT.count() != alphaT.count()) b.fail("alpha and beta differ in length");
            beta.assign(betaT.f32(), betaT.f32() + betaT.count());
        }
        const int xs = x.slot, ys = b.output(0).slot;
        const DType t = b.output(0).dtype;
        return makeKernel([=](Frame& f) {
            const Tensor& a = f.in(xs);
            // Checked on each run, against the actual input: the loop below indexes alpha and beta
            // by channel. The lengths must match exactly, so a single alpha is not spread over
            // several channels.
            if (a.shape.rank < 2 || a.shape[1] != static_cast<int64_t>(alpha.size()))
                runtimeFail("alpha of length " + std::to_string(alpha.size()) + " for input " + a.shape.text());
            Tensor& out = f.output(ys, t, a.shape);
            const AxisSplit s = splitAt(a.shape, 1);
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t c = 0; c < s.size; ++c) {
                    // Start of channel c's run within outer index o. For shape [2, 3, 4, 5] the
                    // split is outer 2, size 3, inner 20, so o = 1, c = 2 starts at (1 · 3 + 2) ·
                    // 20 = 100.
                    const int64_t base = (o * s.size + c) * s.inner;
                    run(a.f32() + base, out.f32() + base, s.inner, alpha[sz(c)], beta[sz(c)]);
                }
        });
    });
}

}  // namespace

// Normalises along the middle axis of an outer × size × inner layout. Softmax over the last axis
// has inner 1 and takes the row path; other axes usually go by blocks of columns, so that memory
// is still read along its rows.
void softmaxRows(const float* in, float* out, int64_t outer, int64_t size, int64_t inner, bool logarithm, ThreadPool* pool) {
    if (inner == 1) {
        // Contiguous rows: vector max, exponentials and sum per row, then the
        // probabilities, or the log-probabilities x − max − log(sum).
        parallelFor(pool, outer, std::max<int64_t>(1, 16384 / std::max<int64_t>(size, 1)), [&](int64_t begin, int64_t end) {
            for (int64_t o = begin; o < end; ++o) {
                const float* p = in + o * size;
                float* q = out + o * size;
                // Subtracting the maximum first makes the largest exponent 0, so the exponentials
                // cannot overflow. They are left in q, and their sum is returned.
                const float m = vectorMax(p, size), sum = vectorExpShiftedSum(p, m, q, size);
                // Reads p again after q was filled, so in this case out must not overlap in.
                // Working from p avoids the logarithm of a probability that has underflowed to
                // zero.
                if (logarithm) vectorSubtract(p, m + std::log(sum), q, size);
                else vectorScale(q, 1.0f / sum, q, size);
            }
        });
        return;
    }
    // Along a strided axis: columns of `inner` in blocks (tasks of every
    // outer index and block) as wide as they can be (the longer a block's
    // row segments, the better the rows stream) while every thread finds
    // one, down to 16 columns, and no thread takes fewer than 16384 elements.
    const int64_t threads = pool ? pool->threadCount() : 1;
    // Example: outer 2, size 512, inner 100 and 4 threads give 102400 / 16384 = 6, clamped to 4
    // tasks, so 2 per outer index. Half of 100 is 50, rounded up to 64 columns (if kSoftmaxColumns
    // allows), which makes 2 blocks of 64 and 36 columns.
    const int64_t tasks = std::clamp<int64_t>(outer * size * inner / 16384, 1, threads);
    const int64_t perOuter = (tasks + outer - 1) / outer;
    const int64_t columns = std::min(inner, std::clamp<int64_t>(((inner + perOuter - 1) / perOuter + 15) / 16 * 16, 16, kSoftmaxColumns));
    const int64_t blocks = (inner + columns - 1) / columns;
    parallelFor(pool, outer * blocks, std::max<int64_t>(1, 16384 / std::max<int64_t>(size * columns, 1)), [&](int64_t begin, int64_t end) {
        for (int64_t task = begin; task < end; ++task) {
            // Tasks count through the blocks of one outer index before the next. In the example
            // above, task 3 is o = 1, first = 64, offset = 51264, with 36 columns left. Tasks
            // write disjoint columns, so they need no locking.
            const int64_t o = task / blocks, first = task % blocks * columns, offset = o * size * inner + first;
            vectorSoftmaxColumns(in + offset, out + offset, size, inner, std::min(columns, inner - first), logarithm);
        }
    });
}

// Parameters are read once, when an op is built; the returned functions carry them by value into
// the kernel.
void registerActivationOps(OpRegistry& r) {
    addActivation(r, "relu", plain([](float v) { return v > 0 ? v : 0.0f; }));
    addActivation(r, "relu6", plain([](float v) { return std::min(std::max(v, 0.0f), 6.0f); }));
    addActivation(r, "sigmoid", plain(vectorSigmoid));
    addActivation(r, "silu", plain(vectorSilu));
    addActivation(r, "softplus", plain(vectorSoftplus));
    addActivation(r, "softsign", plain([](float v) { return v / (1.0f + std::fabs(v)); }));
    addActivation(r, "elu", [](OpBuilder& b) {
        const float a = b.floatParam("alpha");
        return [a](const float* in, float* out, int64_t n) { vectorElu(in, a, out, n); };
    });
    addActivation(r, "leaky_relu", [](OpBuilder& b) {
        const float a = b.floatParam("alpha", 0.01f);
        return [a](float v) { return v >= 0 ? v : a * v; };
    });
    // Values at or above alpha pass unshifted: with alpha 1, 1.0 stays 1.0 and 0.99 becomes 0.
    addActivation(r, "thresholded_relu", [](OpBuilder& b) {
        const float a = b.floatParam("alpha", 1.0f);
        return [a](float v) { return v >= a ? v : 0.0f; };
    });
    addActivation(r, "linear_activation", [](OpBuilder& b) {
        const float a = b.floatParam("alpha"), c = b.floatParam("beta", 0.0f);
        return [a, c](float v) { return a * v + c; };
    });
    addActivation(r, "scaled_tanh", [](OpBuilder& b) {
        const float a = b.floatParam("alpha", 1.0f), c = b.floatParam("beta", 1.0f);
        // Computes alpha · tanh(beta · x): scaledKernel takes the outer factor before the inner
        // one.
        return [a, c](const float* in, float* out, int64_t n) { scaledKernel<vectorTanh>(in, out, n, a, c); };
    });
    auto hardSigmoid = [](OpBuilder& b) {
        const float a = b.floatParam("alpha", 0.2f), c = b.floatParam("beta", 0.5f);
        // With the defaults the ramp reaches 0 at x = −2.5 and 1 at x = 2.5; x = 1 gives 0.7.
        return [a, c](float v) { return std::min(std::max(a * v + c, 0.0f), 1.0f); };
    };
    addActivation(r, "sigmoid_hard", hardSigmoid);
    addActivation(r, "clamped_relu", [](OpBuilder& b) {
        const float a = b.floatParam("alpha"), c = b.floatParam("beta");
        // Beta caps both branches. The negative one needs it too: alpha −1 and beta 6 turn −10
        // into 10, then 6.
        return [a, c](float v) { return v >= 0 ? std::min(v, c) : std::min(a * v, c); };
    });
    addActivation(r, "gelu", [](OpBuilder& b) {
        const std::string mode = b.stringParam("mode", "EXACT");
        if (mode != "EXACT" && mode != "TANH_APPROXIMATION" && mode != "SIGMOID_APPROXIMATION")
            b.fail("unknown gelu mode '" + mode + "'");
        using Kernel = void (*)(const float*, float*, int64_t);
        // The mode is resolved to one function pointer here, so running the op compares no
        // strings.
        return mode == "EXACT" ? Kernel{vectorGeluExact} : (mode == "TANH_APPROXIMATION" ? vectorGeluTanh : vectorGeluSigmoid);
    });
    addChannelActivation(r, "prelu", false, [](const float* in, float* out, int64_t n, float a, float) {
        for (int64_t i = 0; i < n; ++i) out[i] = in[i] > 0 ? in[i] : a * in[i];
    });
    // alpha · log(1 + exp(beta · x)).
    addChannelActivation(r, "softplus_parametric", true,
                         [](const float* in, float* out, int64_t n, float a, float c) { scaledKernel<vectorSoftplus>(in, out, n, a, c); });

    for (const char* name : {"softmax", "log_softmax"}) {
        const bool logarithm = std::string(name) == "log_softmax";
        r.add(name, [logarithm](OpBuilder& b) {
            b.expectOutputs(1);
            const Value x = b.input("x");
            if (!isFloat(x.dtype)) b.fail("expects a float input");
            const int64_t axis = b.intParam("axis", -1);
            const int xs = x.slot, ys = b.output(0).slot;
            const DType t = b.output(0).dtype;
            return makeKernel([=](Frame& f) {
                const Tensor& a = f.in(xs);
                // Resolved on each run because a negative axis depends on the input's rank. For
                // [2, 8, 100], axis −1 splits into 16, 100, 1 and axis 1 into 2, 8, 100.
                const int ax = normalizeAxis(axis, a.shape.rank, "softmax");
                Tensor& out = f.output(ys, t, a.shape);
                const AxisSplit s = splitAt(a.shape, ax);
                softmaxRows(a.f32(), out.f32(), s.outer, s.size, s.inner, logarithm, f.pool);
            });
        });
    }
}

}  // namespace coreml::mil
