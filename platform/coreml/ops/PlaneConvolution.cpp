// Dense 2-D convolutions as channel × position tiles over packed blocks of the input.
#include "platform/coreml/ops/PlaneConvolution.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/CpuFeatures.hpp"
#include "platform/coreml/ops/Lanes.hpp"
#include "platform/coreml/ops/TileOutput.hpp"
#include "platform/coreml/ops/WinogradConvolution.hpp"

namespace coreml::mil::ops {

namespace {

/// Output channels per weight panel and tile: their sums over three vectors
/// of positions take three quarters of the level's registers (AVX-512: 8
/// channels × 48 positions, AVX2: 4 × 24), the three vectors of inputs and
/// a weight broadcast the rest.
template <class F>
constexpr int kChannels = F::kRegisters / 4;
template <class F>
constexpr int kPositions = 3 * F::kLanes;
/// The floats of a packed block of inputs: 12 KB, so that the block stays
/// in a 32 KB L1 cache beside the weights streaming past it (128 depths of
/// an AVX2 tile's 24 positions, 64 of an AVX-512 tile's 48).
constexpr int64_t kBlockFloats = 3072;
constexpr int kMaxKernelWidth = 16;
/// From this many output channels on, the AVX2 tiles pack their inputs;
/// with fewer, each tile's packing is shared by too few panels to pay for
/// its instructions, and the tiles read the input rows in place. (AVX-512's
/// tiles read them in place: its registers and caches keep them there at the
/// rate of the products.)
constexpr int64_t kPackedChannels = 64;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
std::size_t sz(int64_t v) { return static_cast<std::size_t>(v); }

/// Panels a group when the work is `units` items a group: the panels are
/// split into groups only when there are fewer units than eight a thread.
int64_t panelsPerGroup(int64_t panels, int64_t units, bool parallel, int threads) {
    const int64_t wanted = parallel ? 8 * int64_t{threads} : 1;
    return ceilDiv(panels, std::clamp<int64_t>(ceilDiv(wanted, units), 1, panels));
}

/// The depth blocks of a convolution for tiles of `positions`: as few as
/// kBlockFloats allows, of equal size but for the last.
struct DepthBlocks {
    int64_t size, count;
    DepthBlocks(int64_t depth, int64_t positions) : count(std::max<int64_t>(1, ceilDiv(depth, kBlockFloats / positions))) {
        size = ceilDiv(depth, count);
    }
    /// One block of the whole depth.
    static DepthBlocks whole(int64_t depth) {
        DepthBlocks b(0, 1);
        b.size = depth;
        return b;
    }
    int64_t begin(int64_t b) const { return b * size; }
    int64_t end(int64_t b, int64_t depth) const { return std::min(depth, (b + 1) * size); }
};

/// Positions of one output plane (row-major over the output rows) that lie
/// on one output row: a tile's positions are one or more of these runs.
struct Run {
    int64_t row, column;  // of the run's first position
    int offset, length;   // within the tile
};

/// The packing of a tile's inputs for one depth block: packed row d (depth
/// first + d) holds, for each of the tile's positions, the input that
/// position's sum multiplies at that depth, zero for a padding row or
/// column; positions in natural order at any column stride.
struct Pack {
    const float* x;  // the batch item's input [cin][height][width]
    const Run* runs;
    int runCount;
    int64_t first, depth;  // the block
    int64_t kh, kw, height, width;
    int64_t strideH, dilationH, dilationW, top, left;
    float* b;  // [depth][kPositions]
};

/// body(ci, ky, kx0, kx1) for a block's depths by input channel and kernel
/// row, kernel columns [kx0, kx1) of each.
template <class Body>
inline void forKernelRows(const Pack& a, Body&& body) {
    const int64_t taps = a.kh * a.kw;
    int64_t ci = a.first / taps, ky = a.first % taps / a.kw, kx0 = a.first % a.kw;
    for (int64_t left = a.depth; left > 0; kx0 = 0) {
        const int64_t kx1 = std::min(a.kw, kx0 + left);
        body(ci, ky, kx0, kx1);
        left -= kx1 - kx0;
        if (++ky == a.kh) ky = 0, ++ci;
    }
}

/// The input a packing reads, walked to ask for its cache lines while the
/// kernel before it multiplies (it then meets them in L1): per kernel row of
/// its block and run of its positions, a span of the input row.
struct Ahead {
    /// Per run: the input row kernel row 0 reads (outside [0, height) for a
    /// padding row), the first column read and the bytes from there.
    struct Reach {
        int64_t row, column, bytes;
    };
    const float* x;  // the batch item's input
    const Reach* reaches;
    int runCount;
    bool inside;  // one run, every kernel row of it inside the input (most tiles)
    int64_t first, count;  // the block's kernel rows (input channel · kh + kernel row)
    int64_t kh, dilationH, height, width, inPlane;
};

/// What `a` reads, for each of its runs: the kernel's whole width of
/// columns (a block that starts or ends inside a kernel row reads part of
/// them), clamped to the row.
Ahead aheadOf(const Pack& a, int64_t strideW, int lanes, Ahead::Reach* reaches) {
    for (int r = 0; r < a.runCount; ++r) {
        const Run& run = a.runs[r];
        const int64_t column = run.column * strideW - a.left;
        const int64_t c0 = std::max<int64_t>(0, column);
        const int64_t c1 = std::min(a.width, column + (a.kw - 1) * a.dilationW + strideW * lanes * ((run.length + lanes - 1) / lanes));
        reaches[r] = {run.row * a.strideH - a.top, c0, std::max<int64_t>(0, c1 - c0) * int64_t{sizeof(float)}};
    }
    const bool inside = a.runCount == 1 && reaches[0].bytes > 0 && reaches[0].row >= 0 && reaches[0].row + (a.kh - 1) * a.dilationH < a.height;
    const int64_t row0 = a.first / a.kw;
    return Ahead{a.x, reaches, a.runCount, inside, row0, (a.first + a.depth - 1) / a.kw - row0 + 1, a.kh, a.dilationH, a.height, a.width,
                 a.height * a.width};
}

/// Asks for the lines of [p, p + bytes): every one holds one of these bytes.
[[gnu::always_inline]] inline void prefetchSpan(const char* p, int64_t bytes) {
    for (int64_t o = 0; o < bytes; o += 64) _mm_prefetch(p + o, _MM_HINT_T0);
    _mm_prefetch(p + bytes - 1, _MM_HINT_T0);
}

/// Asks for the lines of kernel rows [i0, i1) of `a`. (Always inlined:
/// GCC takes a function that only prefetches for one without effects, and
/// drops its calls.)
[[gnu::always_inline]] inline void prefetchRows(const Ahead& a, int64_t i0, int64_t i1) {
    if (i0 >= i1) return;
    // Offsets from the input's start, so that no pointer is formed past its
    // end after the last row.
    int64_t ky = (a.first + i0) % a.kh;
    int64_t channel = (a.first + i0) / a.kh * a.inPlane;
    if (a.inside) {
        // One span a row, a row's step apart within a channel.
        const Ahead::Reach& reach = a.reaches[0];
        const int64_t rowStep = a.dilationH * a.width, channelStep = a.inPlane - a.kh * rowStep;
        int64_t at = channel + (reach.row + ky * a.dilationH) * a.width + reach.column;
        for (int64_t i = i0; i < i1; ++i, at += rowStep) {
            prefetchSpan(reinterpret_cast<const char*>(a.x + at), reach.bytes);
            if (++ky == a.kh) ky = 0, at += channelStep;
        }
        return;
    }
    for (int64_t i = i0; i < i1; ++i) {
        for (int r = 0; r < a.runCount; ++r) {
            const Ahead::Reach& reach = a.reaches[r];
            const int64_t ih = reach.row + ky * a.dilationH;
            if (ih >= 0 && ih < a.height && reach.bytes > 0)
                prefetchSpan(reinterpret_cast<const char*>(a.x + channel + ih * a.width + reach.column), reach.bytes);
        }
        if (++ky == a.kh) ky = 0, channel += a.inPlane;
    }
}

/// Packs one block (S: the column stride, 1 or 2; V: the tile's vectors of
/// positions, 1 to 3). A run writes whole
/// vectors from its first position on; lanes past its end are written over
/// by the next run or the next packed row, or lie past the tile's positions.
template <class F, int S, int V>
void pack(const Pack& a) {
    constexpr int L = F::kLanes, P = kPositions<F>;
    const int64_t inPlane = a.height * a.width;
    // Columns of the row outside [0, width) read zeros.
    const auto read = [&](const float* row, int64_t c) {
        if (c >= 0 && c + L <= a.width) return F::load(row + c);
        return F::loadMasked(row + c, F::lanesIn(-c, a.width - c, 0));
    };
    const auto gather = [&](const float* row, int64_t c) {
        if constexpr (S == 1) return read(row, c);
        else return inEvenOrder(evenLanes(read(row, c), read(row, c + L)));
    };
    // Vectors of one run whose columns all lie inside the row.
    const auto inside = [&](float* dst, const float* src, int vectors) {
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) {
            if (v == vectors) break;
            if constexpr (S == 1) store(dst + L * v, F::load(src + L * v));
            else store(dst + L * v, inEvenOrder(evenLanes(F::load(src + 2 * L * v), F::load(src + 2 * L * v + L))));
        }
    };
    const auto kernelRows = [&](auto&& body) { forKernelRows(a, body); };
    float* packed = a.b;
    if (a.runCount == 1) {
        // One run whose every kernel column reads inside the input rows (most
        // tiles): whole vectors copied, or zeros for a padding row.
        const int64_t column = a.runs[0].column * S - a.left;
        if (column >= 0 && column + (a.kw - 1) * a.dilationW + int64_t{S * L * V} <= a.width) {
            kernelRows([&](int64_t ci, int64_t ky, int64_t kx0, int64_t kx1) {
                const int64_t ih = a.runs[0].row * a.strideH + ky * a.dilationH - a.top;
                if (ih < 0 || ih >= a.height) {
                    for (int64_t kx = kx0; kx < kx1; ++kx, packed += P)
#pragma GCC unroll 3
                        for (int v = 0; v < V; ++v) store(packed + L * v, F::zero());
                } else {
                    const float* src = a.x + ci * inPlane + ih * a.width + column + kx0 * a.dilationW;
                    for (int64_t kx = kx0; kx < kx1; ++kx, packed += P, src += a.dilationW) inside(packed, src, V);
                }
            });
            return;
        }
    }
    const float* rows[kPositions<F32x16>];  // per run, the input row of the current (channel, kernel row), or null
    kernelRows([&](int64_t ci, int64_t ky, int64_t kx0, int64_t kx1) {
        for (int r = 0; r < a.runCount; ++r) {
            const int64_t ih = a.runs[r].row * a.strideH + ky * a.dilationH - a.top;
            rows[r] = ih >= 0 && ih < a.height ? a.x + ci * inPlane + ih * a.width : nullptr;
        }
        for (int64_t kx = kx0; kx < kx1; ++kx, packed += P) {
            for (int r = 0; r < a.runCount; ++r) {
                const Run& run = a.runs[r];
                float* dst = packed + run.offset;
                const int vectors = (run.length + L - 1) / L;
                const int64_t column = run.column * S + kx * a.dilationW - a.left;
                if (!rows[r]) {
                    for (int v = 0; v < vectors; ++v) store(dst + L * v, F::zero());
                } else if (column >= 0 && column + int64_t{S * L} * vectors <= a.width) {
                    inside(dst, rows[r] + column, vectors);
                } else {
                    for (int v = 0; v < vectors; ++v) store(dst + L * v, gather(rows[r], column + int64_t{S * L} * v));
                }
            }
        }
    });
}

/// One depth block of one tile for a run of panels: per panel, the sums of
/// kChannels<F> channels × V vectors of positions, from zero (the first
/// block) or from `partial`, left in `partial` or, after the last block,
/// written by the output pass.
struct Block {
    const float* b;  // the packed inputs, [depth][kPositions]
    const float* w;  // panel q's weights at w + q · depth · kChannels, [depth][kChannels]
    int64_t depth;
    int panels;
    float* partial;  // panel q's sums at partial + q · kChannels · kPositions, [kChannels][kPositions]
    bool first, last;
    float* y;  // the first panel's channel c at y + c · ldy
    int64_t ldy;
    const float* residual;  // laid out as y, or null
    const float* bias;      // the first panel's, or null
    int channels, count;    // channels from the first panel's on (past them the panels hold zeros), positions
    bool half, relu;
    const Ahead* ahead;  // what the next packing reads, asked for a share after each panel, or null
};

template <class F, int V>
void block(const Block& a) {
    constexpr int L = F::kLanes, C = kChannels<F>, P = kPositions<F>;
    using Mask = typename F::Mask;
    Mask out[V];
    for (int v = 0; v < V; ++v) out[v] = F::lanesIn(0, a.count, L * v);
    for (int q = 0; q < a.panels; ++q) {
        float* partial = a.partial + q * C * P;
        F acc[C][V];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[c][v] = a.first ? F::zero() : F::load(partial + c * P + L * v);
        const float* w = a.w + q * a.depth * C;
        const float* b = a.b;
#pragma GCC unroll 2
        for (int64_t l = 0; l < a.depth; ++l, b += P, w += C) {
            F x[V];
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) x[v] = F::loadAligned(b + L * v);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const F wc = F::broadcast(w[c]);
#pragma GCC unroll 3
                for (int v = 0; v < V; ++v) acc[c][v] = fma(x[v], wc, acc[c][v]);
            }
        }
        if (a.ahead) prefetchRows(*a.ahead, a.ahead->count * q / a.panels, a.ahead->count * (q + 1) / a.panels);
        if (!a.last) {
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c)
#pragma GCC unroll 3
                for (int v = 0; v < V; ++v) store(partial + c * P + L * v, acc[c][v]);
            continue;
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const int channel = q * C + c;
            if (channel >= a.channels) break;
            const F bias = F::broadcast(a.bias ? a.bias[channel] : 0.0f);
            float* dst = a.y + channel * a.ldy;
            const float* res = a.residual ? a.residual + channel * a.ldy : nullptr;
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) writeOutput(acc[c][v], bias, dst, res, v, a.count, out[v], a.half, a.relu);
        }
    }
}

