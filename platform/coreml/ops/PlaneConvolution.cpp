// Dense 2-D convolutions as channel × position tiles of one output row, read in place.
#include "platform/coreml/ops/PlaneConvolution.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/CpuFeatures.hpp"
#include "platform/coreml/ops/Lanes.hpp"

namespace coreml::mil::ops {

namespace {

/// Output channels per weight panel and tile: their sums over three vectors
/// of positions take three quarters of the level's registers (AVX-512: 8
/// channels × 48 positions, AVX2: 4 × 24).
template <class F>
constexpr int kChannels = F::kRegisters / 4;
template <class F>
constexpr int kPositions = 3 * F::kLanes;
constexpr int kMaxKernelWidth = 16;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
std::size_t sz(int64_t v) { return static_cast<std::size_t>(v); }

/// One tile: output positions [w0, w0 + count) of one output row, for the
/// `channels` channels of one panel.
struct Tile {
    const float* const* rows;  // per (input channel, kernel row): its input row, or a row of zeros
    int64_t rowCount;
    int kernelWidth;
    int64_t dilationW;
    int64_t start;  // the input column kernel column 0 reads for the first position (w0 · stride − left)
    int64_t width;  // input columns
    const float* w;  // the panel: [rowCount][kernelWidth][channels per panel]
    float* y;        // channel c's output at y[c · ldy + i]
    int64_t ldy;
    const float* residual;  // laid out as y, or null
    int channels, count;
    const float* bias;  // the panel's first channel's, or null
    bool half, relu;
};

/// One tile: kChannels<F> channels × V vectors of positions, its sums and
/// its output pass. S: the column stride (1 or 2); with 2 a vector's
/// positions are the even lanes of two loads, in the order evenLanes leaves
/// them until the output pass. `Edge`: some of the columns read fall outside
/// the input row (masked loads give the zeros), else every load is a plain
/// one. KW: the kernel width, or 0 for the tile's.
template <class F, int S, int V, bool Edge, int KW>
void tile(const Tile& a) {
    constexpr int L = F::kLanes, C = kChannels<F>;
    using Mask = typename F::Mask;
    const int kernelWidth = KW > 0 ? KW : a.kernelWidth;
    F acc[C][V];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[c][v] = F::zero();
    // Per kernel column, the vectors' lanes that fall inside the input row
    // (the others load zeros: the padding columns).
    Mask masks[Edge ? kMaxKernelWidth : 1][Edge ? V * S : 1];
    if constexpr (Edge)
        for (int kx = 0; kx < kernelWidth; ++kx) {
            const int64_t base = a.start + kx * a.dilationW;
            for (int v = 0; v < V * S; ++v) masks[kx][v] = F::lanesIn(-base, a.width - base, L * v);
        }
    const auto load = [&](const float* p, int kx, int v) {
        if constexpr (Edge) return F::loadMasked(p, masks[kx][v]);
        else return F::load(p);
    };
    const float* w = a.w;
    for (int64_t r = 0; r < a.rowCount; ++r) {
        const float* row = a.rows[r] + a.start;
#pragma GCC unroll 3
        for (int kx = 0; kx < kernelWidth; ++kx, w += C) {
            const float* p = row + kx * a.dilationW;
            F x[V];
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) {
                if constexpr (S == 1) x[v] = load(p + L * v, kx, v);
                else x[v] = evenLanes(load(p + 2 * L * v, kx, 2 * v), load(p + 2 * L * v + L, kx, 2 * v + 1));
            }
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const F wc = F::broadcast(w[c]);
#pragma GCC unroll 3
                for (int v = 0; v < V; ++v) acc[c][v] = fma(x[v], wc, acc[c][v]);
            }
        }
    }
    Mask out[V];
    for (int v = 0; v < V; ++v) out[v] = F::lanesIn(0, a.count, L * v);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        if (c >= a.channels) break;
        const F b = F::broadcast(a.bias ? a.bias[c] : 0.0f);
        float* dst = a.y + c * a.ldy;
        const float* res = a.residual ? a.residual + c * a.ldy : nullptr;
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) {
            F r = acc[c][v];
            if constexpr (S == 2) r = inEvenOrder(r);
            r = r + b;
            if (a.half) r = roundToHalf(r);
            const bool whole = a.count >= L * (v + 1);
            if (res) r = r + (whole ? F::load(res + L * v) : F::loadMasked(res + L * v, out[v]));
            // max(r, 0) gives the second operand for NaN and for either zero: r > 0 ? r : 0.
            if (a.relu) r = max(r, F::zero());
            if (whole) store(dst + L * v, r);
            else storeMasked(dst + L * v, out[v], r);
        }
    }
}

using TileKernel = void (*)(const Tile&);

/// The tiles of 1 to 3 vectors, each without and with masks.
template <class F, int S, int KW, int... I>
constexpr std::array<TileKernel, sizeof...(I)> tileTable(std::integer_sequence<int, I...>) {
    return {entryPoint<F, tile<F, S, I / 2 + 1, I % 2 == 1, KW>>...};
}

