// Float matrix products: packed right-hand panels and register-tiled kernels chosen per processor.
#include "platform/coreml/ops/Gemm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/Lanes.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/dsp/InstructionSet.hpp"

namespace coreml::mil::ops {

namespace {

using Isa = platform::dsp::InstructionSet;

Isa isa() { return platform::dsp::instructionSet(); }

/// Register tile: rows of A per kernel call, columns of a packed panel.
int tileRows() { return isa() == Isa::avx512 ? 12 : (isa() == Isa::avx2 ? 6 : 4); }
int panelWidth() { return isa() == Isa::avx512 ? 32 : 16; }

constexpr int kMaxTileRows = 12, kMaxPanelWidth = 32;

/// The blocks of a product of many rows: depth per pass, strips of rows and
/// panels per task (at most).
constexpr int64_t kDepthBlock = 256, kStripBlock = 16, kPanelBlock = 8;

/// Whether fp16 weights stay fp16 in their panels, widened in the kernels
/// (the vector instruction sets with the F16C conversions), instead of
/// widened once as they are packed.
bool halfPanelsSupported() {
    static const bool value = isa() != Isa::generic;
    return value;
}

// Panel rows are read as floats, or widened from fp16 bits (exactly: every
// fp16 value is a float), so that both kinds of panel give the same bits.
template <class F, class P>
F panelRow(const P* p) {
    if constexpr (std::is_same_v<P, float>) return F::loadAligned(p);
    else return F::loadHalf(p);
}

// Each tile computes out[MR][W] = Σ_l A(r, l) · panel[l][j] over the depth
// k (W = 2 · F::kLanes, the panel width of F's level), A element (r, l) at
// a[r * rs + (l / g) * gs + (l % g) * cs] (g = k: one group); `resume`
// continues the sums held in out (a product in blocks of depth: the same
// chain of multiply-adds as in one call). One body for both vector levels:
// a lane gets the same multiply-adds in the same order at either width.
template <class F, int MR, class P>
void tile(const float* a, int64_t rs, int64_t cs, const P* b, int64_t k, float* out, int64_t g, int64_t gs, bool resume) {
    constexpr int L = F::kLanes, W = 2 * L;
    F acc0[MR], acc1[MR];
#pragma GCC unroll 12
    for (int r = 0; r < MR; ++r) {
        acc0[r] = resume ? F::load(out + r * W) : F::zero();
        acc1[r] = resume ? F::load(out + r * W + L) : F::zero();
    }
    if (rs == 1 && g == k) {
        // Rows of A adjacent, one group (A packed [depth][MR] by the blocked
        // products): a depth's MR elements at fixed offsets from one pointer.
#pragma GCC unroll 2
        for (int64_t l = 0; l < k; ++l, b += W, a += cs) {
            const F b0 = panelRow<F>(b), b1 = panelRow<F>(b + L);
#pragma GCC unroll 12
            for (int r = 0; r < MR; ++r) {
                const F av = F::broadcast(a[r]);
                acc0[r] = fma(av, b0, acc0[r]);
                acc1[r] = fma(av, b1, acc1[r]);
            }
        }
    } else {
        const float* rows[MR];
#pragma GCC unroll 12
        for (int r = 0; r < MR; ++r) rows[r] = a + r * rs;
        for (int64_t l0 = 0; l0 < k; l0 += g) {
            const int64_t base = l0 / g * gs;
            for (int64_t l = 0; l < g; ++l, b += W) {
                const F b0 = panelRow<F>(b), b1 = panelRow<F>(b + L);
                const int64_t o = base + l * cs;
#pragma GCC unroll 12
                for (int r = 0; r < MR; ++r) {
                    const F av = F::broadcast(rows[r][o]);
                    acc0[r] = fma(av, b0, acc0[r]);
                    acc1[r] = fma(av, b1, acc1[r]);
                }
            }
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < MR; ++r) {
        store(out + r * W, acc0[r]);
        store(out + r * W + L, acc1[r]);
    }
}

template <int MR>
void tileGeneric(const float* a, int64_t rs, int64_t cs, const float* b, int64_t k, float* out, int64_t g, int64_t gs, bool resume = false) {
    float acc[MR][16] = {};
    if (resume) std::memcpy(acc, out, sizeof acc);
    for (int64_t l = 0; l < k; ++l, b += 16)
        for (int r = 0; r < MR; ++r) {
            const float av = a[r * rs + l / g * gs + l % g * cs];
            for (int j = 0; j < 16; ++j) acc[r][j] += av * b[j];
        }
    for (int r = 0; r < MR; ++r) std::memcpy(out + r * 16, acc[r], sizeof acc[r]);
}

// One row against NP panels at once (panels `ps` elements apart): one
// row's tile has too few independent sums to hide the multiply-add
// latency, and a matrix-vector product is bound by reading the panels.
// Each sum runs in the order of the tiles above, so the bits are theirs.

template <class F, int NP, class P>
void rowProduct(const float* a, int64_t cs, const P* b, int64_t ps, int64_t k, float* out) {
    constexpr int L = F::kLanes, W = 2 * L;
    F acc0[NP], acc1[NP];
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) acc0[p] = acc1[p] = F::zero();
    for (int64_t l = 0; l < k; ++l, b += W) {
        const F av = F::broadcast(a[l * cs]);
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) {
            acc0[p] = fma(av, panelRow<F>(b + p * ps), acc0[p]);
            acc1[p] = fma(av, panelRow<F>(b + p * ps + L), acc1[p]);
        }
    }
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) {
        store(out + p * W, acc0[p]);
        store(out + p * W + L, acc1[p]);
    }
}