using PackKernel = void (*)(const Pack&);
using BlockKernel = void (*)(const Block&);

/// F's level: for a tile of 1 to 3 vectors of positions, the packing at a
/// column stride and the block kernel.
template <class F>
struct Level {
    static PackKernel packing(int64_t strideW, int vectors) {
        static constexpr std::array<PackKernel, 6> kernels = {entryPoint<F, pack<F, 1, 1>>, entryPoint<F, pack<F, 1, 2>>,
                                                              entryPoint<F, pack<F, 1, 3>>, entryPoint<F, pack<F, 2, 1>>,
                                                              entryPoint<F, pack<F, 2, 2>>, entryPoint<F, pack<F, 2, 3>>};
        return kernels[sz((strideW == 1 ? 0 : 3) + vectors - 1)];
    }
    static BlockKernel blocks(int vectors) {
        static constexpr std::array<BlockKernel, 3> kernels = {entryPoint<F, block<F, 1>>, entryPoint<F, block<F, 2>>,
                                                               entryPoint<F, block<F, 3>>};
        return kernels[sz(vectors - 1)];
    }
};
// ---------------------------------------------------------------- in place

/// One tile: output positions [w0, w0 + count) of one output row, for the
/// `channels` channels of one panel.
struct Tile {
    const float* const* rows;  // per (input channel, kernel row): its input row, or a row of zeros
    const float* const* taps;  // with 16 registers, per (input channel, kernel row, kernel column): its row + column · dilationW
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
    // A block of the depth (whole rows of the kernel): the sums start from
    // zero (`first`) or from `partial`, and are left there or, after the last
    // block, written by the output pass.
    float* partial;  // [kChannels][kPositions], or null for one block of the whole depth
    bool first, last;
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
        for (int v = 0; v < V; ++v) acc[c][v] = a.first ? F::zero() : F::load(a.partial + c * kPositions<F> + L * v);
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
    // One step of the depth: the inputs at p (kernel column kx) times the weights at w.
    const auto step = [&](const float* p, const float* w, int kx) {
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
    };
    const float* w = a.w;
    if constexpr (!Edge && F::kRegisters == 16) {
        // With 16 registers, one loop over the depth and its taps: a loop
        // over the kernel's columns inside one over its rows costs about as
        // many instructions as the multiply-adds' loads, and GCC spills sums
        // when the columns are unrolled.
        const float* const* taps = a.taps;
        const int64_t depth = a.rowCount * kernelWidth, start = a.start;
#pragma GCC unroll 2
        for (int64_t l = 0; l < depth; ++l, w += C) step(taps[l] + start, w, 0);
    } else {
        for (int64_t r = 0; r < a.rowCount; ++r) {
            const float* row = a.rows[r] + a.start;
#pragma GCC unroll 3
            for (int kx = 0; kx < kernelWidth; ++kx, w += C) step(row + kx * a.dilationW, w, kx);
        }
    }
    if (!a.last) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) store(a.partial + c * kPositions<F> + L * v, acc[c][v]);
        return;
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
        for (int v = 0; v < V; ++v) writeOutput(S == 2 ? inEvenOrder(acc[c][v]) : acc[c][v], b, dst, res, v, a.count, out[v], a.half, a.relu);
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

