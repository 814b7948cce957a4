// Image resizing ops: up-sampling, resize, crops, resample and affine.
//
// Image resizing: nearest and bilinear up-sampling and resizing, resize,
// crop, crop_resize, resample (grid sampling) and affine.

#include <cmath>

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// ---------------------------------------------------------------- sampling coordinates

enum class Sampling { strictAlignCorners, alignCorners, defaults, offsetCorners, unalignCorners };

// Runs while the kernel is being built, so a misspelt mode fails there and not on the first run.
// The kernels capture the resulting enum and never compare strings. A parameter that is absent
// counts as DEFAULT.
Sampling samplingMode(OpBuilder& b, const std::string& name = "sampling_mode") {
    const std::string m = b.stringParam(name, "DEFAULT");
    if (m == "STRICT_ALIGN_CORNERS") return Sampling::strictAlignCorners;
    if (m == "ALIGN_CORNERS") return Sampling::alignCorners;
    if (m == "DEFAULT") return Sampling::defaults;
    if (m == "OFFSET_CORNERS") return Sampling::offsetCorners;
    if (m == "UNALIGN_CORNERS") return Sampling::unalignCorners;
    b.fail("unknown sampling mode '" + m + "'");
}

/// The source coordinate of output index i when resizing `in` samples to `out`.
double sourceCoordinate(Sampling mode, int64_t i, int64_t in, int64_t out) {
    // Works in doubles and may return a value outside [0, in - 1], which linearTap and nearestTap
    // later clamp. For in = 4, out = 8, i = 7 the modes give 3 (both align-corners modes), 3.5
    // (DEFAULT), 2.8125 (OFFSET_CORNERS) and 3.25 (UNALIGN_CORNERS); for i = 0 the last gives
    // -0.25.
    const double x = static_cast<double>(i), n = static_cast<double>(in), m = static_cast<double>(out);
    switch (mode) {
        // A single output would divide 0 by 0 here, so it is treated apart. That case is the one
        // difference between the two align-corners modes: this one takes the first sample, the
        // next one the middle of the input.
        case Sampling::strictAlignCorners: return out == 1 ? 0.0 : x * (n - 1) / (m - 1);
        case Sampling::alignCorners: return out == 1 ? (n - 1) / 2 : x * (n - 1) / (m - 1);
        case Sampling::defaults: return x * n / m;
        case Sampling::offsetCorners: {
            // The lower bound of 1 keeps the step above zero for a one-sample input. With in = 1
            // and out = 2 the coordinates are 0.25 and 0.75, which the taps bring back to sample
            // 0.
            const double delta = std::max(1.0, n - 1) / m;
            return 0.5 * delta + x * delta;
        }
        case Sampling::unalignCorners: return (x + 0.5) * n / m - 0.5;
    }
    return 0;
}

/// One output index of a 1-D resampling: two source indices and the weight of the second.
struct Tap {
    // Indices along the resampled axis, both within [0, in - 1] when made by the two functions
    // below, so resampleAxis reads through them unchecked.
    int64_t i0 = 0, i1 = 0;
    // Lies in [0, 1). Zero means a plain copy of i0, which is how nearest taps are expressed.
    float w = 0;
};

// Needs in >= 1, since clamping to an upper bound below the lower one is undefined; resizeAxes
// rejects an empty source axis first. For in = 4, a coordinate of 1.75 gives samples 1 and 2 with
// weight 0.75, while 3.25 is clamped to 3 and gives sample 3 alone.
Tap linearTap(double src, int64_t in) {
    src = std::clamp(src, 0.0, static_cast<double>(in - 1));
    Tap t;
    t.i0 = static_cast<int64_t>(std::floor(src));
    // On the last sample there is no right neighbour, so both indices coincide. The weight is 0
    // there because of the clamp above, so the value is unchanged.
    t.i1 = std::min(t.i0 + 1, in - 1);
    t.w = static_cast<float>(src - static_cast<double>(t.i0));
    return t;
}

Tap nearestTap(int64_t index, int64_t in) {
    Tap t;
    // Both indices are the same and the weight stays 0, so the resampling copies values without
    // blending. Like linearTap, this needs in >= 1.
    t.i0 = t.i1 = std::clamp<int64_t>(index, 0, in - 1);
    return t;
}