template <int NP>
void rowGeneric(const float* a, int64_t cs, const float* b, int64_t ps, int64_t k, float* out) {
    for (int p = 0; p < NP; ++p) tileGeneric<1>(a, 0, cs, b + p * ps, k, out + p * 16, k, 0);
}

constexpr int kRowPanels = 4;

template <class P>
using TileKernel = void (*)(const float*, int64_t, int64_t, const P*, int64_t, float*, int64_t, int64_t, bool);
template <class P>
using RowKernel = void (*)(const float*, int64_t, const P*, int64_t, int64_t, float*);

template <class P>
struct Kernels {
    std::array<TileKernel<P>, kMaxTileRows> tiles{};
    std::array<RowKernel<P>, kRowPanels> rows{};
};

template <class F, class P, int... R, int... N>
Kernels<P> vectorKernels(std::integer_sequence<int, R...>, std::integer_sequence<int, N...>) {
    return {{entryPoint<F, tile<F, R + 1, P>>...}, {entryPoint<F, rowProduct<F, N + 1, P>>...}};
}
template <int... R, int... N>
Kernels<float> genericKernels(std::integer_sequence<int, R...>, std::integer_sequence<int, N...>) {
    return {{tileGeneric<R + 1>...}, {rowGeneric<N + 1>...}};
}

/// The kernels of this processor for panels of P (fp16 bits only where
/// halfPanelsSupported()).
template <class P>
const Kernels<P>& kernels() {
    static const Kernels<P> table = [] {
        const auto rowCounts = std::make_integer_sequence<int, kRowPanels>{};
        switch (isa()) {
            case Isa::avx512: return vectorKernels<F32x16, P>(std::make_integer_sequence<int, 12>{}, rowCounts);
            case Isa::avx2: return vectorKernels<F32x8, P>(std::make_integer_sequence<int, 6>{}, rowCounts);
            case Isa::generic: break;
        }
        if constexpr (std::is_same_v<P, float>) return genericKernels(std::make_integer_sequence<int, 4>{}, rowCounts);
        else return Kernels<P>{};
    }();
    return table;
}

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

int packedPanelWidth() { return panelWidth(); }

void storeTile(const float* out, int nr, int rows, int cols, OutputView c, int64_t i0, int64_t j0, const float* bias) {
    float* base = c.data + i0 * c.rowStride + j0 * c.columnStride;
    if (c.columnStride == 1) {
        for (int r = 0; r < rows; ++r) {
            float* row = base + r * c.rowStride;
            const float* o = out + r * nr;
            if (bias) {
                // Four at a time (the compiler leaves this loop scalar: the
                // row may alias the sums as far as it knows).
                int j = 0;
                for (; j + 4 <= cols; j += 4) _mm_storeu_ps(row + j, _mm_add_ps(_mm_loadu_ps(o + j), _mm_loadu_ps(bias + j0 + j)));
                for (; j < cols; ++j) row[j] = o[j] + bias[j0 + j];
            } else
                std::memcpy(row, o, static_cast<std::size_t>(cols) * sizeof(float));
            if (c.halfRounding) platform::dsp::roundToHalf(row, static_cast<std::size_t>(cols));
        }
        return;
    }
    // Column-major output (a convolution writes Yᵀ): written column by column
    // with its bias; to be rounded, staged first and rounded in one pass, not
    // a short run per column.
    if (!c.halfRounding) {
        for (int j = 0; j < cols; ++j) {
            float* column = base + j * c.columnStride;
            const float bj = bias ? bias[j0 + j] : 0.0f;
            for (int r = 0; r < rows; ++r) column[r * c.rowStride] = out[r * nr + j] + bj;
        }
        return;
    }
    alignas(64) float staged[kMaxTileRows * kMaxPanelWidth];
    for (int j = 0; j < cols; ++j) {
        const float bj = bias ? bias[j0 + j] : 0.0f;
        for (int r = 0; r < rows; ++r) staged[j * rows + r] = out[r * nr + j] + bj;
    }
    platform::dsp::roundToHalf(staged, static_cast<std::size_t>(rows * cols));
    for (int j = 0; j < cols; ++j) {
        float* column = base + j * c.columnStride;
        const float* from = staged + j * rows;
        if (c.rowStride == 1) std::memcpy(column, from, static_cast<std::size_t>(rows) * sizeof(float));
        else
            for (int r = 0; r < rows; ++r) column[r * c.rowStride] = from[r];
    }
}

