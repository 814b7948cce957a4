// Matrix products against weights kept as 8-bit or 4-bit integers with block scales.
#include "platform/coreml/ops/QuantizedGemm.hpp"

// The intrinsics' "undefined" pass-through operands trip GCC's
// uninitialised-value analysis.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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

/// 32 weights (u - offset) of one panel row, without the scale.
template <WeightForm Form, bool Nibbles>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void unscaledWeights(const int8_t* q, __m512 c0, __m512 c1, __m512& w0,
                                                                                      __m512& w1) {
    if constexpr (Form == WeightForm::lookup) {
        static_assert(Nibbles);
        // The permutation reads only the low four bits of each index.
        const __m512i u = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
        w0 = _mm512_permutexvar_ps(u, c0);
        w1 = _mm512_permutexvar_ps(_mm512_srli_epi32(u, 4), c0);
        return;
    }
    __m512i u0, u1;
    if constexpr (Nibbles) {
        const __m512i u = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
        u0 = _mm512_and_si512(u, _mm512_set1_epi32(15));
        u1 = _mm512_srli_epi32(u, 4);
    } else {
        u0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
        u1 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16)));
    }
    if constexpr (Form == WeightForm::integral) {
        const __m512i bits = _mm512_set1_epi32(0x4B000000);
        w0 = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_or_si512(u0, bits)), c0);
        w1 = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_or_si512(u1, bits)), c1);
    } else {
        w0 = _mm512_sub_ps(_mm512_cvtepi32_ps(u0), c0);
        w1 = _mm512_sub_ps(_mm512_cvtepi32_ps(u1), c1);
    }
}