/// Resamples one axis of `in` into `out` (same shape except that axis) with
/// per-output-index taps. Integer tensors round to the nearest value.
void resampleAxis(const Tensor& in, int axis, const std::vector<Tap>& taps, Tensor& out) {
    // The tensor is treated as outer × size × inner, with the resampled axis in the middle. Each
    // output index then combines two contiguous runs of `inner` elements. For shape [2, 3, 4] and
    // axis 1, that is 2 blocks of 3 runs of 4 elements.
    const AxisSplit s = splitAt(in.shape, axis);
    const auto outSize = static_cast<int64_t>(taps.size());
    const bool isInt = in.storage() == Storage::i32;
    for (int64_t o = 0; o < s.outer; ++o) {
        // Input and output blocks differ in length, because only the middle extent changes, so
        // each side needs a base offset of its own.
        const int64_t inBase = o * s.size * s.inner, outBase = o * outSize * s.inner;
        for (int64_t j = 0; j < outSize; ++j) {
            const Tap& t = taps[sz(j)];
            const int64_t a = inBase + t.i0 * s.inner, b = inBase + t.i1 * s.inner, d = outBase + j * s.inner;
            if (isInt) {
                for (int64_t k = 0; k < s.inner; ++k) {
                    const float v = static_cast<float>(in.i32()[a + k]) * (1 - t.w) + static_cast<float>(in.i32()[b + k]) * t.w;
                    // lrint follows the current rounding mode, which by default sends halves to
                    // the even neighbour: a blend of 2.5 is stored as 2 and one of 3.5 as 4.
                    out.i32()[d + k] = static_cast<int32_t>(std::lrint(v));
                }
            } else {
                const float* pa = in.f32() + a;
                const float* pb = in.f32() + b;
                float* pd = out.f32() + d;
                // Besides being faster, the copy keeps the values exact. Blending with weight 0
                // would turn an infinity in the unused second run into NaN.
                if (t.w == 0) std::memcpy(pd, pa, sz(s.inner) * sizeof(float));
                else
                    for (int64_t k = 0; k < s.inner; ++k) pd[k] = pa[k] * (1 - t.w) + pb[k] * t.w;
            }
        }
    }
}

/// Resizes the given axes one after another (separable interpolation).
/// `tapsFor(axisIndex, in, out)` gives the taps of one axis.
template <class TapsFn>
void resizeAxes(Frame& f, const Tensor& x, const std::vector<int>& axes, const std::vector<int64_t>& sizes, int outSlot,
                DType dtype, TapsFn&& tapsFor) {
    // Holds the shape as resized so far. Each pass replaces one extent, so the taps of a later
    // axis see the result of the earlier passes.
    Shape shape = x.shape;
    Tensor current = x.view();
    // Two buffers are enough for any number of axes, because pass k writes scratch[k % 2] while
    // reading the other one, or x on the first pass. With three axes the passes go x to
    // scratch[0], scratch[0] to scratch[1], and scratch[1] to the output.
    Tensor scratch[2];
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const int axis = axes[k];
        const int64_t in = shape[axis], out = sizes[k];
        // The taps cannot be clamped into an empty range. A target size of 0 is allowed through:
        // it makes no taps and an empty result.
        if (in <= 0 && out > 0) runtimeFail("cannot resize an empty dimension");
        // The taps depend on the output index alone, so they are computed once for the axis and
        // shared by every line along it.
        std::vector<Tap> taps(sz(out));
        for (int64_t i = 0; i < out; ++i) taps[sz(i)] = tapsFor(k, i, in, out);
        shape[axis] = out;
        const bool last = k + 1 == axes.size();
        Tensor* target;
        if (last) {
            // Only the last pass asks for the output, as its full shape is known by then. The
            // declared output type applies here, while the passes before it keep the type of x.
            target = &f.output(outSlot, dtype, shape);
        } else {
            Tensor& t = scratch[k % 2];
            // From the third pass on, this slot still holds the result of two passes ago. The pass
            // in between has consumed it, so its buffer can go back before a new one is requested.
            if (t.buffer) f.recycle(std::move(t.buffer));
            t.dtype = x.dtype;
            t.shape = shape;
            t.buffer = f.acquire(sz(shape.count()) * storageBytes(x.storage()));
            t.data = t.buffer.data();
            target = &t;
        }
        // A zero extent in another dimension leaves nothing to compute, but the output must still
        // be created with its shape, so only the resampling is skipped.
        if (shape.count() > 0) resampleAxis(current, axis, taps, *target);
        current = target->view();
    }
    // With nothing to resize (`resize` with resized_dims = 0) the loop never asks for the output,
    // so it is created here as a copy of x.
    if (axes.empty()) {
        Tensor& y = f.output(outSlot, dtype, shape);
        if (shape.count() > 0) copyElements(x, y.data, 0, shape.count());
    }
    // This has to wait until the last pass is done, since that pass reads from one of these
    // buffers.
    for (auto& t : scratch)
        if (t.buffer) f.recycle(std::move(t.buffer));
}

void expectImage(OpBuilder& b, const Value& x, int minimumRank = 3) {
    // The kernels that call this check read their images through f32() for both accepted types, so
    // integer tensors must be turned away here.
    if (!isFloat(x.dtype)) b.fail("'x' must be fp16 or fp32");
    if (x.rank() < minimumRank) b.fail("'x' must have rank " + std::to_string(minimumRank) + " or more");
}

/// A scale factor parameter (int32 or fp32), default 1.
float scaleParam(OpBuilder& b, const char* name) {
    const float s = b.floatParam(name, 1.0f);
    // Written as a negated comparison so that NaN is refused as well.
    if (!(s > 0)) b.fail(std::string("'") + name + "' must be positive");
    return s;
}

