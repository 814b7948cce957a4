#pragma once

// Vector lanes for the kernels written once for both vector levels.
//
// A kernel body is a template over a float lane type, F32x16 (AVX-512) or
// F32x8 (AVX2), and uses only the operations below: loads and stores (whole,
// of the first lanes, under a mask), arithmetic (the operators and fma round
// exactly as the instructions do; there is no contraction), comparisons to
// masks, selections, reductions and the few shuffles the kernels need. Where
// a kernel's result depends on its lanes' order across the vector (a sum
// over lanes), the AVX2 level uses Halves<F32x8>, sixteen lanes as two
// vectors of eight, whose reductions add in the order F32x16's do.
//
// A body is a plain template; entryPoint<F, body<F>> is the function that
// runs it at F's level (F32x16, F32x8, or Vnni for the AVX-512 kernels with
// vpdpbusd): the level's target attribute and `flatten`, which inlines the
// body and every lane operation into it. The operations carry the level's
// target, so they cannot be inlined into the body on its own, and the body
// carries none: a body is only ever called through an entry point (a call
// between the two would pass the vectors as neither side expects, which is
// what GCC's -Wpsabi notes on these files are about; the build silences
// them). Choices a body makes per level (tile shapes, sums kept in
// registers) follow from F::kLanes and F::kRegisters.

// GCC 12's intrinsic headers give the masked and widening forms an
// undefined vector (_mm512_undefined_ps() and the like) as the operand
// whose lanes the instruction overwrites; once inlined into a body, GCC
// reports that operand as used uninitialised. No lane of it is read.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

/// The instruction sets of the levels' entry points.
#define LANES_AVX512_ISA "avx512f,avx512bw,avx512dq,avx512vl,fma,f16c"
#define LANES_AVX2_ISA "avx2,fma,f16c"
#define LANES_AVX512_VNNI_ISA LANES_AVX512_ISA ",avx512vnni"
#define LANES_AVX512 gnu::target(LANES_AVX512_ISA), gnu::flatten
#define LANES_AVX512_VNNI gnu::target(LANES_AVX512_VNNI_ISA), gnu::flatten
#define LANES_AVX2 gnu::target(LANES_AVX2_ISA), gnu::flatten

// The lane operations themselves.
#define LANES_OP512 [[gnu::target(LANES_AVX512_ISA)]] inline
#define LANES_OP256 [[gnu::target(LANES_AVX2_ISA)]] inline
#define LANES_VNNI_OP [[gnu::target(LANES_AVX512_VNNI_ISA)]] inline

namespace coreml::mil::ops {

/// All bits set in the first min(left, 8) of eight 32-bit lanes (for
/// _mm256_maskload_ps / _mm256_maskstore_ps, which neither read nor write
/// the other lanes' memory).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i laneMask8(int64_t left) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<int64_t>(left, 0, 8))), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

/// Loads the first min(left, 8) floats, zero in the other lanes; stores as
/// many (whole vectors without the masked forms, which are slow on some
/// processors).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 load8(const float* p, int64_t left) {
    return left >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, laneMask8(left));
}
[[gnu::target("avx2"), gnu::always_inline]] inline void store8(float* p, int64_t left, __m256 v) {
    if (left >= 8) _mm256_storeu_ps(p, v);
    else _mm256_maskstore_ps(p, laneMask8(left), v);
}

// ------------------------------------------------------------------ AVX-512

/// A mask of 16 lanes.
struct M16 {
    __mmask16 m;
};
LANES_OP512 M16 operator|(M16 a, M16 b) { return {static_cast<__mmask16>(a.m | b.m)}; }
/// Bit i set where lane i is.
LANES_OP512 unsigned bits(M16 a) { return a.m; }

