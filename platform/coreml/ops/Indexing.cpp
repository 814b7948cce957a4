// Indexing ops: gathers, scatters, select, band_part, one_hot and non_zero.

#include <cmath>
#include <numeric>

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// Builds the kernels behind the indexing ops and registers them by name. A factory checks types
// and reads parameters once, captures slots and parameters by value, and returns a lambda that
// runs per frame. The lambda fetches its tensors, checks the shapes, which it sees only then,
// creates the output and fills it by flat row-major offsets. Gathers and scatters pass index
// values through checkedIndex before using them in an offset. Scatters first copy data to the
// output, then combine updates into it through scatterOne, so the order of those two steps
// matters.
int64_t checkedIndex(int64_t v, int64_t d, const char* op) {
    // A negative index counts from the end, and is wrapped only once: for size 5, -1 becomes 4,
    // while -6 becomes -1 and fails. The error shows the index after this adjustment. With size 0
    // no index passes.
    if (v < 0) v += d;
    if (v < 0 || v >= d) runtimeFail(std::string(op) + ": index " + std::to_string(v) + " out of range for size " + std::to_string(d));
    return v;
}

// Copies whole runs of x after the gathered axis, one run per index. The output is laid out in the
// same order as the loops, so the destination simply advances by one run each time.
std::unique_ptr<Kernel> makeGather(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x"), idx = b.input("indices");
    if (!isInteger(idx.dtype)) b.fail("indices must be integers");
    const int64_t axis = b.intParam("axis", 0);
    const int64_t batchDims = b.intParam("batch_dims", 0);
    const int xs = x.slot, is = idx.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const Tensor& ind = f.in(is);
        const int ax = normalizeAxis(axis, a.shape.rank, "gather");
        // A negative batch_dims counts from the rank of indices, not of x: with rank 3, -1 means
        // 2.
        const int bd = static_cast<int>(batchDims < 0 ? batchDims + ind.shape.rank : batchDims);
        // The batch axes must all lie before the gathered axis, because the offsets below treat
        // the axes from bd to ax as a separate outer block.
        if (bd < 0 || bd > ax || bd > ind.shape.rank) runtimeFail("batch_dims out of range");
        for (int d = 0; d < bd; ++d)
            if (a.shape[d] != ind.shape[d]) runtimeFail("batch dims of x and indices differ");
        // The indices' axes past the batch ones replace the gathered axis. For x {2,3,4}, indices
        // {2,5}, axis 1 and batch_dims 1, the result is {2,5,4}.
        Shape shape;
        for (int d = 0; d < ax; ++d) shape.push(a.shape[d]);
        for (int d = bd; d < ind.shape.rank; ++d) shape.push(ind.shape[d]);
        for (int d = ax + 1; d < a.shape.rank; ++d) shape.push(a.shape[d]);
        Tensor& out = f.output(ys, t, shape);
        int64_t batch = 1;
        for (int d = 0; d < bd; ++d) batch *= a.shape[d];
        int64_t outerPerBatch = 1;
        for (int d = bd; d < ax; ++d) outerPerBatch *= a.shape[d];
        const int64_t dim = a.shape[ax];
        int64_t inner = 1;
        for (int d = ax + 1; d < a.shape.rank; ++d) inner *= a.shape[d];
        // Number of indices in one batch. The test avoids dividing by zero when a batch axis is
        // empty; nothing is copied then.
        const int64_t nIdx = batch ? ind.count() / batch : 0;
        // The element size is taken from x and used for both sides of the memcpy, so the output's
        // elements must be as wide as x's.
        const std::size_t es = storageBytes(a.storage());
        char* dst = static_cast<char*>(out.data);
        const char* src = static_cast<const char*>(a.data);
        int64_t o = 0;
        for (int64_t bt = 0; bt < batch; ++bt)
            for (int64_t p = 0; p < outerPerBatch; ++p)
                for (int64_t k = 0; k < nIdx; ++k) {
                    const int64_t v = checkedIndex(static_cast<int64_t>(ind.at(bt * nIdx + k)), dim, "gather");
                    // The source run is found by batch, then outer position, then index. With
                    // outerPerBatch 1, dim 3 and inner 4, batch 1 and index 2 start at element (1
                    // * 3 + 2) * 4 = 20.
                    std::memcpy(dst + o * inner * static_cast<int64_t>(es),
                                src + (((bt * outerPerBatch + p) * dim) + v) * inner * static_cast<int64_t>(es), sz(inner) * es);
                    ++o;
                }
    });
}

