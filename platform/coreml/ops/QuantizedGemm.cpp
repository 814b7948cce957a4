// Matrix products against weights kept as 8-bit or 4-bit integers with block scales.
#include "platform/coreml/ops/QuantizedGemm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/coreml/mil/Blob.hpp"
#include "platform/coreml/mil/Kernel.hpp"
#include "platform/coreml/mil/QuantizedConstant.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/CpuFeatures.hpp"
#include "platform/coreml/ops/Lanes.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil::ops {

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
std::size_t sz(int64_t v) { return static_cast<std::size_t>(v); }

// ------------------------------------------------------------------ exact

// A tile of up to kExactRows rows reads each weight of its panel once for
// all of them: a few rows (a decoder's window of frames) then cost little
// more than one, the multiply-adds instead of the weight stream bounding
// them. Tiles of more than kRegisterTotals rows keep their block totals in
// the output buffer (the same additions, in the same order), so that their
// accumulators stay in registers.
constexpr int kExactRows = 8, kRegisterTotals = 6;
constexpr int64_t kExpandedRows = 17;  // from this many rows on, panels are expanded per call
constexpr int64_t kExactPrefetch = 64;  // panel rows fetched ahead

// Exact panels hold each weight as an unsigned integer u with a float offset
// per block and column, so that the weight is (u - offset) · scale. Within a
// block the kernels sum x · (u - offset) and apply the scale once at the
// block's end (a reassociation: rounding-level differences only). A panel
// row of 32 weights takes 32 bytes, or 16 when the weights are 4-bit: byte j
// then holds column j in its low nibble and column j + 16 in its high one.

template <bool Nibbles>
constexpr int64_t kExactRowBytes = Nibbles ? 16 : 32;

/// How a kernel turns u into u - offset: converted to float, less the
/// offset c; for integral offsets, made a float by its bit pattern
/// (2^23 + u) and the offset taken off with 2^23 in one exact subtraction,
/// c = 2^23 + offset; for 4-bit weights with one offset for the whole
/// matrix, looked up in c, the 16 values float(u) - offset; for 8-bit
/// panels of signed bytes q without offsets (below AVX-512), q itself.
enum class WeightForm { converted, integral, lookup, signedBytes };

/// Calls f(std::integral_constant<int, i>) for i in [0, N), in order.
template <int N, class Function>
inline void unrolled(Function f) {
    [&]<int... I>(std::integer_sequence<int, I...>) { (f(std::integral_constant<int, I>{}), ...); }(std::make_integer_sequence<int, N>{});
}

/// The weights (u - offset) of one panel row's columns [J, J + lanes), from
/// the row at q, without the scale; c: the columns' offsets in the form's
/// terms (2^23 + offset for `integral`, the 16 values float(u) - offset for
/// `lookup`, unused for `signedBytes`). A 4-bit row keeps column j in the
/// low nibble of byte j for j < 16, else in the high nibble of byte j - 16.
template <class F, WeightForm Form, bool Nibbles, int J>
F unscaledWeights(const int8_t* q, F c) {
    using I = typename F::Ints;
    if constexpr (Form == WeightForm::signedBytes) {
        return toFloats(I::template widenBytes<true>(q + J));
    } else {
        constexpr bool high = Nibbles && J >= 16;
        const I u = I::widenBytes(q + (Nibbles ? J % 16 : J));
        // The lookup reads only the low four bits of each index.
        if constexpr (Form == WeightForm::lookup) return lookup(c, high ? shiftRight<4>(u) : u);
        const I value = !Nibbles ? u : high ? shiftRight<4>(u) : u & I::broadcast(15);
        if constexpr (Form == WeightForm::integral) return fromBits(value | I::broadcast(0x4B000000)) - c;
        else return toFloats(value) - c;
    }
}

/// out[r * 32 + j] (rows of A(r, l) at a[r * rs + l * cs]) for the columns
/// j of [First, First + V · lanes) of an exact panel: per block of bk inputs
/// the sums x · (u - offset), one chain of multiply-adds per output (four
/// for one row: l modulo 4, added at the block's end, to hide the latency),
/// scaled into totals that start at zero. The totals stay in registers for
/// up to kRegisterTotals rows where the level has 32, else they build up in
/// out (the same multiply-adds).
template <class F, int MR, WeightForm Form, bool Nibbles, int First, int V>
void exactChunk(const float* a, int64_t rs, int64_t cs, const int8_t* panel, const float* scale, const float* offset, int64_t offsetStep,
                int64_t k, int64_t bk, float* out) {
    constexpr int W = F::kLanes;
    constexpr int64_t rb = kExactRowBytes<Nibbles>;
    constexpr bool registerTotals = F::kRegisters == 32 && MR <= kRegisterTotals;
    F total[registerTotals ? MR : 1][V];
    if constexpr (registerTotals) {
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) total[r][v] = F::zero();
    } else {
        for (int r = 0; r < MR; ++r) std::fill(out + r * 32 + First, out + r * 32 + First + W * V, 0.0f);
    }
    for (int64_t l0 = 0, block = 0; l0 < k; l0 += bk, ++block) {
        F c[V];
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) {
            c[v] = F::load(offset + block * offsetStep + First + W * v);
            if constexpr (Form == WeightForm::integral) c[v] = c[v] + F::broadcast(8388608.0f);
            else if constexpr (Form == WeightForm::lookup) c[v] = toFloats(F::Ints::iota()) - c[v];
        }
        const auto weights = [&](int64_t l, auto v) { return unscaledWeights<F, Form, Nibbles, First + W * decltype(v)::value>(panel + l * rb, c[v]); };
        F acc[MR][V];
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) acc[r][v] = F::zero();
        const int64_t l1 = std::min(k, l0 + bk);
        int64_t l = l0;
        if constexpr (MR == 1) {
            F e[3][V];
            for (int t = 0; t < 3; ++t)
                for (int v = 0; v < V; ++v) e[t][v] = F::zero();
            for (; l + 4 <= l1; l += 4) {
                // kExactPrefetch rows of 8-bit weights ahead.
                _mm_prefetch(reinterpret_cast<const char*>(panel + l * rb + kExactPrefetch * 32), _MM_HINT_T0);
                if constexpr (!Nibbles) _mm_prefetch(reinterpret_cast<const char*>(panel + l * rb + kExactPrefetch * 32 + 64), _MM_HINT_T0);
                const F x0 = F::broadcast(a[l * cs]);
                unrolled<V>([&](auto v) { acc[0][v] = fma(x0, weights(l, v), acc[0][v]); });
#pragma GCC unroll 3
                for (int t = 0; t < 3; ++t) {
                    const F x = F::broadcast(a[(l + 1 + t) * cs]);
                    unrolled<V>([&](auto v) { e[t][v] = fma(x, weights(l + 1 + t, v), e[t][v]); });
                }
            }
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) acc[0][v] = (acc[0][v] + e[0][v]) + (e[1][v] + e[2][v]);
        }
        for (; l < l1; ++l) {
            F w[V];
            unrolled<V>([&](auto v) { w[v] = weights(l, v); });
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                const F x = F::broadcast(a[r * rs + l * cs]);
#pragma GCC unroll 2
                for (int v = 0; v < V; ++v) acc[r][v] = fma(x, w[v], acc[r][v]);
            }
        }
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) {
            const F s = F::load(scale + block * 32 + First + W * v);
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                float* o = out + r * 32 + First + W * v;
                if constexpr (registerTotals) total[r][v] = fma(acc[r][v], s, total[r][v]);
                else store(o, fma(acc[r][v], s, F::load(o)));
            }
        }
    }
    if constexpr (registerTotals) {
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) store(out + r * 32 + First + W * v, total[r][v]);
    }
}

/// out[MR][32], the whole panel: in one chunk with AVX-512's 32 registers;
/// with AVX2's 16, in chunks of 16 columns for up to four rows, of 8 beyond.
template <class F, int MR, WeightForm Form, bool Nibbles>
void exactTileLanes(const float* a, int64_t rs, int64_t cs, const int8_t* panel, const float* scale, const float* offset,
                    int64_t offsetStep, int64_t k, int64_t bk, float* out) {
    constexpr int V = F::kRegisters == 32 ? 32 / F::kLanes : MR <= 4 ? 2 : 1, width = V * F::kLanes;
    unrolled<32 / width>([&](auto chunk) {
        exactChunk<F, MR, Form, Nibbles, decltype(chunk)::value * width, V>(a, rs, cs, panel, scale, offset, offsetStep, k, bk, out);
    });
}

using ExactTile = void (*)(const float*, int64_t, int64_t, const int8_t*, const float*, const float*, int64_t, int64_t, int64_t, float*);