PlaneConvolution::PlaneConvolution(const float* w, int64_t cout, int64_t cin, int64_t kh, int64_t kw, ThreadPool* pool)
    : cout_(cout), cin_(cin), kh_(kh), kw_(kw), panel_(hasAvx512() ? kChannels<F32x16> : kChannels<F32x8>) {
    const int64_t depth = cin * kh * kw, panels = ceilDiv(cout, panel_);
    packsInputs_ = panel_ == kChannels<F32x8> && cout >= kPackedChannels;
    // In place, the panels are one block.
    const DepthBlocks blocks = packsInputs_ ? DepthBlocks(depth, kPositions<F32x8>) : DepthBlocks::whole(depth);
    panels_.assign(static_cast<std::size_t>(panels * depth * panel_), 0.0f);
    for (int64_t co = 0; co < cout; ++co) {
        const float* row = w + co * depth;
        for (int64_t b = 0; b < blocks.count; ++b) {
            const int64_t first = blocks.begin(b), size = blocks.end(b, depth) - first;
            float* panel = panels_.data() + first * panels * panel_ + co / panel_ * size * panel_ + co % panel_;
            for (int64_t l = 0; l < size; ++l) panel[l * panel_] = row[first + l];
        }
    }
    if (WinogradConvolution::suitsWeights(cout, cin, kh, kw)) winograd_ = std::make_shared<const WinogradConvolution>(w, cout, cin, pool);
}