// Here an index picks a single element, not a run, so the output takes the shape of indices.
std::unique_ptr<Kernel> makeGatherAlongAxis(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x"), idx = b.input("indices");
    if (!isInteger(idx.dtype)) b.fail("indices must be integers");
    const int64_t axis = b.intParam("axis", 0);
    const int xs = x.slot, is = idx.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const Tensor& ind = f.in(is);
        const int ax = normalizeAxis(axis, a.shape.rank, "gather_along_axis");
        if (ind.shape.rank != a.shape.rank) runtimeFail("indices must have the rank of x");
        for (int d = 0; d < a.shape.rank; ++d)
            if (d != ax && ind.shape[d] != a.shape[d]) runtimeFail("indices shape differs from x off the axis");
        Tensor& out = f.output(ys, t, ind.shape);
        // The split is made on the shape of indices, but its outer and inner also hold for x,
        // since the two shapes agree off the axis. Only the axis length differs, hence the
        // separate dim.
        const AxisSplit s = splitAt(ind.shape, ax);
        const int64_t dim = a.shape[ax];
        for (int64_t o = 0; o < s.outer; ++o)
            for (int64_t k = 0; k < s.size; ++k)
                for (int64_t i = 0; i < s.inner; ++i) {
                    const int64_t pos = (o * s.size + k) * s.inner + i;
                    const int64_t v = checkedIndex(static_cast<int64_t>(ind.at(pos)), dim, "gather_along_axis");
                    // For x {2,3}, indices {2,2} and axis 1, output position 2 is row 1, column 0;
                    // an index of 2 there reads x at 1 * 3 + 2 = 5.
                    copyElement(a, (o * dim + v) * s.inner + i, out, pos);
                }
    });
}

// The last axis of indices holds coordinate vectors. A vector addresses the axes of x just after
// the batch ones, and the axes left over are copied as a block.
std::unique_ptr<Kernel> makeGatherNd(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x"), idx = b.input("indices");
    if (!isInteger(idx.dtype)) b.fail("indices must be integers");
    const int64_t batchDims = b.intParam("batch_dims", 0);
    const int xs = x.slot, is = idx.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const Tensor& ind = f.in(is);
        const int bd = static_cast<int>(batchDims);
        if (ind.shape.rank < 1) runtimeFail("indices must have rank 1 or more");
        const int64_t depth = ind.shape[ind.shape.rank - 1];
        // Unlike in gather, a negative batch_dims is refused. The batch axes and the coordinates
        // together must fit in the rank of x, and the coordinate axis itself cannot be a batch
        // axis.
        if (bd < 0 || bd + depth > a.shape.rank || bd >= ind.shape.rank) runtimeFail("indices depth out of range");
        for (int d = 0; d < bd; ++d)
            if (a.shape[d] != ind.shape[d]) runtimeFail("batch dims differ");
        Shape shape;
        for (int d = 0; d < ind.shape.rank - 1; ++d) shape.push(ind.shape[d]);
        int64_t inner = 1;
        // The axes no coordinate reaches end the output shape. For x {2,3,4} and indices {5,2}
        // without batches, the output is {5,4} and inner is 4; the vector (1,2) starts at 1 * 12 +
        // 2 * 4 = 20.
        for (int d = bd + static_cast<int>(depth); d < a.shape.rank; ++d) {
            shape.push(a.shape[d]);
            inner *= a.shape[d];
        }
        Tensor& out = f.output(ys, t, shape);
        int64_t strides[kMaxRank];
        contiguousStrides(a.shape, strides);
        int64_t batch = 1;
        for (int d = 0; d < bd; ++d) batch *= ind.shape[d];
        const int64_t vectors = depth ? ind.count() / depth : 0;
        const int64_t perBatch = batch ? vectors / batch : 0;
        for (int64_t v = 0; v < vectors; ++v) {
            int64_t offset = 0;
            // Vectors are stored batch after batch, so the division gives the flat batch number,
            // which the loop below splits into coordinates from the last batch axis back. With
            // batch axes {2,3}, number 4 gives 4 % 3 = 1 and 4 / 3 = 1, so (1,1).
            int64_t bt = perBatch ? v / perBatch : 0;
            for (int d = bd - 1; d >= 0; --d) {
                offset += (bt % a.shape[d]) * strides[d];
                bt /= a.shape[d];
            }
            for (int64_t k = 0; k < depth; ++k) {
                const int d = bd + static_cast<int>(k);
                offset += checkedIndex(static_cast<int64_t>(ind.at(v * depth + k)), a.shape[d], "gather_nd") * strides[d];
            }
            for (int64_t i = 0; i < inner; ++i) copyElement(a, offset + i, out, v * inner + i);
        }
    });
}

