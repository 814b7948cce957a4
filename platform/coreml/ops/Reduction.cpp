// Reductions over axes, and reduce_argmax / reduce_argmin.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/CpuFeatures.hpp"
#include "platform/coreml/ops/Lanes.hpp"
#include "platform/coreml/ops/VectorMath.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

enum class Reduce { sum, mean, prod, max, min, sumSquare, l1, l2, logSum, logSumExp };

/// The reduced axes of a shape (all when `axes` is absent).
using AxisFlags = std::array<bool, kMaxRank>;

AxisFlags reducedAxes(const Shape& in, bool hasAxes, const std::vector<int64_t>& axes, const char* op) {
    AxisFlags reduced{};
    std::fill(reduced.begin(), reduced.begin() + in.rank, !hasAxes);
    for (int64_t a : axes) reduced[sz(normalizeAxis(a, in.rank, op))] = true;
    return reduced;
}

/// Calls f(inputIndex, outputIndex) for every element, the output index
/// being that of the element's group (reduced coordinates dropped).
template <class F>
void forEachGrouped(const Shape& in, const AxisFlags& reduced, F&& f) {
    int64_t outStrides[kMaxRank];
    int64_t s = 1;
    for (int d = in.rank - 1; d >= 0; --d) {
        outStrides[d] = reduced[sz(d)] ? 0 : s;
        if (!reduced[sz(d)]) s *= in[d];
    }
    forEachStrided(in, 0, outStrides, f);
}

/// Calls run(step) with the step r = step(r, v) that folds one more value
/// into a group's running result (every kind but logSumExp, which takes
/// two passes of its own).
template <class F>
void withStep(Reduce kind, F&& run) {
    switch (kind) {
        case Reduce::sum:
        case Reduce::mean:
        case Reduce::logSum: run([](double r, double v) { return r + v; }); break;
        case Reduce::prod: run([](double r, double v) { return r * v; }); break;
        case Reduce::max: run([](double r, double v) { return std::isnan(v) ? v : std::max(r, v); }); break;
        case Reduce::min: run([](double r, double v) { return std::isnan(v) ? v : std::min(r, v); }); break;
        case Reduce::sumSquare:
        case Reduce::l2: run([](double r, double v) { return r + v * v; }); break;
        case Reduce::l1: run([](double r, double v) { return r + std::fabs(v); }); break;
        case Reduce::logSumExp: break;
    }
}

