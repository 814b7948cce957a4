// Reshaping ops: reshape, expand_dims, squeeze, flatten2d, identity, transpose, reshape_like and shape.

#include <cmath>
#include <numeric>

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

/// Unary shape-only ops share this frame: output shape from a function of the
/// input, the elements those of the input (reused where allowed).
template <class ShapeFn>
std::unique_ptr<Kernel> reshapeLike(OpBuilder& b, ShapeFn shapeFn) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    const ElementReuse reuse = b.reuseOfInput(x);  // the same elements in the same order
    // Only slots, the dtype and the shape function are captured, so each run looks up its input in
    // the frame it is given and works out the output shape from that run's input shape.
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const Shape shape = shapeFn(f, a.shape);
        // The callers' shape functions need not keep the element count: a reshape of 2x3 to [4, 2]
        // asks for 8 elements where 6 exist, and stops here before anything is shared or copied.
        if (shape.count() != a.count())
            runtimeFail("cannot reshape " + a.shape.text() + " to " + shape.text());
        reuseOrCopy(f, ys, xs, t, shape, reuse);
    });
}

std::unique_ptr<Kernel> makeReshape(OpBuilder& b) {
    const IntsArg shapeArg = b.intsArg("shape");
    if (!shapeArg.present()) b.fail("missing parameter 'shape'");
    // Decides what a 0 in the shape refers to: counted from the right when true, the same position
    // from the left when false. Opset version 0 is treated like the newer opsets.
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
                // A 0 copies an input size. Right-aligned, input [2, 3, 4] with shape [0, -1] has
                // k = 2, so entry 0 maps to j = 0 - 2 + 3 = 1 and takes 3; the -1 then becomes 24
                // / 3 = 8. If the shape is longer than the input's rank, j can fall below 0, and
                // the size is 1.
                const int j = rightAligned ? i - k + in.rank : i;
                if (!rightAligned && k != in.rank) runtimeFail("a 0 in shape needs a shape of the input's rank");
                d = j >= 0 && j < in.rank ? in[j] : 1;
            } else if (d == -1) {
                if (inferred >= 0) runtimeFail("more than one -1 in shape");
                inferred = i;
                // The 1 is a placeholder that leaves the product of the other sizes unchanged
                // until the real size is filled in below.
                d = 1;
            } else if (d < 0) {
                runtimeFail("negative size in shape");
            }
            out.push(d);
        }
        if (inferred >= 0) {
            const int64_t known = out.count();
            // Zero is tested first because the remainder would otherwise divide by it; a remainder
            // means no whole size fits.
            if (known == 0 || in.count() % known != 0)
                runtimeFail("cannot infer the -1 of shape for input " + in.text());
            out[inferred] = in.count() / known;
        }
        return out;
    });
}

std::unique_ptr<Kernel> makeExpandDims(OpBuilder& b) {
    auto axes = b.intsParam("axes");
    return reshapeLike(b, [axes](const Frame&, const Shape& in) {
        // Axes refer to the output, so they are normalized against the output's rank. Input [3, 4]
        // with axes [0, -1] has r = 4, the new axes are 0 and 3, and the result is [1, 3, 4, 1].
        const int r = in.rank + static_cast<int>(axes.size());
        std::vector<int> norm;
        for (int64_t a : axes) norm.push_back(normalizeAxis(a, r, "expand_dims"));
        std::sort(norm.begin(), norm.end());
        // Two spellings of one axis, such as 0 and -4 at rank 4, meet only after normalizing. A
        // repeat would leave fewer than axes.size() ones, and src would then run past the input's
        // rank.
        if (std::adjacent_find(norm.begin(), norm.end()) != norm.end()) runtimeFail("repeated axis");
        Shape out;
        int src = 0;
        for (int i = 0; i < r; ++i) {
            if (std::binary_search(norm.begin(), norm.end(), i)) out.push(1);
            else out.push(in[src++]);
        }
        return out;
    });
}