// out[MR][32] = Σ_l A(r, l) · w(l, j) with A(r, l) at a[r * rs + l * cs].
template <int MR, WeightForm Form, bool Nibbles>
__attribute__((target("avx512f,avx512bw"))) void exactTileAvx512(const float* a, int64_t rs, int64_t cs, const int8_t* panel,
                                                                 const float* scale, const float* offset, int64_t offsetStep, int64_t k,
                                                                 int64_t bk, float* out) {
    constexpr int64_t rb = kExactRowBytes<Nibbles>;
    constexpr bool registerTotals = MR <= kRegisterTotals;
    constexpr int T = registerTotals ? MR : 1;
    __m512 total0[T], total1[T];
#pragma GCC unroll 8
    for (int r = 0; r < T; ++r) total0[r] = total1[r] = _mm512_setzero_ps();
    if constexpr (!registerTotals) std::fill(out, out + MR * 32, 0.0f);
    const __m512 magic = _mm512_set1_ps(8388608.0f);
    for (int64_t l0 = 0, block = 0; l0 < k; l0 += bk, ++block) {
        __m512 c0 = _mm512_loadu_ps(offset + block * offsetStep), c1 = _mm512_loadu_ps(offset + block * offsetStep + 16);
        if constexpr (Form == WeightForm::integral) {
            c0 = _mm512_add_ps(c0, magic);
            c1 = _mm512_add_ps(c1, magic);
        } else if constexpr (Form == WeightForm::lookup) {
            const __m512 u = _mm512_cvtepi32_ps(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
            c0 = _mm512_sub_ps(u, c0);
        }
        __m512 acc0[MR], acc1[MR];
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) acc0[r] = acc1[r] = _mm512_setzero_ps();
        const int64_t l1 = std::min(k, l0 + bk);
        int64_t l = l0;
        if constexpr (MR == 1) {
            // One row: four chains of accumulators (l modulo 4) hide the
            // multiply-add latency.
            __m512 e0[3], e1[3];
            for (int c = 0; c < 3; ++c) e0[c] = e1[c] = _mm512_setzero_ps();
            for (; l + 4 <= l1; l += 4) {
                _mm_prefetch(reinterpret_cast<const char*>(panel + l * rb + kExactPrefetch * 32), _MM_HINT_T0);
                if constexpr (!Nibbles) _mm_prefetch(reinterpret_cast<const char*>(panel + l * rb + kExactPrefetch * 32 + 64), _MM_HINT_T0);
                __m512 w0, w1;
                unscaledWeights<Form, Nibbles>(panel + l * rb, c0, c1, w0, w1);
                const __m512 x0 = _mm512_set1_ps(a[l * cs]);
                acc0[0] = _mm512_fmadd_ps(x0, w0, acc0[0]);
                acc1[0] = _mm512_fmadd_ps(x0, w1, acc1[0]);
#pragma GCC unroll 3
                for (int c = 0; c < 3; ++c) {
                    unscaledWeights<Form, Nibbles>(panel + (l + 1 + c) * rb, c0, c1, w0, w1);
                    const __m512 x = _mm512_set1_ps(a[(l + 1 + c) * cs]);
                    e0[c] = _mm512_fmadd_ps(x, w0, e0[c]);
                    e1[c] = _mm512_fmadd_ps(x, w1, e1[c]);
                }
            }
            acc0[0] = _mm512_add_ps(_mm512_add_ps(acc0[0], e0[0]), _mm512_add_ps(e0[1], e0[2]));
            acc1[0] = _mm512_add_ps(_mm512_add_ps(acc1[0], e1[0]), _mm512_add_ps(e1[1], e1[2]));
        }
        for (; l < l1; ++l) {
            __m512 w0, w1;
            unscaledWeights<Form, Nibbles>(panel + l * rb, c0, c1, w0, w1);
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                const __m512 av = _mm512_set1_ps(a[r * rs + l * cs]);
                acc0[r] = _mm512_fmadd_ps(av, w0, acc0[r]);
                acc1[r] = _mm512_fmadd_ps(av, w1, acc1[r]);
            }
        }
        const __m512 s0 = _mm512_loadu_ps(scale + block * 32), s1 = _mm512_loadu_ps(scale + block * 32 + 16);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            if constexpr (registerTotals) {
                total0[r] = _mm512_fmadd_ps(acc0[r], s0, total0[r]);
                total1[r] = _mm512_fmadd_ps(acc1[r], s1, total1[r]);
            } else {
                _mm512_storeu_ps(out + r * 32, _mm512_fmadd_ps(acc0[r], s0, _mm512_loadu_ps(out + r * 32)));
                _mm512_storeu_ps(out + r * 32 + 16, _mm512_fmadd_ps(acc1[r], s1, _mm512_loadu_ps(out + r * 32 + 16)));
            }
        }
    }
    if constexpr (registerTotals) {
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            _mm512_storeu_ps(out + r * 32, total0[r]);
            _mm512_storeu_ps(out + r * 32 + 16, total1[r]);
        }
    }
}

using ExactTile = void (*)(const float*, int64_t, int64_t, const int8_t*, const float*, const float*, int64_t, int64_t, int64_t, float*);

template <WeightForm Form, bool Nibbles, int... R>
constexpr auto exactAvx512(std::integer_sequence<int, R...>) {
    return std::array<ExactTile, sizeof...(R)>{exactTileAvx512<R + 1, Form, Nibbles>...};
}
/// The float weights of an exact panel, [k][nr], in the float kernels' layout.
template <bool Nibbles>
__attribute__((target("avx512f,avx512bw"))) void expandPanel(const int8_t* panel, const float* scale, const float* offset,
                                                             int64_t offsetStep, int64_t k, int64_t bk, float* out) {
    for (int64_t l0 = 0, block = 0; l0 < k; l0 += bk, ++block) {
        const __m512 s0 = _mm512_loadu_ps(scale + block * 32), s1 = _mm512_loadu_ps(scale + block * 32 + 16);
        const __m512 o0 = _mm512_loadu_ps(offset + block * offsetStep), o1 = _mm512_loadu_ps(offset + block * offsetStep + 16);
        for (int64_t l = l0; l < std::min(k, l0 + bk); ++l) {
            __m512 w0, w1;
            unscaledWeights<WeightForm::converted, Nibbles>(panel + l * kExactRowBytes<Nibbles>, o0, o1, w0, w1);
            _mm512_storeu_ps(out + l * 32, _mm512_mul_ps(w0, s0));
            _mm512_storeu_ps(out + l * 32 + 16, _mm512_mul_ps(w1, s1));
        }
    }
}