/// 16 signed 32-bit integers.
struct I32x16 {
    __m512i v;
    LANES_OP512 static I32x16 broadcast(int32_t x) { return {_mm512_set1_epi32(x)}; }
    LANES_OP512 static I32x16 zero() { return {_mm512_setzero_si512()}; }
    /// 0, 1, ..., 15.
    LANES_OP512 static I32x16 iota() { return {_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)}; }
    /// 16 bytes from p, zero-extended (Signed: sign-extended).
    template <bool Signed = false>
    LANES_OP512 static I32x16 widenBytes(const void* p) {
        const __m128i b = _mm_loadu_si128(static_cast<const __m128i*>(p));
        return {Signed ? _mm512_cvtepi8_epi32(b) : _mm512_cvtepu8_epi32(b)};
    }
};
LANES_OP512 I32x16 operator+(I32x16 a, I32x16 b) { return {_mm512_add_epi32(a.v, b.v)}; }
LANES_OP512 I32x16 operator-(I32x16 a, I32x16 b) { return {_mm512_sub_epi32(a.v, b.v)}; }
LANES_OP512 I32x16 operator&(I32x16 a, I32x16 b) { return {_mm512_and_si512(a.v, b.v)}; }
LANES_OP512 I32x16 operator|(I32x16 a, I32x16 b) { return {_mm512_or_si512(a.v, b.v)}; }
LANES_OP512 I32x16 operator^(I32x16 a, I32x16 b) { return {_mm512_xor_si512(a.v, b.v)}; }
template <int N>
LANES_OP512 I32x16 shiftLeft(I32x16 a) { return {_mm512_slli_epi32(a.v, N)}; }
/// Logical shift.
template <int N>
LANES_OP512 I32x16 shiftRight(I32x16 a) { return {_mm512_srli_epi32(a.v, N)}; }
/// Lanes whose lowest bit is set.
LANES_OP512 M16 lowBitSet(I32x16 a) { return {_mm512_test_epi32_mask(a.v, _mm512_set1_epi32(1))}; }

/// Eight doubles.
struct F64x8 {
    __m512d v;
    static constexpr int kLanes = 8;
    LANES_OP512 static F64x8 broadcast(double x) { return {_mm512_set1_pd(x)}; }
    LANES_OP512 static F64x8 zero() { return {_mm512_setzero_pd()}; }
    /// Eight floats from p, widened.
    LANES_OP512 static F64x8 widen(const float* p) { return {_mm512_cvtps_pd(_mm256_loadu_ps(p))}; }
    LANES_OP512 static F64x8 load(const double* p) { return {_mm512_loadu_pd(p)}; }
};
LANES_OP512 void store(double* p, F64x8 a) { _mm512_storeu_pd(p, a.v); }
LANES_OP512 F64x8 operator+(F64x8 a, F64x8 b) { return {_mm512_add_pd(a.v, b.v)}; }
LANES_OP512 F64x8 operator-(F64x8 a, F64x8 b) { return {_mm512_sub_pd(a.v, b.v)}; }
LANES_OP512 F64x8 operator*(F64x8 a, F64x8 b) { return {_mm512_mul_pd(a.v, b.v)}; }
LANES_OP512 double reduceAdd(F64x8 a) { return _mm512_reduce_add_pd(a.v); }
/// The lanes rounded to floats, stored at p.
LANES_OP512 void storeNarrowed(float* p, F64x8 a) { _mm256_storeu_ps(p, _mm512_cvtpd_ps(a.v)); }

/// 16 floats.
struct F32x16 {
    __m512 v;
    static constexpr int kLanes = 16;
    /// The vector registers of the level.
    static constexpr int kRegisters = 32;
    using Mask = M16;
    using Ints = I32x16;
    using Doubles = F64x8;

    LANES_OP512 static F32x16 load(const float* p) { return {_mm512_loadu_ps(p)}; }
    LANES_OP512 static F32x16 loadAligned(const float* p) { return {_mm512_load_ps(p)}; }
    /// The lanes of `m` from p (no other memory read), zero elsewhere.
    LANES_OP512 static F32x16 loadMasked(const float* p, M16 m) { return {_mm512_maskz_loadu_ps(m.m, p)}; }
    /// 16 fp16 values from p, widened.
    LANES_OP512 static F32x16 loadHalf(const uint16_t* p) { return {_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))}; }
    LANES_OP512 static F32x16 broadcast(float x) { return {_mm512_set1_ps(x)}; }
    LANES_OP512 static F32x16 zero() { return {_mm512_setzero_ps()}; }
    /// The lanes of index i in [lo, hi) (lanes counted from `first`).
    LANES_OP512 static M16 lanesIn(int64_t lo, int64_t hi, int64_t first) {
        const int64_t a = std::clamp<int64_t>(lo - first, 0, 16), b = std::clamp<int64_t>(hi - first, 0, 16);
        return {static_cast<__mmask16>(b > a ? ((1u << b) - 1u) & ~((1u << a) - 1u) : 0u)};
    }
    /// The first min(count, 16) lanes (none for count <= 0).
    LANES_OP512 static M16 first(int64_t count) { return {static_cast<__mmask16>((1u << std::clamp<int64_t>(count, 0, 16)) - 1u)}; }
    /// The first min(count, 16) floats from p, zero in the other lanes (no
    /// other memory read; a whole vector with a plain load).
    LANES_OP512 static F32x16 loadFirst(const float* p, int64_t count) { return count >= 16 ? load(p) : loadMasked(p, first(count)); }
};
LANES_OP512 void store(float* p, F32x16 a) { _mm512_storeu_ps(p, a.v); }
LANES_OP512 void storeAligned(float* p, F32x16 a) { _mm512_store_ps(p, a.v); }
/// The lanes of `m` to p (no other memory written).
LANES_OP512 void storeMasked(float* p, M16 m, F32x16 a) { _mm512_mask_storeu_ps(p, m.m, a.v); }