// Parameters are read and checked once, at build time, and the returned kernel captures them by
// value together with the slot numbers. Sizes are worked out on each run, because they depend on
// the shape of the input found there.
std::unique_ptr<Kernel> makeUpsampleNearest(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    expectImage(b, x);
    const float sh = scaleParam(b, "scale_factor_height"), sw = scaleParam(b, "scale_factor_width");
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const int r = a.shape.rank;
        const float scales[2] = {sh, sw};
        // Fractional sizes are cut down: 5 rows at a scale of 1.5 give 7. A scale small enough to
        // give 0 results in an empty output.
        const std::vector<int64_t> sizes = {static_cast<int64_t>(std::floor(static_cast<double>(a.shape[r - 2]) * sh)),
                                            static_cast<int64_t>(std::floor(static_cast<double>(a.shape[r - 1]) * sw))};
        // k counts positions in the axes list, so 0 is height and 1 is width, in the same order as
        // `scales`.
        resizeAxes(f, a, {r - 2, r - 1}, sizes, ys, t, [&](std::size_t k, int64_t i, int64_t in, int64_t) {
            // Divides by the scale factor itself, not by the ratio of the sizes. At scale 1.5, the
            // 7 outputs from 5 samples read 0, 0, 1, 2, 2, 3, 4.
            return nearestTap(static_cast<int64_t>(std::floor(static_cast<double>(i) / scales[k])), in);
        });
    });
}

std::unique_ptr<Kernel> makeResizeNearest(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    expectImage(b, x);
    const int64_t th = b.intParam("target_size_height"), tw = b.intParam("target_size_width");
    if (th <= 0 || tw <= 0) b.fail("target sizes must be positive");
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const int r = a.shape.rank;
        resizeAxes(f, a, {r - 2, r - 1}, {th, tw}, ys, t, [](std::size_t, int64_t i, int64_t in, int64_t out) {
            // Integer division gives an exact floor with no floating-point rounding near whole
            // numbers. Going from 5 samples to 3 reads samples 0, 1 and 3.
            return nearestTap(i * in / out, in);
        });
    });
}

std::unique_ptr<Kernel> makeUpsampleBilinear(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    expectImage(b, x);
    const float sh = scaleParam(b, "scale_factor_height"), sw = scaleParam(b, "scale_factor_width");
    const bool alignCorners = b.boolParam("align_corners", true);
    // Before ios16 there is no half_pixel_centers: unaligned means half-pixel.
    const bool halfPixel = b.opsetVersion() >= 16 || b.opsetVersion() == 0
                               ? b.boolParam("half_pixel_centers", !alignCorners)
                               : !alignCorners;
    if (alignCorners && halfPixel) b.fail("align_corners and half_pixel_centers cannot both be true");
    // With both flags off, coordinates are plain i * in / out, so output 0 falls exactly on sample
    // 0.
    const Sampling mode = alignCorners ? Sampling::strictAlignCorners
                          : halfPixel  ? Sampling::unalignCorners
                                       : Sampling::defaults;
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const int r = a.shape.rank;
        const std::vector<int64_t> sizes = {static_cast<int64_t>(std::floor(static_cast<double>(a.shape[r - 2]) * sh)),
                                            static_cast<int64_t>(std::floor(static_cast<double>(a.shape[r - 1]) * sw))};
        resizeAxes(f, a, {r - 2, r - 1}, sizes, ys, t, [&](std::size_t, int64_t i, int64_t in, int64_t out) {
            // Positions follow the ratio of the whole sizes and not the scale factor, unlike the
            // nearest version. When 5 samples at scale 1.5 become 7, the unaligned modes step by
            // 5/7 of a sample rather than by 1/1.5.
            return linearTap(sourceCoordinate(mode, i, in, out), in);
        });
    });
}

std::unique_ptr<Kernel> makeResizeBilinear(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    expectImage(b, x);
    // An absent target size means 1. The sampling mode then decides whether that one sample is the
    // first, as in DEFAULT, or the middle, as in ALIGN_CORNERS.
    const int64_t th = b.intParam("target_size_height", 1), tw = b.intParam("target_size_width", 1);
    if (th <= 0 || tw <= 0) b.fail("target sizes must be positive");
    const Sampling mode = samplingMode(b);
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const int r = a.shape.rank;
        resizeAxes(f, a, {r - 2, r - 1}, {th, tw}, ys, t, [&](std::size_t, int64_t i, int64_t in, int64_t out) {
            return linearTap(sourceCoordinate(mode, i, in, out), in);
        });
    });
}

/// The nearest source index for a sampling mode: the floor of the
/// coordinate for DEFAULT (legacy nearest), its rounding otherwise.
int64_t nearestIndex(Sampling mode, int64_t i, int64_t in, int64_t out) {
    // Integer arithmetic keeps this floor exact, as in resize_nearest_neighbor.
    if (mode == Sampling::defaults) return i * in / out;
    // Halves round up: with in = 2 and out = 3 under ALIGN_CORNERS, index 1 lies at 0.5 and reads
    // sample 1, where DEFAULT would read sample 0. The result can pass the end (in = 1, out = 2
    // under OFFSET_CORNERS gives 1 for index 1), so the caller passes it through nearestTap.
    return static_cast<int64_t>(std::floor(sourceCoordinate(mode, i, in, out) + 0.5));
}