// The AVX2 exact kernels: the same sums in the same order, over chunks of
// the 32-wide panel (16 columns for up to four rows, 8 beyond), so that the
// accumulators fit the 16 vector registers. A block's totals are kept in
// the output buffer (the same multiply-adds as in registers). Nibble panels
// keep columns 16 to 31 in the high nibbles (`High`).

/// 8 weights (u - offset) of one panel row from `q`, without the scale.
template <WeightForm Form, bool Nibbles, bool High>
__attribute__((target("avx2,fma"), always_inline)) inline __m256 unscaledWeights8(const int8_t* q, __m256 c) {
    if constexpr (Form == WeightForm::signedBytes) return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
    __m256i u = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
    if constexpr (Nibbles) u = High ? _mm256_srli_epi32(u, 4) : _mm256_and_si256(u, _mm256_set1_epi32(15));
    if constexpr (Form == WeightForm::integral) return _mm256_sub_ps(_mm256_castsi256_ps(_mm256_or_si256(u, _mm256_set1_epi32(0x4B000000))), c);
    else return _mm256_sub_ps(_mm256_cvtepi32_ps(u), c);
}

/// out[r * 32 + j], j < 8 V: the columns of the chunk at `q` (the panel's
/// bytes of its first column), its offsets, scales and outputs from there.
template <int MR, WeightForm Form, bool Nibbles, bool High, int V>
__attribute__((target("avx2,fma"))) void exactChunkAvx2(const float* a, int64_t rs, int64_t cs, const int8_t* q, const float* scale,
                                                         const float* offset, int64_t offsetStep, int64_t k, int64_t bk, float* out) {
    constexpr int64_t rb = kExactRowBytes<Nibbles>;
    for (int r = 0; r < MR; ++r) std::fill(out + r * 32, out + r * 32 + 8 * V, 0.0f);
    for (int64_t l0 = 0, block = 0; l0 < k; l0 += bk, ++block) {
        __m256 c[V];
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) {
            c[v] = _mm256_loadu_ps(offset + block * offsetStep + 8 * v);
            if constexpr (Form == WeightForm::integral) c[v] = _mm256_add_ps(c[v], _mm256_set1_ps(8388608.0f));
        }
        __m256 acc[MR][V];
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
        const int64_t l1 = std::min(k, l0 + bk);
        int64_t l = l0;
        if constexpr (MR == 1) {
            // Four chains (l modulo 4), as the AVX-512 kernel sums one row.
            __m256 e[3][V];
            for (int t = 0; t < 3; ++t)
                for (int v = 0; v < V; ++v) e[t][v] = _mm256_setzero_ps();
            for (; l + 4 <= l1; l += 4) {
                _mm_prefetch(reinterpret_cast<const char*>(q + (l + kExactPrefetch) * rb), _MM_HINT_T0);
                if constexpr (!Nibbles) _mm_prefetch(reinterpret_cast<const char*>(q + (l + kExactPrefetch) * rb + 64), _MM_HINT_T0);
                const __m256 x0 = _mm256_set1_ps(a[l * cs]);
#pragma GCC unroll 2
                for (int v = 0; v < V; ++v) acc[0][v] = _mm256_fmadd_ps(x0, unscaledWeights8<Form, Nibbles, High>(q + l * rb + 8 * v, c[v]), acc[0][v]);
#pragma GCC unroll 3
                for (int t = 0; t < 3; ++t) {
                    const __m256 x = _mm256_set1_ps(a[(l + 1 + t) * cs]);
#pragma GCC unroll 2
                    for (int v = 0; v < V; ++v)
                        e[t][v] = _mm256_fmadd_ps(x, unscaledWeights8<Form, Nibbles, High>(q + (l + 1 + t) * rb + 8 * v, c[v]), e[t][v]);
                }
            }
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) acc[0][v] = _mm256_add_ps(_mm256_add_ps(acc[0][v], e[0][v]), _mm256_add_ps(e[1][v], e[2][v]));
        }
        for (; l < l1; ++l) {
            __m256 w[V];
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) w[v] = unscaledWeights8<Form, Nibbles, High>(q + l * rb + 8 * v, c[v]);
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                const __m256 x = _mm256_set1_ps(a[r * rs + l * cs]);
#pragma GCC unroll 2
                for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(x, w[v], acc[r][v]);
            }
        }
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) {
            const __m256 s = _mm256_loadu_ps(scale + block * 32 + 8 * v);
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r)
                _mm256_storeu_ps(out + r * 32 + 8 * v, _mm256_fmadd_ps(acc[r][v], s, _mm256_loadu_ps(out + r * 32 + 8 * v)));
        }
    }
}