std::size_t PackedMatrix::bytes(int64_t k, int64_t n) {
    return static_cast<std::size_t>(ceilDiv(n, panelWidth()) * panelWidth() * std::max<int64_t>(k, 1)) * sizeof(float);
}

void PackedMatrix::pack(MatrixView b) {
    const int nr = panelWidth();
    float* dst = const_cast<float*>(static_cast<const float*>(panels_));
    const int64_t panels = ceilDiv(n_, nr);
    for (int64_t p = 0; p < panels; ++p) {
        float* panel = dst + p * k_ * nr;
        const int64_t j0 = p * nr, cols = std::min<int64_t>(nr, n_ - j0);
        if (cols < nr)
            for (int64_t l = 0; l < k_; ++l) std::fill(panel + l * nr + cols, panel + (l + 1) * nr, 0.0f);
        if (b.rowStride == 1) {
            // Columns of B are contiguous (B = Wᵀ): read each column once.
            for (int64_t j = 0; j < cols; ++j) {
                const float* column = b.data + (j0 + j) * b.columnStride;
                for (int64_t l = 0; l < k_; ++l) panel[l * nr + j] = column[l];
            }
        } else {
            for (int64_t l = 0; l < k_; ++l) {
                const float* row = b.data + l * b.rowStride + j0 * b.columnStride;
                for (int64_t j = 0; j < cols; ++j) panel[l * nr + j] = row[j * b.columnStride];
            }
        }
    }
}

PackedMatrix PackedMatrix::fromView(MatrixView b, int64_t k, int64_t n) {
    PackedMatrix m;
    m.k_ = k;
    m.n_ = n;
    m.storage_ = Buffer(bytes(k, n));
    m.panels_ = m.storage_.data();
    m.pack(b);
    return m;
}

template <class T, class P>
void PackedMatrix::packRows(const T* w, ThreadPool* pool) {
    // Per panel, blocks of its rows are copied (or widened) into a small
    // buffer, then written out across the panel: every row of W is read
    // once, in order.
    const int nr = panelWidth();
    P* dst = const_cast<P*>(static_cast<const P*>(panels_));
    const int64_t k = k_, n = n_;
    parallelFor(pool, ceilDiv(n, nr), 1, [&](int64_t begin, int64_t end) {
        constexpr int64_t kDepth = 256;
        alignas(64) P rows[kMaxPanelWidth * kDepth];
        for (int64_t p = begin; p < end; ++p) {
            P* panel = dst + p * k * nr;
            const int64_t j0 = p * nr;
            const int cols = static_cast<int>(std::min<int64_t>(nr, n - j0));
            for (int64_t l0 = 0; l0 < k; l0 += kDepth) {
                const int64_t depth = std::min(kDepth, k - l0);
                for (int j = 0; j < cols; ++j) {
                    const T* row = w + (j0 + j) * k + l0;
                    if constexpr (std::is_same_v<T, P>) std::memcpy(rows + j * kDepth, row, static_cast<std::size_t>(depth) * sizeof(P));
                    else platform::dsp::halfToFloat(row, rows + j * kDepth, static_cast<std::size_t>(depth));
                }
                int64_t l = 0;
                if constexpr (std::is_same_v<P, float>) {
                    // A whole panel of floats: 4 × 4 blocks through a
                    // transpose, one 16-byte store per panel row and block.
                    if (cols == nr)
                        for (; l + 4 <= depth; l += 4)
                            for (int j = 0; j < nr; j += 4) {
                                __m128 x0 = _mm_load_ps(rows + j * kDepth + l), x1 = _mm_load_ps(rows + (j + 1) * kDepth + l);
                                __m128 x2 = _mm_load_ps(rows + (j + 2) * kDepth + l), x3 = _mm_load_ps(rows + (j + 3) * kDepth + l);
                                _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
                                P* out = panel + (l0 + l) * nr + j;
                                _mm_store_ps(out, x0);
                                _mm_store_ps(out + nr, x1);
                                _mm_store_ps(out + 2 * nr, x2);
                                _mm_store_ps(out + 3 * nr, x3);
                            }
                }
                for (; l < depth; ++l) {
                    P* out = panel + (l0 + l) * nr;
                    for (int j = 0; j < cols; ++j) out[j] = rows[j * kDepth + l];
                    for (int j = cols; j < nr; ++j) out[j] = P{};
                }
            }
        }
    });
}

