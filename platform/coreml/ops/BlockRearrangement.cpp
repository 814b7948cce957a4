// Block rearrangement ops: moving blocks of pixels between the spatial, channel and batch axes.
//
// Moving blocks of pixels between the spatial, channel and batch axes of
// [N, C, H, W] tensors: depth_to_space, space_to_depth (DCR order),
// pixel_shuffle, pixel_unshuffle (CRD order), space_to_batch, batch_to_space.

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// All sizes are int64_t, so the flat indices built from them are computed in 64 bits.
struct Dims4 {
    int64_t n, c, h, w;
    int64_t count() const { return n * c * h * w; }
};

/// Fills an [N, C, H, W] output: source(n, c, h, w) gives the input's flat
/// index for each output position, or -1 for a zero.
template <class Source>
void rearrange(Frame& f, const Tensor& x, int outSlot, DType dtype, const Dims4& out, Source&& source) {
    Tensor& y = f.output(outSlot, dtype, Shape{out.n, out.c, out.h, out.w});
    // The loops nest n, c, h, w with w innermost, so p, stepped once per element, is the row-major
    // index of the current output position.
    int64_t p = 0;
    for (int64_t n = 0; n < out.n; ++n)
        for (int64_t c = 0; c < out.c; ++c)
            for (int64_t h = 0; h < out.h; ++h)
                for (int64_t w = 0; w < out.w; ++w, ++p) {
                    const int64_t s = source(n, c, h, w);
                    // Any non-negative index is used without a check against the input's size, so
                    // source must stay in range. copyElement picks the element width from x, so
                    // dtype must have the same storage as x.
                    if (s >= 0) copyElement(x, s, y, p);
                    else if (y.storage() == Storage::b8) y.b8()[p] = 0;
                    else y.i32()[p] = 0;  // 0.0f and 0 share their bits
                }
}

Dims4 dimsOf(const Tensor& t) {
    // imageInput checks the declared rank at build time; this checks the tensor that actually
    // arrives, before its four sizes are read.
    if (t.shape.rank != 4) runtimeFail("expected an [N, C, H, W] tensor, got " + t.shape.text());
    return {t.shape[0], t.shape[1], t.shape[2], t.shape[3]};
}

Value imageInput(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (x.rank() != 4) b.fail("'x' must be [N, C, H, W]");
    return x;
}

// The kernels divide and take remainders by this value, so a zero has to be turned away while the
// op is built.
int64_t positiveParam(OpBuilder& b, const char* name) {
    const int64_t v = b.intParam(name);
    if (v <= 0) b.fail(std::string("'") + name + "' must be positive");
    return v;
}

// Without this check the integer divisions that size the output would round down and silently drop
// pixels. It runs inside the kernels, where the actual sizes are known.
void requireDivisible(int64_t value, int64_t by, const char* what) {
    if (value % by != 0)
        runtimeFail(std::string(what) + " " + std::to_string(value) + " is not divisible by " + std::to_string(by));
}

/// depth_to_space (crd = false) and pixel_shuffle (crd = true).
std::unique_ptr<Kernel> makeToSpace(OpBuilder& b, bool crd) {
    const Value x = imageInput(b);
    const int64_t bs = positiveParam(b, crd ? "upscale_factor" : "block_size");
    // Slots and dtype are read from the builder here and captured by value, as are bs and crd, so
    // the kernel never touches the builder when it runs.
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const Dims4 in = dimsOf(a);
        requireDivisible(in.c, bs * bs, "channel count");
        const int64_t oc = in.c / (bs * bs);
        rearrange(f, a, ys, t, {in.n, oc, in.h * bs, in.w * bs}, [&](int64_t n, int64_t c, int64_t h, int64_t w) {
            const int64_t i = h % bs, j = w % bs;
            // Output pixel (h, w) sits at (i, j) within its block, and that position selects the
            // input channel. With bs = 2, oc = 3, c = 1, i = 1, j = 0, crd order keeps a channel's
            // block together and reads 1 * 4 + 2 + 0 = 6, while the other order steps over whole
            // sets of oc channels and reads 2 * 3 + 1 = 7.
            const int64_t ic = crd ? c * bs * bs + i * bs + j : (i * bs + j) * oc + c;
            return ((n * in.c + ic) * in.h + h / bs) * in.w + w / bs;
        });
    });
}