std::unique_ptr<Kernel> makeReduce(OpBuilder& b, Reduce kind) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (storageOf(x.dtype) != Storage::f32 && storageOf(x.dtype) != Storage::i32) b.fail("expects a numeric input");
    const bool hasAxes = b.has("axes");
    const auto axes = b.intsParam("axes", {});
    const bool keepDims = b.boolParam("keep_dims", false);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const auto reduced = reducedAxes(a.shape, hasAxes, axes, "reduce");
        Shape shape;
        int64_t groupSize = 1;
        for (int d = 0; d < a.shape.rank; ++d) {
            if (reduced[sz(d)]) {
                groupSize *= a.shape[d];
                if (keepDims) shape.push(1);
            } else {
                shape.push(a.shape[d]);
            }
        }
        const int64_t groups = shape.count();
        Scratch<double> acc(f, sz(groups));
        const double init = kind == Reduce::prod ? 1.0
                            : kind == Reduce::max || kind == Reduce::logSumExp ? -std::numeric_limits<double>::infinity()
                            : kind == Reduce::min ? std::numeric_limits<double>::infinity()
                                                  : 0.0;
        std::fill(acc.data(), acc.data() + acc.size(), init);
        Scratch<double> maxima(f, kind == Reduce::logSumExp ? sz(groups) : 0);
        // One run of reduced axes [runStart, runEnd) of a float tensor (the
        // last axes, or axes between kept ones): per outer index o, the run's
        // rows of `inner` elements folded in order into the groups side by
        // side, over the threads (a normalisation over a long sequence has a
        // group per position, a power spectrum two planes to add). Each
        // group's values come in the order of the index walk below.
        int runStart = 0;
        while (runStart < a.shape.rank && !reduced[sz(runStart)]) ++runStart;
        int runEnd = runStart;
        while (runEnd < a.shape.rank && reduced[sz(runEnd)]) ++runEnd;
        bool oneRun = a.storage() == Storage::f32 && kind != Reduce::logSumExp;
        for (int d = runEnd; d < a.shape.rank; ++d) oneRun = oneRun && !reduced[sz(d)];
        if (oneRun) {
            int64_t outer = 1, inner = 1;
            for (int d = 0; d < runStart; ++d) outer *= a.shape[d];
            for (int d = runEnd; d < a.shape.rank; ++d) inner *= a.shape[d];
            const float* p = a.f32();
            ThreadPool* pool = groups * groupSize >= (int64_t{1} << 16) ? f.pool : nullptr;
            constexpr int64_t kBlock = 1024;
            const int64_t width = std::min(inner, kBlock), blocks = (inner + kBlock - 1) / kBlock;
            const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(groupSize * width, 1));
            if (kind == Reduce::max && inner == 1) {
                // Order does not matter for the largest value (NaN when one is NaN).
                parallelFor(pool, groups, grain, [&](int64_t begin, int64_t end) {
                    for (int64_t g = begin; g < end; ++g) acc[sz(g)] = groupSize ? vectorMax(p + g * groupSize, groupSize) : init;
                });
            } else {
                withStep(kind, [&](auto step) {
                    parallelFor(pool, outer * blocks, grain, [&](int64_t begin, int64_t end) {
                        for (int64_t task = begin; task < end; ++task) {
                            if (inner == 1) {
                                // The last axes: a group is one contiguous run.
                                double r = acc[sz(task)];
                                const float* run = p + task * groupSize;
                                for (int64_t k = 0; k < groupSize; ++k) r = step(r, static_cast<double>(run[k]));
                                acc[sz(task)] = r;
                                continue;
                            }
                            const int64_t o = task / blocks, i0 = task % blocks * kBlock, i1 = std::min(inner, i0 + kBlock);
                            double* r = acc.data() + o * inner;
                            for (int64_t k = 0; k < groupSize; ++k) {
                                const float* row = p + (o * groupSize + k) * inner;
                                for (int64_t i = i0; i < i1; ++i) r[i] = step(r[i], static_cast<double>(row[i]));
                            }
                        }
                    });
                });
            }
        } else if (kind == Reduce::logSumExp) {
            forEachGrouped(a.shape, reduced, [&](int64_t i, int64_t o) { acc[sz(o)] = std::max(acc[sz(o)], a.at(i)); });
            std::copy(acc.data(), acc.data() + acc.size(), maxima.data());
            std::fill(acc.data(), acc.data() + acc.size(), 0.0);
            forEachGrouped(a.shape, reduced, [&](int64_t i, int64_t o) {
                const double m = maxima[sz(o)];
                acc[sz(o)] += std::isinf(m) ? std::exp(a.at(i)) : std::exp(a.at(i) - m);
            });
        } else {
            withStep(kind, [&](auto step) {
                forEachGrouped(a.shape, reduced, [&](int64_t i, int64_t o) { acc[sz(o)] = step(acc[sz(o)], a.at(i)); });
            });
        }
        Tensor& out = f.output(ys, t, shape);
        for (int64_t g = 0; g < groups; ++g) {
            double r = acc[sz(g)];
            switch (kind) {
                case Reduce::mean: r = groupSize ? r / static_cast<double>(groupSize) : NAN; break;
                case Reduce::l2: r = std::sqrt(r); break;
                case Reduce::logSum: r = std::log(r); break;
                case Reduce::logSumExp: r = (std::isinf(maxima[sz(g)]) ? 0.0 : maxima[sz(g)]) + std::log(r); break;
                default: break;
            }
            if (out.storage() == Storage::f32) out.f32()[g] = static_cast<float>(r);
            else out.i32()[g] = static_cast<int32_t>(std::trunc(std::clamp(r, -2147483648.0, 2147483647.0)));
        }
    });
}

