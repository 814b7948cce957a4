// Slicing and joining ops: concat, stack, split, slices and slice_update, reverse, pad, tile, sliding_windows.

#include <cmath>
#include <numeric>

#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/Slices.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil {
namespace ops {

// Turns the begin, end and stride values into a start, step and length per axis, which
// sliceGeometry then turns into offsets. Entries past the rank keep their defaults. It depends on
// the frame only through the three arguments, so makeSlice can also call it at build time when
// they are constant.
std::array<AxisSlice, kMaxRank> SliceSpec::resolve(const Frame& f, const Shape& in) const {
    std::vector<int64_t> s1, s2, s3;
    const auto bg = begin.get(f, s1);
    const auto en = end.get(f, s2);
    const auto st = stride.present() ? stride.get(f, s3) : std::span<const int64_t>();
    const int r = in.rank;
    // Begin and end need one entry per axis. An absent or empty stride passes and counts as 1 on
    // every axis.
    if (static_cast<int>(bg.size()) != r || static_cast<int>(en.size()) != r || (!st.empty() && static_cast<int>(st.size()) != r))
        runtimeFail("slice parameters do not match rank " + std::to_string(r));
    // A mask shorter than the rank counts as unset for the axes it does not reach.
    auto mask = [&](const std::vector<int64_t>& m, int i) { return i < static_cast<int>(m.size()) && m[sz(i)] != 0; };
    std::array<AxisSlice, kMaxRank> out{};
    for (int i = 0; i < r; ++i) {
        const int64_t d = in[i];
        AxisSlice& a = out[sz(i)];
        // Here `en` holds sizes, and -1 means up to the end of the axis: with d = 10, begin -4
        // becomes 6 and size -1 becomes 4. Ranges that leave the axis are an error, unlike the
        // clamping of the index form below, but an empty slice at b0 = d is accepted.
        if (bySize) {
            int64_t b0 = bg[sz(i)] < 0 ? bg[sz(i)] + d : bg[sz(i)];
            const int64_t size = en[sz(i)] == -1 ? d - b0 : en[sz(i)];
            if (b0 < 0 || size < 0 || b0 + size > d) runtimeFail("slice_by_size out of range on axis " + std::to_string(i));
            a.start = b0;
            a.length = size;
            continue;
        }
        const int64_t s = st.empty() ? 1 : st[sz(i)];
        if (s == 0) runtimeFail("slice stride 0");
        a.step = s;
        // A squeezed axis picks one element, so its end and its begin mask are ignored. The index
        // must name an existing element, since clamping would silently pick another one. The
        // length stays 1 until sliceGeometry leaves the axis out of the squeezed shape.
        if (mask(squeezeMask, i)) {
            int64_t b0 = bg[sz(i)] < 0 ? bg[sz(i)] + d : bg[sz(i)];
            if (b0 < 0 || b0 >= d) runtimeFail("squeezed slice index out of range on axis " + std::to_string(i));
            a.start = b0;
            a.length = 1;
            a.squeeze = true;
            continue;
        }
        int64_t start, stop;
        if (mask(beginMask, i)) start = s > 0 ? 0 : d - 1;
        else {
            start = bg[sz(i)] < 0 ? bg[sz(i)] + d : bg[sz(i)];
            // The limits depend on the direction. Going forward, d is one past the last element;
            // going backward, -1 is one before the first, and a start beyond the end moves back to
            // the last element.
            start = s > 0 ? std::clamp<int64_t>(start, 0, d) : std::clamp<int64_t>(start, -1, d - 1);
        }
        if (mask(endMask, i)) stop = s > 0 ? d : -1;
        else {
            // The negative end is wrapped before it is clamped, so -1 means d - 1 in both
            // directions. To include element 0 in a backward slice, the end must be masked or lie
            // below -d: with d = 5, an end of -6 becomes -1.
            stop = en[sz(i)] < 0 ? en[sz(i)] + d : en[sz(i)];
            stop = s > 0 ? std::clamp<int64_t>(stop, 0, d) : std::clamp<int64_t>(stop, -1, d - 1);
        }
        a.start = start;
        // Rounds up, so a last partial step still counts. Start 1, stop 8, step 3 gives (7 + 2) /
        // 3 = 3 elements: 1, 4, 7. Start 4, stop -1, step -2 gives (5 + 2 - 1) / 2 = 3: 4, 2, 0. A
        // stop on the wrong side of the start gives an empty axis.
        a.length = s > 0 ? std::max<int64_t>(0, (stop - start + s - 1) / s) : std::max<int64_t>(0, (start - stop + (-s) - 1) / (-s));
    }
    return out;
}

SliceSpec sliceSpec(OpBuilder& b, bool bySize) {
    SliceSpec spec;
    spec.bySize = bySize;
    spec.begin = b.intsArg("begin");
    // The same field holds sizes in the by-size form; resolve tells the two apart by the bySize
    // flag. That form leaves stride and masks at their defaults.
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

// Both shapes must arrive empty, because sizes are only appended. The strides pair with `full`,
// one per input axis, and not with `squeezed`. For input [4, 6], rows from 1 and columns backward
// from 5, the input strides [6, 1] give start 6 + 5 = 11 and strides [6, -1].
void sliceGeometry(const Shape& in, const std::array<AxisSlice, kMaxRank>& axes, int64_t& start, int64_t* strides, Shape& full,
                   Shape& squeezed) {
    int64_t inStrides[kMaxRank];
    contiguousStrides(in, inStrides);
    start = 0;
    for (int i = 0; i < in.rank; ++i) {
        const AxisSlice& a = axes[sz(i)];
        // The start of an empty axis may be d or -1, outside the elements, so it is left out of
        // the offset.
        if (a.length > 0) start += a.start * inStrides[i];
        strides[i] = a.step * inStrides[i];
        full.push(a.length);
        if (!a.squeeze) squeezed.push(a.length);
    }
}

}  // namespace ops

namespace {

using namespace ops;

std::unique_ptr<Kernel> makeConcat(OpBuilder& b, bool stack) {
    b.expectOutputs(1);
    const auto values = b.inputList("values");
    if (values.empty()) b.fail("needs at least one value");
    // Storage is compared, not dtype, because the elements are copied as raw bytes: dtypes that
    // share a storage may be mixed.
    for (const auto& v : values)
        if (storageOf(v.dtype) != storageOf(values[0].dtype)) b.fail("values differ in type");
    const int64_t axis = b.intParam("axis");
    const bool interleave = !stack && b.boolParam("interleave", false);
    std::vector<int> slots;
    for (const auto& v : values) slots.push_back(v.slot);
    const int ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    // Only moves the values: fp16 results are fp16 values already when every value is.
    if (t != DType::fp16 || std::all_of(values.begin(), values.end(), [](const Value& v) { return v.dtype == DType::fp16; }))
        b.roundsOwnResults();
    return makeKernel([=](Frame& f) {
        const Tensor& first = f.in(slots[0]);
        Shape base = first.shape;
        // Concat treats a scalar as a vector of one element, so that there is an axis to join
        // along; the loop below does the same for the other values.
        if (base.rank == 0 && !stack) base = Shape{1};
        const int rank = stack ? base.rank + 1 : base.rank;
        // For stack the axis belongs to the output, which has one axis more: values of [3, 4] with
        // axis -1 get ax = 2 and, for two values, the output [3, 4, 2].
        const int ax = normalizeAxis(axis, rank, stack ? "stack" : "concat");
        Shape outShape = base;
        int64_t total = 0;
        Scratch<int64_t> sizes(f, slots.size());
        std::size_t next = 0;
        for (int s : slots) {
            Shape sh = f.in(s).shape;
            if (sh.rank == 0 && !stack) sh = Shape{1};
            if (sh.rank != base.rank) runtimeFail("values differ in rank");
            for (int d = 0; d < base.rank; ++d)
                if ((stack || d != ax) && sh[d] != base[d])
                    runtimeFail("value shapes " + base.text() + " and " + sh.text() + " differ off the axis");
            // A stacked value counts as size 1 on the new axis. The total is then the number of
            // values, and the copying below needs no separate case for stack.
            const int64_t n = stack ? 1 : sh[ax];
            if (interleave && n != base[ax]) runtimeFail("interleave needs equal shapes");
            sizes[next++] = n;
            total += n;
        }
        if (stack) {
            outShape = Shape();
            // Sizes after the new axis come from one position earlier in the base: two values of
            // [3, 4] with ax = 1 give [3, 2, 4].
            for (int d = 0; d < rank; ++d) outShape.push(d == ax ? static_cast<int64_t>(slots.size()) : base[d < ax ? d : d - 1]);
        } else {
            outShape[ax] = total;
        }
        Tensor& out = f.output(ys, t, outShape);
        const AxisSplit s = splitAt(outShape, ax);
        const std::size_t es = storageBytes(out.storage());
        char* dst = static_cast<char*>(out.data);
        if (interleave) {
            // Slice j of value k lands at position j * n + k of the axis, so two values of size 3
            // come out as a0 b0 a1 b1 a2 b2. One `per` serves all values because unequal sizes
            // were refused above.
            const int64_t n = static_cast<int64_t>(slots.size()), per = sizes[0];
            for (int64_t o = 0; o < s.outer; ++o)
                for (int64_t j = 0; j < per; ++j)
                    for (int64_t k = 0; k < n; ++k)
                        std::memcpy(dst + ((o * total + j * n + k) * s.inner) * static_cast<int64_t>(es),
                                    static_cast<const char*>(f.in(slots[sz(k)]).data) + ((o * per + j) * s.inner) * static_cast<int64_t>(es),
                                    sz(s.inner) * es);
            return;
        }
        // Each value's block of each outer index is one copy; the copies
        // are split over the threads (a model's caches are joined by the
        // hundred megabytes).
        Scratch<int64_t> offsets(f, slots.size());
        // Where each value's block begins within one outer index, in elements. Fixing these up
        // front lets the copies run in any order.
        int64_t offset = 0;
        for (std::size_t k = 0; k < slots.size(); ++k) {
            offsets[k] = offset;
            offset += sizes[k] * s.inner;
        }
        const int64_t copies = static_cast<int64_t>(slots.size()) * s.outer;
        const int64_t meanBytes = copies ? out.count() * static_cast<int64_t>(es) / copies : 0;
        // The third argument is the number of copies that make up about 256 KiB, at least one:
        // with a mean of 1024 bytes it is 256.
        parallelFor(f.pool, copies, std::max<int64_t>(1, (int64_t{1} << 18) / std::max<int64_t>(meanBytes, 1)), [&](int64_t begin, int64_t end) {
            for (int64_t c = begin; c < end; ++c) {
                // Copies are numbered value by value, each with all its outer indices: with outer
                // = 3, copy 5 is value 1 at outer index 2. No two copies write the same bytes, so
                // threads need no locking. With outer = 0 there are no copies and so no division
                // by zero.
                const std::size_t k = sz(c / s.outer);
                const int64_t o = c % s.outer, block = sizes[k] * s.inner;
                std::memcpy(dst + (o * total * s.inner + offsets[k]) * static_cast<int64_t>(es),
                            static_cast<const char*>(f.in(slots[k]).data) + o * block * static_cast<int64_t>(es), sz(block) * es);
            }
        });
    });
}

std::unique_ptr<Kernel> makeSplit(OpBuilder& b) {
    const Value x = b.input("x");
    const int64_t axis = b.intParam("axis");
    const bool hasSizes = b.has("split_sizes");
    const auto sizesParam = b.intsParam("split_sizes", {});
    const int64_t numSplits = b.intParam("num_splits", static_cast<int64_t>(b.outputCount()));
    if (!hasSizes && !b.has("num_splits")) b.fail("needs num_splits or split_sizes");
    if (b.outputCount() < 1) b.fail("declares no outputs");
    // Either way the parts match the declared outputs one to one. Without sizes this also makes
    // numSplits at least 1, which the remainder and division at run time rely on.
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
        auto sizeOf = [&](std::size_t k) { return hasSizes ? sizesParam[k] : s.size / numSplits; };
        int64_t sum = 0;
        for (std::size_t k = 0; k < outs.size(); ++k) {
            if (sizeOf(k) < 0) runtimeFail("negative split size");
            sum += sizeOf(k);
        }
        // The parts must cover the axis exactly; otherwise the copies would leave elements out or
        // read past the axis. Sizes 2 and 3 on an axis of 6 fail here, before any output is
        // created.
        if (sum != s.size) runtimeFail("split sizes do not add up to " + std::to_string(s.size));
        const std::size_t es = storageBytes(a.storage());
        int64_t offset = 0;
        for (std::size_t k = 0; k < outs.size(); ++k) {
            Shape shape = a.shape;
            shape[ax] = sizeOf(k);
            Tensor& out = f.output(outs[k], t, shape);
            // A large block (a gate's halves) is copied over the threads.
            const int64_t block = sizeOf(k) * s.inner;
            // In the source, outer indices lie s.size * s.inner apart; in the part, only `block`
            // apart. For [2, 6] split on axis 1 into 2 and 4, the second part reads at 2 and 8 and
            // writes at 0 and 4.
            for (int64_t o = 0; o < s.outer; ++o)
                parallelCopy(static_cast<char*>(out.data) + o * block * static_cast<int64_t>(es),
                             static_cast<const char*>(a.data) + (o * s.size * s.inner + offset) * static_cast<int64_t>(es), sz(block) * es,
                             f.pool);
            offset += block;
        }
    });
}