/// space_to_depth (crd = false) and pixel_unshuffle (crd = true).
std::unique_ptr<Kernel> makeToDepth(OpBuilder& b, bool crd) {
    const Value x = imageInput(b);
    const int64_t bs = positiveParam(b, crd ? "downscale_factor" : "block_size");
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const Dims4 in = dimsOf(a);
        requireDivisible(in.h, bs, "height");
        requireDivisible(in.w, bs, "width");
        rearrange(f, a, ys, t, {in.n, in.c * bs * bs, in.h / bs, in.w / bs}, [&](int64_t n, int64_t c, int64_t h, int64_t w) {
            int64_t ic, i, j;
            if (crd) {
                // Inverse of the crd formula in makeToSpace: for bs = 2, c = 6 splits into ic = 1,
                // i = 1, j = 0. As bs divides bs * bs, c % bs needs no earlier reduction.
                ic = c / (bs * bs), i = (c % (bs * bs)) / bs, j = c % bs;
            } else {
                // Here the input channel varies fastest: with in.c = 3 and bs = 2, c = 7 gives ic
                // = 1 and block position 2, which is i = 1, j = 0.
                ic = c % in.c, i = (c / in.c) / bs, j = (c / in.c) % bs;
            }
            return ((n * in.c + ic) * in.h + h * bs + i) * in.w + w * bs + j;
        });
    });
}

// The four values are read as two pairs, height first: [0] and [1] apply to top and bottom, [2]
// and [3] to left and right.
std::vector<int64_t> pairsParam(OpBuilder& b, const char* name) {
    auto v = b.intsParam(name);
    if (v.size() != 4) b.fail(std::string("'") + name + "' must be [2, 2]");
    for (int64_t p : v)
        if (p < 0) b.fail(std::string("'") + name + "' must not be negative");
    return v;
}

std::vector<int64_t> blockShape(OpBuilder& b) {
    auto v = b.intsParam("block_shape");
    if (v.size() != 2 || v[0] <= 0 || v[1] <= 0) b.fail("'block_shape' must be two positive sizes");
    return v;
}

std::unique_ptr<Kernel> makeSpaceToBatch(OpBuilder& b) {
    const Value x = imageInput(b);
    const auto block = blockShape(b);
    const auto pad = pairsParam(b, "paddings");  // top, bottom, left, right
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const Dims4 in = dimsOf(a);
        const int64_t bh = block[0], bw = block[1];
        const int64_t hp = in.h + pad[0] + pad[1], wp = in.w + pad[2] + pad[3];
        requireDivisible(hp, bh, "padded height");
        requireDivisible(wp, bw, "padded width");
        rearrange(f, a, ys, t, {in.n * bh * bw, in.c, hp / bh, wp / bw}, [&](int64_t n, int64_t c, int64_t h, int64_t w) {
            // The output batch holds all images for block position 0, then all for position 1, and
            // so on. With in.n = 2 and a 2 x 2 block, n = 5 is image 1 at position 2, which is row
            // 1, column 0 of the block.
            const int64_t block = n / in.n, image = n % in.n;
            // Coordinates are worked out in the padded image and then shifted back by the top and
            // left padding. With pad[0] = 1 and bh = 2, h = 0 at block row 0 gives ph = -1, a
            // padding row, which rearrange fills with zero.
            const int64_t ph = h * bh + block / bw - pad[0], pw = w * bw + block % bw - pad[2];
            if (ph < 0 || ph >= in.h || pw < 0 || pw >= in.w) return int64_t{-1};
            return ((image * in.c + c) * in.h + ph) * in.w + pw;
        });
    });
}

std::unique_ptr<Kernel> makeBatchToSpace(OpBuilder& b) {
    const Value x = imageInput(b);
    const auto block = blockShape(b);
    const auto crop = pairsParam(b, "crops");
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const Dims4 in = dimsOf(a);
        const int64_t bh = block[0], bw = block[1];
        requireDivisible(in.n, bh * bw, "batch");
        const int64_t n = in.n / (bh * bw);
        const int64_t oh = in.h * bh - crop[0] - crop[1], ow = in.w * bw - crop[2] - crop[3];
        // A crop that removes exactly everything is allowed and gives an empty output; only a
        // negative size fails.
        if (oh < 0 || ow < 0) runtimeFail("crops larger than the result");
        rearrange(f, a, ys, t, {n, in.c, oh, ow}, [&](int64_t image, int64_t c, int64_t h, int64_t w) {
            // Cropping is undone first, so that block position and input pixel come from uncropped
            // coordinates. With crop[0] = 1 and bh = 2, h = 0 becomes fh = 1: block row 1, input
            // row 0.
            const int64_t fh = h + crop[0], fw = w + crop[2];
            // Matches the batch layout makeSpaceToBatch writes, with n images for each block
            // position.
            const int64_t batch = ((fh % bh) * bw + fw % bw) * n + image;
            return ((batch * in.c + c) * in.h + fh / bh) * in.w + fw / bw;
        });
    });
}

}  // namespace

void registerBlockRearrangementOps(OpRegistry& r) {
    r.add("depth_to_space", [](OpBuilder& b) { return makeToSpace(b, false); });
    r.add("pixel_shuffle", [](OpBuilder& b) { return makeToSpace(b, true); });
    r.add("space_to_depth", [](OpBuilder& b) { return makeToDepth(b, false); });
    r.add("pixel_unshuffle", [](OpBuilder& b) { return makeToDepth(b, true); }, 16);
    r.add("space_to_batch", makeSpaceToBatch);
    r.add("batch_to_space", makeBatchToSpace);
}

}  // namespace coreml::mil