template <class F, WeightForm Form, bool Nibbles, int... R>
constexpr auto exactTiles(std::integer_sequence<int, R...>) {
    return std::array<ExactTile, sizeof...(R)>{entryPoint<F, exactTileLanes<F, R + 1, Form, Nibbles>>...};
}

/// The float weights of an exact panel, [k][32], in the float kernels' layout
/// where those take 32 columns.
template <class F, bool Nibbles>
void expandPanelLanes(const int8_t* panel, const float* scale, const float* offset, int64_t offsetStep, int64_t k, int64_t bk, float* out) {
    constexpr int W = F::kLanes, V = 32 / W;
    for (int64_t l0 = 0, block = 0; l0 < k; l0 += bk, ++block)
        for (int64_t l = l0; l < std::min(k, l0 + bk); ++l)
            unrolled<V>([&](auto v) {
                const int j = W * decltype(v)::value;
                const F w = unscaledWeights<F, WeightForm::converted, Nibbles, W * decltype(v)::value>(
                    panel + l * kExactRowBytes<Nibbles>, F::load(offset + block * offsetStep + j));
                store(out + l * 32 + j, w * F::load(scale + block * 32 + j));
            });
}

/// Float multiply-add as the level computes it: fused from AVX2 on, a
/// product and a sum (each rounded) in the plain loops.
template <bool Fused>
inline float multiplyAdd(float a, float b, float c) {
    if constexpr (Fused) return std::fma(a, b, c);
    else return a * b + c;
}

/// Weights (u - offset) of one exact panel row, all 32 columns (`Signed`:
/// 8-bit panels of signed bytes).
template <bool Nibbles, bool Signed = false>
inline void unscaledWeightsPlain(const int8_t* q, const float* offset, float* w) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(q);
    if constexpr (Nibbles) {
        for (int j = 0; j < 16; ++j) w[j] = static_cast<float>(bytes[j] & 15) - offset[j];
        for (int j = 0; j < 16; ++j) w[16 + j] = static_cast<float>(bytes[j] >> 4) - offset[16 + j];
    } else {
        for (int j = 0; j < 32; ++j) w[j] = static_cast<float>(Signed ? static_cast<int>(q[j]) : static_cast<int>(bytes[j])) - offset[j];
    }
}

/// The exact kernel in plain loops (products and sums rounded apart), in
/// the vector kernels' order.
template <int MR, bool Nibbles, bool Signed>
void exactTilePlain(const float* a, int64_t rs, int64_t cs, const int8_t* panel, const float* scale, const float* offset,
                    int64_t offsetStep, int64_t k, int64_t bk, float* out) {
    constexpr int64_t rb = kExactRowBytes<Nibbles>;
    std::fill(out, out + MR * 32, 0.0f);
    float acc[MR][32], e[3][32], w[32];
    for (int64_t l0 = 0, block = 0; l0 < k; l0 += bk, ++block) {
        const float* o = offset + block * offsetStep;
        std::fill(&acc[0][0], &acc[0][0] + MR * 32, 0.0f);
        const int64_t l1 = std::min(k, l0 + bk);
        int64_t l = l0;
        if constexpr (MR == 1) {
            std::fill(&e[0][0], &e[0][0] + 3 * 32, 0.0f);
            for (; l + 4 <= l1; l += 4)
                for (int t = 0; t < 4; ++t) {
                    unscaledWeightsPlain<Nibbles, Signed>(panel + (l + t) * rb, o, w);
                    float* chain = t == 0 ? acc[0] : e[t - 1];
                    const float x = a[(l + t) * cs];
                    for (int j = 0; j < 32; ++j) chain[j] = multiplyAdd<false>(x, w[j], chain[j]);
                }
            for (int j = 0; j < 32; ++j) acc[0][j] = (acc[0][j] + e[0][j]) + (e[1][j] + e[2][j]);
        }
        for (; l < l1; ++l) {
            unscaledWeightsPlain<Nibbles, Signed>(panel + l * rb, o, w);
            for (int r = 0; r < MR; ++r) {
                const float x = a[r * rs + l * cs];
                for (int j = 0; j < 32; ++j) acc[r][j] = multiplyAdd<false>(x, w[j], acc[r][j]);
            }
        }
        for (int r = 0; r < MR; ++r)
            for (int j = 0; j < 32; ++j) out[r * 32 + j] = multiplyAdd<false>(acc[r][j], scale[block * 32 + j], out[r * 32 + j]);
    }
}

template <bool Nibbles, bool Signed, int... R>
constexpr auto exactPlain(std::integer_sequence<int, R...>) {
    return std::array<ExactTile, sizeof...(R)>{exactTilePlain<R + 1, Nibbles, Signed>...};
}

/// The exact kernel for `rows` rows at the level in use; `integral`: every
/// offset is an integer; `nibbles`: 4-bit panels; `oneOffset`: one offset
/// for all; `signedBytes`: 8-bit panels of signed bytes without offsets.
/// (Every form gives the same weights; they differ in speed.)
ExactTile exactTile(int rows, bool integral, bool nibbles, bool oneOffset, bool signedBytes) {
    constexpr auto tiles = std::make_integer_sequence<int, kExactRows>{};
    if (hasAvx512()) {
        static const std::array<std::array<ExactTile, kExactRows>, 5> tables{
            exactTiles<F32x16, WeightForm::converted, false>(tiles), exactTiles<F32x16, WeightForm::integral, false>(tiles),
            exactTiles<F32x16, WeightForm::converted, true>(tiles),  exactTiles<F32x16, WeightForm::integral, true>(tiles),
            exactTiles<F32x16, WeightForm::lookup, true>(tiles),
        };
        if (nibbles && oneOffset) return tables[4][sz(rows - 1)];
        return tables[sz((nibbles ? 2 : 0) + (integral ? 1 : 0))][sz(rows - 1)];
    }
    if (hasAvx2()) {
        static const std::array<std::array<ExactTile, kExactRows>, 5> tables{
            exactTiles<F32x8, WeightForm::converted, false>(tiles), exactTiles<F32x8, WeightForm::integral, false>(tiles),
            exactTiles<F32x8, WeightForm::converted, true>(tiles), exactTiles<F32x8, WeightForm::integral, true>(tiles),
            exactTiles<F32x8, WeightForm::signedBytes, false>(tiles)};
        if (signedBytes) return tables[4][sz(rows - 1)];
        return tables[sz((nibbles ? 2 : 0) + (integral ? 1 : 0))][sz(rows - 1)];
    }
    static const std::array<std::array<ExactTile, kExactRows>, 3> tables{exactPlain<false, false>(tiles), exactPlain<true, false>(tiles),
                                                                         exactPlain<false, true>(tiles)};
    return tables[signedBytes ? 2 : (nibbles ? 1 : 0)][sz(rows - 1)];
}

/// The float weights of columns [first, first + width) of an exact panel,
/// [k][width], for the float kernels of a level whose panels are narrower.
template <bool Nibbles, bool Signed>
void expandPanelPlain(const int8_t* panel, const float* scale, const float* offset, int64_t offsetStep, int64_t k, int64_t bk,
                      int first, int width, float* out) {
    float w[32];
    for (int64_t l = 0; l < k; ++l) {
        const int64_t block = l / bk;
        unscaledWeightsPlain<Nibbles, Signed>(panel + l * kExactRowBytes<Nibbles>, offset + block * offsetStep, w);
        for (int j = 0; j < width; ++j) out[l * width + j] = w[first + j] * scale[block * 32 + first + j];
    }
}

/// Runs `tiles` tile computations, over the pool when the product is large.
template <class F>
void forTiles(ThreadPool* pool, int64_t tiles, int64_t work, F&& run) {
    const int threads = pool ? pool->threadCount() : 1;
    if (threads <= 1 || tiles <= 1 || work < (int64_t{1} << 18)) {
        run(0, tiles);
        return;
    }
    parallelFor(pool, tiles, std::max<int64_t>(1, tiles / (4 * threads)), run);
}

// ------------------------------------------------------------------ dynamic

constexpr int kDynamicRows = 2, kDynamicPanels = 4;
constexpr int64_t kPrefetchGroups = 32;  // how far ahead (in groups of four inputs) weights are fetched

/// One row of the left operand quantized: x ≈ minimum + step · u.
struct QuantizedRow {
    float minimum = 0, step = 1;
};

/// How the dynamic kernel takes the weights' offsets out of its integer
/// sums. `folded` (one integral offset o for the whole matrix, zero
/// included, as symmetric weights have): per block the exact integer
/// Σ u·t − o·Σ u is scaled once, and the rows' minimum meets each column's
/// correction summed over its blocks at the end. `perBlock`: the float
/// corrections and offsets of each block and column.
enum class OffsetForm { folded, perBlock };