template <int MR, WeightForm Form, bool Nibbles>
void exactTileAvx2(const float* a, int64_t rs, int64_t cs, const int8_t* panel, const float* scale, const float* offset,
                   int64_t offsetStep, int64_t k, int64_t bk, float* out) {
    constexpr int V = MR <= 4 ? 2 : 1;
    for (int first = 0; first < 32; first += 8 * V) {
        const int8_t* q = panel + (Nibbles ? first % 16 : first);
        auto chunk = Nibbles && first >= 16 ? exactChunkAvx2<MR, Form, Nibbles, true, V> : exactChunkAvx2<MR, Form, Nibbles, false, V>;
        chunk(a, rs, cs, q, scale + first, offset + first, offsetStep, k, bk, out + first);
    }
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

template <WeightForm Form, bool Nibbles, int... R>
constexpr auto exactAvx2(std::integer_sequence<int, R...>) {
    return std::array<ExactTile, sizeof...(R)>{exactTileAvx2<R + 1, Form, Nibbles>...};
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
            exactAvx512<WeightForm::converted, false>(tiles), exactAvx512<WeightForm::integral, false>(tiles),
            exactAvx512<WeightForm::converted, true>(tiles),  exactAvx512<WeightForm::integral, true>(tiles),
            exactAvx512<WeightForm::lookup, true>(tiles),
        };
        if (nibbles && oneOffset) return tables[4][sz(rows - 1)];
        return tables[sz((nibbles ? 2 : 0) + (integral ? 1 : 0))][sz(rows - 1)];
    }
    if (hasAvx2()) {
        static const std::array<std::array<ExactTile, kExactRows>, 5> tables{
            exactAvx2<WeightForm::converted, false>(tiles), exactAvx2<WeightForm::integral, false>(tiles),
            exactAvx2<WeightForm::converted, true>(tiles), exactAvx2<WeightForm::integral, true>(tiles),
            exactAvx2<WeightForm::signedBytes, false>(tiles)};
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

/// out[MR][NP · 16]: products of MR quantized rows (u, `ldu` bytes apart,
/// sums of u per block in `usum`) with a group of NP panels stored
/// interleaved, [K/4][NP][16][4] bytes, so that one row reads the weights
/// as one stream. 4-bit panels (`Nibbles`) hold two groups of four inputs
/// in one such line, [K/8][NP][16][4]: the first group in the low nibbles,
/// the next in the high ones (k4 and bk4 are then even). With nibbles the
/// rows come as signed bytes u - 128 (their minimum and sums shifted to
/// match) and the weights are the unsigned operand: the high nibbles are
/// then used in place, as 16 times their value, without a shift. The
/// group's scales, corrections and offsets come [block][NP][16].
template <int MR, int NP, OffsetForm Form, bool Nibbles>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void dynamicTile(const uint8_t* u, int64_t ldu, const QuantizedRow* rows,
                                                                       const int32_t* usum, const int8_t* panels,
                                                                       const float* scale, const float* scaledOffset,
                                                                       float uniformOffset, const float* correction,
                                                                       int64_t k4, int64_t bk4,
                                                                       int64_t blocks, float* out) {
    __m512 y[MR][NP];
    #pragma GCC unroll 4
    for (int r = 0; r < MR; ++r)
        #pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) y[r][p] = _mm512_setzero_ps();
    const int32_t offset = static_cast<int32_t>(uniformOffset);  // folded: integral
    for (int64_t block = 0; block < blocks; ++block) {
        __m512i acc[MR][NP];
        #pragma GCC unroll 4
        for (int r = 0; r < MR; ++r)
            #pragma GCC unroll 4
            for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_setzero_si512();
        const int64_t g1 = std::min(k4, (block + 1) * bk4);
        if constexpr (Nibbles) {
            // The high nibbles sum into accumulators of their own, so that
            // twice as many independent chains hide the latency.
            __m512i high[MR][NP];
            #pragma GCC unroll 4
            for (int r = 0; r < MR; ++r)
                #pragma GCC unroll 4
                for (int p = 0; p < NP; ++p) high[r][p] = _mm512_setzero_si512();
            const __m512i low4 = _mm512_set1_epi8(0x0F), high4 = _mm512_set1_epi8(static_cast<char>(0xF0));
            // Pairs of groups: g1 and the block's start are even.
            const int8_t* line = panels + (block * bk4 / 2) * NP * 64;
            for (int64_t g = block * bk4; g < g1; g += 2, line += NP * 64) {
                __m512i x0[MR], x1[MR];
                #pragma GCC unroll 4
                for (int r = 0; r < MR; ++r) {
                    int32_t four[2];
                    std::memcpy(four, u + r * ldu + g * 4, 8);
                    x0[r] = _mm512_set1_epi32(four[0]);
                    x1[r] = _mm512_set1_epi32(four[1]);
                }
                #pragma GCC unroll 4
                for (int p = 0; p < NP; ++p) {
                    _mm_prefetch(reinterpret_cast<const char*>(line + (kPrefetchGroups * NP + p) * 64), _MM_HINT_T0);
                    const __m512i w = _mm512_loadu_si512(line + p * 64);
                    const __m512i lo = _mm512_and_si512(w, low4), hi = _mm512_and_si512(w, high4);
                    #pragma GCC unroll 4
                    for (int r = 0; r < MR; ++r) {
                        acc[r][p] = _mm512_dpbusd_epi32(acc[r][p], lo, x0[r]);
                        high[r][p] = _mm512_dpbusd_epi32(high[r][p], hi, x1[r]);
                    }
                }
            }
            // The high sums are 16 times theirs, exactly.
            #pragma GCC unroll 4
            for (int r = 0; r < MR; ++r)
                #pragma GCC unroll 4
                for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_add_epi32(acc[r][p], _mm512_srai_epi32(high[r][p], 4));
        }
        for (int64_t g = block * bk4; !Nibbles && g < g1; ++g) {
            __m512i x[MR];
            #pragma GCC unroll 4
            for (int r = 0; r < MR; ++r) {
                int32_t four;
                std::memcpy(&four, u + r * ldu + g * 4, 4);
                x[r] = _mm512_set1_epi32(four);
            }
            const int8_t* line = panels + g * NP * 64;
            #pragma GCC unroll 4
            for (int p = 0; p < NP; ++p) {
                _mm_prefetch(reinterpret_cast<const char*>(line + (kPrefetchGroups * NP + p) * 64), _MM_HINT_T0);
                const __m512i w = _mm512_loadu_si512(line + p * 64);
                #pragma GCC unroll 4
                for (int r = 0; r < MR; ++r) acc[r][p] = _mm512_dpbusd_epi32(acc[r][p], x[r], w);
            }
        }
        #pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) {
            const int64_t at = block * NP * 16 + p * 16;  // [block][panel][16] within the group
            const __m512 s = _mm512_loadu_ps(scale + at);
            if constexpr (Form == OffsetForm::folded) {
                #pragma GCC unroll 4
                for (int r = 0; r < MR; ++r) {
                    const __m512i exact = _mm512_sub_epi32(acc[r][p], _mm512_set1_epi32(offset * usum[r * blocks + block]));
                    y[r][p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(exact), s, y[r][p]);
                }
                continue;
            }
            const __m512 c = _mm512_loadu_ps(correction + at);
            #pragma GCC unroll 4
            for (int r = 0; r < MR; ++r) {
                const __m512 total = _mm512_cvtepi32_ps(acc[r][p]);
                y[r][p] = _mm512_fmadd_ps(total, _mm512_mul_ps(s, _mm512_set1_ps(rows[r].step)), y[r][p]);
                y[r][p] = _mm512_fmadd_ps(c, _mm512_set1_ps(rows[r].minimum), y[r][p]);
                const float shift = rows[r].step * static_cast<float>(usum[r * blocks + block]);
                // One offset for the whole matrix: scale · offset is formed here
                // (the same product the stored values hold).
                const __m512 so = scaledOffset ? _mm512_loadu_ps(scaledOffset + at) : _mm512_mul_ps(s, _mm512_set1_ps(uniformOffset));
                y[r][p] = _mm512_fnmadd_ps(so, _mm512_set1_ps(shift), y[r][p]);
            }
        }
    }
    if constexpr (Form == OffsetForm::folded) {
        // Σ_blocks scale · (Σ u·t − o·Σ u) · step + minimum · Σ_blocks correction.
        #pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) {
            const __m512 c = _mm512_loadu_ps(correction + p * 16);
            #pragma GCC unroll 4
            for (int r = 0; r < MR; ++r)
                y[r][p] = _mm512_fmadd_ps(y[r][p], _mm512_set1_ps(rows[r].step), _mm512_mul_ps(c, _mm512_set1_ps(rows[r].minimum)));
        }
    }
    #pragma GCC unroll 4
    for (int r = 0; r < MR; ++r)
        #pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) _mm512_storeu_ps(out + r * NP * 16 + p * 16, y[r][p]);
}