// How an update meets the value already in the output. With repeated indices, update keeps the
// last one written and the other modes accumulate.
enum class ScatterMode { update, add, sub, mul, div, max, min };

// Without a mode parameter the updates are added. An unknown name fails while the kernel is being
// built, not when it runs.
ScatterMode scatterMode(OpBuilder& b) {
    const std::string m = b.stringParam("mode", "add");
    static const std::pair<const char*, ScatterMode> modes[] = {{"update", ScatterMode::update}, {"add", ScatterMode::add},
                                                               {"sub", ScatterMode::sub},       {"mul", ScatterMode::mul},
                                                               {"div", ScatterMode::div},       {"max", ScatterMode::max},
                                                               {"min", ScatterMode::min}};
    for (const auto& [name, mode] : modes)
        if (m == name) return mode;
    b.fail("unknown scatter mode '" + m + "'");
}

// Reads the current output element, combines it and writes it back, which is what makes repeated
// indices accumulate. Both tensors are read through the accessor chosen by the output's storage,
// so they must share it; makeScatter checks this for data and updates and refuses b8.
void scatterOne(Tensor& out, int64_t o, const Tensor& upd, int64_t u, ScatterMode mode) {
    auto apply = [mode](auto cur, auto v) -> decltype(cur) {
        switch (mode) {
            case ScatterMode::update: return v;
            case ScatterMode::add: return cur + v;
            case ScatterMode::sub: return cur - v;
            case ScatterMode::mul: return cur * v;
            case ScatterMode::div:
                // Only integers need the test: a float division by zero yields an infinity or NaN,
                // while an integer one is undefined.
                if constexpr (std::is_integral_v<decltype(cur)>) {
                    if (v == 0) runtimeFail("scatter division by zero");
                }
                return cur / v;
            // A NaN update is ignored here and in min, because the comparison with it is false and
            // cur is returned. For the same reason a NaN already in the output stays.
            case ScatterMode::max: return std::max(cur, v);
            case ScatterMode::min: return std::min(cur, v);
        }
        return v;
    };
    if (out.storage() == Storage::f32) out.f32()[o] = apply(out.f32()[o], upd.f32()[u]);
    else out.i32()[o] = apply(out.i32()[o], upd.i32()[u]);
}