// The dynamic kernel's layout: products of MR quantized rows (u, `ldu`
// bytes apart, sums of u per block in `usum`) with a group of np panels of
// 16 columns stored interleaved, [K/4][np][16][4] bytes, so that one row
// reads the weights as one stream. 4-bit panels (`Nibbles`) hold two groups
// of four inputs in one such line, [K/8][np][16][4]: the first group in the
// low nibbles, the next in the high ones (k4 and bk4 are then even). With
// nibbles the rows come as signed bytes u - 128 (their minimum and sums
// shifted to match) and the weights are the unsigned operand. The group's
// scales, corrections and offsets come [block][np][16].

/// The integer sums with vpdpbusd: per row and panel one vector of the 16
/// columns' sums; with nibbles the high nibbles are used in place, as 16
/// times their value, and summed apart (twice as many independent chains
/// hide the latency), shifted back at the end.
template <bool Nibbles>
struct VnniSums {
    using Level = Vnni;
    using Floats = F32x16;
    /// The panels of a group one call takes: all.
    static constexpr int panelsPerCall(int /*rows*/, int panels) { return panels; }
    struct Sums {
        __m512i low, high;
    };
    /// One line of a panel (64 bytes).
    struct Weights {
        __m512i low, high;
    };
    /// A row's bytes for one line: its group of four inputs (two with nibbles) in every lane.
    struct Input {
        __m512i first, second;
    };
    LANES_VNNI_OP static Sums zero() { return {_mm512_setzero_si512(), _mm512_setzero_si512()}; }
    LANES_VNNI_OP static Input input(const uint8_t* x) {
        int32_t four[2] = {};
        std::memcpy(four, x, Nibbles ? 8 : 4);
        return {_mm512_set1_epi32(four[0]), _mm512_set1_epi32(four[1])};
    }
    LANES_VNNI_OP static Weights weights(const int8_t* line) {
        const __m512i w = _mm512_loadu_si512(line);
        if constexpr (!Nibbles) return {w, w};
        return {_mm512_and_si512(w, _mm512_set1_epi8(0x0F)), _mm512_and_si512(w, _mm512_set1_epi8(static_cast<char>(0xF0)))};
    }
    LANES_VNNI_OP static void add(Sums& s, const Weights& w, const Input& x) {
        if constexpr (Nibbles) {
            s.low = _mm512_dpbusd_epi32(s.low, w.low, x.first);
            s.high = _mm512_dpbusd_epi32(s.high, w.high, x.second);
        } else {
            s.low = _mm512_dpbusd_epi32(s.low, x.first, w.low);
        }
    }
    /// The 16 columns' sums.
    LANES_VNNI_OP static void total(const Sums& s, I32x16* t) {
        t[0] = {Nibbles ? _mm512_add_epi32(s.low, _mm512_srai_epi32(s.high, 4)) : s.low};
    }
};

/// The integer sums without VNNI. 8-bit weights are widened to 16 bits and
/// multiplied by the rows' bytes with vpmaddwd (the 8-bit product vpmaddubsw
/// would saturate on them): per panel four sums of 4 columns × 2 halves of
/// the group of four inputs (lanes [column][half]). 4-bit ones, as the
/// unsigned operand against the rows' signed bytes, go through vpmaddubsw,
/// whose pair sums (at most 2 · 15 · 128) cannot saturate: two sums of 8
/// columns.
template <bool Nibbles>
struct Avx2Sums {
    using Level = F32x8;
    using Floats = F32x8;
    static constexpr int kVectors = Nibbles ? 2 : 4;
    /// As many panels as eight sums allow.
    static constexpr int panelsPerCall(int rows, int /*panels*/) { return std::max(1, 8 / (rows * kVectors)); }
    struct Sums {
        __m256i v[kVectors];
    };
    struct Weights {
        __m256i v[4];  // 8-bit: the line's quarters widened; 4-bit: per half its low and high nibbles
    };
    struct Input {
        __m256i first, second;
    };
    LANES_OP256 static Sums zero() {
        Sums s;
        for (auto& v : s.v) v = _mm256_setzero_si256();
        return s;
    }
    LANES_OP256 static Input input(const uint8_t* x) {
        int32_t four[2] = {};
        std::memcpy(four, x, Nibbles ? 8 : 4);
        if constexpr (Nibbles) return {_mm256_set1_epi32(four[0]), _mm256_set1_epi32(four[1])};
        const __m256i words = _mm256_broadcastq_epi64(_mm_cvtepu8_epi16(_mm_cvtsi32_si128(four[0])));
        return {words, words};
    }
    LANES_OP256 static Weights weights(const int8_t* line) {
        Weights w;
        if constexpr (Nibbles) {
            const __m256i low4 = _mm256_set1_epi8(0x0F);
            for (int q = 0; q < 2; ++q) {
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + q * 32));
                w.v[2 * q] = _mm256_and_si256(b, low4);
                w.v[2 * q + 1] = _mm256_and_si256(_mm256_srli_epi16(b, 4), low4);
            }
        } else {
            for (int q = 0; q < 4; ++q) w.v[q] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + q * 16)));
        }
        return w;
    }
    LANES_OP256 static void add(Sums& s, const Weights& w, const Input& x) {
        for (int q = 0; q < kVectors; ++q) {
            if constexpr (Nibbles) {
                const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(w.v[2 * q], x.first), _mm256_maddubs_epi16(w.v[2 * q + 1], x.second));
                s.v[q] = _mm256_add_epi32(s.v[q], _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
            } else {
                s.v[q] = _mm256_add_epi32(s.v[q], _mm256_madd_epi16(w.v[q], x.first));
            }
        }
    }
    /// Columns 0-7 and 8-15 (8-bit: the [column][half] pairs added, in column order).
    LANES_OP256 static void total(const Sums& s, I32x8* t) {
        if constexpr (Nibbles) {
            t[0] = {s.v[0]};
            t[1] = {s.v[1]};
        } else {
            t[0] = {_mm256_permute4x64_epi64(_mm256_hadd_epi32(s.v[0], s.v[1]), 0xD8)};
            t[1] = {_mm256_permute4x64_epi64(_mm256_hadd_epi32(s.v[2], s.v[3]), 0xD8)};
        }
    }
};

/// One block's integer sums `acc` of `lanes` columns added to their outputs y.
template <OffsetForm Form, class F>
F dynamicBlockStep(F y, typename F::Ints acc, const QuantizedRow& row, int32_t usum, const float* scale, const float* scaledOffset,
                   float uniformOffset, const float* correction) {
    using I = typename F::Ints;
    const F s = F::load(scale);
    if constexpr (Form == OffsetForm::folded) return fma(toFloats(acc - I::broadcast(static_cast<int32_t>(uniformOffset) * usum)), s, y);
    y = fma(toFloats(acc), s * F::broadcast(row.step), y);
    y = fma(F::load(correction), F::broadcast(row.minimum), y);
    // One offset for the whole matrix: scale · offset is formed here (the same product the stored values hold).
    const F so = scaledOffset ? F::load(scaledOffset) : s * F::broadcast(uniformOffset);
    return fnma(so, F::broadcast(row.step * static_cast<float>(usum)), y);
}

