// Tensor transformations and tensor operations: reshaping, slicing,
// concatenation, gathers and scatters, padding, sorting and friends.

#include <cmath>
#include <numeric>

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

/// Copies elements along an odometer over `outShape`: element at output
/// position p comes from `start + Σ p[d] * strides[d]` of the source.
template <class E>
void stridedCopyT(const E* src, int64_t start, const int64_t* strides, const Shape& outShape, E* dst) {
    const int64_t n = outShape.count();
    // An empty result touches neither buffer, so start need not be a valid source position.
    if (n == 0) return;
    const int rank = outShape.rank;
    // A scalar has no last axis, and strides[rank - 1] below would index before the array.
    if (rank == 0) {
        dst[0] = src[start];
        return;
    }
    int64_t index[kMaxRank] = {};
    // The offset is kept up to date step by step instead of being recomputed from index for each
    // row.
    int64_t offset = start;
    // The last axis is handled as one run, and the odometer below steps only the axes before it.
    const int64_t inner = outShape[rank - 1], innerStride = strides[rank - 1];
    for (int64_t o = 0; o < n; o += inner) {
        // A unit stride means the run is contiguous in the source and can be copied as a block.
        // Other strides, including negative ones from reverse or a backward slice, are followed
        // one element at a time.
        if (innerStride == 1) {
            std::memcpy(dst + o, src + offset, sz(inner) * sizeof(E));
        } else {
            int64_t p = offset;
            for (int64_t k = 0; k < inner; ++k, p += innerStride) dst[o + k] = src[p];
        }
        // Advances the innermost outer axis and carries leftwards. For an output of [2, 3, 4] with
        // strides 12, 4, 1 the row offsets run 0, 4, 8; the carry then rewinds 8 to 0 and adds 12.
        for (int d = rank - 2; d >= 0; --d) {
            if (++index[d] < outShape[d]) {
                offset += strides[d];
                break;
            }
            // Takes back the outShape[d] - 1 steps made along this axis, returning the offset to
            // its index 0 before the next axis advances.
            offset -= strides[d] * (outShape[d] - 1);
            index[d] = 0;
        }
    }
}

// Runs stridedCopyT at the element width of the source. The walk follows dst.shape, so the output
// must be allocated with its final axes first, and it must have the same storage as the source.
void stridedCopy(const Tensor& src, int64_t start, const int64_t* strides, Tensor& dst) {
    // Booleans are single bytes. f32 and i32 elements are both moved as 32-bit words, which
    // preserves their bits without any conversion.
    if (src.storage() == Storage::b8) stridedCopyT(src.b8(), start, strides, dst.shape, dst.b8());
    else stridedCopyT(static_cast<const uint32_t*>(src.data), start, strides, dst.shape, static_cast<uint32_t*>(dst.data));
}

// Copies the raw elements in order and ignores the shapes. The destination needs the same storage
// and at least as many elements as the source.
void copyAll(const Tensor& src, Tensor& dst) {
    std::memcpy(dst.data, src.data, sz(src.count()) * storageBytes(src.storage()));
}

/// Unary shape-only ops share this frame: output shape from a function of the input.
template <class ShapeFn>
std::unique_ptr<Kernel> reshapeLike(OpBuilder& b, ShapeFn shapeFn) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        // The shape function also gets the frame, because some target shapes depend on tensors
        // that are known only at run time.
        const Shape shape = shapeFn(f, a.shape);
        // The copy below moves a.count() elements, so a smaller target would be overrun and a
        // larger one left partly unset.
        if (shape.count() != a.count())
            runtimeFail("cannot reshape " + a.shape.text() + " to " + shape.text());
        Tensor& out = f.output(ys, t, shape);
        // Row-major order is unchanged by these ops, so a plain copy is the whole computation.
        copyAll(a, out);
    });
}

// Turns the shape parameter into concrete sizes: a positive entry is taken as it is, 0 copies a
// size from the input and a single -1 takes whatever is left. The final element count is checked
// by reshapeLike.
std::unique_ptr<Kernel> makeReshape(OpBuilder& b) {
    const IntsArg shapeArg = b.intsArg("shape");
    if (!shapeArg.present()) b.fail("missing parameter 'shape'");
    // Decides which input axis a 0 refers to: the one counted from the right, or the one at the
    // same position. A version of 0 is handled like 17 and later.
    const bool rightAligned = b.opsetVersion() >= 17 || b.opsetVersion() == 0;
    return reshapeLike(b, [shapeArg, rightAligned](const Frame& f, const Shape& in) {
        std::vector<int64_t> scratch;
        const auto spec = shapeArg.get(f, scratch);
        Shape out;
        int inferred = -1;
        const int k = static_cast<int>(spec.size());
        for (int i = 0; i < k; ++i) {
            int64_t d = spec[sz(i)];
            if (d == 0) {
                // Right-aligned, input [2, 3, 4] with shape [0, -1] maps i = 0 to j = 0 - 2 + 3 =
                // 1, so the 0 becomes 3 and the -1 then becomes 24 / 3 = 8.
                const int j = rightAligned ? i - k + in.rank : i;
                if (!rightAligned && k != in.rank) runtimeFail("a 0 in shape needs a shape of the input's rank");
                // With right alignment, a shape longer than the input's rank has leading entries
                // with no input axis; a 0 there becomes 1.
                d = j >= 0 && j < in.rank ? in[j] : 1;
            } else if (d == -1) {
                if (inferred >= 0) runtimeFail("more than one -1 in shape");
                inferred = i;
                // Holds the place with 1 so that out.count() below is the product of the other
                // sizes.
                d = 1;
            } else if (d < 0) {
                runtimeFail("negative size in shape");
            }
            out.push(d);
        }
        if (inferred >= 0) {
            const int64_t known = out.count();
            // A known product of 0 would divide by zero, and a remainder means that no whole size
            // fits.
            if (known == 0 || in.count() % known != 0)
                runtimeFail("cannot infer the -1 of shape for input " + in.text());
            out[inferred] = in.count() / known;
        }
        return out;
    });
}

// Inserts axes of size 1. The axes are positions in the output, so input [3, 4] with axes 0 and -1
// gives [1, 3, 4, 1].
std::unique_ptr<Kernel> makeExpandDims(OpBuilder& b) {
    auto axes = b.intsParam("axes");
    return reshapeLike(b, [axes](const Frame&, const Shape& in) {
        const int r = in.rank + static_cast<int>(axes.size());
        std::vector<int> norm;
        // Normalized against the output rank r, not the input rank; -1 means the last axis after
        // insertion.
        for (int64_t a : axes) norm.push_back(normalizeAxis(a, r, "expand_dims"));
        std::sort(norm.begin(), norm.end());
        // A repeated axis would insert fewer ones than r allows for, and src would then run past
        // the input's axes. Sorting first puts equal entries side by side.
        if (std::adjacent_find(norm.begin(), norm.end()) != norm.end()) runtimeFail("repeated axis");
        Shape out;
        int src = 0;
        for (int i = 0; i < r; ++i) {
            // Relies on norm being sorted above.
            if (std::binary_search(norm.begin(), norm.end(), i)) out.push(1);
            else out.push(in[src++]);
        }
        return out;
    });
}

// Removes axes of size 1. Without an axes parameter it drops each such axis; with one it considers
// only the listed axes.
std::unique_ptr<Kernel> makeSqueeze(OpBuilder& b) {
    // Kept apart from the list itself, because an axes parameter that is present but empty drops
    // nothing, while an absent one drops every axis of size 1.
    const bool hasAxes = b.has("axes");
    auto axes = b.intsParam("axes", {});
    return reshapeLike(b, [hasAxes, axes](const Frame&, const Shape& in) {
        bool drop[kMaxRank] = {};
        if (!hasAxes) {
            for (int i = 0; i < in.rank; ++i) drop[sz(i)] = in[i] == 1;
        } else {
            for (int64_t a : axes) {
                const int ax = normalizeAxis(a, in.rank, "squeeze");
                // A listed axis of another size stays in the shape, so the element count is
                // preserved.
                drop[sz(ax)] = in[ax] == 1;
            }
        }
        Shape out;
        for (int i = 0; i < in.rank; ++i)
            if (!drop[sz(i)]) out.push(in[i]);
        return out;
    });
}