/// Whether the elements of a slice of shape `full` taken with `strides`
/// follow each other in the source (one block: the slice may view it).
bool isBlock(const Shape& full, const int64_t* strides) {
    // Goes from the last axis outward; each stride must equal the number of elements inside it.
    // From a [4, 6] source with strides [6, 1], a [2, 6] slice is a block, while [2, 3] is not, as
    // 6 differs from the expected 3. Axes of size 1 are never stepped, so their stride does not
    // matter: [1, 3] is a block.
    int64_t expected = 1;
    for (int d = full.rank - 1; d >= 0; --d) {
        if (full[d] == 1) continue;
        if (strides[d] != expected) return false;
        expected *= full[d];
    }
    // An empty slice does not count as a block, so makeSlice gives it an output of its own.
    return full.count() > 0;
}

std::unique_ptr<Kernel> makeSlice(OpBuilder& b, bool bySize) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const SliceSpec spec = sliceSpec(b, bySize);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    // A slice that is one block of its input (a cache's keys or values, the
    // leading rows of a buffer) views it instead of copying. Decided here
    // when the bounds and the input's shape are known, else per call.
    bool mayBeBlock = true;
    if (x.shapeKnown() && spec.begin.isConstant() && spec.end.isConstant() && (!spec.stride.present() || spec.stride.isConstant())) {
        try {
            // Constant arguments need nothing from a running model, so a frame without values is
            // enough to resolve them.
            const Frame none(0);
            const Shape in = Shape::of(x.dims);
            const auto axes = spec.resolve(none, in);
            int64_t start, strides[kMaxRank];
            Shape full, squeezed;
            sliceGeometry(in, axes, start, strides, full, squeezed);
            mayBeBlock = isBlock(full, strides);
        } catch (const MLModelError&) {
            // Bounds outside the input fail when the slice runs, as they always have.
        }
    }
    const ElementReuse reuse = mayBeBlock ? b.reuseOfInput(x) : ElementReuse::copy;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const auto axes = spec.resolve(f, a.shape);
        int64_t start, strides[kMaxRank];
        Shape full, squeezed;
        sliceGeometry(a.shape, axes, start, strides, full, squeezed);
        // All three conditions are needed for a view. If shareElements declines, the slice is
        // copied below as if it were not a block.
        if (reuse == ElementReuse::view && isBlock(full, strides) && shareElements(f, ys, xs, t, squeezed, start)) return;
        // The output is first created with the full shape, because the strides have one entry per
        // source axis. Dropping the squeezed axes afterwards changes no count, as each has length
        // 1.
        Tensor& out = f.output(ys, t, full);
        stridedCopy(a, start, strides, out, f.pool);
        out.shape = squeezed;
    });
}