LANES_OP512 F32x16 operator+(F32x16 a, F32x16 b) { return {_mm512_add_ps(a.v, b.v)}; }
LANES_OP512 F32x16 operator-(F32x16 a, F32x16 b) { return {_mm512_sub_ps(a.v, b.v)}; }
LANES_OP512 F32x16 operator*(F32x16 a, F32x16 b) { return {_mm512_mul_ps(a.v, b.v)}; }
LANES_OP512 F32x16 operator/(F32x16 a, F32x16 b) { return {_mm512_div_ps(a.v, b.v)}; }
/// a · b + c, rounded once.
LANES_OP512 F32x16 fma(F32x16 a, F32x16 b, F32x16 c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
/// c − a · b, rounded once.
LANES_OP512 F32x16 fnma(F32x16 a, F32x16 b, F32x16 c) { return {_mm512_fnmadd_ps(a.v, b.v, c.v)}; }
/// The instructions' minimum and maximum: b where either is NaN or both are zeros.
LANES_OP512 F32x16 min(F32x16 a, F32x16 b) { return {_mm512_min_ps(a.v, b.v)}; }
LANES_OP512 F32x16 max(F32x16 a, F32x16 b) { return {_mm512_max_ps(a.v, b.v)}; }
LANES_OP512 F32x16 abs(F32x16 a) { return {_mm512_abs_ps(a.v)}; }
/// To the nearest integer (ties to even).
LANES_OP512 F32x16 roundNearest(F32x16 a) { return {_mm512_roundscale_ps(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)}; }
/// Through fp16 and back (nearest even).
LANES_OP512 F32x16 roundToHalf(F32x16 a) {
    return {_mm512_maskz_cvtph_ps(0xFFFF, _mm512_maskz_cvtps_ph(0xFFFF, a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC))};
}
/// a · 2^n for integral n (rounded once, as a product with 2^n would be).
LANES_OP512 F32x16 scaleByPowerOfTwo(F32x16 a, F32x16 n) { return {_mm512_scalef_ps(a.v, n.v)}; }
LANES_OP512 M16 unordered(F32x16 a, F32x16 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_UNORD_Q)}; }
LANES_OP512 M16 greater(F32x16 a, F32x16 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)}; }
LANES_OP512 M16 less(F32x16 a, F32x16 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)}; }
LANES_OP512 M16 equal(F32x16 a, F32x16 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_EQ_OQ)}; }
/// !(a <= b): greater, or unordered.
LANES_OP512 M16 notLessEqual(F32x16 a, F32x16 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_NLE_UQ)}; }
/// ifSet in the lanes of m, otherwise elsewhere.
LANES_OP512 F32x16 select(M16 m, F32x16 ifSet, F32x16 otherwise) { return {_mm512_mask_mov_ps(otherwise.v, m.m, ifSet.v)}; }
/// a in the lanes of m, zero elsewhere.
LANES_OP512 F32x16 keep(M16 m, F32x16 a) { return {_mm512_maskz_mov_ps(m.m, a.v)}; }
LANES_OP512 I32x16 bitsOf(F32x16 a) { return {_mm512_castps_si512(a.v)}; }
LANES_OP512 F32x16 fromBits(I32x16 a) { return {_mm512_castsi512_ps(a.v)}; }
/// To the nearest integer.
LANES_OP512 I32x16 toInts(F32x16 a) { return {_mm512_cvtps_epi32(a.v)}; }
LANES_OP512 F32x16 toFloats(I32x16 a) { return {_mm512_cvtepi32_ps(a.v)}; }
/// table[i & 15] for each lane's index i.
LANES_OP512 F32x16 lookup(F32x16 table, I32x16 i) { return {_mm512_permutexvar_ps(i.v, table.v)}; }
/// The even lanes of a, then those of b: positions 0, 2, ..., 30 of the 32.
LANES_OP512 F32x16 evenLanes(F32x16 a, F32x16 b) {
    return {_mm512_permutex2var_ps(a.v, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), b.v)};
}
/// The lanes of evenLanes in position order (they are already).
LANES_OP512 F32x16 inEvenOrder(F32x16 a) { return a; }
/// The odd lanes of a, then those of b: positions 1, 3, ..., 31 of the 32.
LANES_OP512 F32x16 oddLanes(F32x16 a, F32x16 b) {
    return {_mm512_permutex2var_ps(a.v, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), b.v)};
}
/// The first halves of a and b, lane by lane: a0 b0 a1 b1 ... a7 b7.
LANES_OP512 F32x16 zipLow(F32x16 a, F32x16 b) {
    return {_mm512_permutex2var_ps(a.v, _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23), b.v)};
}
/// The second halves of a and b, lane by lane: a8 b8 ... a15 b15.
LANES_OP512 F32x16 zipHigh(F32x16 a, F32x16 b) {
    return {_mm512_permutex2var_ps(a.v, _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31), b.v)};
}
LANES_OP512 float reduceAdd(F32x16 a) { return _mm512_reduce_add_ps(a.v); }
LANES_OP512 float reduceMax(F32x16 a) { return _mm512_reduce_max_ps(a.v); }
LANES_OP512 float reduceMin(F32x16 a) { return _mm512_reduce_min_ps(a.v); }