/// Panels [p0, p0 + P) of a group of np for MR rows: out[r · ldo + 16 p + j]
/// for panel p's columns j. The outputs stay in registers where the level
/// has 32, else they build up in out.
template <class G, int MR, int P, OffsetForm Form, bool Nibbles>
void dynamicPanels(const uint8_t* u, int64_t ldu, const QuantizedRow* rows, const int32_t* usum, const int8_t* panels, int np, int p0,
                   const float* scale, const float* scaledOffset, float uniformOffset, const float* correction, int64_t k4, int64_t bk4,
                   int64_t blocks, float* out, int64_t ldo) {
    using F = typename G::Floats;
    using I = typename F::Ints;
    constexpr int W = F::kLanes, H = 16 / W;  // a panel's vectors
    constexpr bool registerOutputs = F::kRegisters == 32;
    F y[registerOutputs ? MR : 1][registerOutputs ? P : 1][H];
    if constexpr (registerOutputs) {
#pragma GCC unroll 4
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
            for (int p = 0; p < P; ++p)
                for (int h = 0; h < H; ++h) y[r][p][h] = F::zero();
    } else {
        for (int r = 0; r < MR; ++r) std::fill(out + r * ldo + p0 * 16, out + r * ldo + (p0 + P) * 16, 0.0f);
    }
    constexpr int64_t groupsPerLine = Nibbles ? 2 : 1;
    for (int64_t block = 0; block < blocks; ++block) {
        typename G::Sums acc[MR][P];
#pragma GCC unroll 4
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
            for (int p = 0; p < P; ++p) acc[r][p] = G::zero();
        const int64_t g1 = std::min(k4, (block + 1) * bk4);
        // With nibbles, pairs of groups: g1 and the block's start are even.
        const int8_t* line = panels + (block * bk4 / groupsPerLine) * np * 64 + p0 * 64;
        for (int64_t g = block * bk4; g < g1; g += groupsPerLine, line += np * 64) {
            typename G::Input x[MR];
#pragma GCC unroll 4
            for (int r = 0; r < MR; ++r) x[r] = G::input(u + r * ldu + g * 4);
#pragma GCC unroll 4
            for (int p = 0; p < P; ++p) {
                _mm_prefetch(reinterpret_cast<const char*>(line + (kPrefetchGroups * np + p) * 64), _MM_HINT_T0);
                const typename G::Weights w = G::weights(line + p * 64);
#pragma GCC unroll 4
                for (int r = 0; r < MR; ++r) G::add(acc[r][p], w, x[r]);
            }
        }
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) {
            const int64_t at = block * np * 16 + (p0 + p) * 16;  // [block][panel][16] within the group
#pragma GCC unroll 4
            for (int r = 0; r < MR; ++r) {
                I total[H];
                G::total(acc[r][p], total);
                for (int h = 0; h < H; ++h) {
                    const auto step = [&](F v) {
                        return dynamicBlockStep<Form>(v, total[h], rows[r], usum[r * blocks + block], scale + at + W * h,
                                                      scaledOffset ? scaledOffset + at + W * h : nullptr, uniformOffset,
                                                      Form == OffsetForm::folded ? nullptr : correction + at + W * h);
                    };
                    float* o = out + r * ldo + (p0 + p) * 16 + W * h;
                    if constexpr (registerOutputs) y[r][p][h] = step(y[r][p][h]);
                    else store(o, step(F::load(o)));
                }
            }
        }
    }
    if constexpr (!registerOutputs && Form != OffsetForm::folded) return;
    // Folded: Σ_blocks scale · (Σ u·t − o·Σ u) · step + minimum · Σ_blocks correction.
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int r = 0; r < MR; ++r)
            for (int h = 0; h < H; ++h) {
                float* o = out + r * ldo + (p0 + p) * 16 + W * h;
                F v = registerOutputs ? y[r][p][h] : F::load(o);
                if constexpr (Form == OffsetForm::folded)
                    v = fma(v, F::broadcast(rows[r].step), F::load(correction + (p0 + p) * 16 + W * h) * F::broadcast(rows[r].minimum));
                store(o, v);
            }
}

/// out[MR][NP · 16] at G's level: the group's NP panels in calls of as many
/// panels as G's sums allow.
template <class G, int MR, int NP, OffsetForm Form, bool Nibbles>
void dynamicTileLanes(const uint8_t* u, int64_t ldu, const QuantizedRow* rows, const int32_t* usum, const int8_t* panels, const float* scale,
                      const float* scaledOffset, float uniformOffset, const float* correction, int64_t k4, int64_t bk4, int64_t blocks,
                      float* out) {
    constexpr int P = G::panelsPerCall(MR, NP);
    for (int p0 = 0; p0 < NP; p0 += P) {
        const int count = std::min(P, NP - p0);
        auto run = [&](auto width) {
            entryPoint<typename G::Level, dynamicPanels<G, MR, decltype(width)::value, Form, Nibbles>>(
                u, ldu, rows, usum, panels, NP, p0, scale, scaledOffset, uniformOffset, correction, k4, bk4, blocks, out, NP * 16);
        };
        if (count >= 4) run(std::integral_constant<int, std::min(P, 4)>{});
        else if (count == 3) run(std::integral_constant<int, std::min(P, 3)>{});
        else if (count == 2) run(std::integral_constant<int, std::min(P, 2)>{});
        else run(std::integral_constant<int, 1>{});
    }
}

using DynamicTile = void (*)(const uint8_t*, int64_t, const QuantizedRow*, const int32_t*, const int8_t*, const float*,
                             const float*, float, const float*, int64_t, int64_t, int64_t, float*);

template <template <bool> class G, OffsetForm Form, bool Nibbles, int... I>
constexpr auto dynamicTable(std::integer_sequence<int, I...>) {
    return std::array<DynamicTile, sizeof...(I)>{dynamicTileLanes<G<Nibbles>, I / kDynamicPanels + 1, I % kDynamicPanels + 1, Form, Nibbles>...};
}

/// The integer sums of one group of four inputs x (the row's bytes; for
/// 4-bit weights signed) against `columns` columns of a dynamic line,
/// [column][4] bytes (4-bit: the nibbles from bit `high`), added to
/// halves[2 c + h], the sum of inputs 2h and 2h + 1 of column c. SSE2, the
/// baseline: weights and inputs widened to 16 bits for pmaddwd.
template <bool Nibbles>
void groupSums(const uint8_t* line, int columns, int high, const uint8_t* x, int32_t* halves) {
    auto input = [&](int i) { return static_cast<short>(Nibbles ? static_cast<int8_t>(x[i]) : x[i]); };
    const __m128i xs = _mm_set_epi16(input(3), input(2), input(1), input(0), input(3), input(2), input(1), input(0));
    const __m128i zero = _mm_setzero_si128(), low4 = _mm_set1_epi8(0x0F);
    for (int c = 0; c < columns; c += 4) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + c * 4)), lo, hi;
        if constexpr (Nibbles) {
            w = _mm_and_si128(_mm_srl_epi16(w, _mm_cvtsi32_si128(high)), low4);
            lo = _mm_unpacklo_epi8(w, zero);
            hi = _mm_unpackhi_epi8(w, zero);
        } else {
            lo = _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8);
            hi = _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8);
        }
        auto* at = reinterpret_cast<__m128i*>(halves + 2 * c);
        _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), _mm_madd_epi16(lo, xs)));
        _mm_storeu_si128(at + 1, _mm_add_epi32(_mm_loadu_si128(at + 1), _mm_madd_epi16(hi, xs)));
    }
}

/// dynamicTile in plain loops (the float steps rounded apart).
template <int MR, int NP, OffsetForm Form, bool Nibbles>
void dynamicTilePlain(const uint8_t* u, int64_t ldu, const QuantizedRow* rows, const int32_t* usum, const int8_t* panels, const float* scale,
                      const float* scaledOffset, float uniformOffset, const float* correction, int64_t k4, int64_t bk4, int64_t blocks,
                      float* out) {
    constexpr int W = NP * 16;
    std::fill(out, out + MR * W, 0.0f);
    const int32_t offset = static_cast<int32_t>(uniformOffset);
    int32_t acc[MR][W], halves[MR][2 * W];
    for (int64_t block = 0; block < blocks; ++block) {
        std::fill(&halves[0][0], &halves[0][0] + MR * 2 * W, 0);
        for (int64_t g = block * bk4; g < std::min(k4, (block + 1) * bk4); ++g) {
            // The group's line: [column][4] bytes over the NP panels (4-bit:
            // this group in the low nibbles when g is even, else the high).
            const auto* line = reinterpret_cast<const uint8_t*>(panels + (Nibbles ? g / 2 : g) * W * 4);
            for (int r = 0; r < MR; ++r)
                groupSums<Nibbles>(line, W, Nibbles ? 4 * static_cast<int>(g % 2) : 0, u + r * ldu + g * 4, halves[r]);
        }
        for (int r = 0; r < MR; ++r)
            for (int c = 0; c < W; ++c) acc[r][c] = halves[r][2 * c] + halves[r][2 * c + 1];
        for (int r = 0; r < MR; ++r)
            for (int c = 0; c < W; ++c) {
                const int64_t at = block * W + c;
                float& y = out[r * W + c];
                const int32_t total = acc[r][c];
                if constexpr (Form == OffsetForm::folded) {
                    y = multiplyAdd<false>(static_cast<float>(total - offset * usum[r * blocks + block]), scale[at], y);
                } else {
                    y = multiplyAdd<false>(static_cast<float>(total), scale[at] * rows[r].step, y);
                    y = multiplyAdd<false>(correction[at], rows[r].minimum, y);
                    const float so = scaledOffset ? scaledOffset[at] : scale[at] * uniformOffset;
                    y = y - so * (rows[r].step * static_cast<float>(usum[r * blocks + block]));
                }
            }
    }
    if constexpr (Form == OffsetForm::folded)
        for (int r = 0; r < MR; ++r)
            for (int c = 0; c < W; ++c) out[r * W + c] = multiplyAdd<false>(out[r * W + c], rows[r].step, correction[c] * rows[r].minimum);
}

template <OffsetForm Form, bool Nibbles, int... I>
constexpr auto dynamicTablePlain(std::integer_sequence<int, I...>) {
    return std::array<DynamicTile, sizeof...(I)>{dynamicTilePlain<I / kDynamicPanels + 1, I % kDynamicPanels + 1, Form, Nibbles>...};
}

