// Activations and softmax.

#include <cmath>
#include <type_traits>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/VectorMath.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

/// Elements from which an activation splits over the threads: plain
/// arithmetic, and functions that call the C library's exponentials.
constexpr int64_t kPlainGrain = 16384, kLibraryGrain = 1024;

/// Element-wise float activation made from the op's parameters: a function
/// of one float, or a vector kernel (in, out, count). Tensors of more than
/// `grain` elements split over the threads (a smaller grain for functions
/// that call the C library's exponentials: a decoder's 4096-wide MLP is
/// worth splitting then).
template <class Make>
void addActivation(OpRegistry& r, const char* name, Make make, int64_t grain = kPlainGrain) {
    r.add(name, [make, grain](OpBuilder& b) {
        b.expectOutputs(1);
        const Value x = b.input("x");
        if (!isFloat(x.dtype)) b.fail("expects a float input");
        auto fn = make(b);
        const int xs = x.slot, ys = b.output(0).slot;
        const DType t = b.output(0).dtype;
        return makeKernel([=](Frame& f) {
            const Tensor& a = f.in(xs);
            Tensor& out = f.output(ys, t, a.shape);
            const float* p = a.f32();
            float* o = out.f32();
            parallelFor(f.pool, a.count(), grain, [&](int64_t begin, int64_t end) {
                if constexpr (std::is_invocable_v<decltype(fn), float>) {
                    for (int64_t i = begin; i < end; ++i) o[i] = fn(p[i]);
                } else {
                    fn(p + begin, o + begin, end - begin);
                }
            });
        });
    });
    r.addElementwise(name, [make, grain](OpBuilder& b) -> std::optional<ElementwiseForm> {
        const Value x = b.input("x");
        auto fn = make(b);
        const bool costly = grain < kPlainGrain;
        if constexpr (std::is_invocable_v<decltype(fn), float>) return ElementwiseForm{{x.slot}, elementwise::unary(fn), costly};
        else return ElementwiseForm{{x.slot}, elementwise::vector(fn), costly};
    });
}

template <class F>
auto plain(F f) {
    return [f](OpBuilder&) { return f; };
}

/// Per-channel (axis 1) activations: fn(x, alpha[c], beta[c]).
template <class F>
void addChannelActivation(OpRegistry& r, const char* name, bool hasBeta, F fn) {
    r.add(name, [hasBeta, fn](OpBuilder& b) {
        b.expectOutputs(1);
        const Value x = b.input("x");
        if (!isFloat(x.dtype)) b.fail("expects a float input");
        const Tensor& alphaT = b.constTensor("alpha");
        std::vector<float> alpha(alphaT.f32(), alphaT.f32() + alphaT.count());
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
            if (a.shape.rank < 2 || a.shape[1] != static_cast<int64_t>(alpha.size()))
                runtimeFail("alpha of length " + std::to_string(alpha.size()) + " for input " + a.shape.text());
            Tensor& out = f.output(ys, t, a.shape);
            const AxisSplit s = splitAt(a.shape, 1);
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t c = 0; c < s.size; ++c) {
                    const int64_t base = (o * s.size + c) * s.inner;
                    for (int64_t i = 0; i < s.inner; ++i)
                        out.f32()[base + i] = fn(a.f32()[base + i], alpha[sz(c)], beta[sz(c)]);
                }
        });
    });
}

}  // namespace