/// The tile for `a` at F's level: its vectors (up to three, as its
/// positions need), whether its loads need masks, and with AVX-512's
/// registers a kernel width of 3 fixed (with AVX2's 16, GCC would then
/// schedule the three columns' loads together and spill sums).
template <class F, int S>
void tileFor(const Tile& a) {
    constexpr int L = F::kLanes;
    constexpr auto six = std::make_integer_sequence<int, 6>{};
    constexpr bool fixedWidth = F::kRegisters == 32;
    static constexpr std::array<TileKernel, 6> tiles[2] = {tileTable<F, S, 0>(six), tileTable<F, S, fixedWidth ? 3 : 0>(six)};
    const int vectors = (a.count + L - 1) / L;
    const int64_t last = a.start + (a.kernelWidth - 1) * a.dilationW + int64_t{L} * S * vectors;  // one past the last column read
    const bool edge = a.start < 0 || last > a.width;
    tiles[a.kernelWidth == 3 ? 1 : 0][sz((vectors - 1) * 2 + (edge ? 1 : 0))](a);
}

/// The tiles of F's level for one convolution.
template <class F>
void tilesOf(const Tile& a, int64_t strideW) {
    if (strideW == 1) tileFor<F, 1>(a);
    else tileFor<F, 2>(a);
}
}  // namespace

bool PlaneConvolution::available() { return hasAvx2(); }

PlaneConvolution::PlaneConvolution(const float* w, int64_t cout, int64_t cin, int64_t kh, int64_t kw)
    : cout_(cout), cin_(cin), kh_(kh), kw_(kw), panel_(hasAvx512() ? kChannels<F32x16> : kChannels<F32x8>) {
    const int64_t depth = cin * kh * kw, panels = ceilDiv(cout, panel_);
    panels_.assign(static_cast<std::size_t>(panels * depth * panel_), 0.0f);
    for (int64_t co = 0; co < cout; ++co) {
        float* panel = panels_.data() + co / panel_ * depth * panel_ + co % panel_;
        const float* row = w + co * depth;
        for (int64_t l = 0; l < depth; ++l) panel[l * panel_] = row[l];
    }
}

void PlaneConvolution::run(const float* x, int64_t batch, const Geometry& g, float* y, const float* bias, bool half,
                           const Epilogue& epilogue, ThreadPool* pool) const {
    if (batch <= 0 || g.outHeight <= 0 || g.outWidth <= 0 || cout_ <= 0) return;
    const bool wide = panel_ == kChannels<F32x16>;  // the AVX-512 tiles
    const int64_t positions = wide ? kPositions<F32x16> : kPositions<F32x8>;
    const int64_t panels = ceilDiv(cout_, panel_), depth = cin_ * kh_ * kw_, rowCount = cin_ * kh_;
    const int64_t outPlane = g.outHeight * g.outWidth, inPlane = g.height * g.width;
    const int64_t tiles = ceilDiv(g.outWidth, positions);
    // Padding rows read this row of zeros (this thread's, kept between calls).
    thread_local std::vector<float> zeroRow;
    if (zeroRow.size() < static_cast<std::size_t>(g.width)) zeroRow.assign(static_cast<std::size_t>(g.width), 0.0f);
    const float* zeros = zeroRow.data();
    // Items: one output row of one panel, panels inner (neighbouring items read the same input rows).
    const int64_t items = batch * g.outHeight * panels;
    const int threads = pool ? std::max(1, pool->threadCount()) : 1;
    const bool parallel = threads > 1 && batch * outPlane * cout_ * depth >= (int64_t{1} << 20);
    const auto work = [&](int64_t begin, int64_t end) {
        thread_local std::vector<const float*> rows;
        rows.resize(static_cast<std::size_t>(rowCount));
        int64_t built = -1;  // the (batch, output row) the table holds
        for (int64_t item = begin; item < end; ++item) {
            const int64_t p = item % panels, line = item / panels, n = line / g.outHeight, oh = line % g.outHeight;
            if (line != built) {
                for (int64_t ci = 0; ci < cin_; ++ci)
                    for (int64_t ky = 0; ky < kh_; ++ky) {
                        const int64_t ih = oh * g.strideH + ky * g.dilationH - g.top;
                        rows[static_cast<std::size_t>(ci * kh_ + ky)] =
                            ih >= 0 && ih < g.height ? x + (n * cin_ + ci) * inPlane + ih * g.width : zeros;
                    }
                built = line;
            }
            const int64_t offset = (n * cout_ + p * panel_) * outPlane + oh * g.outWidth;
            for (int64_t t = 0; t < tiles; ++t) {
                const int64_t w0 = t * positions;
                const Tile tile{rows.data(),
                                rowCount,
                                static_cast<int>(kw_),
                                g.dilationW,
                                w0 * g.strideW - g.left,
                                g.width,
                                panels_.data() + p * depth * panel_,
                                y + offset + w0,
                                outPlane,
                                epilogue.residual ? epilogue.residual + offset + w0 : nullptr,
                                static_cast<int>(std::min<int64_t>(panel_, cout_ - p * panel_)),
                                static_cast<int>(std::min<int64_t>(positions, g.outWidth - w0)),
                                bias ? bias + p * panel_ : nullptr,
                                half,
                                epilogue.relu};
                if (wide) tilesOf<F32x16>(tile, g.strideW);
                else tilesOf<F32x8>(tile, g.strideW);
            }
        }
    };
    if (parallel) parallelFor(pool, items, std::max<int64_t>(1, items / (4 * int64_t{threads})), work);
    else work(0, items);
}

}  // namespace coreml::mil::ops