// The three variants share the checks, the mode and the initial copy, and differ in how an index
// becomes an output offset.
std::unique_ptr<Kernel> makeScatter(OpBuilder& b, int variant) {  // 0 scatter, 1 along axis, 2 nd
    b.expectOutputs(1);
    const Value data = b.input("data"), idx = b.input("indices"), upd = b.input("updates");
    if (!isInteger(idx.dtype)) b.fail("indices must be integers");
    if (storageOf(data.dtype) != storageOf(upd.dtype) || storageOf(data.dtype) == Storage::b8) b.fail("data and updates must be numeric of one type");
    // The nd variant addresses axes through its coordinate vectors, so it does not read an axis
    // parameter.
    const int64_t axis = variant == 2 ? 0 : b.intParam("axis", 0);
    const ScatterMode mode = scatterMode(b);
    const int ds = data.slot, is = idx.slot, us = upd.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& d = f.in(ds);
        const Tensor& ind = f.in(is);
        const Tensor& u = f.in(us);
        Tensor& out = f.output(ys, t, d.shape);
        // Must come before any update: positions no index names keep data's values, and every mode
        // but update starts from them.
        copyAll(d, out);
        if (variant == 0) {
            const int ax = normalizeAxis(axis, d.shape.rank, "scatter");
            const AxisSplit s = splitAt(d.shape, ax);
            // Indices are used as a flat list whatever their rank, so updates has their count as
            // its axis length. For data {2,3}, axis 1 and 4 indices, updates must be {2,4}.
            const int64_t c = ind.count();
            Shape expected = d.shape;
            expected[ax] = c;
            if (!(u.shape == expected)) runtimeFail("updates shape " + u.shape.text() + ", expected " + expected.text());
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t k = 0; k < c; ++k) {
                    const int64_t v = checkedIndex(static_cast<int64_t>(ind.at(k)), s.size, "scatter");
                    // The target steps by the axis length of data and the source by the number of
                    // indices; swapping the two would mix up rows whenever they differ.
                    for (int64_t i = 0; i < s.inner; ++i) scatterOne(out, (o * s.size + v) * s.inner + i, u, (o * c + k) * s.inner + i, mode);
                }
        } else if (variant == 1) {
            const int ax = normalizeAxis(axis, d.shape.rank, "scatter_along_axis");
            if (!(ind.shape == u.shape) || ind.shape.rank != d.shape.rank) runtimeFail("indices and updates must share the rank and shape");
            for (int k = 0; k < d.shape.rank; ++k)
                if (k != ax && ind.shape[k] != d.shape[k]) runtimeFail("indices shape differs from data off the axis");
            // As in gather_along_axis, outer and inner suit both shapes, while the axis length of
            // data has to be taken from d.shape.
            const AxisSplit s = splitAt(ind.shape, ax);
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t k = 0; k < s.size; ++k)
                    for (int64_t i = 0; i < s.inner; ++i) {
                        const int64_t pos = (o * s.size + k) * s.inner + i;
                        const int64_t v = checkedIndex(static_cast<int64_t>(ind.at(pos)), d.shape[ax], "scatter_along_axis");
                        scatterOne(out, (o * d.shape[ax] + v) * s.inner + i, u, pos, mode);
                    }
        } else {
            if (ind.shape.rank < 1) runtimeFail("indices must have rank 1 or more");
            const int64_t depth = ind.shape[ind.shape.rank - 1];
            // Keeps the coordinate loop below within data's axes and strides.
            if (depth > d.shape.rank) runtimeFail("indices depth exceeds the rank of data");
            int64_t strides[kMaxRank];
            contiguousStrides(d.shape, strides);
            int64_t inner = 1;
            for (int k = static_cast<int>(depth); k < d.shape.rank; ++k) inner *= d.shape[k];
            const int64_t vectors = depth ? ind.count() / depth : 0;
            // Only the element count is compared, so any updates shape with the right total is
            // accepted and read flat. For data {4,3} and indices {2,1} there are 2 vectors of 3
            // elements, so 6 updates; the coordinate 2 starts at offset 6.
            if (u.count() != vectors * inner) runtimeFail("updates have the wrong element count");
            for (int64_t v = 0; v < vectors; ++v) {
                int64_t offset = 0;
                for (int64_t k = 0; k < depth; ++k)
                    offset += checkedIndex(static_cast<int64_t>(ind.at(v * depth + k)), d.shape[static_cast<int>(k)], "scatter_nd") * strides[k];
                for (int64_t i = 0; i < inner; ++i) scatterOne(out, offset + i, u, v * inner + i, mode);
            }
        }
    });
}