using DynamicTile = void (*)(const uint8_t*, int64_t, const QuantizedRow*, const int32_t*, const int8_t*, const float*,
                             const float*, float, const float*, int64_t, int64_t, int64_t, float*);

template <OffsetForm Form, bool Nibbles, int... I>
constexpr auto dynamicTable(std::integer_sequence<int, I...>) {
    return std::array<DynamicTile, sizeof...(I)>{dynamicTile<I / kDynamicPanels + 1, I % kDynamicPanels + 1, Form, Nibbles>...};
}

// The dynamic kernel without VNNI: the same integer sums (exact in any
// order) and the same float steps, element for element, over sub-tiles of
// the group of panels small enough for 16 registers. 8-bit weights are
// widened to 16 bits and multiplied by the rows' bytes with vpmaddwd (the
// 8-bit product vpmaddubsw would saturate on them); 4-bit ones, as the
// unsigned operand against the rows' signed bytes, go through vpmaddubsw,
// whose pair sums (at most 2 · 15 · 128) cannot saturate. The outputs
// build up in `out`, rows `ldo` floats apart.

/// Adds one block's integer sums acc (8 columns) to out as dynamicTile does.
template <OffsetForm Form>
__attribute__((target("avx2,fma"), always_inline)) inline void dynamicBlockStepAvx2(__m256i acc, const QuantizedRow& row, int32_t usum,
                                                                                   const float* scale, const float* scaledOffset,
                                                                                   float uniformOffset, const float* correction,
                                                                                   float* out) {
    const __m256 s = _mm256_loadu_ps(scale);
    __m256 y = _mm256_loadu_ps(out);
    if constexpr (Form == OffsetForm::folded) {
        const __m256i exact = _mm256_sub_epi32(acc, _mm256_set1_epi32(static_cast<int32_t>(uniformOffset) * usum));
        y = _mm256_fmadd_ps(_mm256_cvtepi32_ps(exact), s, y);
    } else {
        y = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc), _mm256_mul_ps(s, _mm256_set1_ps(row.step)), y);
        y = _mm256_fmadd_ps(_mm256_loadu_ps(correction), _mm256_set1_ps(row.minimum), y);
        const __m256 so = scaledOffset ? _mm256_loadu_ps(scaledOffset) : _mm256_mul_ps(s, _mm256_set1_ps(uniformOffset));
        y = _mm256_fnmadd_ps(so, _mm256_set1_ps(row.step * static_cast<float>(usum)), y);
    }
    _mm256_storeu_ps(out, y);
}