std::unique_ptr<Kernel> makeSliceUpdate(OpBuilder& b, bool inPlace) {
    b.expectOutputs(1);
    const Value x = b.input("x"), u = b.input("update");
    const SliceSpec spec = sliceSpec(b, false);
    const int xs = x.slot, us = u.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const Tensor& upd = f.in(us);
        if (upd.storage() != a.storage()) runtimeFail("update differs in type from x");
        const auto axes = spec.resolve(f, a.shape);
        int64_t start, strides[kMaxRank];
        Shape full, squeezed;
        sliceGeometry(a.shape, axes, start, strides, full, squeezed);
        // The update may leave out the squeezed axes or keep them with size 1; both have the same
        // elements in the same order.
        if (!(upd.shape == squeezed) && !(upd.shape == full))
            runtimeFail("update of shape " + upd.shape.text() + " for a slice of shape " + squeezed.text());
        // The output must hold all of x before the slice is written over it. In place, x's tensor
        // is taken over when the frame permits it; otherwise x is copied. Both ways leave the
        // result in slot ys, where the next line fetches it.
        if (!inPlace || !f.takeOver(xs, ys, t)) copyAll(a, f.output(ys, t, a.shape), f.pool);
        Tensor& out = f.values[sz(ys)];
        // Walks the full slice: i counts the update's elements in order while the offset jumps
        // through the output, which has x's shape and so x's strides. An empty slice writes
        // nothing and the result equals x.
        forEachStrided(full, start, strides, [&](int64_t i, int64_t offset) { copyElement(upd, i, out, offset); });
    });
}