std::unique_ptr<Kernel> makeResize(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (x.dtype != DType::fp16 && x.dtype != DType::fp32 && x.dtype != DType::int32) b.fail("'x' must be fp16, fp32 or int32");
    // The target shape may be a constant or a value known only at run time, which is why its
    // checks appear twice: at build time when possible, and on every run.
    const IntsArg shape = b.intsArg("shape");
    if (!shape.present()) b.fail("missing parameter 'shape'");
    const int64_t resized = b.intParam("resized_dims");
    const std::string interpolation = b.stringParam("interpolation_mode", "LINEAR");
    if (interpolation != "LINEAR" && interpolation != "NEAREST_NEIGHBOR")
        b.fail("unknown interpolation mode '" + interpolation + "'");
    const bool nearest = interpolation == "NEAREST_NEIGHBOR";
    const Sampling mode = samplingMode(b);
    if (shape.isConstant() && (resized < 0 || resized > static_cast<int64_t>(shape.constant().size())))
        b.fail("'resized_dims' exceeds the length of 'shape'");
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        std::vector<int64_t> scratch;
        const auto target = shape.get(f, scratch);
        const auto k = static_cast<int64_t>(target.size());
        // Together these bounds give resized <= k <= rank, which keeps both the axis and the index
        // into the target below from going negative.
        if (resized < 0 || resized > k || k > a.shape.rank)
            runtimeFail("'resized_dims' " + std::to_string(resized) + " does not fit a shape of " + std::to_string(k) +
                        " entries and an input of rank " + std::to_string(a.shape.rank));
        std::vector<int> axes;
        std::vector<int64_t> sizes;
        for (int64_t j = 0; j < resized; ++j) {
            // The last `resized` entries of the target are matched with the last axes of the
            // input. For rank 4, a target of 3 entries and resized = 2, axes 2 and 3 take entries
            // 1 and 2, and entry 0 is ignored.
            const int axis = a.shape.rank - static_cast<int>(resized) + static_cast<int>(j);
            const int64_t size = target[sz(k - resized + j)];
            if (size < 0) runtimeFail("negative size in 'shape'");
            axes.push_back(axis);
            // A size of 0 keeps the input's extent, so this op cannot ask for an empty axis by
            // writing 0.
            sizes.push_back(size == 0 ? a.shape[axis] : size);
        }
        resizeAxes(f, a, axes, sizes, ys, t, [&](std::size_t, int64_t i, int64_t in, int64_t out) {
            return nearest ? nearestTap(nearestIndex(mode, i, in, out), in)
                           : linearTap(sourceCoordinate(mode, i, in, out), in);
        });
    });
}

std::unique_ptr<Kernel> makeCrop(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    expectImage(b, x);
    // Each pair holds the amounts removed at the start and at the end of the axis. For height 10,
    // {2, 3} keeps rows 2 to 6.
    const auto ch = b.intsParam("crop_height"), cw = b.intsParam("crop_width");
    if (ch.size() != 2 || cw.size() != 2) b.fail("'crop_height' and 'crop_width' take two values each");
    for (int64_t v : {ch[0], ch[1], cw[0], cw[1]})
        if (v < 0) b.fail("crop amounts must not be negative");
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const int r = a.shape.rank;
        const int64_t h = a.shape[r - 2], w = a.shape[r - 1];
        const int64_t oh = h - ch[0] - ch[1], ow = w - cw[0] - cw[1];
        // Cropping away exactly everything is allowed and gives an empty output; only a negative
        // extent is an error.
        if (oh < 0 || ow < 0) runtimeFail("crop larger than the input " + a.shape.text());
        Shape shape = a.shape;
        shape[r - 2] = oh;
        shape[r - 1] = ow;
        Tensor& y = f.output(ys, t, shape);
        // All dimensions before the last two are folded into one plane count, so any rank from 3
        // up works. The lower bound of 1 avoids dividing by zero for an empty image, and the loop
        // condition then skips the copying.
        const int64_t planes = a.count() / std::max<int64_t>(h * w, 1);
        for (int64_t p = 0; p < planes && h * w > 0; ++p)
            for (int64_t i = 0; i < oh; ++i)
                std::memcpy(y.f32() + (p * oh + i) * ow, a.f32() + p * h * w + (i + ch[0]) * w + cw[0], sz(ow) * sizeof(float));
    });
}

// ---------------------------------------------------------------- crop_resize

enum class BoxLayout { cornersHeightFirst, cornersWidthFirst, centerSizeHeightFirst, centerSizeWidthFirst };