// ------------------------------------------------------------------ AVX2

/// A mask of eight lanes: all bits set in each lane that is.
struct M8 {
    __m256 m;
};
LANES_OP256 M8 operator|(M8 a, M8 b) { return {_mm256_or_ps(a.m, b.m)}; }
LANES_OP256 unsigned bits(M8 a) { return static_cast<unsigned>(_mm256_movemask_ps(a.m)); }

/// Eight signed 32-bit integers.
struct I32x8 {
    __m256i v;
    LANES_OP256 static I32x8 broadcast(int32_t x) { return {_mm256_set1_epi32(x)}; }
    LANES_OP256 static I32x8 zero() { return {_mm256_setzero_si256()}; }
    /// Eight bytes from p, zero-extended (Signed: sign-extended).
    template <bool Signed = false>
    LANES_OP256 static I32x8 widenBytes(const void* p) {
        const __m128i b = _mm_loadl_epi64(static_cast<const __m128i*>(p));
        return {Signed ? _mm256_cvtepi8_epi32(b) : _mm256_cvtepu8_epi32(b)};
    }
};
LANES_OP256 I32x8 operator+(I32x8 a, I32x8 b) { return {_mm256_add_epi32(a.v, b.v)}; }
LANES_OP256 I32x8 operator-(I32x8 a, I32x8 b) { return {_mm256_sub_epi32(a.v, b.v)}; }
LANES_OP256 I32x8 operator&(I32x8 a, I32x8 b) { return {_mm256_and_si256(a.v, b.v)}; }
LANES_OP256 I32x8 operator|(I32x8 a, I32x8 b) { return {_mm256_or_si256(a.v, b.v)}; }
LANES_OP256 I32x8 operator^(I32x8 a, I32x8 b) { return {_mm256_xor_si256(a.v, b.v)}; }
template <int N>
LANES_OP256 I32x8 shiftLeft(I32x8 a) { return {_mm256_slli_epi32(a.v, N)}; }
template <int N>
LANES_OP256 I32x8 shiftRight(I32x8 a) { return {_mm256_srli_epi32(a.v, N)}; }
LANES_OP256 M8 lowBitSet(I32x8 a) {
    const __m256i one = _mm256_set1_epi32(1);
    return {_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(a.v, one), one))};
}