// Chooses per element between a and b, with all three inputs broadcast to one shape.
std::unique_ptr<Kernel> makeSelect(OpBuilder& b) {
    b.expectOutputs(1);
    const Value c = b.input("cond"), x = b.input("a"), y = b.input("b");
    if (storageOf(x.dtype) != storageOf(y.dtype)) b.fail("a and b differ in type");
    const int cs = c.slot, xs = x.slot, ysl = y.slot, os = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& cond = f.in(cs);
        const Tensor& a = f.in(xs);
        const Tensor& bb = f.in(ysl);
        const Shape ab = broadcastShapes(a.shape, bb.shape);
        const Shape shape = broadcastShapes(cond.shape, ab);
        Tensor& out = f.output(os, t, shape);
        int64_t sc[kMaxRank], sa[kMaxRank], sb[kMaxRank];
        // Strides are laid over the output's axes, so that one index array can address all three
        // inputs.
        broadcastStrides(cond.shape, shape, sc);
        broadcastStrides(a.shape, shape, sa);
        broadcastStrides(bb.shape, shape, sb);
        // Coordinates of output element i, advanced in step with i rather than recomputed by
        // division.
        int64_t index[kMaxRank] = {};
        for (int64_t i = 0; i < shape.count(); ++i) {
            int64_t oc = 0, oa = 0, ob = 0;
            for (int d = 0; d < shape.rank; ++d) {
                oc += index[d] * sc[d];
                oa += index[d] * sa[d];
                ob += index[d] * sb[d];
            }
            if (cond.at(oc) != 0) copyElement(a, oa, out, i);
            else copyElement(bb, ob, out, i);
            // Counts up like an odometer, last axis first. For shape {2,3}, (0,2) reaches 3 on the
            // last axis, which resets to 0 and carries, giving (1,0). The break stops at the first
            // axis that does not overflow.
            for (int d = shape.rank - 1; d >= 0; --d) {
                if (++index[d] < shape[d]) break;
                index[d] = 0;
            }
        }
    });
}

// Keeps a diagonal band of the matrices in the last two axes and clears the rest; earlier axes
// just count matrices.
std::unique_ptr<Kernel> makeBandPart(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int64_t lower = b.intParam("lower", -1), upper = b.intParam("upper", -1);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        if (a.shape.rank < 2) runtimeFail("band_part needs rank 2 or more");
        Tensor& out = f.output(ys, t, a.shape);
        const int64_t rows = a.shape[a.shape.rank - 2], cols = a.shape[a.shape.rank - 1];
        // Matrices with no rows or no columns would make the divisor zero, and have nothing to
        // copy.
        const int64_t mats = (rows * cols != 0) ? a.count() / (rows * cols) : 0;
        for (int64_t m = 0; m < mats; ++m)
            for (int64_t i = 0; i < rows; ++i)
                for (int64_t j = 0; j < cols; ++j) {
                    const int64_t p = (m * rows + i) * cols + j;
                    // A negative bound leaves that side whole. With lower 0 and upper 1, element
                    // (0,1) is kept, (0,2) is cleared as 2 > 1, and (2,1) is cleared as 1 > 0.
                    const bool keep = (lower < 0 || i - j <= lower) && (upper < 0 || j - i <= upper);
                    if (keep) copyElement(a, p, out, p);
                    else if (out.storage() == Storage::b8) out.b8()[p] = 0;
                    else out.i32()[p] = 0;  // 0 bits are 0.0f too
                }
    });
}