/// One output of crop_resize: (box row, image index).
std::unique_ptr<Kernel> makeCropResize(OpBuilder& b) {
    // Each box is reduced to its corners in pixels, and from these one list of row positions and
    // one of column positions is made. Every image the box is cut from is then sampled bilinearly
    // at the crossings of the two lists, channel by channel.
    b.expectOutputs(1);
    const Value x = b.input("x");
    expectImage(b, x, 4);
    if (x.rank() != 4) b.fail("'x' must be [B, C, H, W]");
    const bool modern = b.opsetVersion() >= 17 || b.opsetVersion() == 0;
    const Value boxes = b.input(modern ? "boxes" : "roi");
    // Without box indices, box r is cut from image r. The range check further down then rejects
    // more boxes than there are images.
    const auto boxIndices = modern ? b.optionalInput("box_indices") : std::nullopt;
    const int64_t th = b.intParam("target_height", 1), tw = b.intParam("target_width", 1);
    if (th <= 0 || tw <= 0) b.fail("target sizes must be positive");
    const bool normalized = b.boolParam("normalized_coordinates", false);
    const float spatialScale = b.floatParam("spatial_scale", 1.0f);
    const std::string layoutName = b.stringParam("box_coordinate_mode", "CORNERS_HEIGHT_FIRST");
    BoxLayout layout;
    if (layoutName == "CORNERS_HEIGHT_FIRST") layout = BoxLayout::cornersHeightFirst;
    else if (layoutName == "CORNERS_WIDTH_FIRST") layout = BoxLayout::cornersWidthFirst;
    else if (layoutName == "CENTER_SIZE_HEIGHT_FIRST") layout = BoxLayout::centerSizeHeightFirst;
    else if (layoutName == "CENTER_SIZE_WIDTH_FIRST") layout = BoxLayout::centerSizeWidthFirst;
    else b.fail("unknown box coordinate mode '" + layoutName + "'");
    const Sampling mode = samplingMode(b);
    const float padValue = b.opsetVersion() >= 16 || b.opsetVersion() == 0 ? b.floatParam("pad_value", 0.0f) : 0.0f;
    // -1 marks the absent input, so the kernel can capture a plain int.
    const int boxIndexSlot = boxIndices ? boxIndices->slot : -1;
    return makeKernel([=, xs = x.slot, bs = boxes.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& img = f.in(xs);
        const Tensor& roi = f.in(bs);
        const int64_t B = img.shape[0], C = img.shape[1], H = img.shape[2], W = img.shape[3];
        // Box rows: [N, 4] (with box_indices) or [N, 1, 4|5, 1, 1].
        int64_t n = 0, width = 4;
        if (modern) {
            if (roi.shape.rank != 2 || roi.shape[1] != 4) runtimeFail("'boxes' must be [N, 4]");
            n = roi.shape[0];
        } else {
            if (roi.shape.rank != 5 || (roi.shape[2] != 4 && roi.shape[2] != 5)) runtimeFail("'roi' must be [N, 1, 4 or 5, 1, 1]");
            n = roi.shape[0];
            // Serves as the stride between box rows. In rows of 5 the first element is the image
            // index and the box follows it.
            width = roi.shape[2];
        }
        // Which images each box is cut from.
        std::vector<std::vector<int64_t>> images(sz(n));
        // Boxes of the newer form and rows of 5 name one image each, while rows of 4 are cut from
        // all B images. Either way, every box has the same number of images, which the output
        // offsets below rely on.
        for (int64_t r = 0; r < n; ++r) {
            if (modern) {
                images[sz(r)].push_back(boxIndexSlot >= 0 ? static_cast<int64_t>(f.in(boxIndexSlot).at(r)) : r);
            } else if (width == 5) {
                images[sz(r)].push_back(static_cast<int64_t>(roi.at(r * 5)));
            } else {
                for (int64_t i = 0; i < B; ++i) images[sz(r)].push_back(i);
            }
            // Must come before any sampling, because the index goes straight into a pointer
            // offset.
            for (int64_t i : images[sz(r)])
                if (i < 0 || i >= B) runtimeFail("box " + std::to_string(r) + " refers to image " + std::to_string(i) + " of " + std::to_string(B));
        }
        Shape shape;
        if (modern) shape = Shape{n, C, th, tw};
        else shape = Shape{n, width == 5 ? 1 : B, C, th, tw};
        Tensor& y = f.output(ys, t, shape);
        float* out = y.f32();
        for (int64_t r = 0; r < n; ++r) {
            const int64_t first = r * width + (width == 5 ? 1 : 0);
            double v[4];
            for (int k = 0; k < 4; ++k) v[k] = roi.at(first + k);
            double h0, w0, h1, w1;
            // All layouts are turned into corners here, so the later steps need just one form.
            // With the height-first centre layout, (5, 6, 4, 2) becomes rows 3 to 7 and columns 5
            // to 7.
            switch (layout) {
                case BoxLayout::cornersHeightFirst: h0 = v[0], w0 = v[1], h1 = v[2], w1 = v[3]; break;
                case BoxLayout::cornersWidthFirst: w0 = v[0], h0 = v[1], w1 = v[2], h1 = v[3]; break;
                case BoxLayout::centerSizeHeightFirst:
                    h0 = v[0] - v[2] / 2, w0 = v[1] - v[3] / 2, h1 = v[0] + v[2] / 2, w1 = v[1] + v[3] / 2;
                    break;
                default: w0 = v[0] - v[2] / 2, h0 = v[1] - v[3] / 2, w1 = v[0] + v[2] / 2, h1 = v[1] + v[3] / 2; break;
            }
            // Normalized 1 stands for the centre of the last pixel and not its outer edge: with H
            // = 11, 0.5 becomes row 5. The spatial scale below is applied to normalized boxes too.
            if (normalized) {
                h0 *= static_cast<double>(H - 1), h1 *= static_cast<double>(H - 1);
                w0 *= static_cast<double>(W - 1), w1 *= static_cast<double>(W - 1);
            }
            h0 *= spatialScale, h1 *= spatialScale, w0 *= spatialScale, w1 *= spatialScale;
            // Sample positions inside the box, spread like a resize of its extent.
            auto positions = [&](double start, double end, int64_t count) {
                // For a box from 2 to 6 and 4 samples, the align-corners modes give 2, 3.33, 4.67,
                // 6, DEFAULT gives 2, 3, 4, 5, and the other two give 2.5, 3.5, 4.5, 5.5. A box
                // whose end lies before its start has a negative extent and is read in reverse.
                std::vector<double> p(sz(count));
                const double extent = end - start;
                for (int64_t i = 0; i < count; ++i) {
                    double u = 0;
                    switch (mode) {
                        case Sampling::strictAlignCorners: u = count == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(count - 1); break;
                        case Sampling::alignCorners: u = count == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(count - 1); break;
                        case Sampling::defaults: u = static_cast<double>(i) / static_cast<double>(count); break;
                        case Sampling::offsetCorners:
                        case Sampling::unalignCorners: u = (static_cast<double>(i) + 0.5) / static_cast<double>(count); break;
                    }
                    p[sz(i)] = start + u * extent;
                }
                return p;
            };
            // Computed once per box, since the positions are the same for all of its images and
            // channels.
            const auto ys_ = positions(h0, h1, th), xs_ = positions(w0, w1, tw);
            for (std::size_t k = 0; k < images[sz(r)].size(); ++k) {
                const int64_t image = images[sz(r)][k];
                for (int64_t c = 0; c < C; ++c) {
                    const float* plane = img.f32() + (image * C + c) * H * W;
                    // Boxes vary slowest, then images, then channels. With 3 images per box, box 1
                    // and image 2 land in block 1 * 3 + 2 = 5, which agrees with both output
                    // shapes.
                    float* o = out + ((r * static_cast<int64_t>(images[sz(r)].size()) + static_cast<int64_t>(k)) * C + c) * th * tw;
                    for (int64_t i = 0; i < th; ++i)
                        for (int64_t j = 0; j < tw; ++j) {
                            const double py = ys_[sz(i)], px = xs_[sz(j)];
                            // This test must precede linearTap, which would clamp an outside
                            // position to the edge and repeat border pixels instead of padding.
                            // Positions exactly on the first or last pixel centre count as inside.
                            if (py < 0 || py > static_cast<double>(H - 1) || px < 0 || px > static_cast<double>(W - 1)) {
                                o[i * tw + j] = padValue;
                                continue;
                            }
                            const Tap a = linearTap(py, H), bt = linearTap(px, W);
                            const float top = plane[a.i0 * W + bt.i0] * (1 - bt.w) + plane[a.i0 * W + bt.i1] * bt.w;
                            const float bottom = plane[a.i1 * W + bt.i0] * (1 - bt.w) + plane[a.i1 * W + bt.i1] * bt.w;
                            o[i * tw + j] = top * (1 - a.w) + bottom * a.w;
                        }
                }
            }
        }
    });
}