std::atomic<bool> vnniAllowed{true};

/// Whether the dynamic kernel runs on vpdpbusd.
bool useVnni() { return hasAvx512Vnni() && vnniAllowed.load(std::memory_order_relaxed); }

/// The dynamic kernel for a tile at the level in use.
DynamicTile dynamicKernel(int rows, int panels, bool folded, bool nibbles) {
    using Table = std::array<DynamicTile, kDynamicRows * kDynamicPanels>;
    using Tables = std::array<Table, 4>;
    constexpr auto tiles = std::make_integer_sequence<int, kDynamicRows * kDynamicPanels>{};
    const std::size_t form = sz((nibbles ? 2 : 0) + (folded ? 1 : 0)), tile = sz((rows - 1) * kDynamicPanels + panels - 1);
    if (useVnni()) {
        static const Tables tables{dynamicTable<VnniSums, OffsetForm::perBlock, false>(tiles), dynamicTable<VnniSums, OffsetForm::folded, false>(tiles),
                                   dynamicTable<VnniSums, OffsetForm::perBlock, true>(tiles), dynamicTable<VnniSums, OffsetForm::folded, true>(tiles)};
        return tables[form][tile];
    }
    if (hasAvx2()) {
        static const Tables tables{dynamicTable<Avx2Sums, OffsetForm::perBlock, false>(tiles), dynamicTable<Avx2Sums, OffsetForm::folded, false>(tiles),
                                   dynamicTable<Avx2Sums, OffsetForm::perBlock, true>(tiles), dynamicTable<Avx2Sums, OffsetForm::folded, true>(tiles)};
        return tables[form][tile];
    }
    static const Tables tables{dynamicTablePlain<OffsetForm::perBlock, false>(tiles), dynamicTablePlain<OffsetForm::folded, false>(tiles),
                               dynamicTablePlain<OffsetForm::perBlock, true>(tiles), dynamicTablePlain<OffsetForm::folded, true>(tiles)};
    return tables[form][tile];
}

// Bytes of a one-row product's weight stream fetched ahead: enough, with the
// hardware prefetcher, to keep the stream at the cache's read rate; 16 KB
// ahead read a fifth slower.
constexpr int64_t kRowPrefetch = 2048;

/// `lines` lines of a group of four nibble panels (each two groups of four
/// inputs, eight bytes of x4 per line) into the low (a) and high (h)
/// nibbles' sums; the weight pointer and x4 advance past them. Written out
/// whole: the compiler would otherwise copy some accumulator through
/// another register around its product at each line.
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void nibbleLines(const int8_t*& line, const uint8_t*& x4,
                                                                                           int64_t lines, __m512i& a0, __m512i& a1,
                                                                                           __m512i& a2, __m512i& a3, __m512i& h0,
                                                                                           __m512i& h1, __m512i& h2, __m512i& h3) {
    const __m512i low4 = _mm512_set1_epi8(0x0F), high4 = _mm512_set1_epi8(static_cast<char>(0xF0));
    __m512i w, t, x0, x1;
    asm("1:\n\t"
        "vpbroadcastd (%[x4]), %[x0]\n\t"
        "vpbroadcastd 4(%[x4]), %[x1]\n\t"
        "prefetcht0 %c[ahead](%[line])\n\t"
        "prefetcht0 %c[ahead]+64(%[line])\n\t"
        "prefetcht0 %c[ahead]+128(%[line])\n\t"
        "prefetcht0 %c[ahead]+192(%[line])\n\t"
        "vmovdqu64 (%[line]), %[w]\n\t"
        "vpandd %[low4], %[w], %[t]\n\t"
        "vpdpbusd %[x0], %[t], %[a0]\n\t"
        "vpandd %[high4], %[w], %[t]\n\t"
        "vpdpbusd %[x1], %[t], %[h0]\n\t"
        "vmovdqu64 64(%[line]), %[w]\n\t"
        "vpandd %[low4], %[w], %[t]\n\t"
        "vpdpbusd %[x0], %[t], %[a1]\n\t"
        "vpandd %[high4], %[w], %[t]\n\t"
        "vpdpbusd %[x1], %[t], %[h1]\n\t"
        "vmovdqu64 128(%[line]), %[w]\n\t"
        "vpandd %[low4], %[w], %[t]\n\t"
        "vpdpbusd %[x0], %[t], %[a2]\n\t"
        "vpandd %[high4], %[w], %[t]\n\t"
        "vpdpbusd %[x1], %[t], %[h2]\n\t"
        "vmovdqu64 192(%[line]), %[w]\n\t"
        "vpandd %[low4], %[w], %[t]\n\t"
        "vpdpbusd %[x0], %[t], %[a3]\n\t"
        "vpandd %[high4], %[w], %[t]\n\t"
        "vpdpbusd %[x1], %[t], %[h3]\n\t"
        "add $256, %[line]\n\t"
        "add $8, %[x4]\n\t"
        "dec %[lines]\n\t"
        "jnz 1b"
        : [a0] "+v"(a0), [a1] "+v"(a1), [a2] "+v"(a2), [a3] "+v"(a3), [h0] "+v"(h0), [h1] "+v"(h1), [h2] "+v"(h2), [h3] "+v"(h3),
          [line] "+r"(line), [x4] "+r"(x4), [lines] "+r"(lines), [w] "=&v"(w), [t] "=&v"(t), [x0] "=&v"(x0), [x1] "=&v"(x1)
        : [low4] "v"(low4), [high4] "v"(high4), [ahead] "i"(kRowPrefetch)
        : "memory", "cc");
}

/// The one-row product of the folded 4-bit case, the form a decoding step
/// runs, over the whole groups [g0, g1) of four interleaved panels: y[64 g0,
/// 64 g1) (+ bias) of a contiguous output row, with the integer sums and
/// float steps of dynamicTile<1, 4, folded, true>. The groups' lines are one
/// stream, fetched 2 KB ahead, and their scales another; the accumulators
/// are named, so that they stay in registers. Each block's sums start at
/// −o · Σ u instead of taking it off at the end (the same integers).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void nibbleRows(const uint8_t* u, QuantizedRow row, const int32_t* usum,
                                                                     const int8_t* panels, int64_t groupBytes, const float* scale,
                                                                     int64_t groupFloats, int32_t offset, const float* correction,
                                                                     int64_t k4, int64_t bk4, int64_t blocks, int64_t g0, int64_t g1,
                                                                     const float* bias, float* y) {
    const __m512 step = _mm512_set1_ps(row.step), minimum = _mm512_set1_ps(row.minimum);
    for (int64_t group = g0; group < g1; ++group) {
        __m512 y0 = _mm512_setzero_ps(), y1 = y0, y2 = y0, y3 = y0;
        const int8_t* line = panels + group * groupBytes;
        const float* s = scale + group * groupFloats;
        for (int64_t block = 0; block < blocks; ++block, s += 64) {
            const __m512i start = _mm512_set1_epi32(-offset * usum[block]);
            __m512i a0 = start, a1 = start, a2 = start, a3 = start;
            __m512i h0 = _mm512_setzero_si512(), h1 = h0, h2 = h0, h3 = h0;
            const int64_t first = block * bk4, end = std::min(k4, (block + 1) * bk4);
            const uint8_t* x4 = u + first * 4;
            // Blocks of up to 64 inputs: their scales are a stream worth
            // fetching ahead too, two blocks of 32 ahead like the weights.
            if (bk4 <= 16)
                for (int q = 0; q < 4; ++q) _mm_prefetch(reinterpret_cast<const char*>(s + kRowPrefetch / 16 + 16 * q), _MM_HINT_T0);
            if (end > first) nibbleLines(line, x4, (end - first) / 2, a0, a1, a2, a3, h0, h1, h2, h3);
            y0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(a0, _mm512_srai_epi32(h0, 4))), _mm512_loadu_ps(s), y0);
            y1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(a1, _mm512_srai_epi32(h1, 4))), _mm512_loadu_ps(s + 16), y1);
            y2 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(a2, _mm512_srai_epi32(h2, 4))), _mm512_loadu_ps(s + 32), y2);
            y3 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(a3, _mm512_srai_epi32(h3, 4))), _mm512_loadu_ps(s + 48), y3);
        }
        const float* c = correction + group * 64;
        __m512 r[4] = {_mm512_fmadd_ps(y0, step, _mm512_mul_ps(_mm512_loadu_ps(c), minimum)),
                       _mm512_fmadd_ps(y1, step, _mm512_mul_ps(_mm512_loadu_ps(c + 16), minimum)),
                       _mm512_fmadd_ps(y2, step, _mm512_mul_ps(_mm512_loadu_ps(c + 32), minimum)),
                       _mm512_fmadd_ps(y3, step, _mm512_mul_ps(_mm512_loadu_ps(c + 48), minimum))};
        for (int p = 0; p < 4; ++p) {
            const int64_t j = group * 64 + p * 16;
            _mm512_storeu_ps(y + j, bias ? _mm512_add_ps(r[p], _mm512_loadu_ps(bias + j)) : r[p]);
        }
    }
}