// Collapses the shape to two axes, split before the given axis. Input [2, 3, 4] becomes [2, 12]
// for axis 1 and [1, 24] for axis 0.
std::unique_ptr<Kernel> makeFlatten2d(OpBuilder& b) {
    const int64_t axis = b.intParam("axis", 1);
    return reshapeLike(b, [axis](const Frame&, const Shape& in) {
        const int64_t a = axis < 0 ? axis + in.rank : axis;
        // The rank itself is allowed here: it puts the sizes in the first dimension and leaves the
        // second at 1.
        if (a < 0 || a > in.rank) runtimeFail("axis out of range");
        int64_t first = 1, second = 1;
        for (int i = 0; i < in.rank; ++i) (i < a ? first : second) *= in[i];
        return Shape{first, second};
    });
}

// Copies the input into the output's own slot with its shape unchanged.
std::unique_ptr<Kernel> makeIdentity(OpBuilder& b) {
    return reshapeLike(b, [](const Frame&, const Shape& in) { return in; });
}

// Permutes axes by permuting strides: output axis k walks the input along axis perm[k]. Input [2,
// 3, 4] has strides 12, 4, 1, so perm 2, 0, 1 gives shape [4, 2, 3] read with strides 1, 12, 4.
std::unique_ptr<Kernel> makeTranspose(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const auto perm = b.intsParam("perm");
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        if (static_cast<int>(perm.size()) != a.shape.rank) runtimeFail("perm length differs from the rank");
        int64_t inStrides[kMaxRank], strides[kMaxRank];
        contiguousStrides(a.shape, inStrides);
        Shape shape;
        bool seen[kMaxRank] = {};
        for (int k = 0; k < a.shape.rank; ++k) {
            const int p = normalizeAxis(perm[sz(k)], a.shape.rank, "transpose");
            // Together with the length check above, refusing repeats proves that each input axis
            // is used exactly once.
            if (seen[sz(p)]) runtimeFail("perm is not a permutation");
            seen[sz(p)] = true;
            shape.push(a.shape[p]);
            strides[k] = inStrides[p];
        }
        Tensor& out = f.output(ys, t, shape);
        stridedCopy(a, 0, strides, out);
    });
}

// Joins values along an existing axis, or along a new one when stack is set. Both cases reduce to
// block copies once the part sizes along the axis are known; interleave instead alternates slices
// of the inputs.
std::unique_ptr<Kernel> makeConcat(OpBuilder& b, bool stack) {
    b.expectOutputs(1);
    const auto values = b.inputList("values");
    if (values.empty()) b.fail("needs at least one value");
    // The values are joined as raw bytes, so the storage must agree, while dtypes that share a
    // storage may be mixed.
    for (const auto& v : values)
        if (storageOf(v.dtype) != storageOf(values[0].dtype)) b.fail("values differ in type");
    const int64_t axis = b.intParam("axis");
    const bool interleave = !stack && b.boolParam("interleave", false);
    std::vector<int> slots;
    for (const auto& v : values) slots.push_back(v.slot);
    const int ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& first = f.in(slots[0]);
        Shape base = first.shape;
        // Concat treats a scalar as a vector of one element, since it needs an axis to join on.
        // Stack creates its own axis and leaves scalars alone.
        if (base.rank == 0 && !stack) base = Shape{1};
        const int rank = stack ? base.rank + 1 : base.rank;
        const int ax = normalizeAxis(axis, rank, stack ? "stack" : "concat");
        Shape outShape = base;
        int64_t total = 0;
        Scratch<int64_t> sizes(f, slots.size());
        std::size_t next = 0;
        for (int s : slots) {
            Shape sh = f.in(s).shape;
            if (sh.rank == 0 && !stack) sh = Shape{1};
            if (sh.rank != base.rank) runtimeFail("values differ in rank");
            // Stack compares every dimension. Concat leaves out the join axis, the only one where
            // the parts may differ.
            for (int d = 0; d < base.rank; ++d)
                if ((stack || d != ax) && sh[d] != base[d])
                    runtimeFail("value shapes " + base.text() + " and " + sh.text() + " differ off the axis");
            // Each stacked value fills one position of the new axis; a concatenated one fills its
            // own size.
            const int64_t n = stack ? 1 : sh[ax];
            // Alternating slices needs the same number from each input, and sizes[0] stands for
            // all of them below.
            if (interleave && n != base[ax]) runtimeFail("interleave needs equal shapes");
            sizes[next++] = n;
            total += n;
        }
        if (stack) {
            outShape = Shape();
            // Puts the number of values in at ax and shifts the later axes by one: three values of
            // [2, 5] stacked on axis 1 give [2, 3, 5].
            for (int d = 0; d < rank; ++d) outShape.push(d == ax ? static_cast<int64_t>(slots.size()) : base[d < ax ? d : d - 1]);
        } else {
            outShape[ax] = total;
        }
        Tensor& out = f.output(ys, t, outShape);
        // Split on the output shape. Outer and inner agree with the inputs because their other
        // dimensions were checked to be equal.
        const AxisSplit s = splitAt(outShape, ax);
        const std::size_t es = storageBytes(out.storage());
        char* dst = static_cast<char*>(out.data);
        if (interleave) {
            // Slice j of input k goes to position j * n + k on the output axis. Two inputs of size
            // 2 come out as a0, b0, a1, b1.
            const int64_t n = static_cast<int64_t>(slots.size()), per = sizes[0];
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t j = 0; j < per; ++j)
                    for (int64_t k = 0; k < n; ++k)
                        std::memcpy(dst + ((o * total + j * n + k) * s.inner) * static_cast<int64_t>(es),
                                    static_cast<const char*>(f.in(slots[sz(k)]).data) + ((o * per + j) * s.inner) * static_cast<int64_t>(es),
                                    sz(s.inner) * es);
            return;
        }
        // Counts the elements of an outer row that earlier inputs have filled. For [2, 3] and [2,
        // 1] on axis 1 a row has 4 elements, so the second input starts at 3 and writes positions
        // 3 and 7.
        int64_t offset = 0;
        for (std::size_t k = 0; k < slots.size(); ++k) {
            const char* src = static_cast<const char*>(f.in(slots[k]).data);
            // One input contributes a single contiguous block to each outer row.
            const int64_t block = sizes[k] * s.inner;
            for (int64_t o = 0; o < s.outer; ++o)
                std::memcpy(dst + (o * total * s.inner + offset) * static_cast<int64_t>(es),
                            src + o * block * static_cast<int64_t>(es), sz(block) * es);
            offset += block;
        }
    });
}

// Cuts the input along one axis into the declared outputs, by explicit sizes or into equal parts.
// It is the reverse of the block copy in makeConcat.
std::unique_ptr<Kernel> makeSplit(OpBuilder& b) {
    const Value x = b.input("x");
    const int64_t axis = b.intParam("axis");
    const bool hasSizes = b.has("split_sizes");
    const auto sizesParam = b.intsParam("split_sizes", {});
    // The default only lets the read succeed; the next check still requires one of the two
    // parameters to be present.
    const int64_t numSplits = b.intParam("num_splits", static_cast<int64_t>(b.outputCount()));
    if (!hasSizes && !b.has("num_splits")) b.fail("needs num_splits or split_sizes");
    if (b.outputCount() < 1) b.fail("declares no outputs");
    // The number of parts must equal the number of outputs. With equal parts this also keeps
    // numSplits at 1 or more, as it is a divisor at run time.
    if (hasSizes ? static_cast<int>(sizesParam.size()) != b.outputCount() : numSplits != b.outputCount())
        b.fail("the number of parts differs from the declared outputs");
    std::vector<int> outs;
    for (int i = 0; i < b.outputCount(); ++i) outs.push_back(b.output(i).slot);
    const int xs = x.slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const int ax = normalizeAxis(axis, a.shape.rank, "split");
        const AxisSplit s = splitAt(a.shape, ax);
        if (!hasSizes && s.size % numSplits != 0)
            runtimeFail("axis size " + std::to_string(s.size) + " not divisible by " + std::to_string(numSplits));
        // Gives the size of part k in either mode, so the code below need not tell them apart.
        auto sizeOf = [&](std::size_t k) { return hasSizes ? sizesParam[k] : s.size / numSplits; };
        int64_t sum = 0;
        for (std::size_t k = 0; k < outs.size(); ++k) {
            // Checked one by one, since a negative size could still add up to the right sum.
            if (sizeOf(k) < 0) runtimeFail("negative split size");
            sum += sizeOf(k);
        }
        // An exact sum means that the parts cover the axis without reading past its end.
        if (sum != s.size) runtimeFail("split sizes do not add up to " + std::to_string(s.size));
        const std::size_t es = storageBytes(a.storage());
        // Start of the current part within an outer row of the input. Splitting [2, 5] on axis 1
        // into 2 and 3, the second part has offset 2 and reads its rows from elements 2 and 7.
        int64_t offset = 0;
        for (std::size_t k = 0; k < outs.size(); ++k) {
            Shape shape = a.shape;
            shape[ax] = sizeOf(k);
            Tensor& out = f.output(outs[k], t, shape);
            const int64_t block = sizeOf(k) * s.inner;
            for (int64_t o = 0; o < s.outer; ++o)
                std::memcpy(static_cast<char*>(out.data) + o * block * static_cast<int64_t>(es),
                            static_cast<const char*>(a.data) + (o * s.size * s.inner + offset) * static_cast<int64_t>(es),
                            sz(block) * es);
            offset += block;
        }
    });
}

