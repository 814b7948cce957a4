// Sorting and scans: argsort, topk and cumsum.

#include <cmath>
#include <numeric>

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// Computes running sums, sort orders and the leading k elements along one axis. The builders read
// parameters and slots once and return a lambda that holds them by value; the axis and the shapes
// are resolved when the kernel runs. The input is viewed as outer × size × inner around the axis,
// so element k of a line sits at (o * size + k) * inner + i. argsort and topk both order a line
// through sortLine, reusing one index vector from line to line. registerSortingOps binds the
// builders to their op names.
std::unique_ptr<Kernel> makeCumsum(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int64_t axis = b.intParam("axis", 0);
    const bool exclusive = b.boolParam("exclusive", false), reverse = b.boolParam("reverse", false);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const int ax = normalizeAxis(axis, a.shape.rank, "cumsum");
        Tensor& out = f.output(ys, t, a.shape);
        const AxisSplit s = splitAt(a.shape, ax);
        dispatchNumeric(a.storage(), [&](auto tag) {
            using T = decltype(tag);
            const T* p = typed<T>(a);
            T* q = typed<T>(out);
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t i = 0; i < s.inner; ++i) {
                    T acc = 0;
                    for (int64_t k0 = 0; k0 < s.size; ++k0) {
                        // k0 counts steps and k is the position visited, so reverse sums from the
                        // far end while results stay at their own positions.
                        const int64_t k = reverse ? s.size - 1 - k0 : k0;
                        const int64_t pos = (o * s.size + k) * s.inner + i;
                        // Exclusive stores the sum before adding the element: 1, 2, 3 gives 0, 1,
                        // 3 instead of 1, 3, 6.
                        if (exclusive) {
                            q[pos] = acc;
                            acc += p[pos];
                        } else {
                            acc += p[pos];
                            q[pos] = acc;
                        }
                    }
                }
        });
    });
}

/// Sorted order of one axis line (stable; descending unless ascending).
void sortLine(const Tensor& a, int64_t base, int64_t size, int64_t inner, bool ascending, std::vector<int64_t>& order) {
    // Resized on each call, so lines of one kernel can share the vector.
    order.resize(sz(size));
    std::iota(order.begin(), order.end(), 0);
    auto v = [&](int64_t k) { return a.at(base + k * inner); };
    std::stable_sort(order.begin(), order.end(), [&](int64_t l, int64_t r) {
        const double x = v(l), y = v(r);
        // NaN ranks below every number: first when ascending, last when descending. Two NaNs
        // compare equal, which keeps the ordering strict and weak as std::stable_sort requires.
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y) ? !ascending : (std::isnan(x) && !std::isnan(y) ? ascending : false);
        return ascending ? x < y : x > y;
    });
}

std::unique_ptr<Kernel> makeArgsort(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int64_t axis = b.intParam("axis", -1);
    const bool ascending = b.boolParam("ascending", false);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const int ax = normalizeAxis(axis, a.shape.rank, "argsort");
        Tensor& out = f.output(ys, t, a.shape);
        const AxisSplit s = splitAt(a.shape, ax);
        std::vector<int64_t> order;
        for (int64_t o = 0; o < s.outer; ++o)
            for (int64_t i = 0; i < s.inner; ++i) {
                const int64_t base = o * s.size * s.inner + i;
                sortLine(a, base, s.size, s.inner, ascending, order);
                for (int64_t k = 0; k < s.size; ++k) out.i32()[base + k * s.inner] = static_cast<int32_t>(order[sz(k)]);
            }
    });
}

std::unique_ptr<Kernel> makeTopk(OpBuilder& b) {
    b.expectOutputs(1, 2);
    const Value x = b.input("x");
    const int64_t kParam = b.intParam("k", 1);
    const int64_t axis = b.intParam("axis", -1);
    const bool ascending = b.boolParam("ascending", false);
    const int xs = x.slot, vs = b.output(0).slot, is = b.outputCount() > 1 ? b.output(1).slot : -1;
    const DType vt = b.output(0).dtype, it = b.outputCount() > 1 ? b.output(1).dtype : DType::int32;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const int ax = normalizeAxis(axis, a.shape.rank, "topk");
        const AxisSplit s = splitAt(a.shape, ax);
        // A k of -1 takes the whole axis, whose size is known only at run time.
        const int64_t k = kParam == -1 ? s.size : kParam;
        // Checked before k is used as a dimension; k = 0 passes and gives empty outputs.
        if (k < 0 || k > s.size) runtimeFail("k = " + std::to_string(k) + " out of range for axis size " + std::to_string(s.size));
        Shape shape = a.shape;
        shape[ax] = k;
        Tensor& values = f.output(vs, vt, shape);
        // The second output is optional, and a null pointer marks it as not declared.
        Tensor* indices = is >= 0 ? &f.output(is, it, shape) : nullptr;
        std::vector<int64_t> order;
        for (int64_t o = 0; o < s.outer; ++o)
            for (int64_t i = 0; i < s.inner; ++i) {
                const int64_t base = o * s.size * s.inner + i;
                sortLine(a, base, s.size, s.inner, ascending, order);
                for (int64_t j = 0; j < k; ++j) {
                    // The output axis has k entries, so its offset uses k where the source offset
                    // uses s.size.
                    const int64_t dst = (o * k + j) * s.inner + i;
                    copyElement(a, base + order[sz(j)] * s.inner, values, dst);
                    if (indices) indices->i32()[dst] = static_cast<int32_t>(order[sz(j)]);
                }
            }
    });
}

}  // namespace

void registerSortingOps(OpRegistry& r) {
    r.add("cumsum", makeCumsum);
    r.add("argsort", makeArgsort);
    r.add("topk", makeTopk);
}

}  // namespace coreml::mil
