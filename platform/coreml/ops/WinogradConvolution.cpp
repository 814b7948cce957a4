// Dense 3×3 stride-1 convolutions as transformed tiles and batched products.
#include "platform/coreml/ops/WinogradConvolution.hpp"

#include <algorithm>
#include <cstring>

#include "platform/coreml/mil/Tensor.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/CpuFeatures.hpp"
#include "platform/coreml/ops/Gemm.hpp"
#include "platform/coreml/ops/Lanes.hpp"
#include "platform/coreml/ops/TileOutput.hpp"

namespace coreml::mil::ops {

namespace {

/// Outputs along a tile's side, its inputs, and its transformed values.
constexpr int kOut = 4, kIn = 6, kValues = kIn * kIn;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t roundUp(int64_t a, int64_t b) { return ceilDiv(a, b) * b; }
std::size_t sz(int64_t v) { return static_cast<std::size_t>(v); }

/// Bᵀ d of six inputs along one axis.
template <class F>
inline void inputTransform(const F d[kIn], F r[kIn]) {
    const F four = F::broadcast(4.0f), five = F::broadcast(-5.0f), two = F::broadcast(2.0f);
    r[0] = fma(four, d[0], fma(five, d[2], d[4]));
    r[1] = fnma(four, d[1] + d[2], d[3] + d[4]);
    r[2] = fma(four, d[1] - d[2], d[4] - d[3]);
    r[3] = fnma(two, d[1] - d[3], d[4] - d[2]);
    r[4] = fma(two, d[1] - d[3], d[4] - d[2]);
    r[5] = fma(four, d[1], fma(five, d[3], d[5]));
}

/// Aᵀ m of six sums along one axis.
template <class F>
inline void outputTransform(const F m[kIn], F o[kOut]) {
    const F sum12 = m[1] + m[2], diff12 = m[1] - m[2], sum34 = m[3] + m[4], diff34 = m[3] - m[4];
    o[0] = m[0] + sum12 + sum34;
    o[1] = fma(F::broadcast(2.0f), diff34, diff12);
    o[2] = fma(F::broadcast(4.0f), sum34, sum12);
    o[3] = fma(F::broadcast(8.0f), diff34, diff12) + m[5];
}

/// One input channel's row of tiles: its six input rows, transformed into
/// the packed panels of the products.
struct InputRow {
    const float* plane;  // the channel's input [height][width]
    int64_t height, width;
    int64_t firstRow, firstColumn;  // the input row and column of the first tile's first (may be padding)
    int64_t tiles;     // tiles of the run, a multiple of the panel width
    int64_t lineFloats;  // 4 · (tiles + lanes)
    float* lines;      // scratch: six lines, then six lines of phases
    float* v;          // the row's first tile in value 0's panels, this channel's row of them
    int64_t valueStride;  // floats from one transformed value's panels to the next
    int64_t panelStride;  // floats from one panel to the next
    int64_t panelWidth;
};

template <class F>
void transformInputRow(const InputRow& a) {
    constexpr int L = F::kLanes;
    const int64_t n = a.lineFloats;
    float* lines = a.lines;
    float* phases = a.lines + kIn * n;
    // The six input rows with their padding as zeros, line[c] = input column firstColumn + c.
    const int64_t c0 = std::max<int64_t>(0, -a.firstColumn), c1 = std::clamp<int64_t>(a.width - a.firstColumn, c0, n);
    for (int r = 0; r < kIn; ++r) {
        float* line = lines + r * n;
        const int64_t ih = a.firstRow + r;
        if (ih < 0 || ih >= a.height) {
            std::memset(line, 0, sz(n) * sizeof(float));
            continue;
        }
        std::memset(line, 0, sz(c0) * sizeof(float));
        std::memcpy(line + c0, a.plane + ih * a.width + a.firstColumn + c0, sz(c1 - c0) * sizeof(float));
        std::memset(line + c1, 0, sz(n - c1) * sizeof(float));
    }
    // Bᵀ over the rows, column by column, each result line split into its
    // four phases (columns 4t + p): tile t's six columns are phases 0 to 3
    // at t and phases 0 and 1 at t + 1.
    const int64_t phaseFloats = n / kOut;
    for (int64_t c = 0; c < n; c += kOut * L) {
        F e[kOut][kIn];
        for (int q = 0; q < kOut; ++q) {
            F d[kIn];
            for (int r = 0; r < kIn; ++r) d[r] = F::load(lines + r * n + c + q * L);
            inputTransform(d, e[q]);
        }
        for (int i = 0; i < kIn; ++i) {
            const F x0 = inEvenOrder(evenLanes(e[0][i], e[1][i])), y0 = inEvenOrder(oddLanes(e[0][i], e[1][i]));
            const F x1 = inEvenOrder(evenLanes(e[2][i], e[3][i])), y1 = inEvenOrder(oddLanes(e[2][i], e[3][i]));
            float* ph = phases + i * kOut * phaseFloats + c / kOut;
            store(ph, inEvenOrder(evenLanes(x0, x1)));
            store(ph + phaseFloats, inEvenOrder(evenLanes(y0, y1)));
            store(ph + 2 * phaseFloats, inEvenOrder(oddLanes(x0, x1)));
            store(ph + 3 * phaseFloats, inEvenOrder(oddLanes(y0, y1)));
        }
    }
    // Bᵀ over the columns, a vector of tiles at a time, into the panels.
    for (int64_t t = 0; t < a.tiles; t += L) {
        float* v = a.v + t / a.panelWidth * a.panelStride + t % a.panelWidth;
        for (int i = 0; i < kIn; ++i) {
            const float* ph = phases + i * kOut * phaseFloats + t;
            F d[kIn], r[kIn];
            for (int s = 0; s < kIn; ++s) d[s] = F::load(ph + (s % kOut) * phaseFloats + s / kOut);
            inputTransform(d, r);
            for (int j = 0; j < kIn; ++j) storeAligned(v + (i * kIn + j) * a.valueStride, r[j]);
        }
    }
}

/// One output channel's row of tiles: its 36 sums per tile to four output rows.
struct OutputRow {
    const float* m;       // value 0's sums of the row's first tile; a value's are `valueStride` apart
    int64_t valueStride;
    int64_t tiles;        // tiles with outputs
    float* y;             // the first tile's first output
    const float* residual;  // laid out as y, or null
    int64_t columns, outWidth, rows;  // output columns from y on, all of an output row, rows of the tiles (at most 4)
    float bias;
    bool relu;
};

template <class F>
void transformOutputRow(const OutputRow& a) {
    constexpr int L = F::kLanes;
    const F bias = F::broadcast(a.bias);
    for (int64_t t = 0; t < a.tiles; t += L) {
        F cols[kIn][kOut];
        for (int i = 0; i < kIn; ++i) {
            F m[kIn];
            for (int j = 0; j < kIn; ++j) m[j] = F::loadAligned(a.m + (i * kIn + j) * a.valueStride + t);
            outputTransform(m, cols[i]);
        }
        F out[kOut][kOut];  // [row][column within the tile]
        for (int q = 0; q < kOut; ++q) {
            F m[kIn], o[kOut];
            for (int i = 0; i < kIn; ++i) m[i] = cols[i][q];
            outputTransform(m, o);
            for (int p = 0; p < kOut; ++p) out[p][q] = o[p];
        }
        const int64_t column = t * kOut;
        for (int64_t p = 0; p < a.rows; ++p) {
            // The tiles' four columns side by side: output columns column + k·L + lane.
            const F ac0 = zipLow(out[p][0], out[p][2]), ac1 = zipHigh(out[p][0], out[p][2]);
            const F bd0 = zipLow(out[p][1], out[p][3]), bd1 = zipHigh(out[p][1], out[p][3]);
            const F row[kOut] = {zipLow(ac0, bd0), zipHigh(ac0, bd0), zipLow(ac1, bd1), zipHigh(ac1, bd1)};
            float* dst = a.y + p * a.outWidth;
            const float* res = a.residual ? a.residual + p * a.outWidth : nullptr;
            for (int k = 0; k < kOut; ++k) {
                const int64_t c = column + k * L, left = a.columns - c;
                if (left <= 0) break;
                const int count = static_cast<int>(std::min<int64_t>(left, L));
                writeOutput(row[k], bias, dst + c, res ? res + c : nullptr, 0, count, F::first(count), false, a.relu);
            }
        }
    }
}

struct Level {
    void (*input)(const InputRow&);
    void (*output)(const OutputRow&);
    int lanes;
};

const Level& level() {
    static const Level value = hasAvx512() ? Level{entryPoint<F32x16, transformInputRow<F32x16>>, entryPoint<F32x16, transformOutputRow<F32x16>>, 16}
                                           : Level{entryPoint<F32x8, transformInputRow<F32x8>>, entryPoint<F32x8, transformOutputRow<F32x8>>, 8};
    return value;
}

/// Output rows of a product task and panels of tiles.
constexpr int64_t kTaskRows = 48, kTaskPanels = 4;
/// Floats (a cache line) by which each transformed value's panels, and its
/// sums, start further on than the last value's.
constexpr int64_t kSkew = 16;
/// The bytes of a band's buffer beyond its tiles': the skews of the 36
/// values' panels and of their sums.
constexpr int64_t kSkewBytes = 2 * kSkew * kValues * int64_t{sizeof(float)};

}  // namespace

bool WinogradConvolution::suitsWeights(int64_t cout, int64_t cin, int64_t kh, int64_t kw) {
    return kh == 3 && kw == 3 && cin >= 32 && cout >= 32 && hasAvx2();
}

bool WinogradConvolution::suits(int64_t cout, int64_t cin, int64_t kh, int64_t kw, const PlaneConvolution::Geometry& g, bool half) {
    return suitsWeights(cout, cin, kh, kw) && !half && g.strideH == 1 && g.strideW == 1 && g.dilationH == 1 && g.dilationW == 1 &&
           g.outWidth >= 16 && g.outHeight * g.outWidth >= 1024;
}

WinogradConvolution::WinogradConvolution(const float* w, int64_t cout, int64_t cin, ThreadPool* pool) : cout_(cout), cin_(cin) {
    // G of F(4×4, 3×3), the transform of a kernel row or column.
    static constexpr double kG[kIn][3] = {{1.0 / 4, 0, 0},
                                          {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                          {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                          {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                          {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                          {0, 0, 1}};
    u_ = Buffer(sz(kValues * cout * cin) * sizeof(float), Buffer::Pages::small);
    float* const u = static_cast<float*>(u_.data());
    // An output channel's 36 rows of values are made in a scratch and copied
    // whole: written in place, a channel pair's 36 values lie a multiple of
    // 4 KB apart and fall on one set of each cache level.
    parallelFor(pool, cout, 1, [&](int64_t begin, int64_t end) {
        std::vector<float> rows(sz(kValues * cin));
        for (int64_t co = begin; co < end; ++co) {
            for (int64_t ci = 0; ci < cin; ++ci) {
                const float* g = w + (co * cin + ci) * 9;
                double gt[kIn][3];  // G g
                for (int i = 0; i < kIn; ++i)
                    for (int x = 0; x < 3; ++x) gt[i][x] = kG[i][0] * g[x] + kG[i][1] * g[3 + x] + kG[i][2] * g[6 + x];
                for (int i = 0; i < kIn; ++i)
                    for (int j = 0; j < kIn; ++j)
                        rows[sz((i * kIn + j) * cin + ci)] = static_cast<float>(gt[i][0] * kG[j][0] + gt[i][1] * kG[j][1] + gt[i][2] * kG[j][2]);
            }
            for (int64_t value = 0; value < kValues; ++value)
                std::memcpy(u + (value * cout + co) * cin, rows.data() + value * cin, sz(cin) * sizeof(float));
        }
    });
}

/// The tiles of one call: rows of tiles (batch item, tile row), each cut
/// into runs of `runTiles` (a multiple of the panel width) but the last.
struct WinogradConvolution::Plan {
    const float* x;
    float* y;
    const float* bias;
    const float* residual;
    bool relu;
    PlaneConvolution::Geometry g;
    int64_t tileRows, tilesAcross, rowTiles, runTiles, runsPerRow;
    int64_t lineFloats;
};

void WinogradConvolution::runBand(const Plan& p, int64_t run0, int64_t runs, float* v, float* m, ThreadPool* pool) const {
    const Level& lv = level();
    const int64_t nr = packedPanelWidth();
    const PlaneConvolution::Geometry& g = p.g;
    // Run r of the band at tile r · runTiles. A value's panels, [bandTiles / nr][cin][nr], and its sums,
    // [cout][bandTiles], each a cache line further than the last: the 36 values a tile's transform
    // reads or writes then fall on 36 sets of the L1 cache, not on one.
    const int64_t bandTiles = runs * p.runTiles, valueStride = bandTiles * cin_ + kSkew, sumStride = cout_ * bandTiles + kSkew;
    const int64_t inPlane = g.height * g.width, outPlane = g.outHeight * g.outWidth;
    // Where run r starts: its row of tiles (batch item, tile row) and first tile.
    const auto locate = [&](int64_t r, int64_t& n, int64_t& a, int64_t& t0) {
        const int64_t run = run0 + r, row = run / p.runsPerRow;
        n = row / p.tileRows, a = row % p.tileRows, t0 = run % p.runsPerRow * p.runTiles;
    };
    parallelFor(pool, runs * cin_, 1, [&](int64_t begin, int64_t end) {
        thread_local std::vector<float> lines;
        if (lines.size() < sz(2 * kIn * p.lineFloats)) lines.resize(sz(2 * kIn * p.lineFloats));
        for (int64_t item = begin; item < end; ++item) {
            const int64_t r = item / cin_, ci = item % cin_;
            int64_t n, a, t0;
            locate(r, n, a, t0);
            const InputRow in{p.x + (n * cin_ + ci) * inPlane,
                              g.height,
                              g.width,
                              a * kOut - g.top,
                              t0 * kOut - g.left,
                              std::min(p.runTiles, p.rowTiles - t0),
                              p.lineFloats,
                              lines.data(),
                              v + r * p.runTiles * cin_ + ci * nr,
                              valueStride,
                              cin_ * nr,
                              nr};
            lv.input(in);
        }
    });
    // The products: value, block of output channels, block of panels (a band of one run may end
    // in a shorter one).
    const int64_t productPanels = ceilDiv((runs - 1) * p.runTiles + std::min(p.runTiles, p.rowTiles - (run0 + runs - 1) % p.runsPerRow * p.runTiles), nr);
    const int64_t rowBlocks = ceilDiv(cout_, kTaskRows), blocks = ceilDiv(productPanels, kTaskPanels);
    parallelFor(pool, kValues * rowBlocks * blocks, 1, [&](int64_t begin, int64_t end) {
        for (int64_t task = begin; task < end; ++task) {
            const int64_t value = task / (rowBlocks * blocks), co0 = task / blocks % rowBlocks * kTaskRows, p0 = task % blocks * kTaskPanels;
            const int64_t tiles = std::min(kTaskPanels, productPanels - p0) * nr;
            const PackedMatrix b = PackedMatrix::overPanel(v + value * valueStride + p0 * cin_ * nr, cin_, tiles);
            b.multiply(MatrixView::rowMajor(weights() + (value * cout_ + co0) * cin_, cin_), std::min(kTaskRows, cout_ - co0),
                       OutputView::rowMajor(m + value * sumStride + co0 * bandTiles + p0 * nr, bandTiles), nullptr, nullptr);
        }
    });
    parallelFor(pool, runs * cout_, 1, [&](int64_t begin, int64_t end) {
        for (int64_t item = begin; item < end; ++item) {
            const int64_t r = item / cout_, co = item % cout_;
            int64_t n, a, t0;
            locate(r, n, a, t0);
            const int64_t tiles = std::min(p.runTiles, p.tilesAcross - t0);
            if (tiles <= 0) continue;
            const int64_t at = (n * cout_ + co) * outPlane + a * kOut * g.outWidth + t0 * kOut;
            const OutputRow out{m + co * bandTiles + r * p.runTiles, sumStride, tiles, p.y + at, p.residual ? p.residual + at : nullptr,
                                g.outWidth - t0 * kOut, g.outWidth, std::min<int64_t>(kOut, g.outHeight - a * kOut), p.bias ? p.bias[co] : 0.0f,
                                p.relu};
            lv.output(out);
        }
    });
}

void WinogradConvolution::run(const float* x, int64_t batch, const PlaneConvolution::Geometry& g, float* y, const float* bias,
                              const PlaneConvolution::Epilogue& epilogue, ThreadPool* pool) const {
    if (batch <= 0 || g.outHeight <= 0 || g.outWidth <= 0) return;
    const int64_t nr = packedPanelWidth(), lanes = level().lanes;
    Plan p{x, y, bias, epilogue.residual, epilogue.relu, g, ceilDiv(g.outHeight, kOut), ceilDiv(g.outWidth, kOut), 0, 0, 0, 0};
    // A row of tiles padded to whole panels (the tiles past the output read zeros).
    p.rowTiles = roundUp(p.tilesAcross, nr);
    const int64_t rows = batch * p.tileRows;
    const int threads = pool ? std::max(1, pool->threadCount()) : 1;
    const int64_t tileBytes = kValues * (cin_ + cout_) * int64_t{sizeof(float)};  // a tile's transformed inputs and sums
    // Each thread takes runs of tiles through all three passes on its own, where a run holds a panel of
    // tiles at least. On one thread, for few channels: the runs' transformed inputs and sums (up to about
    // 640 KB) and the transformed weights in its L2 cache. On several, always, the runs' values up to about
    // 1.25 MB: bands of rows whose passes each go over the threads would hand every tile's 36 values
    // from the thread that transformed them to the threads that multiply them, which costs more than
    // each thread reading all the weights a run (at 8 threads the 64-channel layers took twice the
    // time in bands, the streaming model's three windows 1.4 times).
    const int64_t ownBytes = (threads > 1 ? int64_t{1280} : int64_t{640}) << 10;
    const int64_t ownTiles = std::min(p.rowTiles, ownBytes / tileBytes / nr * nr);
    if (ownTiles >= nr && (threads > 1 || kValues * cout_ * cin_ * int64_t{sizeof(float)} <= (int64_t{384} << 10))) {
        p.runTiles = ownTiles;
        p.runsPerRow = ceilDiv(p.rowTiles, ownTiles);
        p.lineFloats = kOut * (ownTiles + lanes);
        parallelFor(pool, rows * p.runsPerRow, 1, [&](int64_t begin, int64_t end) {
            thread_local Buffer work;
            const std::size_t bytes = sz(ownTiles * tileBytes + kSkewBytes);
            if (work.capacity() < bytes) work = Buffer(bytes);
            float* v = static_cast<float*>(work.data());
            for (int64_t run = begin; run < end; ++run) runBand(p, run, 1, v, v + kValues * (ownTiles * cin_ + kSkew), nullptr);
        });
        return;
    }
    // Else bands of whole rows of tiles, each pass of a band over the threads: the transformed inputs and
    // the sums of a band, about 1.5 MB a thread, stay in the caches between the passes.
    p.runTiles = p.rowTiles;
    p.runsPerRow = 1;
    p.lineFloats = kOut * (p.rowTiles + lanes);
    const int64_t bandRows = std::clamp<int64_t>((int64_t{3} << 19) * threads / (p.rowTiles * tileBytes), 1, rows);
    thread_local Buffer work;
    const std::size_t bytes = sz(bandRows * p.rowTiles * tileBytes + kSkewBytes);
    if (work.capacity() < bytes) work = Buffer(bytes);
    float* v = static_cast<float*>(work.data());
    float* m = v + kValues * (bandRows * p.rowTiles * cin_ + kSkew);
    for (int64_t band0 = 0; band0 < rows; band0 += bandRows) runBand(p, band0, std::min(bandRows, rows - band0), v, m, pool);
}

}  // namespace coreml::mil::ops