/// The resolved slice of one axis.
struct AxisSlice {
    // Start and step count positions on the axis, not elements of the tensor; step may be
    // negative. Length is the number of positions selected, and 0 means an empty slice.
    int64_t start = 0, step = 1, length = 0;
    // Set when the axis is indexed by a single position and is dropped from the result's shape.
    bool squeeze = false;
};

// Slice parameters as read when the kernel is built. They can depend on run-time tensors, so
// resolve turns them into concrete ranges for each run. With bySize set, end holds sizes, and
// stride and the masks stay empty.
struct SliceSpec {
    IntsArg begin, end, stride;
    std::vector<int64_t> beginMask, endMask, squeezeMask;
    bool bySize = false;

    // Computes start, step and length for each axis of the input. Negative positions count from
    // the end, slicing by index clamps to the axis, and slicing by size or by a squeezed index
    // fails when out of range.
    std::array<AxisSlice, kMaxRank> resolve(const Frame& f, const Shape& in) const {
        // Each argument gets its own scratch vector, because the three results are in use at the
        // same time and may refer to it.
        std::vector<int64_t> s1, s2, s3;
        const auto bg = begin.get(f, s1);
        const auto en = end.get(f, s2);
        // An empty span stands for an absent stride and is read as 1 on each axis below.
        const auto st = stride.present() ? stride.get(f, s3) : std::span<const int64_t>();
        const int r = in.rank;
        if (static_cast<int>(bg.size()) != r || static_cast<int>(en.size()) != r || (!st.empty() && static_cast<int>(st.size()) != r))
            runtimeFail("slice parameters do not match rank " + std::to_string(r));
        // A mask shorter than the rank counts as 0 for the remaining axes.
        auto mask = [&](const std::vector<int64_t>& m, int i) { return i < static_cast<int>(m.size()) && m[sz(i)] != 0; };
        std::array<AxisSlice, kMaxRank> out{};
        for (int i = 0; i < r; ++i) {
            const int64_t d = in[i];
            AxisSlice& a = out[sz(i)];
            if (bySize) {
                int64_t b0 = bg[sz(i)] < 0 ? bg[sz(i)] + d : bg[sz(i)];
                // A size of -1 takes the rest of the axis: with d = 5 and begin -3, b0 is 2 and
                // the size becomes 3.
                const int64_t size = en[sz(i)] == -1 ? d - b0 : en[sz(i)];
                // Nothing is clamped in this mode, so the requested size is either delivered in
                // full or refused.
                if (b0 < 0 || size < 0 || b0 + size > d) runtimeFail("slice_by_size out of range on axis " + std::to_string(i));
                a.start = b0;
                a.length = size;
                continue;
            }
            const int64_t s = st.empty() ? 1 : st[sz(i)];
            // Refused before the length is computed, since the stride is the divisor there.
            if (s == 0) runtimeFail("slice stride 0");
            a.step = s;
            // The squeeze mask is tested first, so the end value and the other two masks have no
            // effect on such an axis.
            if (mask(squeezeMask, i)) {
                int64_t b0 = bg[sz(i)] < 0 ? bg[sz(i)] + d : bg[sz(i)];
                if (b0 < 0 || b0 >= d) runtimeFail("squeezed slice index out of range on axis " + std::to_string(i));
                a.start = b0;
                a.length = 1;
                a.squeeze = true;
                continue;
            }
            int64_t start, stop;
            // A masked begin starts at the first element met in the direction of travel: 0 going
            // forward, d - 1 going backward.
            if (mask(beginMask, i)) start = s > 0 ? 0 : d - 1;
            else {
                start = bg[sz(i)] < 0 ? bg[sz(i)] + d : bg[sz(i)];
                // The clamp depends on the direction. Forward, d stands for past the end;
                // backward, -1 stands for before the beginning, and both give an empty range.
                start = s > 0 ? std::clamp<int64_t>(start, 0, d) : std::clamp<int64_t>(start, -1, d - 1);
            }
            // A masked end includes everything up to the edge. Going backward that is -1, the
            // position before element 0.
            if (mask(endMask, i)) stop = s > 0 ? d : -1;
            else {
                // An explicit -1 becomes d - 1 here. A backward slice that should include element
                // 0 therefore needs the end mask or a value below -d.
                stop = en[sz(i)] < 0 ? en[sz(i)] + d : en[sz(i)];
                stop = s > 0 ? std::clamp<int64_t>(stop, 0, d) : std::clamp<int64_t>(stop, -1, d - 1);
            }
            a.start = start;
            // The distance divided by the step, rounded up. With d = 5, a step of 2 over the full
            // range gives (5 - 0 + 1) / 2 = 3 for positions 0, 2, 4; a step of -2 from 4 to -1
            // also gives 3, for positions 4, 2, 0. A range that runs the wrong way gives 0.
            a.length = s > 0 ? std::max<int64_t>(0, (stop - start + s - 1) / s) : std::max<int64_t>(0, (start - stop + (-s) - 1) / (-s));
        }
        return out;
    }
};

// Reads the slice parameters for the slice and slice update kernels. Slicing by size reads size
// into the end field and leaves stride and masks at their defaults.
SliceSpec sliceSpec(OpBuilder& b, bool bySize) {
    SliceSpec spec;
    spec.bySize = bySize;
    spec.begin = b.intsArg("begin");
    spec.end = b.intsArg(bySize ? "size" : "end");
    if (!spec.begin.present() || !spec.end.present()) b.fail(bySize ? "needs begin and size" : "needs begin and end");
    if (!bySize) {
        spec.stride = b.intsArg("stride");
        spec.beginMask = b.intsParam("begin_mask", {});
        spec.endMask = b.intsParam("end_mask", {});
        spec.squeezeMask = b.intsParam("squeeze_mask", {});
    }
    return spec;
}

/// Offset and strides of the selected slice in the source.
void sliceGeometry(const Shape& in, const std::array<AxisSlice, kMaxRank>& axes, int64_t& start, int64_t* strides, Shape& full,
                   Shape& squeezed) {
    int64_t inStrides[kMaxRank];
    contiguousStrides(in, inStrides);
    start = 0;
    for (int i = 0; i < in.rank; ++i) {
        const AxisSlice& a = axes[sz(i)];
        // The start of an empty axis can equal its size, so it is left out to keep the offset from
        // pointing past the data.
        if (a.length > 0) start += a.start * inStrides[i];
        strides[i] = a.step * inStrides[i];
        // full keeps squeezed axes with size 1 so that its axes match strides one for one;
        // squeezed is the shape seen outside. Both are appended to and must arrive empty.
        full.push(a.length);
        if (!a.squeeze) squeezed.push(a.length);
    }
}

// Copies a slice out of the input. resolve gives the ranges, sliceGeometry turns them into an
// offset and strides, and stridedCopy does the walk.
std::unique_ptr<Kernel> makeSlice(OpBuilder& b, bool bySize) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const SliceSpec spec = sliceSpec(b, bySize);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const auto axes = spec.resolve(f, a.shape);
        int64_t start, strides[kMaxRank];
        Shape full, squeezed;
        sliceGeometry(a.shape, axes, start, strides, full, squeezed);
        // Allocated with the squeezed axes still present, because stridedCopy pairs each axis of
        // the output shape with a stride.
        Tensor& out = f.output(ys, t, full);
        stridedCopy(a, start, strides, out);
        // Dropping axes of size 1 changes neither the element count nor the order, so only the
        // shape is replaced.
        out.shape = squeezed;
    });
}

