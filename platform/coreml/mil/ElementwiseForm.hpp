#pragma once

// Element-wise float ops in the form the compiler fuses into one pass over
// the data: an op's tensor operands and a function applying the op to a run
// of elements, the same function its own kernel applies (so a fused chain
// gives the bits of the ops run one after another).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/coreml/ops/CpuFeatures.hpp"

namespace coreml::mil {

class OpBuilder;

/// The elements a fused chain computes per op in one go (a multiple of 16).
inline constexpr int64_t kFusedRun = 256;

struct ElementwiseForm {
    /// Applies the op to `n` elements (at most kFusedRun): operand k starts
    /// at in[k] and steps step[k] elements (1, or 0 for one value repeated
    /// along the run). `out` overlaps no operand.
    using Run = std::function<void(const float* const* in, const int64_t* step, float* out, int64_t n)>;

    /// The slots of the tensor operands, in the order `run` takes them.
    std::vector<int> operands;
    Run run;
};

/// Describes an op as an element-wise form, or nullopt when this use of it
/// is not one (integer operands, say). Called after the op's kernel was built.
using ElementwiseFactory = std::function<std::optional<ElementwiseForm>(OpBuilder&)>;

namespace elementwise {

/// Whole runs (kFusedRun elements) go through loops of a fixed length that
/// the compiler vectorises: 16 lanes where the processor has AVX-512 (the
/// same operations per element, so the same bits), else 4.
namespace detail {

inline bool wideVectors() { return ops::hasAvx512(); }

template <class F>
[[gnu::always_inline]] inline void unaryRun(F f, const float* __restrict a, float* __restrict out) {
    for (int64_t i = 0; i < kFusedRun; ++i) out[i] = f(a[i]);
}

template <class F>
[[gnu::target("avx512f")]] void unaryRunWide(F f, const float* __restrict a, float* __restrict out) {
    unaryRun(f, a, out);
}

/// One operand may be a single value (its step 0).
template <class F>
[[gnu::always_inline]] inline void binaryRun(F f, const float* __restrict a, bool aRun, const float* __restrict b, bool bRun,
                                             float* __restrict out) {
    if (aRun && bRun) {
        for (int64_t i = 0; i < kFusedRun; ++i) out[i] = static_cast<float>(f(a[i], b[i]));
    } else if (aRun) {
        const float y = b[0];
        for (int64_t i = 0; i < kFusedRun; ++i) out[i] = static_cast<float>(f(a[i], y));
    } else {
        const float x = a[0];
        for (int64_t i = 0; i < kFusedRun; ++i) out[i] = static_cast<float>(f(x, b[i]));
    }
}

template <class F>
[[gnu::target("avx512f")]] void binaryRunWide(F f, const float* __restrict a, bool aRun, const float* __restrict b, bool bRun,
                                              float* __restrict out) {
    binaryRun(f, a, aRun, b, bRun, out);
}

}  // namespace detail

/// The run of a function of one float.
template <class F>
ElementwiseForm::Run unary(F f) {
    return [f](const float* const* in, const int64_t* step, float* __restrict out, int64_t n) {
        const float* __restrict a = in[0];
        if (step[0] == 0) {
            const float v = f(a[0]);
            for (int64_t i = 0; i < n; ++i) out[i] = v;
        } else if (n == kFusedRun) {
            if (detail::wideVectors()) detail::unaryRunWide(f, a, out);
            else detail::unaryRun(f, a, out);
        } else {
            for (int64_t i = 0; i < n; ++i) out[i] = f(a[i]);
        }
    };
}

/// The run of a vector kernel f(in, out, count).
template <class F>
ElementwiseForm::Run vector(F f) {
    return [f](const float* const* in, const int64_t* step, float* out, int64_t n) {
        if (step[0] != 0) {
            f(in[0], out, n);
            return;
        }
        float v = 0;
        f(in[0], &v, 1);
        for (int64_t i = 0; i < n; ++i) out[i] = v;
    };
}

/// The run of a function of two floats.
template <class F>
ElementwiseForm::Run binary(F f) {
    return [f](const float* const* in, const int64_t* step, float* __restrict out, int64_t n) {
        const float* __restrict a = in[0];
        const float* __restrict b = in[1];
        if (step[0] == 0 && step[1] == 0) {
            const float v = static_cast<float>(f(a[0], b[0]));
            for (int64_t i = 0; i < n; ++i) out[i] = v;
        } else if (n == kFusedRun) {
            if (detail::wideVectors()) detail::binaryRunWide(f, a, step[0] != 0, b, step[1] != 0, out);
            else detail::binaryRun(f, a, step[0] != 0, b, step[1] != 0, out);
        } else {
            for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(f(a[i * step[0]], b[i * step[1]]));
        }
    };
}

}  // namespace elementwise

}  // namespace coreml::mil