/// Panels [p0, p0 + P) of a group of np interleaved panels for MR rows.
template <int MR, int P, OffsetForm Form, bool Nibbles>
__attribute__((target("avx2,fma"))) void dynamicSubTileAvx2(const uint8_t* u, int64_t ldu, const QuantizedRow* rows, const int32_t* usum,
                                                             const int8_t* panels, int np, int p0, const float* scale,
                                                             const float* scaledOffset, float uniformOffset, const float* correction,
                                                             int64_t k4, int64_t bk4, int64_t blocks, float* out, int64_t ldo) {
    // 8-bit: per panel four sums of 4 columns × 2 halves of the group of
    // four inputs (lanes [column][half]); 4-bit: two sums of 8 columns.
    constexpr int A = Nibbles ? 2 : 4;
    for (int r = 0; r < MR; ++r) std::fill(out + r * ldo + p0 * 16, out + r * ldo + (p0 + P) * 16, 0.0f);
    for (int64_t block = 0; block < blocks; ++block) {
        __m256i acc[MR][P][A];
#pragma GCC unroll 2
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
            for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
                for (int q = 0; q < A; ++q) acc[r][p][q] = _mm256_setzero_si256();
        const int64_t g1 = std::min(k4, (block + 1) * bk4);
        if constexpr (Nibbles) {
            const __m256i low4 = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
            const int8_t* line = panels + (block * bk4 / 2) * np * 64 + p0 * 64;
            for (int64_t g = block * bk4; g < g1; g += 2, line += np * 64) {
                __m256i x0[MR], x1[MR];
#pragma GCC unroll 2
                for (int r = 0; r < MR; ++r) {
                    int32_t four[2];
                    std::memcpy(four, u + r * ldu + g * 4, 8);
                    x0[r] = _mm256_set1_epi32(four[0]);
                    x1[r] = _mm256_set1_epi32(four[1]);
                }
#pragma GCC unroll 4
                for (int p = 0; p < P; ++p) {
                    _mm_prefetch(reinterpret_cast<const char*>(line + (kPrefetchGroups * np + p) * 64), _MM_HINT_T0);
#pragma GCC unroll 2
                    for (int q = 0; q < 2; ++q) {
                        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + p * 64 + q * 32));
                        const __m256i lo = _mm256_and_si256(w, low4), hi = _mm256_and_si256(_mm256_srli_epi16(w, 4), low4);
#pragma GCC unroll 2
                        for (int r = 0; r < MR; ++r) {
                            const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(lo, x0[r]), _mm256_maddubs_epi16(hi, x1[r]));
                            acc[r][p][q] = _mm256_add_epi32(acc[r][p][q], _mm256_madd_epi16(pairs, ones));
                        }
                    }
                }
            }
        } else {
            for (int64_t g = block * bk4; g < g1; ++g) {
                __m256i x[MR];
#pragma GCC unroll 2
                for (int r = 0; r < MR; ++r) {
                    int32_t four;
                    std::memcpy(&four, u + r * ldu + g * 4, 4);
                    x[r] = _mm256_broadcastq_epi64(_mm_cvtepu8_epi16(_mm_cvtsi32_si128(four)));
                }
                const int8_t* line = panels + (g * np + p0) * 64;
#pragma GCC unroll 4
                for (int p = 0; p < P; ++p) {
                    _mm_prefetch(reinterpret_cast<const char*>(line + (kPrefetchGroups * np + p) * 64), _MM_HINT_T0);
#pragma GCC unroll 4
                    for (int q = 0; q < 4; ++q) {
                        const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + p * 64 + q * 16)));
#pragma GCC unroll 2
                        for (int r = 0; r < MR; ++r) acc[r][p][q] = _mm256_add_epi32(acc[r][p][q], _mm256_madd_epi16(w, x[r]));
                    }
                }
            }
        }
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) {
            const int64_t at = block * np * 16 + (p0 + p) * 16;  // [block][panel][16] within the group
#pragma GCC unroll 2
            for (int r = 0; r < MR; ++r) {
                __m256i sums[2];
                if constexpr (Nibbles) {
                    sums[0] = acc[r][p][0];
                    sums[1] = acc[r][p][1];
                } else {
                    // [column][half] pairs to one sum per column, in column order.
                    sums[0] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[r][p][0], acc[r][p][1]), 0xD8);
                    sums[1] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[r][p][2], acc[r][p][3]), 0xD8);
                }