void PlaneConvolution::run(const float* x, int64_t batch, const Geometry& g, float* y, const float* bias, bool half,
                           const Epilogue& epilogue, ThreadPool* pool) const {
    if (batch <= 0 || g.outHeight <= 0 || g.outWidth <= 0 || cout_ <= 0) return;
    if (winograd_ && WinogradConvolution::suits(cout_, cin_, kh_, kw_, g, half)) {
        winograd_->run(x, batch, g, y, bias, epilogue, pool);
        return;
    }
    const bool wide = panel_ == kChannels<F32x16>;  // the AVX-512 tiles
    const int64_t positions = wide ? kPositions<F32x16> : kPositions<F32x8>, lanes = wide ? 16 : 8;
    const int64_t panels = ceilDiv(cout_, panel_), depth = cin_ * kh_ * kw_;
    const int64_t outPlane = g.outHeight * g.outWidth, inPlane = g.height * g.width;
    const int threads = pool ? std::max(1, pool->threadCount()) : 1;
    const bool parallel = threads > 1 && batch * outPlane * cout_ * depth >= (int64_t{1} << 20);
    if (!packsInputs_) {
        runInPlace(x, batch, g, y, bias, half, epilogue, pool, threads, parallel);
        return;
    }
    const DepthBlocks blocks(depth, positions);
    // Tiles: runs of `positions` output positions of one plane, row after row.
    const int64_t tilesPerPlane = ceilDiv(outPlane, positions);
    // Weights beyond a quarter of a 1 MB L2 cache (half of a 512 KB one)
    // come from further out for every tile that reads them: then a strip of
    // up to four neighbouring tiles runs each block of weights in turn, while
    // that leaves four strips a thread.
    int64_t strip = 1;
    if (static_cast<int64_t>(panels_.size()) * 4 > (int64_t{1} << 18))
        while (strip < 4 && batch * ceilDiv(tilesPerPlane, 2 * strip) >= (parallel ? 4 * int64_t{threads} : 1)) strip *= 2;
    const int64_t stripsPerPlane = ceilDiv(tilesPerPlane, strip), strips = batch * stripsPerPlane;
    // With fewer strips than eight a thread, the panels are split into groups,
    // each an item of its own (its inputs packed again).
    const int64_t perGroup = panelsPerGroup(panels, strips, parallel, threads);
    const int64_t groups = ceilDiv(panels, perGroup);
    // Items: one strip of one group, strips inner (neighbouring items read the same weights).
    const int64_t items = groups * strips, sums = perGroup * panel_ * positions;
    // A tile's runs of output positions along the output rows, and their count.
    const auto runsOf = [&](int64_t t, Run* runs, int& count) {
        const int64_t q0 = t * positions;
        count = static_cast<int>(std::min(positions, outPlane - q0));
        int runCount = 0;
        for (int offset = 0; offset < count;) {
            const int64_t q = q0 + offset, row = q / g.outWidth, column = q % g.outWidth;
            const int length = static_cast<int>(std::min<int64_t>(count - offset, g.outWidth - column));
            runs[runCount++] = Run{row, column, offset, length};
            offset += length;
        }
        return runCount;
    };
    const auto work = [&](int64_t begin, int64_t end) {
        // This thread's packed block (aligned for the kernels' loads) and each tile's sums between blocks.
        thread_local std::vector<float> packedBuffer, partialBuffer;
        const std::size_t packedSize = sz(blocks.size * positions + 16 + lanes);  // room to align, and a last row's overflow
        if (packedBuffer.size() < packedSize) packedBuffer.assign(packedSize, 0.0f);
        if (partialBuffer.size() < sz(strip * sums)) partialBuffer.assign(sz(strip * sums), 0.0f);
        float* packed = packedBuffer.data();
        while (reinterpret_cast<uintptr_t>(packed) % 64 != 0) ++packed;
        Run runs[2][kPositions<F32x16>];
        Ahead::Reach reaches[kPositions<F32x16>];
        for (int64_t item = begin; item < end; ++item) {
            const int64_t group = item / strips, n = item % strips / stripsPerPlane, t0 = item % stripsPerPlane * strip;
            const int64_t tilesHere = std::min(tilesPerPlane, t0 + strip) - t0, steps = blocks.count * tilesHere;
            const int64_t p0 = group * perGroup, channels = std::min(cout_, (p0 + perGroup) * panel_) - p0 * panel_;
            // Steps: each block of depth for each tile of the strip in turn.
            const auto packOf = [&](int64_t step, Run* stepRuns, int& count) {
                const int64_t b = step / tilesHere, first = blocks.begin(b);
                const int runCount = runsOf(t0 + step % tilesHere, stepRuns, count);
                return Pack{x + n * cin_ * inPlane, stepRuns, runCount, first, blocks.end(b, depth) - first, kh_, kw_, g.height, g.width,
                            g.strideH, g.dilationH, g.dilationW, g.top, g.left, packed};
            };
            int count = 0, nextCount = 0;
            Pack now = packOf(0, runs[0], count);
            for (int64_t step = 0; step < steps; ++step) {
                const int64_t b = step / tilesHere, t = t0 + step % tilesHere, first = now.first, size = now.depth;
                const int vectors = static_cast<int>(ceilDiv(count, lanes));
                (wide ? Level<F32x16>::packing(g.strideW, vectors) : Level<F32x8>::packing(g.strideW, vectors))(now);
                Pack next = now;
                Ahead ahead{};
                if (step + 1 < steps) {
                    next = packOf(step + 1, runs[(step + 1) % 2], nextCount);
                    ahead = aheadOf(next, g.strideW, static_cast<int>(lanes), reaches);
                }
                const int64_t offset = (n * cout_ + p0 * panel_) * outPlane + t * positions;
                const Block job{packed,
                                panels_.data() + (first * panels + p0 * size) * panel_,
                                size,
                                static_cast<int>(std::min(perGroup, panels - p0)),
                                partialBuffer.data() + (t - t0) * sums,
                                b == 0,
                                b == blocks.count - 1,
                                y + offset,
                                outPlane,
                                epilogue.residual ? epilogue.residual + offset : nullptr,
                                bias ? bias + p0 * panel_ : nullptr,
                                static_cast<int>(channels),
                                count,
                                half,
                                epilogue.relu,
                                step + 1 < steps ? &ahead : nullptr};
                (wide ? Level<F32x16>::blocks(vectors) : Level<F32x8>::blocks(vectors))(job);
                now = next;
                count = nextCount;
            }
        }
    };
    if (parallel) parallelFor(pool, items, std::max<int64_t>(1, items / (4 * int64_t{threads})), work);
    else work(0, items);
}


