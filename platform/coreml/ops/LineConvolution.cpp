// Dense stride-1 1-D convolutions as channel × position tiles read in place.
#include "platform/coreml/ops/LineConvolution.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/Lanes.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/dsp/InstructionSet.hpp"

namespace coreml::mil::ops {

namespace {

constexpr int kPanel = 8;       // output channels per weight panel and tile
constexpr int kPositions = 48;  // output positions per tile

using Isa = platform::dsp::InstructionSet;

Isa isa() { return platform::dsp::instructionSet(); }

/// One tile: the input window x[offsets[l] + i] at depth l = ci · kernel + t
/// (i the tile's position), the panel w[l · 8 + c], the output
/// rows y[c · ldy + i] of `channels` channels and `count` positions: the
/// sums plus the bias, or (`accumulate`) added to what y holds at the
/// positions [lo, hi) only.
struct Tile {
    const float* x;
    const int64_t* offsets;  // ci · (input row length) + t · dilation for every depth l
    int64_t depth;
    const float* w;
    float* y;
    int64_t ldy;
    int channels, count;
    const float* bias;  // the panel's first channel's, or null
    bool half;
    bool accumulate = false;
    int lo = 0, hi = 0;
};

/// The tile's channels [c0, c0 + C) by positions [i0, i0 + 3 · lanes):
/// eight channels at once where the level has 32 vector registers (24 sums
/// in registers), four where it has 16. Every sum is the same chain of
/// multiply-adds at both widths, then the bias (or the output it is added
/// to) and the rounding, so the levels give the same bits.
template <class F>
void channelsByPositions(const Tile& a, int c0, int i0) {
    constexpr int C = F::kRegisters >= 32 ? 8 : 4, L = F::kLanes;
    F acc[C][3];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[c][0] = acc[c][1] = acc[c][2] = F::zero();
    const float* w = a.w + c0;
    const float* x = a.x + i0;
    for (int64_t l = 0; l < a.depth; ++l, w += kPanel) {
        const float* p = x + a.offsets[l];
        const F x0 = F::load(p), x1 = F::load(p + L), x2 = F::load(p + 2 * L);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const F wc = F::broadcast(w[c]);
            acc[c][0] = fma(x0, wc, acc[c][0]);
            acc[c][1] = fma(x1, wc, acc[c][1]);
            acc[c][2] = fma(x2, wc, acc[c][2]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        if (c0 + c >= a.channels) break;
        float* out = a.y + (c0 + c) * a.ldy + i0;
        if (a.accumulate) {
#pragma GCC unroll 3
            for (int v = 0; v < 3; ++v) {
                // Whole vectors without the masked forms (slow on some processors).
                float* to = out + v * L;
                const int first = i0 + v * L;
                if (a.lo <= first && first + L <= a.hi) {
                    store(to, F::load(to) + acc[c][v]);
                } else if (a.lo < first + L && first < a.hi) {
                    const auto lanes = F::lanesIn(a.lo, a.hi, first);
                    storeMasked(to, lanes, F::loadMasked(to, lanes) + acc[c][v]);
                }
            }
            continue;
        }
        const F b = F::broadcast(a.bias ? a.bias[c0 + c] : 0.0f);
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) {
            F r = acc[c][v] + b;
            if (a.half) r = roundToHalf(r);
            if (const int left = a.count - i0 - v * L; left > 0) storeFirst(out + v * L, left, r);
        }
    }
}

/// The whole tile (kPanel channels × kPositions positions) at F's level.
template <class F>
void tileAt(const Tile& a) {
    constexpr int C = F::kRegisters >= 32 ? 8 : 4, positions = 3 * F::kLanes;
    for (int c0 = 0; c0 < a.channels; c0 += C)
        for (int i0 = 0; i0 < a.count; i0 += positions) channelsByPositions<F>(a, c0, i0);
}

void runTile(const Tile& a) {
    static const auto tile = isa() == Isa::avx512 ? entryPoint<F32x16, tileAt<F32x16>> : entryPoint<F32x8, tileAt<F32x8>>;
    tile(a);
}

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

/// Input positions [start, start + width) of every channel of x[channels][length],
/// zeros where they fall outside it, as rows of `width` in `window`.
/// Where each depth l = ci · kernel + t reads (ci · rowLength + t · dilation),
/// in the input (rows `length` long) and in a padded window (rows `width`
/// long): one table after the other in this thread's buffer, kept between
/// calls so that a steady run allocates nothing.
const int64_t* depthOffsets(int64_t channels, int64_t kernel, int64_t length, int64_t width, int64_t dilation) {
    thread_local std::vector<int64_t> offsets;
    const int64_t depth = channels * kernel;
    offsets.resize(static_cast<std::size_t>(2 * depth));
    for (int64_t ci = 0; ci < channels; ++ci)
        for (int64_t t = 0; t < kernel; ++t) {
            offsets[static_cast<std::size_t>(ci * kernel + t)] = ci * length + t * dilation;
            offsets[static_cast<std::size_t>(depth + ci * kernel + t)] = ci * width + t * dilation;
        }
    return offsets.data();
}

void stageWindow(const float* x, int64_t channels, int64_t length, int64_t start, int64_t width, float* window) {
    for (int64_t ci = 0; ci < channels; ++ci) {
        float* dst = window + ci * width;
        const float* src = x + ci * length;
        for (int64_t i = 0; i < width; ++i) {
            const int64_t p = start + i;
            dst[i] = p >= 0 && p < length ? src[p] : 0.0f;
        }
    }
}

/// The threads a call may run on, each with a slot of the caller's scratch.
int slotCount(const ThreadPool* pool) { return pool ? std::max(1, pool->threadCount()) : 1; }

/// Runs work(slot, item) for every item in [0, items), spread over `slots`
/// loops of the pool that take the next item as they go: one loop runs on
/// one thread at a time, so a slot's scratch is its own.
template <class Work>
void runSlots(ThreadPool* pool, bool parallel, int slots, int64_t items, Work&& work) {
    std::atomic<int64_t> next{0};
    auto loop = [&](int64_t s0, int64_t s1) {
        for (int64_t slot = s0; slot < s1; ++slot)
            for (int64_t item; (item = next.fetch_add(1, std::memory_order_relaxed)) < items;) work(slot, item);
    };
    if (parallel) parallelFor(pool, slots, 1, loop);
    else loop(0, 1);
}

/// A transposed convolution's slot: the padded window, then the sums of every residue.
int64_t transposedWindowFloats(int64_t cin, int64_t kernel, int64_t stride, int64_t dilation) {
    return cin * (kPositions + (kernel - 1) * dilation / stride);
}
int64_t transposedSlotFloats(int64_t cin, int64_t kernel, int64_t stride, int64_t dilation) {
    return transposedWindowFloats(cin, kernel, stride, dilation) + stride * kPanel * kPositions;
}

}  // namespace

bool LineConvolution::available() { return isa() != Isa::generic; }

LineConvolution::LineConvolution(const float* w, int64_t cout, int64_t cin, int64_t kernel) : cout_(cout), cin_(cin), kernel_(kernel) {
    const int64_t depth = cin * kernel, panels = ceilDiv(cout, kPanel);
    panels_.assign(static_cast<std::size_t>(panels * depth * kPanel), 0.0f);
    for (int64_t co = 0; co < cout; ++co) {
        float* panel = panels_.data() + co / kPanel * depth * kPanel + co % kPanel;
        const float* row = w + co * depth;
        for (int64_t l = 0; l < depth; ++l) panel[l * kPanel] = row[l];
    }
}

int64_t LineConvolution::scratchFloats(const Geometry& g, const ThreadPool* pool) const {
    return slotCount(pool) * cin_ * (kPositions + (kernel_ - 1) * g.dilation);
}

void LineConvolution::run(const float* x, const Geometry& g, float* y, const float* bias, bool half, ThreadPool* pool, float* scratch) const {
    if (g.outLength <= 0 || cout_ <= 0) return;
    const int64_t depth = cin_ * kernel_, span = (kernel_ - 1) * g.dilation, panels = ceilDiv(cout_, kPanel);
    const int64_t tiles = ceilDiv(g.outLength, kPositions);
    // Tile i reads the window from input position 48·i − before, 48 + span wide:
    // tiles [lo, hi) lie inside the input, the others read a zero-padded copy.
    const int64_t lo = std::min(tiles, ceilDiv(g.before, kPositions));
    const int64_t last = g.length - kPositions - span + g.before;  // the last window start inside, times 48
    const int64_t hi = last < 0 ? lo : std::clamp(last / kPositions + 1, lo, tiles);
    const int threads = slotCount(pool);
    const bool parallel = threads > 1 && cout_ * depth * g.outLength >= (int64_t{1} << 20);
    // Blocks of interior tiles whose input (all channels) stays near 256 KiB,
    // cut finer until every thread has a few; each edge tile a block of its own.
    const int64_t interior = hi - lo;
    int64_t block = std::max<int64_t>(1, ((int64_t{1} << 16) / std::max<int64_t>(cin_, 1) - span) / kPositions);
    if (parallel) block = std::clamp<int64_t>(ceilDiv(interior, 3 * int64_t{threads}), 1, block);
    const int64_t interiorBlocks = ceilDiv(interior, block), blocks = lo + interiorBlocks + (tiles - hi);
    // Few blocks (a short input): the panels are split into groups as well.
    const int64_t groups = parallel ? std::clamp<int64_t>(ceilDiv(3 * int64_t{threads}, blocks), 1, panels) : 1;
    const int64_t perGroup = ceilDiv(panels, groups);
    // Where each depth (channel, tap) reads, in the input and in a padded window.
    const int64_t width = kPositions + span;
    const int64_t* inPlace = depthOffsets(cin_, kernel_, g.length, width, g.dilation);
    const int64_t* padded = inPlace + depth;
    auto work = [&](int64_t slot, int64_t item) {
        float* window = scratch + slot * cin_ * width;
        {
            const int64_t b = item / groups, group = item % groups;
            int64_t first, count;
            if (b < lo) first = b, count = 1;
            else if (b < lo + interiorBlocks) first = lo + (b - lo) * block, count = std::min(block, hi - first);
            else first = hi + (b - lo - interiorBlocks), count = 1;
            const bool inside = first >= lo && first < hi;
            const float* source = x;
            int64_t origin = 0;
            if (!inside) {
                stageWindow(x, cin_, g.length, first * kPositions - g.before, width, window);
                source = window;
                origin = first * kPositions;  // the window's first column is this output position's
            }
            const int64_t p0 = group * perGroup, p1 = std::min(panels, p0 + perGroup);
            for (int64_t p = p0; p < p1; ++p) {
                const int channels = static_cast<int>(std::min<int64_t>(kPanel, cout_ - p * kPanel));
                for (int64_t i = first; i < first + count; ++i) {
                    const int64_t position = i * kPositions;
                    Tile tile{source + (inside ? position - g.before : position - origin),
                              inside ? inPlace : padded,
                              depth,
                              panels_.data() + p * depth * kPanel,
                              y + p * kPanel * g.outLength + position,
                              g.outLength,
                              channels,
                              static_cast<int>(std::min<int64_t>(kPositions, g.outLength - position)),
                              bias ? bias + p * kPanel : nullptr,
                              half};
                    runTile(tile);
                }
            }
        }
    };
    runSlots(pool, parallel, threads, blocks * groups, work);
}

TransposedLineConvolution::TransposedLineConvolution(const float* w, int64_t cin, int64_t cout, int64_t kernel)
    : cin_(cin), cout_(cout), kernel_(kernel) {
    const int64_t panels = ceilDiv(cout, kPanel);
    panels_.assign(static_cast<std::size_t>(kernel * panels * cin * kPanel), 0.0f);
    for (int64_t ci = 0; ci < cin; ++ci)
        for (int64_t co = 0; co < cout; ++co)
            for (int64_t t = 0; t < kernel; ++t)
                panels_[static_cast<std::size_t>(((t * panels + co / kPanel) * cin + ci) * kPanel + co % kPanel)] = w[(ci * cout + co) * kernel + t];
}

int64_t TransposedLineConvolution::scratchFloats(const Geometry& g, const ThreadPool* pool) const {
    return slotCount(pool) * transposedSlotFloats(cin_, kernel_, g.stride, g.dilation);
}

void TransposedLineConvolution::run(const float* x, const Geometry& g, float* y, const float* bias, ThreadPool* pool, float* scratch) const {
    if (g.outLength <= 0 || cout_ <= 0) return;
    const int64_t st = g.stride, panels = ceilDiv(cout_, kPanel);
    const int64_t full = (g.length - 1) * st + (kernel_ - 1) * g.dilation + 1;
    // Output positions past the full output are zeros.
    const int64_t end = std::clamp(full - g.crop, int64_t{0}, g.outLength);
    for (int64_t co = 0; co < cout_; ++co) std::fill(y + co * g.outLength + end, y + (co + 1) * g.outLength, 0.0f);
    if (end == 0 || g.length <= 0) return;
    // Residue r of P = q · stride + r: its taps in order, each reading input
    // q − shift, and its q for the output positions [crop, crop + end).
    // (This thread's buffers, kept between calls: a steady run allocates nothing.)
    struct Phase {
        int64_t first = 0, last = 0;
        std::size_t tapsBegin = 0, tapsEnd = 0;  // its (tap, shift) pairs in `taps`
    };
    thread_local std::vector<Phase> phases;
    thread_local std::vector<std::pair<int64_t, int64_t>> taps;
    phases.assign(static_cast<std::size_t>(st), Phase{});
    taps.clear();
    int64_t maxShift = 0;
    for (int64_t r = 0; r < st; ++r) {
        phases[static_cast<std::size_t>(r)].tapsBegin = taps.size();
        for (int64_t t = 0; t < kernel_; ++t)
            if (t * g.dilation % st == r) taps.emplace_back(t, t * g.dilation / st);
        phases[static_cast<std::size_t>(r)].tapsEnd = taps.size();
    }
    for (const auto& tap : taps) maxShift = std::max(maxShift, tap.second);
    // The loop's workers read this thread's tables through these.
    Phase* const phaseTable = phases.data();
    const std::pair<int64_t, int64_t>* const tapTable = taps.data();
    int64_t qMin = std::numeric_limits<int64_t>::max(), qMax = 0;
    for (int64_t r = 0; r < st; ++r) {
        Phase& phase = phaseTable[r];
        phase.first = g.crop <= r ? 0 : ceilDiv(g.crop - r, st);
        phase.last = std::max(phase.first, g.crop + end <= r ? 0 : ceilDiv(g.crop + end - r, st));
        qMin = std::min(qMin, phase.first);
        qMax = std::max(qMax, phase.last);
    }
    // Tiles of 48 q, each every residue of its stretch of output positions.
    const int64_t tiles = ceilDiv(qMax - qMin, kPositions);
    const int threads = slotCount(pool);
    const bool parallel = threads > 1 && cout_ * cin_ * kernel_ * g.length >= (int64_t{1} << 20);
    const int64_t groups = parallel ? std::clamp<int64_t>(ceilDiv(3 * int64_t{threads}, std::max<int64_t>(tiles, 1)), 1, panels) : 1;
    const int64_t perGroup = ceilDiv(panels, groups);
    // Where each input channel's row starts, in the input and in a padded window.
    const int64_t width = kPositions + maxShift;
    const int64_t* inPlace = depthOffsets(cin_, 1, g.length, width, 1);
    const int64_t* padded = inPlace + cin_;
    auto work = [&](int64_t slot, int64_t item) {
        float* window = scratch + slot * transposedSlotFloats(cin_, kernel_, st, g.dilation);
        float* sums = window + transposedWindowFloats(cin_, kernel_, st, g.dilation);
        {
            const int64_t tile = item / groups, group = item % groups;
            const int64_t q0 = qMin + tile * kPositions;
            // Input q − shift for q in the tile and every shift: in place, or a zero-padded copy at the ends.
            const bool inside = q0 - maxShift >= 0 && q0 + kPositions <= g.length;
            const float* source = x + q0;  // input position q0
            if (!inside) {
                stageWindow(x, cin_, g.length, q0 - maxShift, width, window);
                source = window + maxShift;
            }
            // The tile positions of residue r that fall in the output.
            const auto ranges = [&](int64_t r) {
                const Phase& phase = phaseTable[r];
                return std::pair{static_cast<int>(std::clamp<int64_t>(phase.first - q0, 0, kPositions)),
                                 static_cast<int>(std::clamp<int64_t>(phase.last - q0, 0, kPositions))};
            };
            const int64_t p0 = group * perGroup, p1 = std::min(panels, p0 + perGroup);
            for (int64_t p = p0; p < p1; ++p) {
                const int channels = static_cast<int>(std::min<int64_t>(kPanel, cout_ - p * kPanel));
                for (int64_t r = 0; r < st; ++r) {
                    const auto [from, to] = ranges(r);
                    if (from >= to) continue;
                    float* phaseSums = sums + r * kPanel * kPositions;
                    for (int c = 0; c < channels; ++c)
                        std::fill(phaseSums + c * kPositions, phaseSums + (c + 1) * kPositions, bias ? bias[p * kPanel + c] : 0.0f);
                    const Phase& phase = phaseTable[r];
                    for (std::size_t k = phase.tapsBegin; k < phase.tapsEnd; ++k) {
                        const auto [t, shift] = tapTable[k];
                        // Tile position i reads input q0 + i − shift; only those inside the input add.
                        const int lo = static_cast<int>(std::clamp<int64_t>(shift - q0, from, to));
                        const int hi = static_cast<int>(std::clamp<int64_t>(g.length + shift - q0, lo, to));
                        if (lo >= hi) continue;
                        const Tile tileArgs{source - shift, inside ? inPlace : padded, cin_, panels_.data() + (t * panels + p) * cin_ * kPanel, phaseSums,
                                            kPositions, channels, kPositions, nullptr, false, true, lo, hi};
                        runTile(tileArgs);
                    }
                }
                // The residues interleaved back into the output rows, in order.
                for (int c = 0; c < channels; ++c) {
                    float* row = y + (p * kPanel + c) * g.outLength - g.crop;
                    for (int i = 0; i < kPositions; ++i)
                        for (int64_t r = 0; r < st; ++r) {
                            const auto [from, to] = ranges(r);
                            if (i >= from && i < to) row[(q0 + i) * st + r] = sums[(r * kPanel + c) * kPositions + i];
                        }
                }
            }
        }
    };
    runSlots(pool, parallel, threads, tiles * groups, work);
}

}  // namespace coreml::mil::ops