/// Eight doubles as two vectors of four (lanes 0-3, 4-7), added across as
/// F64x8's are.
struct F64x4x2 {
    __m256d low, high;
    static constexpr int kLanes = 8;
    LANES_OP256 static F64x4x2 broadcast(double x) { return {_mm256_set1_pd(x), _mm256_set1_pd(x)}; }
    LANES_OP256 static F64x4x2 zero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
    LANES_OP256 static F64x4x2 widen(const float* p) { return {_mm256_cvtps_pd(_mm_loadu_ps(p)), _mm256_cvtps_pd(_mm_loadu_ps(p + 4))}; }
    LANES_OP256 static F64x4x2 load(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
};
LANES_OP256 void store(double* p, F64x4x2 a) {
    _mm256_storeu_pd(p, a.low);
    _mm256_storeu_pd(p + 4, a.high);
}
LANES_OP256 F64x4x2 operator+(F64x4x2 a, F64x4x2 b) { return {_mm256_add_pd(a.low, b.low), _mm256_add_pd(a.high, b.high)}; }
LANES_OP256 F64x4x2 operator-(F64x4x2 a, F64x4x2 b) { return {_mm256_sub_pd(a.low, b.low), _mm256_sub_pd(a.high, b.high)}; }
LANES_OP256 F64x4x2 operator*(F64x4x2 a, F64x4x2 b) { return {_mm256_mul_pd(a.low, b.low), _mm256_mul_pd(a.high, b.high)}; }
LANES_OP256 double reduceAdd(F64x4x2 a) {
    const __m256d t = _mm256_add_pd(a.high, a.low);
    const __m128d u = _mm_add_pd(_mm256_extractf128_pd(t, 1), _mm256_castpd256_pd128(t));
    return _mm_cvtsd_f64(_mm_add_sd(u, _mm_unpackhi_pd(u, u)));
}
LANES_OP256 void storeNarrowed(float* p, F64x4x2 a) {
    _mm_storeu_ps(p, _mm256_cvtpd_ps(a.low));
    _mm_storeu_ps(p + 4, _mm256_cvtpd_ps(a.high));
}

/// Eight floats.
struct F32x8 {
    __m256 v;
    static constexpr int kLanes = 8;
    static constexpr int kRegisters = 16;
    using Mask = M8;
    using Ints = I32x8;
    using Doubles = F64x4x2;

    LANES_OP256 static F32x8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
    LANES_OP256 static F32x8 loadAligned(const float* p) { return {_mm256_load_ps(p)}; }
    LANES_OP256 static F32x8 loadMasked(const float* p, M8 m) { return {_mm256_maskload_ps(p, _mm256_castps_si256(m.m))}; }
    LANES_OP256 static F32x8 loadHalf(const uint16_t* p) { return {_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))}; }
    LANES_OP256 static F32x8 broadcast(float x) { return {_mm256_set1_ps(x)}; }
    LANES_OP256 static F32x8 zero() { return {_mm256_setzero_ps()}; }
    LANES_OP256 static M8 lanesIn(int64_t lo, int64_t hi, int64_t first) {
        const int a = static_cast<int>(std::clamp<int64_t>(lo - first, 0, 8)), b = static_cast<int>(std::clamp<int64_t>(hi - first, 0, 8));
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        return {_mm256_castsi256_ps(_mm256_and_si256(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(a - 1)), _mm256_cmpgt_epi32(_mm256_set1_epi32(b), lane)))};
    }
    LANES_OP256 static M8 first(int64_t count) { return {_mm256_castsi256_ps(laneMask8(count))}; }
    LANES_OP256 static F32x8 loadFirst(const float* p, int64_t count) { return {load8(p, count)}; }
};
LANES_OP256 void store(float* p, F32x8 a) { _mm256_storeu_ps(p, a.v); }
LANES_OP256 void storeAligned(float* p, F32x8 a) { _mm256_store_ps(p, a.v); }
LANES_OP256 void storeMasked(float* p, M8 m, F32x8 a) { _mm256_maskstore_ps(p, _mm256_castps_si256(m.m), a.v); }