/// Fetches the first kRowPrefetch bytes of a one-row weight stream, and the
/// first scales when its blocks are small.
__attribute__((target("avx512f"))) void startStream(const int8_t* panels, const float* scale, bool smallBlocks) {
    for (int64_t at = 0; at < kRowPrefetch; at += 64) _mm_prefetch(reinterpret_cast<const char*>(panels + at), _MM_HINT_T0);
    if (smallBlocks)
        for (int64_t at = 0; at < kRowPrefetch / 16; at += 16) _mm_prefetch(reinterpret_cast<const char*>(scale + at), _MM_HINT_T0);
}

/// A row's extremes, and whether it holds no NaN.
struct Extremes {
    float minimum = INFINITY, maximum = -INFINITY;
    bool finite = true;
};

/// x[from, n) into e.
void extend(Extremes& e, const float* x, int64_t from, int64_t n) {
    for (int64_t i = from; i < n; ++i) {
        e.finite = e.finite && !std::isnan(x[i]);
        e.minimum = std::min(e.minimum, x[i]);
        e.maximum = std::max(e.maximum, x[i]);
    }
}

/// The 8-bit grid of a row of n with extremes e. Infinities or NaN: no such
/// grid holds them; the row becomes NaN (minimum NaN, bytes u zero).
QuantizedRow gridOf(const Extremes& e, int64_t n, uint8_t* u) {
    QuantizedRow row;
    row.minimum = e.minimum;
    row.step = e.maximum > e.minimum ? (e.maximum - e.minimum) / 255.0f : 1.0f;
    if (!e.finite || !std::isfinite(row.step) || !std::isfinite(e.minimum)) {
        row.minimum = NAN;
        row.step = 1.0f;
        std::memset(u, 0, sz(n));
    }
    return row;
}

/// The bytes u[from, n) of x on the grid from `minimum`, 1 / step `inverse`.
void quantizeFrom(const float* x, int64_t from, int64_t n, float minimum, float inverse, uint8_t* u) {
    for (int64_t i = from; i < n; ++i) u[i] = static_cast<uint8_t>(std::clamp(std::nearbyint((x[i] - minimum) * inverse), 0.0f, 255.0f));
}

/// Quantizes a contiguous row of n floats to bytes u (x ≈ minimum + step · u)
/// and returns the row's parameters.
__attribute__((target("avx512f,avx512bw"))) QuantizedRow quantizeRowAvx512(const float* x, int64_t n, uint8_t* u) {
    __m512 lo = _mm512_set1_ps(INFINITY), hi = _mm512_set1_ps(-INFINITY);
    __mmask16 nan = 0;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        lo = _mm512_min_ps(lo, v);
        hi = _mm512_max_ps(hi, v);
    }
    Extremes e{_mm512_reduce_min_ps(lo), _mm512_reduce_max_ps(hi), nan == 0};
    extend(e, x, i, n);
    const QuantizedRow row = gridOf(e, n, u);
    if (std::isnan(row.minimum)) return row;
    const float minimum = row.minimum;
    const float inverse = 1.0f / row.step;
    const __m512 vmin = _mm512_set1_ps(minimum), vinv = _mm512_set1_ps(inverse);
    const __m512i top = _mm512_set1_epi32(255), zero = _mm512_setzero_si512();
    for (i = 0; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), vmin), vinv);
        const __m512i q = _mm512_min_epi32(_mm512_max_epi32(_mm512_cvtps_epi32(v), zero), top);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), _mm512_cvtepi32_epi8(q));
    }
    quantizeFrom(x, i, n, minimum, inverse, u);
    return row;
}


/// Σ u[0, n) of bytes.
__attribute__((target("avx512f,avx512bw"))) int32_t byteSumAvx512(const uint8_t* u, int64_t n) {
    __m512i total = _mm512_setzero_si512();
    for (int64_t l = 0; l < n; l += 64) {
        const __mmask64 keep = n - l >= 64 ? ~__mmask64{0} : (__mmask64{1} << (n - l)) - 1;
        total = _mm512_add_epi64(total, _mm512_sad_epu8(_mm512_maskz_loadu_epi8(keep, u + l), _mm512_setzero_si512()));
    }
    return static_cast<int32_t>(_mm512_reduce_add_epi64(total));
}

/// u[0, n) as the signed bytes u - 128.
__attribute__((target("avx512f,avx512bw"))) void flipSignBitsAvx512(uint8_t* u, int64_t n) {
    const __m512i top = _mm512_set1_epi8(static_cast<char>(0x80));
    for (int64_t l = 0; l < n; l += 64) {
        const __mmask64 keep = n - l >= 64 ? ~__mmask64{0} : (__mmask64{1} << (n - l)) - 1;
        _mm512_mask_storeu_epi8(u + l, keep, _mm512_xor_si512(_mm512_maskz_loadu_epi8(keep, u + l), top));
    }
}

/// quantizeRow's bytes and parameters in plain loops (the minimum, the
/// maximum and each byte do not depend on the order).
QuantizedRow quantizeRowPlain(const float* x, int64_t n, uint8_t* u) {
    Extremes e;
    extend(e, x, 0, n);
    const QuantizedRow row = gridOf(e, n, u);
    if (!std::isnan(row.minimum)) quantizeFrom(x, 0, n, row.minimum, 1.0f / row.step, u);
    return row;
}

QuantizedRow quantizeRow(const float* x, int64_t n, uint8_t* u) { return hasAvx512() ? quantizeRowAvx512(x, n, u) : quantizeRowPlain(x, n, u); }

int32_t byteSum(const uint8_t* u, int64_t n) {
    if (hasAvx512()) return byteSumAvx512(u, n);
    int32_t sum = 0;
    for (int64_t l = 0; l < n; ++l) sum += u[l];
    return sum;
}

void flipSignBits(uint8_t* u, int64_t n) {
    if (hasAvx512()) return flipSignBitsAvx512(u, n);
    for (int64_t l = 0; l < n; ++l) u[l] ^= 0x80;
}

}  // namespace

bool allowVnniForTesting(bool allowed) { return vnniAllowed.exchange(allowed); }