std::unique_ptr<Kernel> makeSqueeze(OpBuilder& b) {
    // An absent list and an empty one differ: without axes every axis of size 1 is dropped, with
    // an empty list none is.
    const bool hasAxes = b.has("axes");
    auto axes = b.intsParam("axes", {});
    return reshapeLike(b, [hasAxes, axes](const Frame&, const Shape& in) {
        bool drop[kMaxRank] = {};
        if (!hasAxes) {
            for (int i = 0; i < in.rank; ++i) drop[sz(i)] = in[i] == 1;
        } else {
            for (int64_t a : axes) {
                const int ax = normalizeAxis(a, in.rank, "squeeze");
                // A named axis whose size is not 1 is kept rather than rejected, so the element
                // count cannot change.
                drop[sz(ax)] = in[ax] == 1;
            }
        }
        Shape out;
        for (int i = 0; i < in.rank; ++i)
            if (!drop[sz(i)]) out.push(in[i]);
        return out;
    });
}

std::unique_ptr<Kernel> makeFlatten2d(OpBuilder& b) {
    const int64_t axis = b.intParam("axis", 1);
    return reshapeLike(b, [axis](const Frame&, const Shape& in) {
        const int64_t a = axis < 0 ? axis + in.rank : axis;
        // An axis equal to the rank is allowed and puts every size into the first factor. For [2,
        // 3, 4], axis 1 gives [2, 12], axis -1 gives [6, 4], axis 0 gives [1, 24] and axis 3 gives
        // [24, 1].
        if (a < 0 || a > in.rank) runtimeFail("axis out of range");
        int64_t first = 1, second = 1;
        for (int i = 0; i < in.rank; ++i) (i < a ? first : second) *= in[i];
        return Shape{first, second};
    });
}

std::unique_ptr<Kernel> makeIdentity(OpBuilder& b) {
    return reshapeLike(b, [](const Frame&, const Shape& in) { return in; });
}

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
        // Each output axis k walks the source with the stride of the input axis it came from. For
        // shape [2, 3] and perm [1, 0] the input strides [3, 1] become [1, 3] and the output is
        // [3, 2], so output (2, 1) reads element 2 * 1 + 1 * 3 = 5.
        for (int k = 0; k < a.shape.rank; ++k) {
            const int p = normalizeAxis(perm[sz(k)], a.shape.rank, "transpose");
            // With the length already equal to the rank, the absence of repeats is enough to prove
            // a permutation.
            if (seen[sz(p)]) runtimeFail("perm is not a permutation");
            seen[sz(p)] = true;
            shape.push(a.shape[p]);
            strides[k] = inStrides[p];
        }
        Tensor& out = f.output(ys, t, shape);
        stridedCopy(a, 0, strides, out, f.pool);
    });
}

std::unique_ptr<Kernel> makeReshapeLike(OpBuilder& b) {
    const std::vector<Value> refs = b.inputList("ref_tensors");
    // Reads one constant scalar per reference tensor while the op is built; the reference tensors
    // themselves are needed only for their shapes at run time.
    auto scalars = [&](const char* name) {
        std::vector<int64_t> v;
        for (const Value& value : b.inputList(name)) {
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
    // Joins the size ranges [begin, end) of the references in list order. The input's own shape
    // plays no part here; reshapeLike checks the count afterwards.
    return reshapeLike(b, [=](const Frame& f, const Shape&) {
        Shape out;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const Shape& ref = f.in(slots[i]).shape;
            // Out-of-range indices are clamped, not refused. For a reference of rank 4, -2 becomes
            // 2 and 9 becomes 4; a range whose end is not past its begin adds no sizes.
            auto clampIndex = [&](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + ref.rank : v, 0, ref.rank); };
            const int64_t from = clampIndex(begins[i]), to = masks[i] ? ref.rank : clampIndex(ends[i]);
            for (int64_t d = from; d < to; ++d) out.push(ref[static_cast<int>(d)]);
        }
        return out;
    });
}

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

}  // namespace

void registerReshapingOps(OpRegistry& r) {
    r.add("reshape", movingValues(makeReshape));
    r.add("expand_dims", movingValues(makeExpandDims));
    r.add("squeeze", movingValues(makeSqueeze));
    r.add("flatten2d", movingValues(makeFlatten2d));
    r.add("identity", movingValues(makeIdentity));
    r.add("transpose", movingValues(makeTranspose));
    r.add("reshape_like", movingValues(makeReshapeLike), 16);
    // The result holds sizes and not elements of x, so this op is registered without the
    // movingValues wrapper.
    r.add("shape", makeShape);
}

}  // namespace coreml::mil