// Returns a copy of x with one slice overwritten. The slice is described as in makeSlice, but here
// the strides move through the output and the update is read in order.
std::unique_ptr<Kernel> makeSliceUpdate(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x"), u = b.input("update");
    const SliceSpec spec = sliceSpec(b, false);
    const int xs = x.slot, us = u.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const Tensor& upd = f.in(us);
        // Elements are moved without conversion, so both tensors need the same storage.
        if (upd.storage() != a.storage()) runtimeFail("update differs in type from x");
        const auto axes = spec.resolve(f, a.shape);
        int64_t start, strides[kMaxRank];
        Shape full, squeezed;
        sliceGeometry(a.shape, axes, start, strides, full, squeezed);
        // Squeezed axes may be left out of the update or kept with size 1. The loop below reads
        // the update by a running count, so both forms work alike.
        if (!(upd.shape == squeezed) && !(upd.shape == full))
            runtimeFail("update of shape " + upd.shape.text() + " for a slice of shape " + squeezed.text());
        Tensor& out = f.output(ys, t, a.shape);
        // The whole input comes first; the slice then replaces its part, and elements outside it
        // keep the values of x.
        copyAll(a, out);
        // Scatter the update along the slice odometer.
        const int64_t n = full.count();
        int64_t index[kMaxRank] = {};
        int64_t offset = start;
        for (int64_t i = 0; i < n; ++i) {
            copyElement(upd, i, out, offset);
            // Steps the last axis first and carries leftwards, so that offset stays in step with
            // the i-th element of the update.
            for (int d = full.rank - 1; d >= 0; --d) {
                if (++index[d] < full[d]) {
                    offset += strides[d];
                    break;
                }
                // Returns this axis to its first position before the next one to the left
                // advances.
                offset -= strides[d] * (full[d] - 1);
                index[d] = 0;
            }
        }
    });
}

// Flips axes by walking them backwards. Input [2, 3] reversed on axis 1 starts at element 2 with
// strides 3 and -1 and reads 2, 1, 0, 5, 4, 3.
std::unique_ptr<Kernel> makeReverse(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const bool hasAxes = b.has("axes");
    const auto axes = b.intsParam("axes", {});
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        int64_t strides[kMaxRank];
        contiguousStrides(a.shape, strides);
        // Without an axes parameter each axis starts out flipped; with one, only the listed axes
        // are set below. An axis listed twice is still flipped once.
        std::vector<bool> flip(sz(a.shape.rank), !hasAxes);
        for (int64_t ax : axes) flip[sz(normalizeAxis(ax, a.shape.rank, "reverse"))] = true;
        int64_t start = 0;
        for (int d = 0; d < a.shape.rank; ++d)
            if (flip[sz(d)] && a.shape[d] > 0) {
                // Begins at the last element of the flipped axis. Empty axes are skipped, as their
                // size minus one would move the start before the data.
                start += (a.shape[d] - 1) * strides[d];
                strides[d] = -strides[d];
            }
        Tensor& out = f.output(ys, t, a.shape);
        stridedCopy(a, start, strides, out);
    });
}

// Reverses the first lengths[b] elements of the sequence axis for each batch entry b and leaves
// the rest in place.
std::unique_ptr<Kernel> makeReverseSequence(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x"), lengths = b.input("lengths");
    if (!isInteger(lengths.dtype)) b.fail("'lengths' must be integers");
    const int64_t seqAxis = b.intParam("seq_axis", 0), batchAxis = b.intParam("batch_axis", 0);
    return makeKernel([=, xs = x.slot, ls = lengths.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const Tensor& len = f.in(ls);
        const int sa = normalizeAxis(seqAxis, a.shape.rank, "reverse_sequence");
        const int ba = normalizeAxis(batchAxis, a.shape.rank, "reverse_sequence");
        // Both parameters default to 0, so at least one has to be given for this check to pass.
        if (sa == ba) runtimeFail("seq_axis and batch_axis must differ");
        if (len.count() != a.shape[ba])
            runtimeFail("'lengths' has " + std::to_string(len.count()) + " entries for a batch of " + std::to_string(a.shape[ba]));
        // The lengths are checked before any element is copied, because the source offset below
        // trusts them to lie within the axis.
        for (int64_t i = 0; i < len.count(); ++i)
            if (len.at(i) < 0 || len.at(i) > static_cast<double>(a.shape[sa]))
                runtimeFail("length " + std::to_string(static_cast<int64_t>(len.at(i))) + " outside the sequence axis");
        Tensor& out = f.output(ys, t, a.shape);
        int64_t strides[kMaxRank];
        contiguousStrides(a.shape, strides);
        int64_t index[kMaxRank] = {};
        const int64_t n = a.count();
        for (int64_t p = 0; p < n; ++p) {
            const auto length = static_cast<int64_t>(len.at(index[ba]));
            const int64_t s = index[sa];
            // Position s reads from length - 1 - s, which is length - 1 - 2 * s steps away. With
            // length 4, s = 1 reads one step ahead, from position 2. Positions at or beyond the
            // length read themselves.
            const int64_t source = s < length ? p + (length - 1 - 2 * s) * strides[sa] : p;
            copyElement(a, source, out, p);
            // Keeps index equal to the coordinates of p. The offset needs no tracking, since input
            // and output have the same shape.
            for (int d = a.shape.rank - 1; d >= 0; --d) {
                if (++index[d] < a.shape[d]) break;
                index[d] = 0;
            }
        }
    });
}

// Builds the target shape by joining ranges of axes taken from reference tensors. The references
// supply only their shapes; the data come from x through reshapeLike.
std::unique_ptr<Kernel> makeReshapeLike(OpBuilder& b) {
    const std::vector<Value> refs = b.inputList("ref_tensors");
    auto scalars = [&](const char* name) {
        std::vector<int64_t> v;
        for (const Value& value : b.inputList(name)) {
            // The ranges must be constants, so they are read while the kernel is built. Only the
            // reference shapes wait for the run.
            const Tensor& t = b.constant(value, name);
            if (t.count() != 1) b.fail(std::string("'") + name + "' must hold one scalar per reference tensor");
            v.push_back(static_cast<int64_t>(t.at(0)));
        }
        if (v.size() != refs.size()) b.fail(std::string("'") + name + "' must hold one value per reference tensor");
        return v;
    };
    const auto begins = scalars("begins"), ends = scalars("ends"), masks = scalars("end_masks");
    std::vector<int> slots;
    for (const Value& r : refs) slots.push_back(r.slot);
    return reshapeLike(b, [=](const Frame& f, const Shape&) {
        Shape out;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const Shape& ref = f.in(slots[i]).shape;
            // A negative bound counts from the reference's rank, and the result is limited to 0
            // through the rank.
            auto clampIndex = [&](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + ref.rank : v, 0, ref.rank); };
            // A nonzero end mask extends the range to the last axis. For a reference of [2, 3, 4],
            // begin 1 and end -1 select just the 3; with the end masked they select 3 and 4.
            const int64_t from = clampIndex(begins[i]), to = masks[i] ? ref.rank : clampIndex(ends[i]);
            // A range whose end is not after its begin adds no axes.
            for (int64_t d = from; d < to; ++d) out.push(ref[static_cast<int>(d)]);
        }
        return out;
    });
}

