#pragma once

// Element-wise float ops in the form the compiler fuses into one pass over
// the data: an op's tensor operands and a function applying the op to a run
// of elements, the same function its own kernel applies (so a fused chain
// gives the bits of the ops run one after another).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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

/// The run of a function of one float.
template <class F>
ElementwiseForm::Run unary(F f) {
    return [f](const float* const* in, const int64_t* step, float* __restrict out, int64_t n) {
        const float* __restrict a = in[0];
        if (step[0] == 0) {
            const float v = f(a[0]);
            for (int64_t i = 0; i < n; ++i) out[i] = v;
        } else if (n == kFusedRun) {
            for (int64_t i = 0; i < kFusedRun; ++i) out[i] = f(a[i]);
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
        if (step[0] != 0 && step[1] != 0) {
            if (n == kFusedRun) {
                for (int64_t i = 0; i < kFusedRun; ++i) out[i] = static_cast<float>(f(a[i], b[i]));
            } else {
                for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(f(a[i], b[i]));
            }
        } else if (step[0] != 0) {
            const float y = b[0];
            if (n == kFusedRun) {
                for (int64_t i = 0; i < kFusedRun; ++i) out[i] = static_cast<float>(f(a[i], y));
            } else {
                for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(f(a[i], y));
            }
        } else if (step[1] != 0) {
            const float x = a[0];
            if (n == kFusedRun) {
                for (int64_t i = 0; i < kFusedRun; ++i) out[i] = static_cast<float>(f(x, b[i]));
            } else {
                for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(f(x, b[i]));
            }
        } else {
            const float v = static_cast<float>(f(a[0], b[0]));
            for (int64_t i = 0; i < n; ++i) out[i] = v;
        }
    };
}

}  // namespace elementwise

}  // namespace coreml::mil