// Inserts a new axis into the shape of indices and writes on_value where the position along it
// equals the index, off_value elsewhere.
std::unique_ptr<Kernel> makeOneHot(OpBuilder& b) {
    b.expectOutputs(1);
    const Value idx = b.input("indices"), size = b.input("one_hot_vector_size");
    const int64_t axis = b.intParam("axis", -1);
    const float on = b.floatParam("on_value", 1.0f), off = b.floatParam("off_value", 0.0f);
    const int is = idx.slot, ss = size.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& ind = f.in(is);
        // The length of the new axis is an input, so it is read on each run and the output shape
        // can change with it. Zero is allowed and gives an empty output.
        const int64_t n = static_cast<int64_t>(f.in(ss).at(0));
        if (n < 0) runtimeFail("negative one_hot_vector_size");
        // The axis is counted in the output, which has one more axis than indices; the default -1
        // therefore puts the new axis last.
        const int ax = normalizeAxis(axis, ind.shape.rank + 1, "one_hot");
        Shape shape;
        // s moves only when an axis of indices is taken. For indices {2,5}, size 3 and axis 1, the
        // output is {2,3,5}.
        for (int d = 0, s = 0; d <= ind.shape.rank; ++d) shape.push(d == ax ? n : ind.shape[s++]);
        Tensor& out = f.output(ys, t, shape);
        const AxisSplit sp = splitAt(shape, ax);
        for (int64_t o = 0; o < sp.outer; ++o)
            for (int64_t k = 0; k < n; ++k)
                for (int64_t i = 0; i < sp.inner; ++i) {
                    // Indices are not range-checked or wrapped here: a negative one, or one of n
                    // or more, matches no k and leaves off_value along the whole axis.
                    const bool hit = static_cast<int64_t>(ind.at(o * sp.inner + i)) == k;
                    const int64_t p = (o * n + k) * sp.inner + i;
                    // Both values are floats whatever the output type. Integer outputs truncate
                    // them, so 0.5 becomes 0, while boolean outputs take any nonzero value as
                    // true.
                    const float v = hit ? on : off;
                    if (out.storage() == Storage::f32) out.f32()[p] = v;
                    else if (out.storage() == Storage::i32) out.i32()[p] = static_cast<int32_t>(v);
                    else out.b8()[p] = v != 0;
                }
    });
}

// Writes one row of coordinates per nonzero element, in row-major order. The output's size depends
// on the values, so a first pass counts and a second one writes.
std::unique_ptr<Kernel> makeNonZero(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int xs = x.slot, ys = b.output(0).slot;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        int64_t count = 0;
        for (int64_t i = 0; i < a.count(); ++i) count += a.at(i) != 0;
        // The result is created as int32 here, without consulting the output's declared type. If
        // nothing is nonzero it has 0 rows.
        Tensor& out = f.output(ys, DType::int32, Shape{count, a.shape.rank});
        int64_t row = 0;
        for (int64_t i = 0; i < a.count(); ++i) {
            // This test must stay the exact opposite of the counting one, or the rows written
            // would not match the rows allocated. NaN counts as nonzero in both.
            if (a.at(i) == 0) continue;
            // Splits the flat position into coordinates, last axis first. For shape {2,3},
            // position 5 gives 5 % 3 = 2, then 5 / 3 = 1, so the row is (1,2).
            int64_t rest = i;
            for (int d = a.shape.rank - 1; d >= 0; --d) {
                out.i32()[row * a.shape.rank + d] = static_cast<int32_t>(rest % a.shape[d]);
                rest /= a.shape[d];
            }
            ++row;
        }
    });
}

}  // namespace

void registerIndexingOps(OpRegistry& r) {
    r.add("gather", movingValues(makeGather));
    r.add("gather_along_axis", movingValues(makeGatherAlongAxis));
    r.add("gather_nd", movingValues(makeGatherNd));
    // The lambdas fix the variant number, leaving a factory that takes only the builder, as the
    // other factories here do.
    r.add("scatter", [](OpBuilder& b) { return makeScatter(b, 0); });
    r.add("scatter_along_axis", [](OpBuilder& b) { return makeScatter(b, 1); });
    r.add("scatter_nd", [](OpBuilder& b) { return makeScatter(b, 2); });
    r.add("select", makeSelect);
    r.add("band_part", makeBandPart);
    r.add("one_hot", makeOneHot);
    r.add("non_zero", makeNonZero);
}

}  // namespace coreml::mil