// Extends the trailing axes with a constant, a mirror image or the edge value. It walks the output
// and maps each position back to an input element.
std::unique_ptr<Kernel> makePad(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const IntsArg padArg = b.intsArg("pad");
    if (!padArg.present()) b.fail("missing parameter 'pad'");
    const std::string mode = b.stringParam("mode", "constant");
    if (mode != "constant" && mode != "reflect" && mode != "replicate") b.fail("unknown pad mode '" + mode + "'");
    const float value = b.floatParam("constant_val", 0.0f);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        std::vector<int64_t> scratch;
        const auto pads = padArg.get(f, scratch);
        const int r = a.shape.rank;
        // The entries come in before and after pairs, one pair for each padded axis.
        if (pads.size() % 2 || static_cast<int>(pads.size()) > 2 * r) runtimeFail("pad must have 2N entries, N up to the rank");
        // The pairs belong to the last axes: with rank 4 and 4 entries, padding starts at axis 2.
        // Earlier axes keep zero padding.
        const int first = r - static_cast<int>(pads.size()) / 2;
        int64_t before[kMaxRank] = {}, after[kMaxRank] = {};
        Shape shape = a.shape;
        for (int d = first; d < r; ++d) {
            before[d] = pads[sz(2 * (d - first))];
            after[d] = pads[sz(2 * (d - first) + 1)];
            if (before[d] < 0 || after[d] < 0) runtimeFail("negative padding");
            // A mirror does not repeat the edge element, so a dimension of 4 has only 3 elements
            // to reflect on either side.
            if (mode == "reflect" && (before[d] > a.shape[d] - 1 || after[d] > a.shape[d] - 1))
                runtimeFail("reflect padding larger than the dimension minus one");
            // There is no edge element to repeat when the dimension is empty.
            if (mode == "replicate" && a.shape[d] == 0 && (before[d] || after[d])) runtimeFail("replicate padding of an empty dimension");
            shape[d] += before[d] + after[d];
        }
        Tensor& out = f.output(ys, t, shape);
        int64_t inStrides[kMaxRank];
        contiguousStrides(a.shape, inStrides);
        const int64_t n = shape.count();
        int64_t index[kMaxRank] = {};
        for (int64_t i = 0; i < n; ++i) {
            int64_t offset = 0;
            bool inside = true;
            // Stops at the first axis outside the input in constant mode. The offset is then
            // incomplete, but it is not used.
            for (int d = 0; d < r && inside; ++d) {
                int64_t j = index[d] - before[d];
                const int64_t dim = a.shape[d];
                // Reflect folds the position around the edge: for a dimension of 4, -1 becomes 1
                // and 4 becomes 2 * 3 - 4 = 2. Replicate moves it to the nearest edge, here 0 or
                // 3.
                if (j < 0 || j >= dim) {
                    if (mode == "constant") inside = false;
                    else if (mode == "reflect") j = j < 0 ? -j : 2 * (dim - 1) - j;
                    else j = j < 0 ? 0 : dim - 1;
                }
                offset += j * inStrides[d];
            }
            // The padding value is held as a float and converted to the storage: truncated for
            // integers, and true for booleans when it is not 0.
            if (a.storage() == Storage::f32) out.f32()[i] = inside ? a.f32()[offset] : value;
            else if (a.storage() == Storage::i32) out.i32()[i] = inside ? a.i32()[offset] : static_cast<int32_t>(value);
            else out.b8()[i] = inside ? a.b8()[offset] : (value != 0);
            for (int d = r - 1; d >= 0; --d) {
                if (++index[d] < shape[d]) break;
                index[d] = 0;
            }
        }
    });
}

// Repeats the input along each axis. Output coordinates are taken modulo the input size, so an
// axis of size 2 with 3 repetitions reads 0, 1, 0, 1, 0, 1.
std::unique_ptr<Kernel> makeTile(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const IntsArg reps = b.intsArg("reps");
    if (!reps.present()) b.fail("missing parameter 'reps'");
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        std::vector<int64_t> scratch;
        const auto rp = reps.get(f, scratch);
        if (static_cast<int>(rp.size()) != a.shape.rank) runtimeFail("reps length differs from the rank");
        Shape shape = a.shape;
        for (int d = 0; d < shape.rank; ++d) {
            // A count of 0 is allowed and gives an empty output.
            if (rp[sz(d)] < 0) runtimeFail("negative reps");
            shape[d] *= rp[sz(d)];
        }
        Tensor& out = f.output(ys, t, shape);
        int64_t inStrides[kMaxRank];
        contiguousStrides(a.shape, inStrides);
        int64_t index[kMaxRank] = {};
        for (int64_t i = 0; i < shape.count(); ++i) {
            int64_t offset = 0;
            // The modulus cannot be 0 here: an empty input axis makes the output empty too, and
            // the loop body does not run.
            for (int d = 0; d < shape.rank; ++d) offset += (index[d] % a.shape[d]) * inStrides[d];
            copyElement(a, offset, out, i);
            for (int d = shape.rank - 1; d >= 0; --d) {
                if (++index[d] < shape[d]) break;
                index[d] = 0;
            }
        }
    });
}

// Turns an index that may count from the end into a position in 0 to d - 1, and fails for anything
// else. With d = 5, -1 becomes 4 while -6 and 5 are refused; with d = 0 no index passes. The
// gather and scatter kernels pass their indices through here before computing an offset.
int64_t checkedIndex(int64_t v, int64_t d, const char* op) {
    if (v < 0) v += d;
    if (v < 0 || v >= d) runtimeFail(std::string(op) + ": index " + std::to_string(v) + " out of range for size " + std::to_string(d));
    return v;
}

// Picks whole slices of x along one axis. The indexed axis is replaced by the axes of indices
// after the batch dims: x [2, 3, 4] with indices [5] on axis 1 gives [2, 5, 4].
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
        // A negative batch_dims counts from the rank of indices, not from that of x.
        const int bd = static_cast<int>(batchDims < 0 ? batchDims + ind.shape.rank : batchDims);
        // Batch axes lead both tensors and must come before the gathered axis.
        if (bd < 0 || bd > ax || bd > ind.shape.rank) runtimeFail("batch_dims out of range");
        for (int d = 0; d < bd; ++d)
            if (a.shape[d] != ind.shape[d]) runtimeFail("batch dims of x and indices differ");
        Shape shape;
        for (int d = 0; d < ax; ++d) shape.push(a.shape[d]);
        // The batch axes are already in the shape from x, so only the rest of indices is added.
        for (int d = bd; d < ind.shape.rank; ++d) shape.push(ind.shape[d]);
        for (int d = ax + 1; d < a.shape.rank; ++d) shape.push(a.shape[d]);
        Tensor& out = f.output(ys, t, shape);
        int64_t batch = 1;
        for (int d = 0; d < bd; ++d) batch *= a.shape[d];
        // Axes of x between the batch dims and the gathered axis; the same indices are applied
        // again for each of their positions.
        int64_t outerPerBatch = 1;
        for (int d = bd; d < ax; ++d) outerPerBatch *= a.shape[d];
        const int64_t dim = a.shape[ax];
        int64_t inner = 1;
        for (int d = ax + 1; d < a.shape.rank; ++d) inner *= a.shape[d];
        // Number of indices belonging to one batch entry. The guard avoids a division by zero when
        // a batch axis is empty.
        const int64_t nIdx = batch ? ind.count() / batch : 0;
        const std::size_t es = storageBytes(a.storage());
        char* dst = static_cast<char*>(out.data);
        const char* src = static_cast<const char*>(a.data);
        // The loops visit batch, outer position and index in the output's own order, so a running
        // count is enough to place each slice.
        int64_t o = 0;
        for (int64_t bt = 0; bt < batch; ++bt)
            for (int64_t p = 0; p < outerPerBatch; ++p)
                for (int64_t k = 0; k < nIdx; ++k) {
                    const int64_t v = checkedIndex(static_cast<int64_t>(ind.at(bt * nIdx + k)), dim, "gather");
                    // The source slice is found by its row, (bt * outerPerBatch + p), times the
                    // axis size plus the index. With one batch, p = 1, dim = 3 and v = 2 it is
                    // slice 5.
                    std::memcpy(dst + o * inner * static_cast<int64_t>(es),
                                src + (((bt * outerPerBatch + p) * dim) + v) * inner * static_cast<int64_t>(es), sz(inner) * es);
                    ++o;
                }
    });
}

// Picks single elements: each entry of indices replaces the coordinate on the axis and keeps the
// others. The output has the shape of indices.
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
        // The other dimensions must match, because outer and inner below are taken from indices
        // but are also used to address x.
        for (int d = 0; d < a.shape.rank; ++d)
            if (d != ax && ind.shape[d] != a.shape[d]) runtimeFail("indices shape differs from x off the axis");
        Tensor& out = f.output(ys, t, ind.shape);
        const AxisSplit s = splitAt(ind.shape, ax);
        // The axis may be longer or shorter in x than in indices, so reads use dim and writes use
        // s.size.
        const int64_t dim = a.shape[ax];
        for (int64_t o = 0; o < s.outer; ++o)
            for (int64_t k = 0; k < s.size; ++k)
                for (int64_t i = 0; i < s.inner; ++i) {
                    const int64_t pos = (o * s.size + k) * s.inner + i;
                    const int64_t v = checkedIndex(static_cast<int64_t>(ind.at(pos)), dim, "gather_along_axis");
                    // For x [2, 3] on axis 1 with indices [[2], [0]], the reads land on elements 2
                    // and 1 * 3 + 0 = 3.
                    copyElement(a, (o * dim + v) * s.inner + i, out, pos);
                }
    });
}