// ---------------------------------------------------------------- resample, affine

enum class Padding { constant, border, reflection, symmetric };
enum class Coordinates { unnormalized, minusOneToOne, zeroToOne };

// Turns one grid position into a pixel value in steps: pixel() scales it, fold() brings it back
// into the image if the padding asks for that, and at() reads the neighbours. Shared by resample
// and affine, whose kernels capture it by value.
struct GridSampler {
    bool bilinear = true;
    // Decides in two places what lies outside: fold() moves the position for the border and
    // mirroring modes, and at() supplies padValue for the constant one.
    Padding padding = Padding::constant;
    float padValue = 0;
    Coordinates coordinates = Coordinates::minusOneToOne;
    bool alignCorners = false;

    /// The pixel coordinate of a grid value along an axis of `size` pixels.
    double pixel(double c, int64_t size) const {
        const double n = static_cast<double>(size);
        if (coordinates == Coordinates::zeroToOne) c = c * 2 - 1;
        // Values already in pixels are returned as they are, so alignCorners has no effect on
        // them.
        if (coordinates == Coordinates::unnormalized) return c;
        // With alignCorners, -1 and 1 are the centres of the outer pixels; without it, they are
        // the image's outer edges. For 4 pixels this gives 0 and 3 against -0.5 and 3.5, while 0
        // is 1.5 in both.
        return alignCorners ? (c + 1) / 2 * (n - 1) : ((c + 1) * n - 1) / 2;
    }

