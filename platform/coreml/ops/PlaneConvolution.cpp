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

constexpr int kPanel = 8;       // output channels per weight panel and tile
constexpr int kPositions = 48;  // output positions per tile (three vectors)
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
    const float* w;  // the panel: [rowCount][kernelWidth][8]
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

}  // namespace

bool PlaneConvolution::available() { return hasAvx512(); }

PlaneConvolution::PlaneConvolution(const float* w, int64_t cout, int64_t cin, int64_t kh, int64_t kw)
    : cout_(cout), cin_(cin), kh_(kh), kw_(kw) {
    const int64_t depth = cin * kh * kw, panels = ceilDiv(cout, kPanel);
    panels_.assign(static_cast<std::size_t>(panels * depth * kPanel), 0.0f);
    for (int64_t co = 0; co < cout; ++co) {
        float* panel = panels_.data() + co / kPanel * depth * kPanel + co % kPanel;
        const float* row = w + co * depth;
        for (int64_t l = 0; l < depth; ++l) panel[l * kPanel] = row[l];
    }
}

void PlaneConvolution::run(const float* x, int64_t batch, const Geometry& g, float* y, const float* bias, bool half,
                           const Epilogue& epilogue, ThreadPool* pool) const {
    if (batch <= 0 || g.outHeight <= 0 || g.outWidth <= 0 || cout_ <= 0) return;
    const int64_t panels = ceilDiv(cout_, kPanel), depth = cin_ * kh_ * kw_, rowCount = cin_ * kh_;
    const int64_t outPlane = g.outHeight * g.outWidth, inPlane = g.height * g.width;
    const int64_t tiles = ceilDiv(g.outWidth, kPositions);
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
            const int64_t offset = (n * cout_ + p * kPanel) * outPlane + oh * g.outWidth;
            for (int64_t t = 0; t < tiles; ++t) {
                const int64_t w0 = t * kPositions;
                const Tile tile{rows.data(),
                                rowCount,
                                static_cast<int>(kw_),
                                g.dilationW,
                                w0 * g.strideW - g.left,
                                g.width,
                                panels_.data() + p * depth * kPanel,
                                y + offset + w0,
                                outPlane,
                                epilogue.residual ? epilogue.residual + offset + w0 : nullptr,
                                static_cast<int>(std::min<int64_t>(kPanel, cout_ - p * kPanel)),
                                static_cast<int>(std::min<int64_t>(kPositions, g.outWidth - w0)),
                                bias ? bias + p * kPanel : nullptr,
                                half,
                                epilogue.relu};
                if (g.strideW == 1) (kw_ == 3 ? tileAvx512<1, 3>(tile) : tileAvx512<1, 0>(tile));
                else (kw_ == 3 ? tileAvx512<2, 3>(tile) : tileAvx512<2, 0>(tile));
            }
        }
    };
    if (parallel) parallelFor(pool, items, std::max<int64_t>(1, items / (4 * int64_t{threads})), work);
    else work(0, items);
}

}  // namespace coreml::mil::ops