template <class T, class P>
PackedMatrix PackedMatrix::ofRows(const T* w, int64_t n, int64_t k, ThreadPool* pool) {
    PackedMatrix m;
    m.k_ = k;
    m.n_ = n;
    m.half_ = !std::is_same_v<P, float>;
    m.storage_ = Buffer(bytes(k, n) / sizeof(float) * sizeof(P), Buffer::Pages::small);
    m.panels_ = m.storage_.data();
    if (k > 0) m.packRows<T, P>(w, pool);
    return m;
}

PackedMatrix PackedMatrix::fromRows(const float* w, int64_t n, int64_t k, ThreadPool* pool) { return ofRows<float, float>(w, n, k, pool); }

PackedMatrix PackedMatrix::fromHalfRows(const uint16_t* w, int64_t n, int64_t k, ThreadPool* pool) {
    return halfPanelsSupported() ? ofRows<uint16_t, uint16_t>(w, n, k, pool) : ofRows<uint16_t, float>(w, n, k, pool);
}

PackedMatrix PackedMatrix::overPanel(const float* panel, int64_t k, int64_t n) {
    PackedMatrix m;
    m.k_ = k;
    m.n_ = n;
    m.panels_ = panel;
    return m;
}

int64_t PackedMatrix::panelStride() const { return stride_ ? stride_ : k_ * panelWidth(); }

PackedMatrix PackedMatrix::leading(int64_t k, int64_t n) const {
    if (k < 0 || k > k_ || n < 0 || n > n_) throw std::invalid_argument("a leading block must lie inside the packed matrix");
    PackedMatrix m;
    m.k_ = k;
    m.n_ = n;
    m.stride_ = panelStride();
    m.panels_ = panels_;
    m.half_ = half_;
    return m;
}

PackedMatrix PackedMatrix::intoScratch(MatrixView b, int64_t k, int64_t n, float* scratch) {
    PackedMatrix m;
    m.k_ = k;
    m.n_ = n;
    m.panels_ = scratch;
    m.pack(b);
    return m;
}