std::unique_ptr<Kernel> makeSliceUpdate(OpBuilder& b) { return makeSliceUpdate(b, false); }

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
        // Without axes every axis is flipped; an empty list flips none. An axis listed twice is
        // flipped once, since the flag is set and not toggled.
        std::vector<bool> flip(sz(a.shape.rank), !hasAxes);
        for (int64_t ax : axes) flip[sz(normalizeAxis(ax, a.shape.rank, "reverse"))] = true;
        int64_t start = 0;
        for (int d = 0; d < a.shape.rank; ++d)
            if (flip[sz(d)] && a.shape[d] > 0) {
                // Reads backward by starting at the axis's last element with a negated stride. For
                // [2, 3] flipped on axis 1, start 2 and strides [3, -1] read 2 1 0 5 4 3. An empty
                // axis is skipped, as its last element would lie before the data.
                start += (a.shape[d] - 1) * strides[d];
                strides[d] = -strides[d];
            }
        Tensor& out = f.output(ys, t, a.shape);
        stridedCopy(a, start, strides, out);
    });
}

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
        if (sa == ba) runtimeFail("seq_axis and batch_axis must differ");
        if (len.count() != a.shape[ba])
            runtimeFail("'lengths' has " + std::to_string(len.count()) + " entries for a batch of " + std::to_string(a.shape[ba]));
        // The lengths are checked before copying because they decide the source positions: one
        // beyond the axis would read outside its sequence.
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
            // Inside the prefix, step s reads step length - 1 - s, which is (length - 1 - 2s)
            // steps away from p. With length 4, step 1 reads step 2 and step 3 reads step 0. Steps
            // from `length` on are copied in place.
            const int64_t source = s < length ? p + (length - 1 - 2 * s) * strides[sa] : p;
            copyElement(a, source, out, p);
            // Advances the multi-index along with p, the last axis fastest, carrying into the axis
            // before it when one wraps.
            for (int d = a.shape.rank - 1; d >= 0; --d) {
                if (++index[d] < a.shape[d]) break;
                index[d] = 0;
            }
        }
    });
}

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
    // The result holds the source's values and the padding value: already
    // fp16 values when the source is fp16 and the padding is rounded here.
    const float padValue = t == DType::fp16 ? platform::dsp::roundToHalf(value) : value;
    if (t != DType::fp16 || x.dtype == DType::fp16) b.roundsOwnResults();
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        std::vector<int64_t> scratch;
        const auto pads = padArg.get(f, scratch);
        const int r = a.shape.rank;
        if (pads.size() % 2 || static_cast<int>(pads.size()) > 2 * r) runtimeFail("pad must have 2N entries, N up to the rank");
        // The pairs belong to the trailing axes: at rank 4, four entries give first = 2, the first
        // pair pads axis 2 and the second pair axis 3. Axes before that keep zero padding.
        const int first = r - static_cast<int>(pads.size()) / 2;
        int64_t before[kMaxRank] = {}, after[kMaxRank] = {};
        Shape shape = a.shape;
        for (int d = first; d < r; ++d) {
            before[d] = pads[sz(2 * (d - first))];
            after[d] = pads[sz(2 * (d - first) + 1)];
            if (before[d] < 0 || after[d] < 0) runtimeFail("negative padding");
            // Reflection does not repeat the edge element, so an axis offers at most size - 1
            // mirrored ones. The limit also ensures that one reflection in `mapped` lands inside
            // the axis.
            if (mode == "reflect" && (before[d] > a.shape[d] - 1 || after[d] > a.shape[d] - 1))
                runtimeFail("reflect padding larger than the dimension minus one");
            if (mode == "replicate" && a.shape[d] == 0 && (before[d] || after[d])) runtimeFail("replicate padding of an empty dimension");
            shape[d] += before[d] + after[d];
        }
        Tensor& out = f.output(ys, t, shape);
        int64_t inStrides[kMaxRank];
        contiguousStrides(a.shape, inStrides);
        const std::size_t es = storageBytes(a.storage());
        // Row by row (the last axis), split over the threads: a row outside
        // the source along another axis is all padding (constant mode);
        // else it is its source row with the padding of the last axis.
        const int64_t width = r ? shape[r - 1] : 1, rows = width ? shape.count() / width : 0;
        const int64_t sourceWidth = r ? a.shape[r - 1] : 1, left = r ? before[r - 1] : 0;
        // Valid only for j outside the axis. With dim 4, reflect maps -1 to 1, 4 to 2 and 5 to 1;
        // replicate maps anything below to 0 and anything above to 3.
        const auto mapped = [&](int64_t j, int64_t dim) {
            if (mode == "reflect") return j < 0 ? -j : 2 * (dim - 1) - j;
            return j < 0 ? int64_t{0} : dim - 1;
        };
        const auto fill = [&](char* to, int64_t count) {
            for (int64_t k = 0; k < count; ++k) {
                // Only float storage takes the rounded padding value. Integers take the given
                // value cut to a whole number, and the remaining one-byte storage takes 1 for any
                // non-zero value.
                if (a.storage() == Storage::f32) reinterpret_cast<float*>(to)[k] = padValue;
                else if (a.storage() == Storage::i32) reinterpret_cast<int32_t*>(to)[k] = static_cast<int32_t>(value);
                else reinterpret_cast<uint8_t*>(to)[k] = value != 0;
            }
        };
        parallelFor(f.pool, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(width, 1)), [&](int64_t firstRow, int64_t lastRow) {
            for (int64_t row = firstRow; row < lastRow; ++row) {
                char* to = static_cast<char*>(out.data) + static_cast<std::size_t>(row * width) * es;
                int64_t offset = 0, rest = row;
                bool inside = true;
                // Splits the row number into coordinates of the axes before the last, innermost
                // first, and shifts them by the leading padding. With one row padded before two
                // source rows, row 0 gives j = -1, which is outside, and row 2 gives j = 1. Once
                // `inside` is false the offset means nothing and is not used.
                for (int d = r - 2; d >= 0; --d) {
                    int64_t j = rest % shape[d] - before[d];
                    rest /= shape[d];
                    if (j < 0 || j >= a.shape[d]) {
                        if (mode == "constant") inside = false;
                        else j = mapped(j, a.shape[d]);
                    }
                    offset += j * inStrides[d];
                }
                if (!inside) {
                    fill(to, width);
                    continue;
                }
                const char* from = static_cast<const char*>(a.data) + static_cast<std::size_t>(offset) * es;
                if (mode == "constant") {
                    fill(to, left);
                    std::memcpy(to + static_cast<std::size_t>(left) * es, from, static_cast<std::size_t>(sourceWidth) * es);
                    // What remains of the width is the trailing padding, so the three pieces fill
                    // the row exactly.
                    fill(to + static_cast<std::size_t>(left + sourceWidth) * es, width - left - sourceWidth);
                    continue;
                }
                // In the other two modes the padding comes from this same source row, so each
                // output position is mapped to a source position on its own.
                for (int64_t k = 0; k < width; ++k) {
                    int64_t j = k - left;
                    if (j < 0 || j >= sourceWidth) j = mapped(j, sourceWidth);
                    std::memcpy(to + static_cast<std::size_t>(k) * es, from + static_cast<std::size_t>(j) * es, es);
                }
            }
        });
    });
}