// Looks up x by index vectors. The last axis of indices holds one vector, whose entries address
// the axes of x that follow the batch dims; axes not addressed are copied whole.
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
        // Batch dims and vector entries together may not exceed the axes of x, and the batch dims
        // may not include the vector axis itself.
        if (bd < 0 || bd + depth > a.shape.rank || bd >= ind.shape.rank) runtimeFail("indices depth out of range");
        for (int d = 0; d < bd; ++d)
            if (a.shape[d] != ind.shape[d]) runtimeFail("batch dims differ");
        Shape shape;
        for (int d = 0; d < ind.shape.rank - 1; ++d) shape.push(ind.shape[d]);
        int64_t inner = 1;
        // The axes beyond the vector join the output shape, and their product is the number of
        // elements copied per vector.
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
        // Vectors per batch entry, which lets the loop recover the batch from the running number
        // v.
        const int64_t perBatch = batch ? vectors / batch : 0;
        for (int64_t v = 0; v < vectors; ++v) {
            int64_t offset = 0;
            int64_t bt = perBatch ? v / perBatch : 0;
            // Splits the batch number into coordinates from the last batch axis backwards. With
            // batch dims [2, 3], bt = 4 gives 4 % 3 = 1 and then 4 / 3 = 1, so the position is (1,
            // 1).
            for (int d = bd - 1; d >= 0; --d) {
                offset += (bt % a.shape[d]) * strides[d];
                bt /= a.shape[d];
            }
            for (int64_t k = 0; k < depth; ++k) {
                const int d = bd + static_cast<int>(k);
                // Entry k addresses axis bd + k and is checked against the size of that axis.
                offset += checkedIndex(static_cast<int64_t>(ind.at(v * depth + k)), a.shape[d], "gather_nd") * strides[d];
            }
            // The remaining axes are the innermost ones, so their elements follow offset without
            // gaps.
            for (int64_t i = 0; i < inner; ++i) copyElement(a, offset + i, out, v * inner + i);
        }
    });
}

// How an update is combined with the element already in place; update replaces it, and the others
// apply their operation with the old value on the left.
enum class ScatterMode { update, add, sub, mul, div, max, min };

// Maps the mode parameter to the enum while the kernel is built, so an unknown name fails before
// any run. The default is add.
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

// Combines one update with one output element in place. Because it reads the current output,
// repeated indices build on each other: adding 2 and then 3 at one position adds 5, while in
// update mode the last one visited stays.
void scatterOne(Tensor& out, int64_t o, const Tensor& upd, int64_t u, ScatterMode mode) {
    // The return type is that of the current element, so the result goes back in the tensor's own
    // type.
    auto apply = [mode](auto cur, auto v) -> decltype(cur) {
        switch (mode) {
            case ScatterMode::update: return v;
            case ScatterMode::add: return cur + v;
            case ScatterMode::sub: return cur - v;
            case ScatterMode::mul: return cur * v;
            case ScatterMode::div:
                // Integer division by zero is undefined in C++ and is refused. Floating point
                // division is left to give infinity or NaN.
                if constexpr (std::is_integral_v<decltype(cur)>) {
                    if (v == 0) runtimeFail("scatter division by zero");
                }
                return cur / v;
            case ScatterMode::max: return std::max(cur, v);
            case ScatterMode::min: return std::min(cur, v);
        }
        return v;
    };
    // Only f32 and i32 are told apart here; makeScatter refuses boolean data beforehand.
    if (out.storage() == Storage::f32) out.f32()[o] = apply(out.f32()[o], upd.f32()[u]);
    else out.i32()[o] = apply(out.i32()[o], upd.i32()[u]);
}

// Copies data to the output and then merges the updates into it through scatterOne. The variants
// differ only in how indices select the targets: whole slices on an axis, single elements on an
// axis, or index vectors.
std::unique_ptr<Kernel> makeScatter(OpBuilder& b, int variant) {  // 0 scatter, 1 along axis, 2 nd
    b.expectOutputs(1);
    const Value data = b.input("data"), idx = b.input("indices"), upd = b.input("updates");
    if (!isInteger(idx.dtype)) b.fail("indices must be integers");
    // scatterOne reads both tensors with one element type, so they must share a numeric storage.
    if (storageOf(data.dtype) != storageOf(upd.dtype) || storageOf(data.dtype) == Storage::b8) b.fail("data and updates must be numeric of one type");
    // The nd variant takes its axes from the index vectors and does not read an axis parameter.
    const int64_t axis = variant == 2 ? 0 : b.intParam("axis", 0);
    const ScatterMode mode = scatterMode(b);
    const int ds = data.slot, is = idx.slot, us = upd.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& d = f.in(ds);
        const Tensor& ind = f.in(is);
        const Tensor& u = f.in(us);
        Tensor& out = f.output(ys, t, d.shape);
        // Must come before the merge, as the modes other than update read the old value from the
        // output.
        copyAll(d, out);
        if (variant == 0) {
            const int ax = normalizeAxis(axis, d.shape.rank, "scatter");
            const AxisSplit s = splitAt(d.shape, ax);
            // Indices are used as a flat list, whatever their shape.
            const int64_t c = ind.count();
            Shape expected = d.shape;
            // The updates look like data with the axis resized to the number of indices: data [4,
            // 2] with 3 indices on axis 0 needs updates of [3, 2].
            expected[ax] = c;
            if (!(u.shape == expected)) runtimeFail("updates shape " + u.shape.text() + ", expected " + expected.text());
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t k = 0; k < c; ++k) {
                    const int64_t v = checkedIndex(static_cast<int64_t>(ind.at(k)), s.size, "scatter");
                    // The target uses the axis size of data and the source uses the index count c,
                    // since the two tensors differ only on that axis.
                    for (int64_t i = 0; i < s.inner; ++i) scatterOne(out, (o * s.size + v) * s.inner + i, u, (o * c + k) * s.inner + i, mode);
                }
        } else if (variant == 1) {
            const int ax = normalizeAxis(axis, d.shape.rank, "scatter_along_axis");
            // Each index belongs to the update at the same position, so one offset serves both
            // tensors.
            if (!(ind.shape == u.shape) || ind.shape.rank != d.shape.rank) runtimeFail("indices and updates must share the rank and shape");
            for (int k = 0; k < d.shape.rank; ++k)
                if (k != ax && ind.shape[k] != d.shape[k]) runtimeFail("indices shape differs from data off the axis");
            // Split on the shape of indices; its outer and inner equal those of data because the
            // other dimensions were just compared.
            const AxisSplit s = splitAt(ind.shape, ax);
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t k = 0; k < s.size; ++k)
                    for (int64_t i = 0; i < s.inner; ++i) {
                        const int64_t pos = (o * s.size + k) * s.inner + i;
                        const int64_t v = checkedIndex(static_cast<int64_t>(ind.at(pos)), d.shape[ax], "scatter_along_axis");
                        // The target offset uses the size of the axis in data, which may differ
                        // from that in indices.
                        scatterOne(out, (o * d.shape[ax] + v) * s.inner + i, u, pos, mode);
                    }
        } else {
            if (ind.shape.rank < 1) runtimeFail("indices must have rank 1 or more");
            // The length of one index vector, which addresses the first depth axes of data.
            const int64_t depth = ind.shape[ind.shape.rank - 1];
            if (depth > d.shape.rank) runtimeFail("indices depth exceeds the rank of data");
            int64_t strides[kMaxRank];
            contiguousStrides(d.shape, strides);
            int64_t inner = 1;
            for (int k = static_cast<int>(depth); k < d.shape.rank; ++k) inner *= d.shape[k];
            const int64_t vectors = depth ? ind.count() / depth : 0;
            // Only the element count of the updates is compared; they are read in order, inner
            // elements for each vector.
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

// Chooses between a and b element by element, with cond, a and b broadcast to a common shape. Both
// inputs are read from their slots, so this picks values and does not skip any work.
std::unique_ptr<Kernel> makeSelect(OpBuilder& b) {
    b.expectOutputs(1);
    const Value c = b.input("cond"), x = b.input("a"), y = b.input("b");
    // Chosen elements are copied without conversion, so both sides need the same storage.
    if (storageOf(x.dtype) != storageOf(y.dtype)) b.fail("a and b differ in type");
    const int cs = c.slot, xs = x.slot, ysl = y.slot, os = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& cond = f.in(cs);
        const Tensor& a = f.in(xs);
        const Tensor& bb = f.in(ysl);
        const Shape ab = broadcastShapes(a.shape, bb.shape);
        // cond takes part in the broadcast as well and can enlarge the result beyond a and b.
        const Shape shape = broadcastShapes(cond.shape, ab);
        Tensor& out = f.output(os, t, shape);
        // Separate strides for each input let one output index address three differently shaped
        // tensors.
        int64_t sc[kMaxRank], sa[kMaxRank], sb[kMaxRank];
        broadcastStrides(cond.shape, shape, sc);
        broadcastStrides(a.shape, shape, sa);
        broadcastStrides(bb.shape, shape, sb);
        int64_t index[kMaxRank] = {};
        for (int64_t i = 0; i < shape.count(); ++i) {
            // Offsets are recomputed from the output index for each element, so no rewinding is
            // needed when the odometer carries.
            int64_t oc = 0, oa = 0, ob = 0;
            for (int d = 0; d < shape.rank; ++d) {
                oc += index[d] * sc[d];
                oa += index[d] * sa[d];
                ob += index[d] * sb[d];
            }
            // Any nonzero condition selects a.
            if (cond.at(oc) != 0) copyElement(a, oa, out, i);
            else copyElement(bb, ob, out, i);
            for (int d = shape.rank - 1; d >= 0; --d) {
                if (++index[d] < shape[d]) break;
                index[d] = 0;
            }
        }
    });
}