void softmaxRows(const float* in, float* out, int64_t outer, int64_t size, int64_t inner, bool logarithm, ThreadPool* pool) {
    if (inner == 1 && !logarithm) {
        // Contiguous rows: vector max, exponentials and sum per row.
        parallelFor(pool, outer, std::max<int64_t>(1, 16384 / std::max<int64_t>(size, 1)), [&](int64_t begin, int64_t end) {
            for (int64_t o = begin; o < end; ++o) {
                const float* p = in + o * size;
                float* q = out + o * size;
                const float sum = vectorExpShiftedSum(p, vectorMax(p, size), q, size);
                vectorScale(q, 1.0f / sum, q, size);
            }
        });
        return;
    }
    parallelFor(pool, outer, std::max<int64_t>(1, 16384 / std::max<int64_t>(size * inner, 1)), [&](int64_t begin, int64_t end) {
        for (int64_t o = begin; o < end; ++o) {
            for (int64_t i = 0; i < inner; ++i) {
                const float* p = in + o * size * inner + i;
                float* q = out + o * size * inner + i;
                float m = -INFINITY;
                for (int64_t k = 0; k < size; ++k) m = std::max(m, p[k * inner]);
                double sum = 0;
                for (int64_t k = 0; k < size; ++k) {
                    const float e = std::exp(p[k * inner] - m);
                    sum += e;
                    if (!logarithm) q[k * inner] = e;
                }
                if (logarithm) {
                    const float l = static_cast<float>(std::log(sum));
                    for (int64_t k = 0; k < size; ++k) q[k * inner] = p[k * inner] - m - l;
                } else {
                    const float inv = static_cast<float>(1.0 / sum);
                    for (int64_t k = 0; k < size; ++k) q[k * inner] *= inv;
                }
            }
        }
    });
}

void registerActivationOps(OpRegistry& r) {
    addActivation(r, "relu", plain([](float v) { return v > 0 ? v : 0.0f; }));
    addActivation(r, "relu6", plain([](float v) { return std::min(std::max(v, 0.0f), 6.0f); }));
    addActivation(r, "sigmoid", plain(vectorSigmoid));
    addActivation(r, "silu", plain(vectorSilu));
    addActivation(r, "softplus", plain([](float v) { return std::log1p(std::exp(-std::fabs(v))) + std::max(v, 0.0f); }));
    addActivation(r, "softsign", plain([](float v) { return v / (1.0f + std::fabs(v)); }));
    addActivation(r, "elu", [](OpBuilder& b) {
        const float a = b.floatParam("alpha");
        return [a](float v) { return v > 0 ? v : a * (std::exp(v) - 1.0f); };
    }, kLibraryGrain);
    addActivation(r, "leaky_relu", [](OpBuilder& b) {
        const float a = b.floatParam("alpha", 0.01f);
        return [a](float v) { return v >= 0 ? v : a * v; };
    });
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
        return [a, c](float v) { return a * std::tanh(c * v); };
    });
    auto hardSigmoid = [](OpBuilder& b) {
        const float a = b.floatParam("alpha", 0.2f), c = b.floatParam("beta", 0.5f);
        return [a, c](float v) { return std::min(std::max(a * v + c, 0.0f), 1.0f); };
    };
    addActivation(r, "sigmoid_hard", hardSigmoid);
    addActivation(r, "clamped_relu", [](OpBuilder& b) {
        const float a = b.floatParam("alpha"), c = b.floatParam("beta");
        return [a, c](float v) { return v >= 0 ? std::min(v, c) : std::min(a * v, c); };
    });
    addActivation(r, "gelu", [](OpBuilder& b) {
        const std::string mode = b.stringParam("mode", "EXACT");
        if (mode != "EXACT" && mode != "TANH_APPROXIMATION" && mode != "SIGMOID_APPROXIMATION")
            b.fail("unknown gelu mode '" + mode + "'");
        const int m = mode == "EXACT" ? 0 : (mode == "TANH_APPROXIMATION" ? 1 : 2);
        return [m](float v) {
            if (m == 0) return 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f)));
            if (m == 1)
                return 0.5f * v * (1.0f + std::tanh(std::sqrt(2.0f / 3.14159265358979f) * (v + 0.044715f * v * v * v)));
            return v * sigmoid(1.702f * v);
        };
    }, kLibraryGrain);
    addChannelActivation(r, "prelu", false, [](float v, float a, float) { return v > 0 ? v : a * v; });
    addChannelActivation(r, "softplus_parametric", true,
                         [](float v, float a, float c) { return a * std::log1p(std::exp(c * v)); });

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
                const int ax = normalizeAxis(axis, a.shape.rank, "softmax");
                Tensor& out = f.output(ys, t, a.shape);
                const AxisSplit s = splitAt(a.shape, ax);
                softmaxRows(a.f32(), out.f32(), s.outer, s.size, s.inner, logarithm, f.pool);
            });
        });
    }
}

}  // namespace coreml::mil