#pragma GCC unroll 2
                for (int h = 0; h < 2; ++h)
                    dynamicBlockStepAvx2<Form>(sums[h], rows[r], usum[r * blocks + block], scale + at + 8 * h,
                                               scaledOffset ? scaledOffset + at + 8 * h : nullptr, uniformOffset,
                                               Form == OffsetForm::folded ? nullptr : correction + at + 8 * h,
                                               out + r * ldo + (p0 + p) * 16 + 8 * h);
            }
        }
    }
    if constexpr (Form == OffsetForm::folded) {
        for (int p = 0; p < P; ++p)
            for (int r = 0; r < MR; ++r)
                for (int h = 0; h < 2; ++h) {
                    float* y = out + r * ldo + (p0 + p) * 16 + 8 * h;
                    const __m256 c = _mm256_loadu_ps(correction + (p0 + p) * 16 + 8 * h);
                    _mm256_storeu_ps(y, _mm256_fmadd_ps(_mm256_loadu_ps(y), _mm256_set1_ps(rows[r].step),
                                                        _mm256_mul_ps(c, _mm256_set1_ps(rows[r].minimum))));
                }
    }
}

/// dynamicTile's result without VNNI: the group's NP panels in sub-tiles
/// of at most eight integer accumulators.
template <int MR, int NP, OffsetForm Form, bool Nibbles>
void dynamicTileAvx2(const uint8_t* u, int64_t ldu, const QuantizedRow* rows, const int32_t* usum, const int8_t* panels, const float* scale,
                     const float* scaledOffset, float uniformOffset, const float* correction, int64_t k4, int64_t bk4, int64_t blocks,
                     float* out) {
    constexpr int P = std::max(1, 8 / (MR * (Nibbles ? 2 : 4)));
    for (int p0 = 0; p0 < NP; p0 += P) {
        const int count = std::min(P, NP - p0);
        auto run = [&](auto width) {
            dynamicSubTileAvx2<MR, decltype(width)::value, Form, Nibbles>(u, ldu, rows, usum, panels, NP, p0, scale, scaledOffset,
                                                                          uniformOffset, correction, k4, bk4, blocks, out, NP * 16);
        };
        if (count >= 4) run(std::integral_constant<int, std::min(P, 4)>{});
        else if (count == 3) run(std::integral_constant<int, std::min(P, 3)>{});
        else if (count == 2) run(std::integral_constant<int, std::min(P, 2)>{});
        else run(std::integral_constant<int, 1>{});
    }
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
constexpr auto dynamicTableAvx2(std::integer_sequence<int, I...>) {
    return std::array<DynamicTile, sizeof...(I)>{dynamicTileAvx2<I / kDynamicPanels + 1, I % kDynamicPanels + 1, Form, Nibbles>...};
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
        static const Tables tables{dynamicTable<OffsetForm::perBlock, false>(tiles), dynamicTable<OffsetForm::folded, false>(tiles),
                                   dynamicTable<OffsetForm::perBlock, true>(tiles), dynamicTable<OffsetForm::folded, true>(tiles)};
        return tables[form][tile];
    }
    if (hasAvx2()) {
        static const Tables tables{dynamicTableAvx2<OffsetForm::perBlock, false>(tiles), dynamicTableAvx2<OffsetForm::folded, false>(tiles),
                                   dynamicTableAvx2<OffsetForm::perBlock, true>(tiles), dynamicTableAvx2<OffsetForm::folded, true>(tiles)};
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
    m.panels_ = Buffer(m.panelBytes_);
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
                    if (nibbles_) expandPanel<true>(panel, scale_.data() + at, offsets, offsetStep_, k_, blockLength_, weights);
                    else expandPanel<false>(panel, scale_.data() + at, offsets, offsetStep_, k_, blockLength_, weights);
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