std::unique_ptr<Kernel> makeTile(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const IntsArg reps = b.intsArg("reps");
    if (!reps.present()) b.fail("missing parameter 'reps'");
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    if (t != DType::fp16 || x.dtype == DType::fp16) b.roundsOwnResults();  // moves the source's values only
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        std::vector<int64_t> scratch;
        const auto rp = reps.get(f, scratch);
        if (static_cast<int>(rp.size()) != a.shape.rank) runtimeFail("reps length differs from the rank");
        Shape shape = a.shape;
        for (int d = 0; d < shape.rank; ++d) {
            if (rp[sz(d)] < 0) runtimeFail("negative reps");
            shape[d] *= rp[sz(d)];
        }
        Tensor& out = f.output(ys, t, shape);
        int64_t inStrides[kMaxRank];
        contiguousStrides(a.shape, inStrides);
        const int r = shape.rank;
        const std::size_t es = storageBytes(a.storage());
        // Row by row (the last axis), split over the threads: each row is
        // its source row repeated.
        const int64_t width = r ? shape[r - 1] : 1, rows = width ? shape.count() / width : 0;
        const int64_t sourceWidth = r ? a.shape[r - 1] : 1;
        const std::size_t rowBytes = static_cast<std::size_t>(sourceWidth) * es;
        parallelFor(f.pool, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(width, 1)), [&](int64_t firstRow, int64_t lastRow) {
            for (int64_t row = firstRow; row < lastRow; ++row) {
                int64_t offset = 0, rest = row;
                for (int d = r - 2; d >= 0; --d) {
                    // The first remainder gives the output coordinate, the second wraps it into
                    // the source: size 3 repeated twice turns 0 to 5 into 0 1 2 0 1 2. An empty
                    // source axis cannot cause a division by zero here, since it leaves no rows.
                    offset += (rest % shape[d] % a.shape[d]) * inStrides[d];
                    rest /= shape[d];
                }
                const char* from = static_cast<const char*>(a.data) + static_cast<std::size_t>(offset) * es;
                char* to = static_cast<char*>(out.data) + static_cast<std::size_t>(row * width) * es;
                // The width is a multiple of sourceWidth, so the last copy ends exactly at the
                // row's end. A sourceWidth of 0, which would never advance k, implies no rows.
                for (int64_t k = 0; k < width; k += sourceWidth) std::memcpy(to + static_cast<std::size_t>(k) * es, from, rowBytes);
            }
        });
    });
}