std::optional<QuantizedMatrix> QuantizedMatrix::fromRows(const QuantizedConstant& w, int64_t firstRow, int64_t rowCount,
                                                         Int8Products kind) {
    if (w.shape.rank != 2 || firstRow < 0 || rowCount < 0 || firstRow + rowCount > w.shape[0]) return std::nullopt;
    const int64_t N = w.shape[0], K = w.shape[1];
    const int64_t blockCount = w.blocks[1], bk = K / std::max<int64_t>(blockCount, 1);
    // Small blocks along K reload scales too often: expanding is better then.
    if (blockCount > 1 && bk < 16) return std::nullopt;
    QuantizedMatrix m;
    if (kind == Int8Products::dynamicActivations && ((blockCount > 1 && bk % 4 != 0) || bk > 65536 || K == 0))
        kind = Int8Products::exact;
    const bool dynamic = kind == Int8Products::dynamicActivations;
    m.kind_ = kind;
    m.k_ = K;
    m.n_ = rowCount;
    m.blockLength_ = std::max<int64_t>(bk, 1);
    m.blockCount_ = std::max<int64_t>(blockCount, 1);
    // 4-bit data is packed two values per byte; the dynamic kernel's pairs
    // of input groups must not straddle a block.
    m.nibbles_ = w.bits == 4 && (!dynamic || blockCount <= 1 || bk % 8 == 0);
    // Exact panels keep u = q + unsignedShift (0 ≤ u < 2^bits) with the
    // offset shifted alike; dynamic ones keep t = q - shift as the signed
    // bytes the kernel multiplies (8 bits: q itself, or q - 128 for uint8;
    // 4 bits: the nibble 0..15, q + 8 for int4).
    // Below AVX-512, int8 weights without offsets keep q itself, which the
    // AVX2 kernel widens by a sign extension with no offset to take off.
    m.signedBytes_ = !dynamic && w.isSigned && w.bits == 8 && !hasAvx512() &&
                     std::all_of(w.offset.begin(), w.offset.end(), [](float o) { return o == 0.0f; });
    const int unsignedShift = w.isSigned && !m.signedBytes_ ? (w.bits == 4 ? 8 : 128) : 0;
    const int shift = w.bits == 4 ? -unsignedShift : (w.isSigned ? 0 : 128);
    const int nr = dynamic ? 16 : 32;
    m.panelWidth_ = nr;
    const int64_t panels = ceilDiv(rowCount, nr), rowGroup = N / w.blocks[0];
    const int64_t panelBytes = m.panelBytes();
    m.panelBytes_ = sz(panels * panelBytes);
    m.panels_ = Buffer(m.panelBytes_, Buffer::Pages::small);
    std::memset(m.panels_.data(), 0, m.panelBytes_);
    const int64_t perPanel = m.blockCount_ * nr;
    m.scale_.assign(sz(panels * perPanel), 0.0f);
    m.offset_.assign(sz(panels * perPanel), 0.0f);
    if (dynamic) m.correction_.assign(sz(panels * perPanel), 0.0f);
    // Whether every column and block has the same offset (symmetric
    // weights do): the kernels then read one instead of one per block.
    bool uniform = true, seen = false;
    float common = 0.0f;
    auto note = [&](float offset) {
        if (!seen) common = offset;
        else if (offset != common) uniform = false;
        seen = true;
    };
    // Where column j of panel p keeps its value of a block: per panel
    // [block][32] (exact); per group of panels [block][panel][16]
    // (dynamic), so that a group's scales are one stream.
    auto slot = [&](int64_t p, int64_t block, int j) {
        if (!dynamic) return sz(p * perPanel + block * nr + j);
        const int64_t group = p / kDynamicPanels, groupPanels = std::min<int64_t>(kDynamicPanels, panels - group * kDynamicPanels);
        return sz(group * kDynamicPanels * perPanel + (block * groupPanels + p % kDynamicPanels) * nr + j);
    };
    auto put = [&](int8_t* at, int nibble, int value) {
        if (!m.nibbles_) *at = static_cast<int8_t>(value);
        else *at = static_cast<int8_t>(static_cast<uint8_t>(*at) | static_cast<uint8_t>((value & 15) << (4 * nibble)));
    };
    for (int64_t p = 0; p < panels; ++p) {
        int8_t* panel = m.panelData() + p * panelBytes;
        // The dynamic kernel's panels are interleaved in groups of four.
        const int64_t group = p / kDynamicPanels, inGroup = p % kDynamicPanels;
        const int64_t groupPanels = std::min<int64_t>(kDynamicPanels, panels - group * kDynamicPanels);
        int8_t* groupStart = m.panelData() + group * kDynamicPanels * panelBytes;
        for (int j = 0; j < nr; ++j) {
            const int64_t column = p * nr + j;
            if (column >= rowCount) break;
            const int64_t n = firstRow + column;
            const uint8_t* row = w.data.data() + n * K;
            auto value = [&](int64_t l) { return w.isSigned ? static_cast<int>(static_cast<int8_t>(row[l])) : static_cast<int>(row[l]); };
            for (int64_t l = 0; l < K; ++l) {
                if (dynamic) {
                    const int64_t line = m.nibbles_ ? l / 8 : l / 4;
                    put(groupStart + (line * groupPanels + inGroup) * 64 + j * 4 + l % 4, static_cast<int>((l / 4) % 2), value(l) - shift);
                } else if (m.nibbles_) {
                    put(panel + l * 16 + j % 16, j / 16, value(l) + unsignedShift);
                } else {
                    put(panel + l * nr + j, 0, value(l) + unsignedShift);  // the byte's bits are u's
                }
            }
            for (int64_t block = 0; block < m.blockCount_; ++block) {
                const int64_t q = (n / rowGroup) * blockCount + block;
                const float s = w.scale[sz(q)];
                const float offset = w.offset.empty() ? 0.0f : w.offset[sz(q)];
                const std::size_t at = slot(p, block, j);
                m.scale_[at] = s;
                if (!dynamic) {
                    const float unsignedOffset = offset + static_cast<float>(unsignedShift);
                    m.offset_[at] = unsignedOffset;
                    note(unsignedOffset);
                    if (std::floor(unsignedOffset) != unsignedOffset || std::abs(unsignedOffset) > 4194304.0f) m.integralOffsets_ = false;
                    continue;
                }
                const float o = offset - static_cast<float>(shift);
                note(o);
                int64_t sum = 0;
                for (int64_t l = block * bk; l < (block + 1) * bk; ++l) sum += value(l) - shift;
                m.offset_[at] = s * o;
                m.correction_[at] = s * (static_cast<float>(sum) - o * static_cast<float>(bk));
            }
        }
    }
    if (uniform && seen) {
        m.offsetStep_ = 0;
        if (dynamic) {
            m.offset_.clear();
            m.uniformOffset_ = common;
        } else {
            m.offset_.assign(32, common);
        }
    }
    // One integral offset whose integer terms fit 32 bits (|u| ≤ 255,
    // |t| ≤ 128 per input): the kernel folds it in exactly, and needs only
    // each column's correction summed over its blocks.
    m.folded_ = dynamic && m.offsetStep_ == 0 && std::floor(m.uniformOffset_) == m.uniformOffset_ &&
                (std::abs(m.uniformOffset_) * 255.0 + 32640.0) * static_cast<double>(m.blockLength_) < 2147483647.0;
    if (m.folded_) {
        std::vector<float> total(sz(panels * nr), 0.0f);
        for (int64_t p = 0; p < panels; ++p)
            for (int64_t block = 0; block < m.blockCount_; ++block)
                for (int j = 0; j < nr; ++j) total[sz(p * nr + j)] += m.correction_[slot(p, block, j)];
        m.correction_ = std::move(total);
    }
    return m;
}

int64_t QuantizedMatrix::groupsOfFour() const {
    const int64_t k4 = ceilDiv(k_, 4);
    return nibbles_ ? 2 * ceilDiv(k4, 2) : k4;
}

int64_t QuantizedMatrix::panelBytes() const {
    if (kind_ == Int8Products::dynamicActivations) return groupsOfFour() * 4 * 16 / (nibbles_ ? 2 : 1);
    return k_ * 32 / (nibbles_ ? 2 : 1);
}

std::size_t QuantizedMatrix::bytes() const {
    return panelBytes_ + (scale_.size() + offset_.size() + correction_.size()) * sizeof(float);
}

void QuantizedMatrix::multiply(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const {
    if (m <= 0 || n_ <= 0) return;
    if (k_ == 0) {
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < n_; ++j) {
                const float v = bias ? bias[j] : 0.0f;
                c.data[i * c.rowStride + j * c.columnStride] = c.halfRounding ? platform::dsp::roundToHalf(v) : v;
            }
        return;
    }
    if (kind_ == Int8Products::dynamicActivations) multiplyDynamic(a, m, c, bias, pool);
    else multiplyExact(a, m, c, bias, pool);
}

