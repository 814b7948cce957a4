// Dense 2-D convolutions as channel × position tiles of one output row, read in place.
#include "platform/coreml/ops/PlaneConvolution.hpp"

// The intrinsics' "undefined" pass-through operands trip GCC's
// uninitialised-value analysis.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/CpuFeatures.hpp"

namespace coreml::mil::ops {

namespace {

// AVX-512: 8 output channels per weight panel and tile, 48 positions (three
// vectors); AVX2: 4 channels and 24 positions (three vectors of 8).
constexpr int kPanel = 8, kPositions = 48;
constexpr int kPanelAvx2 = 4, kPositionsAvx2 = 24;
constexpr int kMaxKernelWidth = 16;
// fp16 rounding as the bulk conversions do it (nearest even).
constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

/// The lanes of the 16 from `first` whose index lies in [lo, hi), as a mask.
inline __mmask16 laneMask(int64_t lo, int64_t hi, int64_t first) {
    const int64_t a = std::clamp<int64_t>(lo - first, 0, 16), b = std::clamp<int64_t>(hi - first, 0, 16);
    return static_cast<__mmask16>(b > a ? ((1u << b) - 1u) & ~((1u << a) - 1u) : 0u);
}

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

/// Sums of one tile, then its output pass. S: the column stride (1 or 2);
/// with 2 a position's inputs are the even lanes of two vectors.
template <int S, int KW>
__attribute__((target("avx512f"))) void tileAvx512(const Tile& a) {
    const int kernelWidth = KW > 0 ? KW : a.kernelWidth;
    __m512 acc[kPanel][3];
#pragma GCC unroll 8
    for (int c = 0; c < kPanel; ++c) acc[c][0] = acc[c][1] = acc[c][2] = _mm512_setzero_ps();
    // Per kernel column, the vectors' lanes that fall inside the input row
    // (the others load zeros: the padding columns).
    __mmask16 masks[kMaxKernelWidth][3 * S];
    for (int kx = 0; kx < kernelWidth; ++kx) {
        const int64_t base = a.start + kx * a.dilationW;
        for (int v = 0; v < 3 * S; ++v) masks[kx][v] = laneMask(-base, a.width - base, 16 * v);
    }
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const float* w = a.w;
    for (int64_t r = 0; r < a.rowCount; ++r) {
        const float* row = a.rows[r] + a.start;
#pragma GCC unroll 3
        for (int kx = 0; kx < kernelWidth; ++kx, w += kPanel) {
            const float* p = row + kx * a.dilationW;
            __m512 x[3];
            if constexpr (S == 1) {
#pragma GCC unroll 3
                for (int v = 0; v < 3; ++v) x[v] = _mm512_maskz_loadu_ps(masks[kx][v], p + 16 * v);
            } else {
#pragma GCC unroll 3
                for (int v = 0; v < 3; ++v) {
                    const __m512 lo = _mm512_maskz_loadu_ps(masks[kx][2 * v], p + 32 * v);
                    const __m512 hi = _mm512_maskz_loadu_ps(masks[kx][2 * v + 1], p + 32 * v + 16);
                    x[v] = _mm512_permutex2var_ps(lo, even, hi);
                }
            }
#pragma GCC unroll 8
            for (int c = 0; c < kPanel; ++c) {
                const __m512 wc = _mm512_set1_ps(w[c]);
                acc[c][0] = _mm512_fmadd_ps(x[0], wc, acc[c][0]);
                acc[c][1] = _mm512_fmadd_ps(x[1], wc, acc[c][1]);
                acc[c][2] = _mm512_fmadd_ps(x[2], wc, acc[c][2]);
            }
        }
    }
    constexpr __mmask16 all = 0xFFFF;
    __mmask16 out[3];
    for (int v = 0; v < 3; ++v) out[v] = laneMask(0, a.count, 16 * v);
#pragma GCC unroll 8
    for (int c = 0; c < kPanel; ++c) {
        if (c >= a.channels) break;
        const __m512 b = _mm512_set1_ps(a.bias ? a.bias[c] : 0.0f);
        float* dst = a.y + c * a.ldy;
        const float* res = a.residual ? a.residual + c * a.ldy : nullptr;
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) {
            __m512 r = _mm512_add_ps(acc[c][v], b);
            if (a.half) r = _mm512_maskz_cvtph_ps(all, _mm512_maskz_cvtps_ph(all, r, kNearest));
            if (res) r = _mm512_add_ps(r, _mm512_maskz_loadu_ps(out[v], res + 16 * v));
            // max(r, 0) gives the second operand for NaN and for either zero: r > 0 ? r : 0.
            if (a.relu) r = _mm512_max_ps(r, _mm512_setzero_ps());
            _mm512_mask_storeu_ps(dst + 16 * v, out[v], r);
        }
    }
}


/// The lanes of the 8 from `first` whose index lies in [lo, hi), as a mask
/// of all-ones lanes.
__attribute__((target("avx2"))) inline __m256i laneMask8(int64_t lo, int64_t hi, int64_t first) {
    const int a = static_cast<int>(std::clamp<int64_t>(lo - first, 0, 8)), b = static_cast<int>(std::clamp<int64_t>(hi - first, 0, 8));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_and_si256(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(a - 1)), _mm256_cmpgt_epi32(_mm256_set1_epi32(b), lane));
}

/// Eight floats from p: the lanes of `mask` only (zeros elsewhere) when `Masked`.
template <bool Masked>
__attribute__((target("avx2"), always_inline)) inline __m256 load8(const float* p, __m256i mask) {
    if constexpr (Masked) return _mm256_maskload_ps(p, mask);
    else return _mm256_loadu_ps(p);
}