LANES_OP256 F32x8 operator+(F32x8 a, F32x8 b) { return {_mm256_add_ps(a.v, b.v)}; }
LANES_OP256 F32x8 operator-(F32x8 a, F32x8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
LANES_OP256 F32x8 operator*(F32x8 a, F32x8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
LANES_OP256 F32x8 operator/(F32x8 a, F32x8 b) { return {_mm256_div_ps(a.v, b.v)}; }
LANES_OP256 F32x8 fma(F32x8 a, F32x8 b, F32x8 c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
LANES_OP256 F32x8 fnma(F32x8 a, F32x8 b, F32x8 c) { return {_mm256_fnmadd_ps(a.v, b.v, c.v)}; }
LANES_OP256 F32x8 min(F32x8 a, F32x8 b) { return {_mm256_min_ps(a.v, b.v)}; }
LANES_OP256 F32x8 max(F32x8 a, F32x8 b) { return {_mm256_max_ps(a.v, b.v)}; }
LANES_OP256 F32x8 abs(F32x8 a) { return {_mm256_andnot_ps(_mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u))), a.v)}; }
LANES_OP256 F32x8 roundNearest(F32x8 a) { return {_mm256_round_ps(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)}; }
LANES_OP256 F32x8 roundToHalf(F32x8 a) { return {_mm256_cvtph_ps(_mm256_cvtps_ph(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC))}; }
/// 2^n as two exact powers of two (n reaches 128, beyond a float's
/// exponent), so that the product rounds once, as scalef does.
LANES_OP256 F32x8 scaleByPowerOfTwo(F32x8 a, F32x8 n) {
    const __m256i k = _mm256_cvtps_epi32(n.v), half = _mm256_srai_epi32(k, 1), bias = _mm256_set1_epi32(127);
    const __m256 first = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    const __m256 second = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(k, half), bias), 23));
    return {_mm256_mul_ps(_mm256_mul_ps(a.v, first), second)};
}
LANES_OP256 M8 unordered(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_UNORD_Q)}; }
LANES_OP256 M8 greater(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
LANES_OP256 M8 less(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
LANES_OP256 M8 equal(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
LANES_OP256 M8 notLessEqual(F32x8 a, F32x8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_NLE_UQ)}; }
LANES_OP256 F32x8 select(M8 m, F32x8 ifSet, F32x8 otherwise) { return {_mm256_blendv_ps(otherwise.v, ifSet.v, m.m)}; }
LANES_OP256 F32x8 keep(M8 m, F32x8 a) { return {_mm256_and_ps(m.m, a.v)}; }
LANES_OP256 I32x8 bitsOf(F32x8 a) { return {_mm256_castps_si256(a.v)}; }
LANES_OP256 F32x8 fromBits(I32x8 a) { return {_mm256_castsi256_ps(a.v)}; }
LANES_OP256 I32x8 toInts(F32x8 a) { return {_mm256_cvtps_epi32(a.v)}; }
LANES_OP256 F32x8 toFloats(I32x8 a) { return {_mm256_cvtepi32_ps(a.v)}; }
/// The even lanes of a, then those of b, in the order one in-lane shuffle
/// leaves them: positions 0 2 8 10 4 6 12 14 of the 16 (inEvenOrder
/// restores the order).
LANES_OP256 F32x8 evenLanes(F32x8 a, F32x8 b) { return {_mm256_shuffle_ps(a.v, b.v, 0x88)}; }
LANES_OP256 F32x8 inEvenOrder(F32x8 a) { return {_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(a.v), 0xD8))}; }
/// The odd lanes of a, then those of b, in evenLanes' order (positions 1 3
/// 9 11 5 7 13 15 of the 16).
LANES_OP256 F32x8 oddLanes(F32x8 a, F32x8 b) { return {_mm256_shuffle_ps(a.v, b.v, 0xDD)}; }
/// The first halves of a and b, lane by lane: a0 b0 a1 b1 a2 b2 a3 b3.
LANES_OP256 F32x8 zipLow(F32x8 a, F32x8 b) { return {_mm256_permute2f128_ps(_mm256_unpacklo_ps(a.v, b.v), _mm256_unpackhi_ps(a.v, b.v), 0x20)}; }
/// The second halves of a and b, lane by lane: a4 b4 ... a7 b7.
LANES_OP256 F32x8 zipHigh(F32x8 a, F32x8 b) { return {_mm256_permute2f128_ps(_mm256_unpacklo_ps(a.v, b.v), _mm256_unpackhi_ps(a.v, b.v), 0x31)}; }
/// The sum of the lanes, added as F32x16's reduction adds those of the sum
/// of its two halves.
LANES_OP256 float reduceAdd(F32x8 a) {
    const __m128 u = _mm_add_ps(_mm256_extractf128_ps(a.v, 1), _mm256_castps256_ps128(a.v));
    const __m128 w = _mm_add_ps(u, _mm_shuffle_ps(u, u, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtss_f32(_mm_add_ss(w, _mm_shuffle_ps(w, w, 1)));
}
LANES_OP256 float reduceMax(F32x8 a) {
    __m128 h = _mm_max_ps(_mm256_extractf128_ps(a.v, 1), _mm256_castps256_ps128(a.v));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
}
LANES_OP256 float reduceMin(F32x8 a) {
    __m128 h = _mm_min_ps(_mm256_extractf128_ps(a.v, 1), _mm256_castps256_ps128(a.v));
    h = _mm_min_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_min_ss(h, _mm_shuffle_ps(h, h, 1)));
}

// ------------------------------------------------------------------ both

/// The first min(count, lanes) lanes of a to p (no other memory written;
/// a whole vector with a plain store).
template <class F>
inline void storeFirst(float* p, int64_t count, F a) {
    if (count >= F::kLanes) store(p, a);
    else storeMasked(p, F::first(count), a);
}

/// 2 · F::kLanes floats as two vectors (lanes [0, n) and [n, 2n)): the AVX2
/// level's form of a 16-lane vector whose lanes are summed across.
template <class F>
struct Halves {
    F low, high;
    static constexpr int kLanes = 2 * F::kLanes;
    static Halves load(const float* p) { return {F::load(p), F::load(p + F::kLanes)}; }
    static Halves broadcast(float x) { return {F::broadcast(x), F::broadcast(x)}; }
    static Halves zero() { return {F::zero(), F::zero()}; }
    static Halves loadFirst(const float* p, int64_t count) { return {F::loadFirst(p, count), F::loadFirst(p + F::kLanes, count - F::kLanes)}; }
};
template <class F>
inline void store(float* p, Halves<F> a) {
    store(p, a.low);
    store(p + F::kLanes, a.high);
}
template <class F>
inline void storeFirst(float* p, int64_t count, Halves<F> a) {
    storeFirst(p, count, a.low);
    storeFirst(p + F::kLanes, count - F::kLanes, a.high);
}
template <class F>
inline Halves<F> operator+(Halves<F> a, Halves<F> b) { return {a.low + b.low, a.high + b.high}; }
template <class F>
inline Halves<F> operator-(Halves<F> a, Halves<F> b) { return {a.low - b.low, a.high - b.high}; }
/// The first min(count, lanes) lanes of a, zero in the others.
template <class F>
inline F keepFirst(int64_t count, F a) { return keep(F::first(count), a); }
template <class F>
inline Halves<F> keepFirst(int64_t count, Halves<F> a) { return {keepFirst(count, a.low), keepFirst(count - F::kLanes, a.high)}; }
/// Summed across as F32x16's lanes are: the halves first.
template <class F>
inline float reduceAdd(Halves<F> a) { return reduceAdd(a.high + a.low); }

/// The 16-lane form of F's level: F32x16, or Halves<F32x8>.
template <class F>
using Sixteen = std::conditional_t<F::kLanes == 16, F, Halves<F>>;

/// The AVX-512 level with the 8-bit dot-product instructions (vpdpbusd), for
/// the kernels that use them: their operations carry LANES_AVX512_VNNI_ISA.
struct Vnni {};

/// Body as the entry point of F's level (F32x16, F32x8 or Vnni).
template <class F, auto Body, class Signature = std::remove_pointer_t<decltype(Body)>>
struct Entry;
template <auto Body, class R, class... A>
struct Entry<F32x16, Body, R(A...)> {
    [[LANES_AVX512]] static R run(A... a) { return Body(a...); }
};
template <auto Body, class R, class... A>
struct Entry<F32x8, Body, R(A...)> {
    [[LANES_AVX2]] static R run(A... a) { return Body(a...); }
};
template <auto Body, class R, class... A>
struct Entry<Vnni, Body, R(A...)> {
    [[LANES_AVX512_VNNI]] static R run(A... a) { return Body(a...); }
};
template <class F, auto Body>
constexpr auto entryPoint = &Entry<F, Body>::run;

}  // namespace coreml::mil::ops