std::unique_ptr<Kernel> makeSlidingWindows(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    const int64_t axis = b.intParam("axis"), size = b.intParam("size"), stride = b.intParam("stride", 1);
    if (size <= 0 || stride <= 0) b.fail("size and stride must be positive");
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const int ax = normalizeAxis(axis, a.shape.rank, "sliding_windows");
        const int64_t d = a.shape[ax];
        if (d < size) runtimeFail("window larger than the axis");
        // Counts only windows that fit whole. With d = 10, size 4 and stride 3 there are 6 / 3 + 1
        // = 3, starting at 0, 3 and 6; with d = 11 there are still 3 and the last element is in
        // none.
        const int64_t windows = (d - size) / stride + 1;
        Shape shape;
        int64_t inStrides[kMaxRank], strides[kMaxRank];
        contiguousStrides(a.shape, inStrides);
        int k = 0;
        for (int i = 0; i < a.shape.rank; ++i) {
            if (i == ax) {
                shape.push(windows);
                // The axis becomes two: the window number, which moves by `stride` elements, and
                // the position within the window, which moves by one. For a vector with stride 3
                // the strides are [3, 1], so position 1 of window 2 reads element 7. Overlapping
                // windows simply read the same elements again.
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

// Stands outside the unnamed namespace so that other sources can link to it. The registered
// slice_update uses the copying form instead.
std::unique_ptr<Kernel> makeSliceUpdateInPlace(OpBuilder& b) { return makeSliceUpdate(b, true); }

void registerSlicingOps(OpRegistry& r) {
    r.add("concat", movingValues([](OpBuilder& b) { return makeConcat(b, false); }, "values"));
    r.add("stack", movingValues([](OpBuilder& b) { return makeConcat(b, true); }, "values"));
    r.add("split", movingValues(makeSplit));
    r.add("slice_by_index", movingValues([](OpBuilder& b) { return makeSlice(b, false); }));
    r.add("slice_by_size", movingValues([](OpBuilder& b) { return makeSlice(b, true); }));
    // The lambda is needed because makeSliceUpdate is overloaded, and its bare name would not tell
    // which one to register.
    r.add("slice_update", [](OpBuilder& b) { return makeSliceUpdate(b); });
    r.add("reverse", movingValues(makeReverse));
    r.add("reverse_sequence", makeReverseSequence);
    r.add("pad", makePad);
    r.add("tile", movingValues(makeTile));
    r.add("sliding_windows", makeSlidingWindows);
}

}  // namespace coreml::mil