void QuantizedMatrix::multiplyExact(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const {
    const int nr = panelWidth_;
    // Strips of rows as even as kExactRows allows (9 rows: 5 and 4, not 8
    // and 1), so that no strip of a many-row product is one row alone: every
    // row of such a product sums in the same order, whatever the row count.
    const int64_t strips = ceilDiv(m, kExactRows), panels = ceilDiv(n_, nr), tiles = strips * panels;
    const int64_t stripRows = m / strips, longStrips = m % strips;  // the first longStrips strips have one row more
    if (m >= kExpandedRows) {
        // Many rows: each panel is expanded once to the float weights and
        // multiplied by the float kernels, so that dequantizing is paid once
        // per panel instead of once per strip of rows.
        const int width = packedPanelWidth();  // the float kernels' (32 or 16)
        forTiles(pool, panels, m * n_ * k_, [&](int64_t begin, int64_t end) {
            thread_local Buffer expanded;  // 64-byte aligned, as the float kernels load it
            if (expanded.capacity() < sz(k_ * nr) * sizeof(float)) expanded = Buffer(sz(k_ * nr) * sizeof(float));
            float* weights = static_cast<float*>(expanded.data());
            for (int64_t p = begin; p < end; ++p) {
                const int64_t j0 = p * nr, cols = std::min<int64_t>(nr, n_ - j0);
                const int64_t at = p * blockCount_ * nr;
                const int8_t* panel = panelData() + p * panelBytes();
                const float* offsets = offset_.data() + (offsetStep_ ? at : 0);
                if (width == nr && hasAvx512()) {
                    auto expand = nibbles_ ? entryPoint<F32x16, expandPanelLanes<F32x16, true>> : entryPoint<F32x16, expandPanelLanes<F32x16, false>>;
                    expand(panel, scale_.data() + at, offsets, offsetStep_, k_, blockLength_, weights);
                    PackedMatrix::overPanel(weights, k_, cols).multiply(a, m, c.fromColumn(j0), bias ? bias + j0 : nullptr, nullptr);
                    continue;
                }
                // Narrower float panels: the quantized one in parts.
                for (int first = 0; first < cols; first += width) {
                    auto expand = nibbles_ ? expandPanelPlain<true, false> : (signedBytes_ ? expandPanelPlain<false, true> : expandPanelPlain<false, false>);
                    expand(panel, scale_.data() + at, offsets, offsetStep_, k_, blockLength_, first, width, weights);
                    PackedMatrix::overPanel(weights, k_, std::min<int64_t>(width, cols - first))
                        .multiply(a, m, c.fromColumn(j0 + first), bias ? bias + j0 + first : nullptr, nullptr);
                }
            }
        });
        return;
    }
    forTiles(pool, tiles, m * n_ * k_, [&](int64_t begin, int64_t end) {
        alignas(64) float out[kExactRows * 32];
        for (int64_t t = begin; t < end; ++t) {
            const int64_t p = t / strips, s = t % strips;
            const int64_t i0 = s * stripRows + std::min(s, longStrips), j0 = p * nr;
            const int rows = static_cast<int>(stripRows + (s < longStrips ? 1 : 0));
            const int cols = static_cast<int>(std::min<int64_t>(nr, n_ - j0));
            const int64_t at = p * blockCount_ * nr;
            exactTile(rows, integralOffsets_, nibbles_, offsetStep_ == 0, signedBytes_)(a.data + i0 * a.rowStride, a.rowStride, a.columnStride, panelData() + p * panelBytes(),
                                              scale_.data() + at, offset_.data() + (offsetStep_ ? at : 0), offsetStep_, k_,
                                              blockLength_, out);
            storeTile(out, nr, rows, cols, c, i0, j0, bias);
        }
    });
}

void QuantizedMatrix::multiplyDynamic(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const {
    const int64_t k4 = groupsOfFour(), ldu = k4 * 4;
    // The quantized rows, per calling thread (kept between calls).
    thread_local std::vector<uint8_t> bytes;
    thread_local std::vector<QuantizedRow> rows;
    thread_local std::vector<int32_t> sums;
    thread_local std::vector<float> contiguous;
    bytes.resize(sz(m * ldu));
    rows.resize(sz(m));
    sums.resize(sz(m * blockCount_));
    // One row of the folded 4-bit case into a contiguous row: the whole
    // groups of four panels run as one stream, the rest as tiles.
    const bool rowStream = m == 1 && folded_ && nibbles_ && c.columnStride == 1 && !c.halfRounding && useVnni();
    // The stream's start is fetched while the row is quantized (the
    // stream keeps itself fetched ahead from there).
    if (rowStream && n_ >= kDynamicPanels * 16) startStream(panelData(), scale_.data(), blockCount_ > 1 && blockLength_ <= 64);
    for (int64_t i = 0; i < m; ++i) {
        const float* x = a.data + i * a.rowStride;
        if (a.columnStride != 1) {
            contiguous.resize(sz(k_));
            for (int64_t l = 0; l < k_; ++l) contiguous[sz(l)] = x[l * a.columnStride];
            x = contiguous.data();
        }
        uint8_t* u = bytes.data() + i * ldu;
        std::memset(u + k_, 0, sz(ldu - k_));  // the padding of the last groups
        QuantizedRow& row = rows[sz(i)];
        row = quantizeRow(x, k_, u);
        for (int64_t block = 0; block < blockCount_; ++block) {
            const int64_t l0 = block * blockLength_, l1 = std::min(k_, (block + 1) * blockLength_);
            const int32_t sum = byteSum(u + l0, l1 - l0);
            // The nibble kernel's signed bytes u - 128: x ≈ (minimum + 128 · step) + step · (u - 128).
            sums[sz(i * blockCount_ + block)] = nibbles_ ? sum - 128 * static_cast<int32_t>(l1 - l0) : sum;
        }
        if (nibbles_) {
            flipSignBits(u, k_);
            row.minimum += 128.0f * row.step;
        }
    }
    const int64_t panelBytes = this->panelBytes(), panelFloats = blockCount_ * 16, bk4 = blockCount_ == 1 ? k4 : blockLength_ / 4;
    const int64_t strips = ceilDiv(m, kDynamicRows), groups = ceilDiv(ceilDiv(n_, 16), kDynamicPanels), tiles = strips * groups;
    // The workers read this thread's buffers (a thread_local named inside
    // the lambda would be the worker's own).
    const uint8_t* quantized = bytes.data();
    const QuantizedRow* rowParameters = rows.data();
    const int32_t* rowSums = sums.data();
    const int64_t streamed = rowStream ? n_ / (kDynamicPanels * 16) : 0;
    if (streamed > 0)
        forTiles(pool, streamed, n_ * k_ / 8, [&](int64_t begin, int64_t end) {
            nibbleRows(quantized, rowParameters[0], rowSums, panelData(), kDynamicPanels * panelBytes, scale_.data(),
                       kDynamicPanels * panelFloats, static_cast<int32_t>(uniformOffset_), correction_.data(), k4, bk4, blockCount_, begin,
                       end, bias, c.data);
        });
    const int64_t first = streamed * strips;
    forTiles(pool, tiles - first, m * n_ * k_ / 8, [&](int64_t begin, int64_t end) {
        alignas(64) float out[kDynamicRows * kDynamicPanels * 16];
        for (int64_t t = first + begin; t < first + end; ++t) {
            const int64_t g = t / strips, s = t % strips;
            const int64_t i0 = s * kDynamicRows, p0 = g * kDynamicPanels, j0 = p0 * 16;
            const int rowCount = static_cast<int>(std::min<int64_t>(kDynamicRows, m - i0));
            const int panelCount = static_cast<int>(std::min<int64_t>(kDynamicPanels, ceilDiv(n_, 16) - p0));
            const int cols = static_cast<int>(std::min<int64_t>(panelCount * 16, n_ - j0));
            const int64_t at = p0 * panelFloats;
            dynamicKernel(rowCount, panelCount, folded_, nibbles_)(quantized + i0 * ldu, ldu, rowParameters + i0,
                                                          rowSums + i0 * blockCount_, panelData() + p0 * panelBytes,
                                                          scale_.data() + at, offsetStep_ ? offset_.data() + at : nullptr,
                                                          uniformOffset_, correction_.data() + (folded_ ? p0 * 16 : at),
                                                          k4, bk4, blockCount_, out);
            storeTile(out, panelCount * 16, rowCount, cols, c, i0, j0, bias);
        }
    });
}

std::shared_ptr<const WeightMatrix> constantWeight(OpBuilder& b, const Value& w, const std::string& name, int64_t firstRow,
                                                   int64_t rowCount) {
    if (auto q = b.quantized(w); q && q->shape.rank == 2) {
        if (auto m = QuantizedMatrix::fromRows(*q, firstRow, rowCount < 0 ? q->shape[0] - firstRow : rowCount,
                                              b.quantizedActivations() ? Int8Products::dynamicActivations : Int8Products::exact)) {
            b.consumed(w);
            return std::make_shared<const WeightMatrix>(std::move(*m));
        }
    }
    if (w.rank() != 2 || storageOf(w.dtype) != Storage::f32) b.fail(name + " must be a float matrix");
    return std::make_shared<const WeightMatrix>(packedConstantRows(b, w, name, firstRow, rowCount));
}

PackedMatrix packedConstantRows(OpBuilder& b, const Value& w, const std::string& name, int64_t firstRow, int64_t rowCount) {
    if (const MappedConstant* m = b.mapped(w); m && m->shape.rank >= 1 && m->shape[0] > 0) {
        // Straight from the weight file: no decoded copy of the whole tensor.
        const int64_t k = m->shape.count() / m->shape[0];
        const int64_t rows = rowCount < 0 ? m->shape[0] - firstRow : rowCount;
        m->file->prefetch(m->record);
        PackedMatrix packed = m->record.dtype == DType::fp16
                                  ? PackedMatrix::fromHalfRows(reinterpret_cast<const uint16_t*>(m->data()) + firstRow * k, rows, k, b.pool())
                                  : PackedMatrix::fromRows(reinterpret_cast<const float*>(m->data()) + firstRow * k, rows, k, b.pool());
        b.consumed(w);
        return packed;
    }
    const Tensor& t = b.constant(w, name);
    if (t.shape.rank < 1 || t.storage() != Storage::f32) b.fail(name + " must be a float tensor");
    const int64_t k = t.shape[0] > 0 ? t.count() / t.shape[0] : 0;
    const int64_t rows = rowCount < 0 ? t.shape[0] - firstRow : rowCount;
    PackedMatrix packed = PackedMatrix::fromRows(t.f32() + firstRow * k, rows, k, b.pool());
    b.consumed(w);
    return packed;
}

}  // namespace coreml::mil::ops