    /// Folds a coordinate back into the image for the mirroring paddings.
    double fold(double p, int64_t size) const {
        if (padding == Padding::border) return std::clamp(p, 0.0, static_cast<double>(size - 1));
        // Constant padding leaves the position outside the image, so that at() can recognise it.
        if (padding != Padding::reflection && padding != Padding::symmetric) return p;
        // Reflection about the centre of a single pixel would have a span of 0, and fmod by 0
        // gives NaN.
        if (size == 1) return 0;
        // reflection mirrors about the edge pixels' centres, symmetric about their outer edges.
        const double lo = padding == Padding::reflection ? 0.0 : -0.5;
        // The mirrored image repeats every 2 * span, so the distance from `lo` is reduced by that
        // period and its second half runs backwards. For 4 pixels, position 4 goes to 2 under
        // reflection (span 3) and to 3 under symmetric (span 4); position -1 goes to 1 and 0.
        const double hi = padding == Padding::reflection ? static_cast<double>(size - 1) : static_cast<double>(size) - 0.5;
        const double span = hi - lo;
        double q = std::fmod(std::fabs(p - lo), 2 * span);
        q = q > span ? 2 * span - q : q;
        // Symmetric folding can end up to half a pixel beyond the outer centres, for example at
        // -0.5, which becomes 0 here.
        return std::clamp(lo + q, 0.0, static_cast<double>(size - 1));
    }

    float at(const float* plane, int64_t H, int64_t W, int64_t y, int64_t x) const {
        // A folded position is inside the image, but its right or lower neighbour can be one past
        // the end. That neighbour carries weight 0, yet it must still be a readable pixel.
        if (padding != Padding::constant) {
            y = std::clamp<int64_t>(y, 0, H - 1);
            x = std::clamp<int64_t>(x, 0, W - 1);
        }
        // Reached with an outside index only under constant padding. Each neighbour is tested
        // separately, so values fade into the padding: at x = -0.25 the result is a quarter
        // padValue and three quarters pixel 0.
        if (y < 0 || y >= H || x < 0 || x >= W) return padValue;
        return plane[y * W + x];
    }

    float sample(const float* plane, int64_t H, int64_t W, double gx, double gy) const {
        const double px = fold(pixel(gx, W), W), py = fold(pixel(gy, H), H);
        if (!bilinear) {
            // By default nearbyint rounds halves to the even pixel, so 0.5 reads pixel 0 and 1.5
            // reads pixel 2, unlike nearestIndex, which rounds halves up.
            return at(plane, H, W, static_cast<int64_t>(std::nearbyint(py)), static_cast<int64_t>(std::nearbyint(px)));
        }
        // Floor and not truncation, because positions can be negative under constant padding:
        // -0.25 has to give pixel -1 with weight 0.75 to keep the weights within [0, 1).
        const double fx = std::floor(px), fy = std::floor(py);
        const auto x0 = static_cast<int64_t>(fx), y0 = static_cast<int64_t>(fy);
        const float wx = static_cast<float>(px - fx), wy = static_cast<float>(py - fy);
        const float top = at(plane, H, W, y0, x0) * (1 - wx) + at(plane, H, W, y0, x0 + 1) * wx;
        const float bottom = at(plane, H, W, y0 + 1, x0) * (1 - wx) + at(plane, H, W, y0 + 1, x0 + 1) * wx;
        return top * (1 - wy) + bottom * wy;
    }
};

std::unique_ptr<Kernel> makeResample(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    expectImage(b, x, 4);
    if (x.rank() != 4) b.fail("'x' must be [B, C, H, W]");
    const Value grid = b.input("coordinates");
    if (grid.dtype == DType::boolean) b.fail("'coordinates' must be numeric");
    GridSampler s;
    const std::string sampling = b.stringParam("sampling_mode");
    if (sampling != "bilinear" && sampling != "nearest") b.fail("unknown sampling mode '" + sampling + "'");
    s.bilinear = sampling == "bilinear";
    const std::string padding = b.stringParam("padding_mode");
    if (padding == "constant") s.padding = Padding::constant;
    else if (padding == "border") s.padding = Padding::border;
    else if (padding == "reflection") s.padding = Padding::reflection;
    else if (padding == "symmetric") s.padding = Padding::symmetric;
    else b.fail("unknown padding mode '" + padding + "'");
    s.padValue = b.floatParam("padding_value");
    const std::string coordinates = b.stringParam("coordinates_mode");
    if (coordinates == "unnormalized") s.coordinates = Coordinates::unnormalized;
    else if (coordinates == "normalized_minus_one_to_one") s.coordinates = Coordinates::minusOneToOne;
    else if (coordinates == "normalized_zero_to_one") s.coordinates = Coordinates::zeroToOne;
    else b.fail("unknown coordinates mode '" + coordinates + "'");
    s.alignCorners = b.boolParam("align_corners", false);
    return makeKernel([=, xs = x.slot, gs = grid.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& img = f.in(xs);
        const Tensor& g = f.in(gs);
        const int64_t B = img.shape[0], C = img.shape[1], H = img.shape[2], W = img.shape[3];
        // The grid holds one position for each output pixel of each image, so its batch must match
        // that of x. Its two middle extents set the output's height and width.
        if (g.shape.rank != 4 || g.shape[0] != B || g.shape[3] != 2)
            runtimeFail("'coordinates' must be [" + std::to_string(B) + ", H, W, 2], not " + g.shape.text());
        const int64_t oh = g.shape[1], ow = g.shape[2];
        Tensor& y = f.output(ys, t, Shape{B, C, oh, ow});
        for (int64_t n = 0; n < B; ++n)
            for (int64_t c = 0; c < C; ++c) {
                const float* plane = img.f32() + (n * C + c) * H * W;
                float* o = y.f32() + (n * C + c) * oh * ow;
                for (int64_t p = 0; p < oh * ow; ++p) {
                    // Channels do not enter this index: all channels of an image are sampled at
                    // the same positions. The pair is stored as x, then y.
                    const int64_t at = (n * oh * ow + p) * 2;
                    o[p] = s.sample(plane, H, W, g.at(at), g.at(at + 1));
                }
            }
    });
}