void PlaneConvolution::runInPlace(const float* x, int64_t batch, const Geometry& g, float* y, const float* bias, bool half,
                                  const Epilogue& epilogue, ThreadPool* pool, int threads, bool parallel) const {
    const bool wide = panel_ == kChannels<F32x16>;  // the AVX-512 tiles
    const int64_t positions = wide ? kPositions<F32x16> : kPositions<F32x8>;
    const int64_t panels = ceilDiv(cout_, panel_), depth = cin_ * kh_ * kw_, rowCount = cin_ * kh_;
    const int64_t outPlane = g.outHeight * g.outWidth, inPlane = g.height * g.width;
    const int64_t tiles = ceilDiv(g.outWidth, positions);
    // Padding rows read this row of zeros (this thread's, kept between calls).
    thread_local std::vector<float> zeroRow;
    if (zeroRow.size() < static_cast<std::size_t>(g.width)) zeroRow.assign(static_cast<std::size_t>(g.width), 0.0f);
    const float* zeros = zeroRow.data();
    // AVX-512 runs each panel over a whole output row in turn (its weights
    // stay in L1, the rows stream from L2), and so does AVX2 when the input
    // columns of a tile fit one block. With more, AVX2's tiles (fewer
    // registers, half the L2) take each tile of positions through every
    // panel of a group in turn, a block of kernel rows at a time: the block's
    // input columns (about 12 KB) stay in L1 while the panels' weights stream
    // past them, instead of every panel reading the whole row again.
    const int64_t lines = batch * g.outHeight;
    int64_t perGroup = 1, blockRows = rowCount;
    if (!wide) {
        const int64_t lineBytes = (ceilDiv((positions * g.strideW + (kw_ - 1) * g.dilationW) * 4, 64) + 1) * 64;
        const int64_t blocks = ceilDiv(rowCount, std::max<int64_t>(1, kBlockFloats * int64_t(sizeof(float)) / lineBytes));
        blockRows = ceilDiv(rowCount, blocks);
        // Groups of panels, each an item of its own, when there are fewer output rows than eight a thread.
        perGroup = panelsPerGroup(panels, lines, parallel, threads);
    }
    const int64_t groups = ceilDiv(panels, perGroup);
    // Items: one output row of one group of panels, groups inner (neighbouring items read the same input rows).
    const int64_t items = lines * groups;
    const auto work = [&](int64_t begin, int64_t end) {
        thread_local std::vector<const float*> rows, taps;
        thread_local std::vector<float> partials;
        rows.resize(static_cast<std::size_t>(rowCount));
        if (!wide) taps.resize(static_cast<std::size_t>(depth));
        if (blockRows < rowCount && partials.size() < sz(perGroup * panel_ * positions)) partials.assign(sz(perGroup * panel_ * positions), 0.0f);
        int64_t built = -1;  // the (batch, output row) the table holds
        for (int64_t item = begin; item < end; ++item) {
            const int64_t line = item / groups, p0 = item % groups * perGroup, p1 = std::min(panels, p0 + perGroup);
            const int64_t n = line / g.outHeight, oh = line % g.outHeight;
            if (line != built) {
                for (int64_t ci = 0; ci < cin_; ++ci)
                    for (int64_t ky = 0; ky < kh_; ++ky) {
                        const int64_t ih = oh * g.strideH + ky * g.dilationH - g.top;
                        const float* row = ih >= 0 && ih < g.height ? x + (n * cin_ + ci) * inPlane + ih * g.width : zeros;
                        rows[sz(ci * kh_ + ky)] = row;
                        if (!wide)
                            for (int64_t kx = 0; kx < kw_; ++kx) taps[sz((ci * kh_ + ky) * kw_ + kx)] = row + kx * g.dilationW;
                    }
                built = line;
            }
            const auto tileAt = [&](int64_t p, int64_t t, int64_t r0, int64_t r1) {
                const int64_t offset = (n * cout_ + p * panel_) * outPlane + oh * g.outWidth, w0 = t * positions;
                return Tile{rows.data() + r0,
                            wide ? nullptr : taps.data() + r0 * kw_,
                            r1 - r0,
                            static_cast<int>(kw_),
                            g.dilationW,
                            w0 * g.strideW - g.left,
                            g.width,
                            panels_.data() + (p * depth + r0 * kw_) * panel_,
                            y + offset + w0,
                            outPlane,
                            epilogue.residual ? epilogue.residual + offset + w0 : nullptr,
                            static_cast<int>(std::min<int64_t>(panel_, cout_ - p * panel_)),
                            static_cast<int>(std::min<int64_t>(positions, g.outWidth - w0)),
                            bias ? bias + p * panel_ : nullptr,
                            half,
                            epilogue.relu,
                            blockRows < rowCount ? partials.data() + (p - p0) * panel_ * positions : nullptr,
                            r0 == 0,
                            r1 == rowCount};
            };
            const auto runTile = [&](const Tile& tile) {
                if (wide) tilesOf<F32x16>(tile, g.strideW);
                else tilesOf<F32x8>(tile, g.strideW);
            };
            // One tile filled in, then moved on along the row or to the next panel.
            if (blockRows == rowCount) {
                for (int64_t p = p0; p < p1; ++p) {
                    Tile tile = tileAt(p, 0, 0, rowCount);
                    for (int64_t t = 0;;) {
                        runTile(tile);
                        if (++t == tiles) break;
                        tile.start += positions * g.strideW;
                        tile.y += positions;
                        if (tile.residual) tile.residual += positions;
                        tile.count = static_cast<int>(std::min<int64_t>(positions, g.outWidth - t * positions));
                    }
                }
            } else {
                for (int64_t t = 0; t < tiles; ++t)
                    for (int64_t r0 = 0; r0 < rowCount; r0 += blockRows) {
                        Tile tile = tileAt(p0, t, r0, std::min(rowCount, r0 + blockRows));
                        for (int64_t p = p0;;) {
                            runTile(tile);
                            if (++p == p1) break;
                            tile.w += depth * panel_;
                            tile.y += panel_ * outPlane;
                            if (tile.residual) tile.residual += panel_ * outPlane;
                            tile.channels = static_cast<int>(std::min<int64_t>(panel_, cout_ - p * panel_));
                            if (tile.bias) tile.bias += panel_;
                            tile.partial += panel_ * positions;
                        }
                    }
            }
        }
    };
    if (parallel) parallelFor(pool, items, std::max<int64_t>(1, items / (4 * int64_t{threads})), work);
    else work(0, items);
}

}  // namespace coreml::mil::ops