// Produces evenly spaced values from start up to but not including end. The bounds are tensors, so
// the length is known only at run time.
std::unique_ptr<Kernel> makeRange(OpBuilder& b) {
    b.expectOutputs(1);
    const Value s = b.input("start"), e = b.input("end"), st = b.input("step");
    const int ss = s.slot, es = e.slot, sts = st.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const double start = f.in(ss).at(0), end = f.in(es).at(0), step = f.in(sts).at(0);
        // Refused before it is used as a divisor.
        if (step == 0) runtimeFail("range_1d step 0");
        // Rounded up so that a partial last step still yields a value: 0 to 10 by 3 gives 4
        // values, 0, 3, 6 and 9.
        const double length = std::ceil((end - start) / step);
        // Tested while still a double, because converting NaN or infinity to an integer is
        // undefined.
        if (!std::isfinite(length) || length > 1e9) runtimeFail("range_1d too long");
        // A step that leads away from end gives a negative length, which becomes an empty result.
        const int64_t n = std::max<int64_t>(0, static_cast<int64_t>(length));
        Tensor& out = f.output(ys, t, Shape{n});
        for (int64_t k = 0; k < n; ++k) {
            // Computed from k rather than by repeated addition, so rounding errors do not build up
            // along the range.
            if (out.storage() == Storage::f32) out.f32()[k] = static_cast<float>(start + static_cast<double>(k) * step);
            else out.i32()[k] = static_cast<int32_t>(static_cast<int64_t>(start) + k * static_cast<int64_t>(step));
        }
    });
}

// Fills a tensor with one value. The shape comes from the shape parameter, or from a reference
// tensor when like is set; the contents of that reference are not read.
std::unique_ptr<Kernel> makeFill(OpBuilder& b, bool like) {
    b.expectOutputs(1);
    const IntsArg shapeArg = like ? IntsArg() : b.intsArg("shape");
    // Without like this stays a default Value, and its slot is captured but not used.
    const Value ref = like ? b.input("ref_tensor") : Value();
    if (!like && !shapeArg.present()) b.fail("missing parameter 'shape'");
    const float value = b.floatParam("value", 0.0f);
    const int rs = ref.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        Shape shape;
        if (like) {
            shape = f.in(rs).shape;
        } else {
            std::vector<int64_t> scratch;
            for (int64_t d : shapeArg.get(f, scratch)) {
                // Zero is accepted and gives an empty tensor.
                if (d < 0) runtimeFail("negative dimension in fill shape");
                shape.push(d);
            }
        }
        Tensor& out = f.output(ys, t, shape);
        const int64_t n = shape.count();
        // The float parameter is converted once for the storage: truncated for integers, and 0 or
        // 1 for booleans.
        if (out.storage() == Storage::f32) std::fill(out.f32(), out.f32() + n, value);
        else if (out.storage() == Storage::i32) std::fill(out.i32(), out.i32() + n, static_cast<int32_t>(value));
        else std::fill(out.b8(), out.b8() + n, value != 0 ? 1 : 0);
    });
}

// Returns the sizes of x as an int32 vector with one entry per axis; a scalar gives an empty
// vector. Only the shape of x is used.
std::unique_ptr<Kernel> makeShape(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        Tensor& out = f.output(ys, t, Shape{a.shape.rank});
        for (int d = 0; d < a.shape.rank; ++d) out.i32()[d] = static_cast<int32_t>(a.shape[d]);
    });
}

// Keeps a band around the diagonal of each matrix in the last two axes and zeroes the rest.
// Earlier axes are treated as a stack of matrices.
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
        // Avoids dividing by zero when the matrices are empty.
        const int64_t mats = (rows * cols != 0) ? a.count() / (rows * cols) : 0;
        for (int64_t m = 0; m < mats; ++m)
            for (int64_t i = 0; i < rows; ++i)
                for (int64_t j = 0; j < cols; ++j) {
                    const int64_t p = (m * rows + i) * cols + j;
                    // i - j is the distance below the diagonal and j - i the distance above it; a
                    // negative limit keeps that whole side. Lower 0 with upper -1 keeps the upper
                    // triangle, and 1 with 1 keeps three diagonals.
                    const bool keep = (lower < 0 || i - j <= lower) && (upper < 0 || j - i <= upper);
                    if (keep) copyElement(a, p, out, p);
                    else if (out.storage() == Storage::b8) out.b8()[p] = 0;
                    else out.i32()[p] = 0;  // 0 bits are 0.0f too
                }
    });
}

// Sums along an axis, one line at a time. The total is kept in the element type and starts again
// at 0 for each line.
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
        // Calls the lambda with a value of the element type, so one loop body serves the numeric
        // storages. Input and output are both accessed as that type.
        dispatchNumeric(a.storage(), [&](auto tag) {
            using T = decltype(tag);
            const T* p = typed<T>(a);
            T* q = typed<T>(out);
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t i = 0; i < s.inner; ++i) {
                    T acc = 0;
                    for (int64_t k0 = 0; k0 < s.size; ++k0) {
                        // In reverse the walk starts at the last element, but results are still
                        // stored at the position visited.
                        const int64_t k = reverse ? s.size - 1 - k0 : k0;
                        const int64_t pos = (o * s.size + k) * s.inner + i;
                        // For 1, 2, 3 the inclusive sums are 1, 3, 6 and the exclusive ones 0, 1,
                        // 3. In reverse they are 6, 5, 3 and 5, 3, 0.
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
    order.resize(sz(size));
    // The indices are sorted rather than the values, so the input stays unchanged and callers get
    // the source positions.
    std::iota(order.begin(), order.end(), 0);
    auto v = [&](int64_t k) { return a.at(base + k * inner); };
    // Stability settles ties: equal values keep their input order in both directions, so the lower
    // index comes first.
    std::stable_sort(order.begin(), order.end(), [&](int64_t l, int64_t r) {
        const double x = v(l), y = v(r);
        // Comparing NaN with < or > is false either way, which would break the ordering the sort
        // needs. NaN is therefore ranked below every number, first when ascending and last when
        // descending, and two NaNs count as equal.
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y) ? !ascending : (std::isnan(x) && !std::isnan(y) ? ascending : false);
        return ascending ? x < y : x > y;
    });
}

// Writes the sorted positions of each line along the axis, in descending order by default.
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
                // Offset of the line's first element; the following ones are s.inner apart.
                const int64_t base = o * s.size * s.inner + i;
                sortLine(a, base, s.size, s.inner, ascending, order);
                // Positions count within the line. For 3, 1, 2 the result is 0, 2, 1 descending
                // and 1, 2, 0 ascending.
                for (int64_t k = 0; k < s.size; ++k) out.i32()[base + k * s.inner] = static_cast<int32_t>(order[sz(k)]);
            }
    });
}