void PackedMatrix::multiply(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const {
    if (half_) multiplyWith<uint16_t>(a, m, c, bias, pool);
    else multiplyWith<float>(a, m, c, bias, pool);
}

bool PackedMatrix::worthSplitting(int64_t m, int threads) const {
    return threads > 1 && m * n_ * std::max<int64_t>(k_, 1) >= (int64_t{1} << 18);
}

int64_t PackedMatrix::rowTaskPanels(int threads) const {
    // Up to kRowPanels panels side by side, fewer when that leaves threads
    // without a task (a product this size is bound by reading its weights,
    // so every thread should read some).
    return threads > 1 ? std::clamp<int64_t>(ceilDiv(n_, panelWidth()) / (2 * int64_t{threads}), 1, kRowPanels) : int64_t{kRowPanels};
}

int64_t PackedMatrix::rowTasks(int threads) const { return ceilDiv(ceilDiv(n_, panelWidth()), rowTaskPanels(threads)); }

void PackedMatrix::runRowTasks(const float* a, int64_t columnStride, OutputView c, const float* bias, int threads, int64_t begin,
                               int64_t end) const {
    if (half_) runRowTasksWith<uint16_t>(a, columnStride, c, bias, threads, begin, end);
    else runRowTasksWith<float>(a, columnStride, c, bias, threads, begin, end);
}

template <class P>
void PackedMatrix::runRowTasksWith(const float* a, int64_t columnStride, OutputView c, const float* bias, int threads, int64_t begin,
                                   int64_t end) const {
    const int nr = panelWidth();
    const P* panels = static_cast<const P*>(panels_);
    const int64_t panelCount = ceilDiv(n_, nr), stride = panelStride(), perTask = rowTaskPanels(threads);
    alignas(64) float out[kRowPanels * kMaxPanelWidth];
    for (int64_t g = begin; g < end; ++g) {
        const int64_t p0 = g * perTask, j0 = p0 * nr;
        const int count = static_cast<int>(std::min<int64_t>(perTask, panelCount - p0));
        // The first kilobyte of each panel asked for at once: a task's
        // streams start cold, and the processor's prefetchers take a few
        // misses of each before they run ahead (a decoder's small products
        // are tasks of 64 to 128 KB).
        for (int p = 0; p < count; ++p)
            for (int m = 0; m < 16; ++m) _mm_prefetch(reinterpret_cast<const char*>(panels + (p0 + p) * stride) + 64 * m, _MM_HINT_T0);
        kernels<P>().rows[static_cast<std::size_t>(count - 1)](a, columnStride, panels + p0 * stride, stride, k_, out);
        storeTile(out, count * nr, 1, static_cast<int>(std::min<int64_t>(count * nr, n_ - j0)), c, 0, j0, bias);
    }
}

template <class P>
void PackedMatrix::multiplyWith(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const {
    if (m <= 0 || n_ <= 0) return;
    const int mr = tileRows(), nr = panelWidth();
    const P* panels = static_cast<const P*>(panels_);
    const int64_t panelCount = ceilDiv(n_, nr), stride = panelStride();
    const int threads = pool ? pool->threadCount() : 1;
    const bool split = worthSplitting(m, threads);
    // The depth's groups (a plain view: one group).
    const int64_t group = a.groupLength > 0 ? a.groupLength : std::max<int64_t>(k_, 1);
    if (k_ % group) throw std::invalid_argument("a matrix view's group length must divide the depth");
    if (m == 1 && k_ > 0 && a.groupLength == 0) {
        const int split1 = split ? threads : 1;
        const int64_t tasks = rowTasks(split1);
        const auto run = [&](int64_t begin, int64_t end) { runRowTasksWith<P>(a.data, a.columnStride, c, bias, split1, begin, end); };
        if (!split || tasks <= 1) run(0, tasks);
        else parallelFor(pool, tasks, 1, run);
        return;
    }
    const int64_t strips = ceilDiv(m, mr), tiles = strips * panelCount;
    if (blocked(a, m)) {
        const ProductOf part{this, c, bias};
        multiplyBlocked<P>(&part, 1, a, m, split ? pool : nullptr);
        return;
    }
    auto run = [&](int64_t begin, int64_t end) {
        alignas(64) float out[kMaxTileRows * kMaxPanelWidth];
        for (int64_t t = begin; t < end; ++t) {
            // Panel-major order: consecutive tiles reuse one panel from cache.
            const int64_t p = t / strips, s = t % strips;
            const int64_t i0 = s * mr, j0 = p * nr;
            const int rows = static_cast<int>(std::min<int64_t>(mr, m - i0));
            const int cols = static_cast<int>(std::min<int64_t>(nr, n_ - j0));
            if (k_ > 0)
                kernels<P>().tiles[static_cast<std::size_t>(rows - 1)](a.data + i0 * a.rowStride, a.rowStride, a.columnStride,
                                                                       panels + p * stride, k_, out, group, a.groupStride, false);
            else std::fill(out, out + rows * nr, 0.0f);
            storeTile(out, nr, rows, cols, c, i0, j0, bias);
        }
    };
    if (!split || tiles <= 1) {
        run(0, tiles);
        return;
    }
    parallelFor(pool, tiles, std::max<int64_t>(1, tiles / (4 * threads)), run);
}

bool PackedMatrix::blocked(MatrixView a, int64_t m) const {
    return a.groupLength == 0 && k_ > kDepthBlock && ceilDiv(m, tileRows()) >= 4;
}

void PackedMatrix::multiplyEach(const ProductOf* parts, std::size_t count, MatrixView a, int64_t m, ThreadPool* pool) {
    // One packing of A and one loop for all: the parts must run in depth
    // blocks, over one depth, with panels of one kind.
    bool together = count > 1 && m > 0;
    bool split = false;
    for (std::size_t i = 0; together && i < count; ++i) {
        const PackedMatrix& b = *parts[i].b;
        together = b.n_ > 0 && b.k_ == parts[0].b->k_ && b.half_ == parts[0].b->half_ && b.blocked(a, m);
        split = split || b.worthSplitting(m, pool ? pool->threadCount() : 1);
    }
    if (!together) {
        for (std::size_t i = 0; i < count; ++i) parts[i].b->multiply(a, m, parts[i].c, parts[i].bias, pool);
        return;
    }
    if (parts[0].b->half_) multiplyBlocked<uint16_t>(parts, count, a, m, split ? pool : nullptr);
    else multiplyBlocked<float>(parts, count, a, m, split ? pool : nullptr);
}

template <class P>
void PackedMatrix::multiplyBlocked(const ProductOf* parts, std::size_t count, MatrixView a, int64_t m, ThreadPool* pool) {
    // Tasks of up to kStripBlock strips of rows by a few panels of one part,
    // each walking the depth in blocks: a block of A (the strips' rows over
    // kDepthBlock columns) stays in the core's cache across the task's
    // panels, and a panel's block across the strips. The sums wait in a
    // buffer of the lane between depth blocks, so each output element is
    // still one chain of multiply-adds over the whole depth, in order.
    const int mr = tileRows(), nr = panelWidth();
    const int64_t k = parts[0].b->k_, strips = ceilDiv(m, mr), stripBlocks = ceilDiv(strips, kStripBlock);
    const int64_t threads = pool ? pool->threadCount() : 1;
    // Four tasks a thread at least. With the 16-wide panels, when the rows
    // make few strip blocks (an encoder's window of frames), sixteen: a task
    // then runs so long that the last ones leave the other threads waiting,
    // and more of them cost only re-reads of A from the shared cache. The
    // 32-wide tiles read A twice as fast, so there the re-reads cost what
    // the balance gains (both measured on an encoder window).
    const int64_t tasksPerThread = nr == 16 && stripBlocks < 4 ? 16 : 4;
    // Per part: its panels per task and the first task of it.
    std::array<int64_t, kMaxProductsOfOneOperand> panelBlocks{};
    std::array<int64_t, kMaxProductsOfOneOperand + 1> firstTask{};
    if (count > kMaxProductsOfOneOperand) throw std::invalid_argument("too many products of one operand");
    for (std::size_t i = 0; i < count; ++i) {
        const int64_t panelCount = ceilDiv(parts[i].b->n_, nr);
        panelBlocks[i] = std::clamp<int64_t>(panelCount * stripBlocks / (tasksPerThread * threads), 1, kPanelBlock);
        firstTask[i + 1] = firstTask[i] + stripBlocks * ceilDiv(panelCount, panelBlocks[i]);
    }
    const auto& tiles = kernels<P>().tiles;
    // A packed strip by strip, [depth][mr] (each tile then reads one stream
    // of A), once for the whole product, and a buffer of sums per lane (a
    // thread's share of the tasks): in memory the calling thread keeps, so
    // a run of products allocates nothing on whichever workers join it.
    const int64_t tasks = firstTask[count], lanes = std::min(threads, tasks);
    const std::size_t packedBytes = (static_cast<std::size_t>(strips * mr * k) * sizeof(float) + 63) / 64 * 64;
    const std::size_t laneBytes = static_cast<std::size_t>(kStripBlock * kPanelBlock) * kMaxTileRows * kMaxPanelWidth * sizeof(float);
    thread_local Buffer workspace;
    if (workspace.capacity() < packedBytes + static_cast<std::size_t>(lanes) * laneBytes)
        workspace = Buffer(packedBytes + static_cast<std::size_t>(lanes) * laneBytes);
    float* packedA = static_cast<float*>(workspace.data());
    std::byte* laneSums = static_cast<std::byte*>(workspace.data()) + packedBytes;
    parallelFor(pool, strips, 1, [&](int64_t begin, int64_t end) {
        for (int64_t s = begin; s < end; ++s) {
            const int64_t i0 = s * mr;
            const int rows = static_cast<int>(std::min<int64_t>(mr, m - i0));
            float* dst = packedA + s * k * mr;
            int r = 0;
            if (a.columnStride == 1) {
                // Rows of A in fours, four columns at a time through a 4 × 4
                // transpose: one 16-byte store per column instead of four
                // stores a strip's width apart.
                for (; r + 4 <= rows; r += 4) {
                    const float* src[4];
                    for (int q = 0; q < 4; ++q) src[q] = a.data + (i0 + r + q) * a.rowStride;
                    int64_t l = 0;
                    for (; l + 4 <= k; l += 4) {
                        __m128 x0 = _mm_loadu_ps(src[0] + l), x1 = _mm_loadu_ps(src[1] + l);
                        __m128 x2 = _mm_loadu_ps(src[2] + l), x3 = _mm_loadu_ps(src[3] + l);
                        _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
                        _mm_storeu_ps(dst + l * mr + r, x0);
                        _mm_storeu_ps(dst + (l + 1) * mr + r, x1);
                        _mm_storeu_ps(dst + (l + 2) * mr + r, x2);
                        _mm_storeu_ps(dst + (l + 3) * mr + r, x3);
                    }
                    for (; l < k; ++l)
                        for (int q = 0; q < 4; ++q) dst[l * mr + r + q] = src[q][l];
                }
            } else if (a.rowStride == 1) {
                // Column-major A (a pointwise convolution's input): a depth's
                // rows lie side by side.
                const float* src = a.data + i0;
                for (int64_t l = 0; l < k; ++l)
                    for (int q = 0; q < rows; ++q) dst[l * mr + q] = src[l * a.columnStride + q];
                r = rows;
            }
            for (; r < rows; ++r) {
                const float* src = a.data + (i0 + r) * a.rowStride;
                for (int64_t l = 0; l < k; ++l) dst[l * mr + r] = src[l * a.columnStride];
            }
        }
    });
    std::atomic<int64_t> nextTask{0};
    parallelFor(pool, lanes, 1, [&](int64_t firstLane, int64_t lastLane) {
        for (int64_t lane = firstLane; lane < lastLane; ++lane) {
            float* sums = reinterpret_cast<float*>(laneSums + static_cast<std::size_t>(lane) * laneBytes);
            std::size_t part = 0;
            for (int64_t t = nextTask++; t < tasks; t = nextTask++) {
                while (firstTask[part + 1] <= t) ++part;
                const PackedMatrix& b = *parts[part].b;
                const P* panels = static_cast<const P*>(b.panels_);
                const int64_t local = t - firstTask[part], panelCount = ceilDiv(b.n_, nr), stride = b.panelStride();
                // Strip blocks inner: consecutive tasks share panels.
                const int64_t s0 = local % stripBlocks * kStripBlock, s1 = std::min(strips, s0 + kStripBlock);
                const int64_t p0 = local / stripBlocks * panelBlocks[part], p1 = std::min(panelCount, p0 + panelBlocks[part]);
                const auto tile = [&](int64_t p, int64_t s) { return sums + ((p - p0) * (s1 - s0) + (s - s0)) * mr * nr; };
                for (int64_t l0 = 0; l0 < k; l0 += kDepthBlock) {
                    const int64_t depth = std::min(kDepthBlock, k - l0);
                    for (int64_t p = p0; p < p1; ++p) {
                        const P* bl = panels + p * stride + l0 * nr;
                        // The block the task reads next (the next panel's, else
                        // the first panel's one depth block on) is asked for a
                        // share per strip: weights too large for the caches
                        // arrive while this block is multiplied, instead of
                        // stalling the first strip of the next.
                        const bool lastPanel = p + 1 == p1;
                        const int64_t nextPanel = lastPanel ? p0 : p + 1, nextL0 = lastPanel ? l0 + kDepthBlock : l0;
                        const int64_t nextLines = nextL0 < k ? (std::min(kDepthBlock, k - nextL0) * nr * int64_t{sizeof(P)} + 63) / 64 : 0;
                        const char* next = nextLines ? reinterpret_cast<const char*>(panels + nextPanel * stride + nextL0 * nr) : nullptr;
                        for (int64_t s = s0; s < s1; ++s) {
                            const int64_t i0 = s * mr;
                            const int rows = static_cast<int>(std::min<int64_t>(mr, m - i0));
                            for (int64_t line = nextLines * (s - s0) / (s1 - s0), stop = nextLines * (s - s0 + 1) / (s1 - s0); line < stop; ++line)
                                _mm_prefetch(next + 64 * line, _MM_HINT_T1);
                            tiles[static_cast<std::size_t>(rows - 1)](packedA + (s * k + l0) * mr, 1, mr, bl, depth, tile(p, s), depth, 0, l0 > 0);
                        }
                    }
                }
                for (int64_t p = p0; p < p1; ++p)
                    for (int64_t s = s0; s < s1; ++s) {
                        const int64_t i0 = s * mr, j0 = p * nr;
                        storeTile(tile(p, s), nr, static_cast<int>(std::min<int64_t>(mr, m - i0)), static_cast<int>(std::min<int64_t>(nr, b.n_ - j0)),
                                  parts[part].c, i0, j0, parts[part].bias);
                    }
            }
        }
    });
}

namespace {
std::size_t packedScratchBytes(int64_t k, int64_t n) { return (PackedMatrix::bytes(k, n) + 63) / 64 * 64; }
}  // namespace

std::size_t gemmScratchBytes(int64_t m, int64_t n, int64_t k, bool accumulate) {
    if (m <= 4 || n <= 0 || k <= 0) return 0;  // the direct loops below need none
    return packedScratchBytes(k, n) + (accumulate ? (static_cast<std::size_t>(m * n) * sizeof(float) + 63) / 64 * 64 : 0);
}

void gemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
          int64_t ldb, float* c, int64_t ldc, bool accumulate, ThreadPool* pool, void* scratch) {
    if (m <= 0 || n <= 0) return;
    if (k == 0) {
        if (!accumulate)
            for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
        return;
    }
    if (m <= 4) {
        // Few rows (decoder steps) against a runtime operand: direct
        // matrix-vector loops, cheaper than packing B for one use. Rows of B
        // far apart (a cache read in place, heads interleaved) are fetched a
        // few rows ahead: the processor's own prefetch stops at page ends.
        constexpr int64_t kAhead = 8;
        const bool farRows = ldb * static_cast<int64_t>(sizeof(float)) >= 1024;
        for (int64_t i = 0; i < m; ++i) {
            float* row = c + i * ldc;
            if (!accumulate) std::fill(row, row + n, 0.0f);
            if (transB && !transA) {
                // Eight sums per row of B (depth l ≡ u mod 8, two vectors of
                // four: multiplies then adds, as the scalar sums would).
                const float* x = a + i * lda;
                for (int64_t j = 0; j < n; ++j) {
                    const float* w = b + j * ldb;
                    if (farRows && j + kAhead < n)
                        for (int64_t l = 0; l < k; l += 16) __builtin_prefetch(w + kAhead * ldb + l);
                    __m128 low = _mm_setzero_ps(), high = _mm_setzero_ps();
                    int64_t l = 0;
                    for (; l + 8 <= k; l += 8) {
                        low = _mm_add_ps(low, _mm_mul_ps(_mm_loadu_ps(x + l), _mm_loadu_ps(w + l)));
                        high = _mm_add_ps(high, _mm_mul_ps(_mm_loadu_ps(x + l + 4), _mm_loadu_ps(w + l + 4)));
                    }
                    alignas(16) float acc[8];
                    _mm_store_ps(acc, low);
                    _mm_store_ps(acc + 4, high);
                    float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
                    for (; l < k; ++l) sum += x[l] * w[l];
                    row[j] += sum;
                }
                continue;
            }
            // Each output element adds its terms in depth order; a block of
            // 16 columns of B's rows stays in registers over the depth.
            int64_t j0 = 0;
            if (!transB)
                for (; j0 + 16 <= n; j0 += 16) {
                    __m128 r0 = _mm_loadu_ps(row + j0), r1 = _mm_loadu_ps(row + j0 + 4);
                    __m128 r2 = _mm_loadu_ps(row + j0 + 8), r3 = _mm_loadu_ps(row + j0 + 12);
                    for (int64_t l = 0; l < k; ++l) {
                        const __m128 x = _mm_set1_ps(transA ? a[l * lda + i] : a[i * lda + l]);
                        const float* p = b + l * ldb + j0;
                        if (farRows && l + kAhead < k) __builtin_prefetch(p + kAhead * ldb);
                        r0 = _mm_add_ps(r0, _mm_mul_ps(x, _mm_loadu_ps(p)));
                        r1 = _mm_add_ps(r1, _mm_mul_ps(x, _mm_loadu_ps(p + 4)));
                        r2 = _mm_add_ps(r2, _mm_mul_ps(x, _mm_loadu_ps(p + 8)));
                        r3 = _mm_add_ps(r3, _mm_mul_ps(x, _mm_loadu_ps(p + 12)));
                    }
                    _mm_storeu_ps(row + j0, r0);
                    _mm_storeu_ps(row + j0 + 4, r1);
                    _mm_storeu_ps(row + j0 + 8, r2);
                    _mm_storeu_ps(row + j0 + 12, r3);
                }
            for (int64_t l = 0; l < k && j0 < n; ++l) {
                const float x = transA ? a[l * lda + i] : a[i * lda + l];
                if (transB)
                    for (int64_t j = j0; j < n; ++j) row[j] += x * b[j * ldb + l];
                else
                    for (int64_t j = j0; j < n; ++j) row[j] += x * b[l * ldb + j];
            }
        }
        return;
    }
    const MatrixView av = transA ? MatrixView::columnMajor(a, lda) : MatrixView::rowMajor(a, lda);
    const MatrixView bv = transB ? MatrixView{b, 1, ldb} : MatrixView::rowMajor(b, ldb);
    // The packed right-hand side and, when adding to C, the product: in the
    // caller's scratch, else in this thread's buffers (grown as needed, kept).
    const std::size_t packBytes = packedScratchBytes(k, n);
    float* packArea = static_cast<float*>(scratch);
    float* productArea = packArea ? packArea + packBytes / sizeof(float) : nullptr;
    if (!packArea) {
        thread_local Buffer threadPack;
        thread_local Buffer threadProduct;
        if (threadPack.capacity() < packBytes) threadPack = Buffer(packBytes);
        const std::size_t productBytes = accumulate ? static_cast<std::size_t>(m * n) * sizeof(float) : 0;
        if (threadProduct.capacity() < productBytes) threadProduct = Buffer(productBytes);
        packArea = static_cast<float*>(threadPack.data());
        productArea = static_cast<float*>(threadProduct.data());
    }
    const PackedMatrix packed = PackedMatrix::intoScratch(bv, k, n, packArea);
    if (!accumulate) {
        packed.multiply(av, m, OutputView::rowMajor(c, ldc), nullptr, pool);
        return;
    }
    float* p = productArea;
    packed.multiply(av, m, OutputView::rowMajor(p, n), nullptr, pool);
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) c[i * ldc + j] += p[i * n + j];
}

}  // namespace coreml::mil::ops