std::unique_ptr<Kernel> makeAffine(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    expectImage(b, x, 4);
    if (x.rank() != 4) b.fail("'x' must be [B, C, H, W]");
    const Value matrix = b.input("transform_matrix");
    const int64_t oh = b.intParam("output_height"), ow = b.intParam("output_width");
    if (oh <= 0 || ow <= 0) b.fail("output sizes must be positive");
    // The affine kernel has a single sampling path, so any other setting is refused at build time
    // instead of being ignored.
    if (b.stringParam("sampling_mode") != "bilinear") b.unsupported("a sampling mode other than bilinear");
    if (b.stringParam("padding_mode") != "constant") b.unsupported("a padding mode other than constant");
    if (b.stringParam("coordinates_mode") != "normalized_minus_one_to_one") b.unsupported("other coordinate modes");
    if (!b.boolParam("align_corners", true)) b.unsupported("align_corners = false");
    // Bilinear sampling, constant padding and the -1 to 1 range come from the struct's own
    // defaults, which match the checks above. Changing those defaults would change this op.
    GridSampler s;
    s.padValue = b.floatParam("padding_value", 0.0f);
    s.alignCorners = true;
    return makeKernel([=, xs = x.slot, ms = matrix.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& img = f.in(xs);
        const Tensor& m = f.in(ms);
        const int64_t B = img.shape[0], C = img.shape[1], H = img.shape[2], W = img.shape[3];
        if (m.shape.rank != 2 || m.shape[1] != 6 || (m.shape[0] != 1 && m.shape[0] != B))
            runtimeFail("'transform_matrix' must be [" + std::to_string(B) + " or 1, 6], not " + m.shape.text());
        Tensor& y = f.output(ys, t, Shape{B, C, oh, ow});
        for (int64_t n = 0; n < B; ++n) {
            // A matrix with one row is shared by the whole batch.
            const int64_t row = m.shape[0] == 1 ? 0 : n;
            double a[6];
            for (int k = 0; k < 6; ++k) a[k] = m.at(row * 6 + k);
            for (int64_t c = 0; c < C; ++c) {
                const float* plane = img.f32() + (n * C + c) * H * W;
                float* o = y.f32() + (n * C + c) * oh * ow;
                for (int64_t i = 0; i < oh; ++i)
                    for (int64_t j = 0; j < ow; ++j) {
                        // Output pixels are spread so that the first and last sit at -1 and 1, in
                        // line with alignCorners. A single pixel takes the centre, 0, which also
                        // avoids dividing by zero.
                        const double u = ow == 1 ? 0.0 : -1.0 + 2.0 * static_cast<double>(j) / static_cast<double>(ow - 1);
                        const double v = oh == 1 ? 0.0 : -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(oh - 1);
                        // The matrix maps output positions to input positions, not the reverse.
                        // With an otherwise identity matrix, a[2] = 1 and both widths 5, column j
                        // reads column j + 2, so the content moves left and the last two columns
                        // are padding.
                        o[i * ow + j] = s.sample(plane, H, W, a[0] * u + a[1] * v + a[2], a[3] * u + a[4] * v + a[5]);
                    }
            }
        }
    });
}

}  // namespace

// The factories above are local to this file, so the models reach them only through the names
// registered here.
void registerImageResizingOps(OpRegistry& r) {
    r.add("upsample_nearest_neighbor", makeUpsampleNearest);
    r.add("resize_nearest_neighbor", makeResizeNearest);
    r.add("upsample_bilinear", makeUpsampleBilinear);
    r.add("resize_bilinear", makeResizeBilinear);
    r.add("resize", makeResize, 17);
    r.add("crop", makeCrop);
    r.add("crop_resize", makeCropResize);
    r.add("resample", makeResample);
    r.add("affine", makeAffine);
}

}  // namespace coreml::mil