// Takes the first k elements of each sorted line, with their positions as an optional second
// output. The line is sorted completely, so the results come out in order.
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
        // -1 stands for the full size of the axis and turns the op into a sort.
        const int64_t k = kParam == -1 ? s.size : kParam;
        // Larger values would read past the end of order; 0 is accepted and gives empty outputs.
        if (k < 0 || k > s.size) runtimeFail("k = " + std::to_string(k) + " out of range for axis size " + std::to_string(s.size));
        Shape shape = a.shape;
        shape[ax] = k;
        Tensor& values = f.output(vs, vt, shape);
        // Requested only if the op declares a second output, and the loop tests the pointer before
        // writing.
        Tensor* indices = is >= 0 ? &f.output(is, it, shape) : nullptr;
        std::vector<int64_t> order;
        for (int64_t o = 0; o < s.outer; ++o)
            for (int64_t i = 0; i < s.inner; ++i) {
                const int64_t base = o * s.size * s.inner + i;
                sortLine(a, base, s.size, s.inner, ascending, order);
                for (int64_t j = 0; j < k; ++j) {
                    // Output lines have k elements, so base, which is built from the input's axis
                    // size, cannot be reused here.
                    const int64_t dst = (o * k + j) * s.inner + i;
                    copyElement(a, base + order[sz(j)] * s.inner, values, dst);
                    if (indices) indices->i32()[dst] = static_cast<int32_t>(order[sz(j)]);
                }
            }
    });
}

// Expands each index into a vector along a new axis that holds on_value at the index and off_value
// elsewhere. The vector size is an input and is read at run time.
std::unique_ptr<Kernel> makeOneHot(OpBuilder& b) {
    b.expectOutputs(1);
    const Value idx = b.input("indices"), size = b.input("one_hot_vector_size");
    const int64_t axis = b.intParam("axis", -1);
    const float on = b.floatParam("on_value", 1.0f), off = b.floatParam("off_value", 0.0f);
    const int is = idx.slot, ss = size.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& ind = f.in(is);
        const int64_t n = static_cast<int64_t>(f.in(ss).at(0));
        if (n < 0) runtimeFail("negative one_hot_vector_size");
        // The axis is a position in the output, which has one axis more than the indices.
        const int ax = normalizeAxis(axis, ind.shape.rank + 1, "one_hot");
        Shape shape;
        // s advances only on the axes taken from the indices, so n lands at ax and the others keep
        // their order.
        for (int d = 0, s = 0; d <= ind.shape.rank; ++d) shape.push(d == ax ? n : ind.shape[s++]);
        Tensor& out = f.output(ys, t, shape);
        const AxisSplit sp = splitAt(shape, ax);
        for (int64_t o = 0; o < sp.outer; ++o)
            for (int64_t k = 0; k < n; ++k)
                for (int64_t i = 0; i < sp.inner; ++i) {
                    // An index outside 0 to n - 1 matches no k and leaves its vector at off_value;
                    // negative indices do not count from the end.
                    const bool hit = static_cast<int64_t>(ind.at(o * sp.inner + i)) == k;
                    // Only the output has the new axis, so its offset includes k while the index
                    // offset above does not.
                    const int64_t p = (o * n + k) * sp.inner + i;
                    const float v = hit ? on : off;
                    if (out.storage() == Storage::f32) out.f32()[p] = v;
                    else if (out.storage() == Storage::i32) out.i32()[p] = static_cast<int32_t>(v);
                    else out.b8()[p] = v != 0;
                }
    });
}

// Lists the coordinates of the nonzero elements, one row per element in row-major order. The
// number of rows depends on the data.
std::unique_ptr<Kernel> makeNonZero(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int xs = x.slot, ys = b.output(0).slot;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        int64_t count = 0;
        // A first pass counts the matches so that the output can be allocated at its exact size.
        // The second pass must use the same test, or the rows would not fit. NaN differs from 0
        // and is counted.
        for (int64_t i = 0; i < a.count(); ++i) count += a.at(i) != 0;
        Tensor& out = f.output(ys, DType::int32, Shape{count, a.shape.rank});
        int64_t row = 0;
        for (int64_t i = 0; i < a.count(); ++i) {
            if (a.at(i) == 0) continue;
            // Splits the flat position into coordinates, last axis first. In a shape of [2, 3],
            // position 4 gives 4 % 3 = 1 and then 4 / 3 = 1, so the row is 1, 1.
            int64_t rest = i;
            for (int d = a.shape.rank - 1; d >= 0; --d) {
                out.i32()[row * a.shape.rank + d] = static_cast<int32_t>(rest % a.shape[d]);
                rest /= a.shape[d];
            }
            ++row;
        }
    });
}

// Replaces one axis by two: the window number and the position inside the window. Elements in
// overlapping windows are copied into each of them.
std::unique_ptr<Kernel> makeSlidingWindows(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int64_t axis = b.intParam("axis"), size = b.intParam("size"), stride = b.intParam("stride", 1);
    // The stride is a divisor below, and a window needs at least one element.
    if (size <= 0 || stride <= 0) b.fail("size and stride must be positive");
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const int ax = normalizeAxis(axis, a.shape.rank, "sliding_windows");
        const int64_t d = a.shape[ax];
        // Ensures that at least one window fits and that the count below does not start from a
        // negative difference.
        if (d < size) runtimeFail("window larger than the axis");
        // Counts only windows that fit completely. With d = 10, size 4 and stride 3 there are 3,
        // starting at 0, 3 and 6.
        const int64_t windows = (d - size) / stride + 1;
        Shape shape;
        int64_t inStrides[kMaxRank], strides[kMaxRank];
        contiguousStrides(a.shape, inStrides);
        int k = 0;
        for (int i = 0; i < a.shape.rank; ++i) {
            if (i == ax) {
                shape.push(windows);
                // Both new axes walk the same input axis, the first in jumps of stride and the
                // second one element at a time, so stridedCopy needs no special case for overlaps.
                strides[k++] = stride * inStrides[i];
                shape.push(size);
                strides[k++] = inStrides[i];
            } else {
                shape.push(a.shape[i]);
                strides[k++] = inStrides[i];
            }
        }
        Tensor& out = f.output(ys, t, shape);
        stridedCopy(a, 0, strides, out);
    });
}

}  // namespace

// Binds op names to builders. Where one builder serves several ops, a small lambda fixes the flag
// or variant that tells them apart.
void registerTensorOps(OpRegistry& r) {
    r.add("reshape", makeReshape);
    r.add("expand_dims", makeExpandDims);
    r.add("squeeze", makeSqueeze);
    r.add("flatten2d", makeFlatten2d);
    r.add("identity", makeIdentity);
    r.add("transpose", makeTranspose);
    r.add("concat", [](OpBuilder& b) { return makeConcat(b, false); });
    r.add("stack", [](OpBuilder& b) { return makeConcat(b, true); });
    r.add("split", makeSplit);
    r.add("slice_by_index", [](OpBuilder& b) { return makeSlice(b, false); });
    r.add("slice_by_size", [](OpBuilder& b) { return makeSlice(b, true); });
    r.add("slice_update", makeSliceUpdate);
    r.add("reverse", makeReverse);
    r.add("reverse_sequence", makeReverseSequence);
    r.add("reshape_like", makeReshapeLike, 16);
    r.add("pad", makePad);
    r.add("tile", makeTile);
    r.add("gather", makeGather);
    r.add("gather_along_axis", makeGatherAlongAxis);
    r.add("gather_nd", makeGatherNd);
    r.add("scatter", [](OpBuilder& b) { return makeScatter(b, 0); });
    r.add("scatter_along_axis", [](OpBuilder& b) { return makeScatter(b, 1); });
    r.add("scatter_nd", [](OpBuilder& b) { return makeScatter(b, 2); });
    r.add("select", makeSelect);
    r.add("range_1d", makeRange);
    r.add("fill", [](OpBuilder& b) { return makeFill(b, false); });
    r.add("fill_like", [](OpBuilder& b) { return makeFill(b, true); });
    r.add("shape", makeShape);
    r.add("band_part", makeBandPart);
    r.add("cumsum", makeCumsum);
    r.add("argsort", makeArgsort);
    r.add("topk", makeTopk);
    r.add("one_hot", makeOneHot);
    r.add("non_zero", makeNonZero);
    r.add("sliding_windows", makeSlidingWindows);
}

}  // namespace coreml::mil