/// The first index of the largest (smallest) value of a contiguous float
/// line, as the scan in order finds it: values compared with > (<), so a NaN
/// never wins and a NaN first element stays the answer. Two vector passes
/// (the extremum of the ordered values, then the first element equal to it)
/// instead of a scan whose every step waits for the last comparison: a
/// decoder's scores over 8,193 tokens at every step.
template <class F>
int64_t lineExtremum(const float* p, int64_t n, bool isMax) {
    if (std::isnan(p[0])) return 0;
    F best = F::broadcast(p[0]);
    int64_t k = 0;
    // max/min give their second operand when the first is NaN: best stays ordered.
    for (; k + F::kLanes <= n; k += F::kLanes) {
        const F v = F::load(p + k);
        best = isMax ? max(v, best) : min(v, best);
    }
    float m = isMax ? reduceMax(best) : reduceMin(best);
    for (; k < n; ++k)
        if (!std::isnan(p[k])) m = isMax ? std::max(m, p[k]) : std::min(m, p[k]);
    const F target = F::broadcast(m);
    for (k = 0; k + F::kLanes <= n; k += F::kLanes)
        if (const unsigned found = bits(equal(F::load(p + k), target))) return k + __builtin_ctz(found);
    for (; k < n; ++k)
        if (p[k] == m) return k;
    return 0;
}

std::unique_ptr<Kernel> makeArg(OpBuilder& b, bool isMax) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int64_t axis = b.intParam("axis", -1);
    const bool keepDims = b.boolParam("keep_dims", false);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const int ax = normalizeAxis(axis, a.shape.rank, isMax ? "reduce_argmax" : "reduce_argmin");
        const AxisSplit s = splitAt(a.shape, ax);
        Shape shape;
        for (int d = 0; d < a.shape.rank; ++d) {
            if (d != ax) shape.push(a.shape[d]);
            else if (keepDims) shape.push(1);
        }
        Tensor& out = f.output(ys, t, shape);
        static const auto line = hasAvx512() ? entryPoint<F32x16, lineExtremum<F32x16>> : hasAvx2() ? entryPoint<F32x8, lineExtremum<F32x8>> : nullptr;
        if (a.storage() == Storage::f32 && s.inner == 1 && s.size > 0 && line) {
            for (int64_t o = 0; o < s.outer; ++o) out.i32()[o] = static_cast<int32_t>(line(a.f32() + o * s.size, s.size, isMax));
            return;
        }
        dispatchNumeric(a.storage(), [&](auto tag) {
            using T = decltype(tag);
            const T* p = typed<T>(a);
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t i = 0; i < s.inner; ++i) {
                    const T* line = p + o * s.size * s.inner + i;
                    int64_t best = 0;
                    for (int64_t k = 1; k < s.size; ++k) {
                        const T v = line[k * s.inner], cur = line[best * s.inner];
                        if (isMax ? v > cur : v < cur) best = k;
                    }
                    out.i32()[o * s.inner + i] = static_cast<int32_t>(best);
                }
        });
    });
}

}  // namespace

void registerReductionOps(OpRegistry& r) {
    const std::pair<const char*, Reduce> ops[] = {
        {"reduce_sum", Reduce::sum},          {"reduce_mean", Reduce::mean},       {"reduce_prod", Reduce::prod},
        {"reduce_max", Reduce::max},          {"reduce_min", Reduce::min},         {"reduce_sum_square", Reduce::sumSquare},
        {"reduce_l1_norm", Reduce::l1},       {"reduce_l2_norm", Reduce::l2},      {"reduce_log_sum", Reduce::logSum},
        {"reduce_log_sum_exp", Reduce::logSumExp},
    };
    for (const auto& [name, kind] : ops) {
        const Reduce k = kind;
        r.add(name, [k](OpBuilder& b) { return makeReduce(b, k); });
    }
    r.add("reduce_argmax", [](OpBuilder& b) { return makeArg(b, true); });
    r.add("reduce_argmin", [](OpBuilder& b) { return makeArg(b, false); });
}

}  // namespace coreml::mil