/// The AVX2 tile: 4 channels × V vectors of 8 positions, the sums and the
/// output pass of the AVX-512 tile in the same order. `Edge`: some of the
/// columns read fall outside the input row (masked loads give the zeros),
/// else every load is a plain one. With a column stride of 2 a vector's
/// positions are the even lanes of two loads, kept in the order one
/// in-lane shuffle leaves them (0 1 4 5 2 3 6 7) until the output pass.
template <int S, int V, bool Edge>
__attribute__((target("avx2,fma,f16c"))) void tileAvx2(const Tile& a) {
    // The kernel width stays a variable: with it fixed at 3 GCC schedules
    // the three columns' loads together and spills accumulators.
    const int kernelWidth = a.kernelWidth;
    __m256 acc[kPanelAvx2][V];
#pragma GCC unroll 4
    for (int c = 0; c < kPanelAvx2; ++c)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[c][v] = _mm256_setzero_ps();
    __m256i masks[Edge ? kMaxKernelWidth : 1][Edge ? V * S : 1];
    if constexpr (Edge)
        for (int kx = 0; kx < kernelWidth; ++kx) {
            const int64_t base = a.start + kx * a.dilationW;
            for (int v = 0; v < V * S; ++v) masks[kx][v] = laneMask8(-base, a.width - base, 8 * v);
        }
    const float* w = a.w;
    for (int64_t r = 0; r < a.rowCount; ++r) {
        const float* row = a.rows[r] + a.start;
#pragma GCC unroll 3
        for (int kx = 0; kx < kernelWidth; ++kx, w += kPanelAvx2) {
            const float* p = row + kx * a.dilationW;
            __m256 x[V];
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) {
                if constexpr (S == 1) x[v] = load8<Edge>(p + 8 * v, masks[Edge ? kx : 0][Edge ? v : 0]);
                else
                    x[v] = _mm256_shuffle_ps(load8<Edge>(p + 16 * v, masks[Edge ? kx : 0][Edge ? 2 * v : 0]),
                                             load8<Edge>(p + 16 * v + 8, masks[Edge ? kx : 0][Edge ? 2 * v + 1 : 0]), 0x88);
            }
#pragma GCC unroll 4
            for (int c = 0; c < kPanelAvx2; ++c) {
                const __m256 wc = _mm256_broadcast_ss(w + c);
#pragma GCC unroll 3
                for (int v = 0; v < V; ++v) acc[c][v] = _mm256_fmadd_ps(x[v], wc, acc[c][v]);
            }
        }
    }
    __m256i out[V];
    for (int v = 0; v < V; ++v) out[v] = laneMask8(0, a.count, 8 * v);
#pragma GCC unroll 4
    for (int c = 0; c < kPanelAvx2; ++c) {
        if (c >= a.channels) break;
        const __m256 b = _mm256_set1_ps(a.bias ? a.bias[c] : 0.0f);
        float* dst = a.y + c * a.ldy;
        const float* res = a.residual ? a.residual + c * a.ldy : nullptr;
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) {
            __m256 r = acc[c][v];
            if constexpr (S == 2) r = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), 0xD8));
            r = _mm256_add_ps(r, b);
            if (a.half) r = _mm256_cvtph_ps(_mm256_cvtps_ph(r, kNearest));
            const bool whole = a.count >= 8 * (v + 1);
            if (res) r = _mm256_add_ps(r, whole ? _mm256_loadu_ps(res + 8 * v) : _mm256_maskload_ps(res + 8 * v, out[v]));
            // max(r, 0) gives the second operand for NaN and for either zero: r > 0 ? r : 0.
            if (a.relu) r = _mm256_max_ps(r, _mm256_setzero_ps());
            if (whole) _mm256_storeu_ps(dst + 8 * v, r);
            else _mm256_maskstore_ps(dst + 8 * v, out[v], r);
        }
    }
}

/// The AVX2 tile for `a`: its vectors (up to three, as its positions need)
/// and whether its loads need masks.
template <int S>
void tileAvx2For(const Tile& a) {
    const int vectors = (a.count + 7) / 8;
    const int64_t last = a.start + (a.kernelWidth - 1) * a.dilationW + int64_t{8} * S * vectors;  // one past the last column read
    const bool edge = a.start < 0 || last > a.width;
    switch (vectors * 2 + (edge ? 1 : 0)) {
        case 2: return tileAvx2<S, 1, false>(a);
        case 3: return tileAvx2<S, 1, true>(a);
        case 4: return tileAvx2<S, 2, false>(a);
        case 5: return tileAvx2<S, 2, true>(a);
        case 6: return tileAvx2<S, 3, false>(a);
        default: return tileAvx2<S, 3, true>(a);
    }
}
}  // namespace

bool PlaneConvolution::available() { return hasAvx2(); }

PlaneConvolution::PlaneConvolution(const float* w, int64_t cout, int64_t cin, int64_t kh, int64_t kw)
    : cout_(cout), cin_(cin), kh_(kh), kw_(kw), panel_(hasAvx512() ? kPanel : kPanelAvx2) {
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
    const bool wide = panel_ == kPanel;  // the AVX-512 tiles
    const int64_t positions = wide ? kPositions : kPositionsAvx2;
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
                if (wide) {
                    if (g.strideW == 1) (kw_ == 3 ? tileAvx512<1, 3>(tile) : tileAvx512<1, 0>(tile));
                    else (kw_ == 3 ? tileAvx512<2, 3>(tile) : tileAvx512<2, 0>(tile));
                } else {
                    if (g.strideW == 1) tileAvx2For<1>(tile);
                    else tileAvx2For<2>(tile);
                }
            }
        }
    };
    if (parallel) parallelFor(pool, items, std::max<int64_t>(1, items / (4 * int64_t{threads})), work);
    else work(0, items);
}

}  // namespace coreml::mil::ops
