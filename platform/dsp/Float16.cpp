// fp16 conversions in bulk: F16C or AVX-512 conversions where the processor has them (round to nearest even, the
// same results as the portable functions), portable loops elsewhere.
#include "platform/dsp/Float16.hpp"

#include "platform/dsp/InstructionSet.hpp"

#include <cpuid.h>
#include <immintrin.h>

namespace platform::dsp {

// From the processor's feature bits (CPUID leaf 1, ECX bit 29): not every
// compiler's __builtin_cpu_supports knows the name "f16c".
bool processorHasF16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

namespace {

enum class Vector { avx512, f16c, none };

// The F16C conversions belong to the AVX2 level (the generic level is the
// x86-64 baseline, without them).
Vector vectorSupport() {
    static const Vector value = allows(InstructionSet::avx512) ? Vector::avx512
                                : allows(InstructionSet::avx2) ? Vector::f16c
                                                               : Vector::none;
    return value;
}

constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
// The AVX-512 conversions in their zero-masked forms with every lane on
// (the unmasked ones start from an undefined register GCC warns about).
constexpr __mmask16 kAll = 0xFFFF;

__attribute__((target("avx512f"))) std::size_t halfToFloatAvx512(const uint16_t* s, float* d, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(d + i, _mm512_maskz_cvtph_ps(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i))));
    return i;
}
__attribute__((target("avx,f16c"))) std::size_t halfToFloatF16c(const uint16_t* s, float* d, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
    return i;
}
__attribute__((target("avx512f"))) std::size_t floatToHalfAvx512(const float* s, uint16_t* d, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm512_maskz_cvtps_ph(kAll, _mm512_loadu_ps(s + i), kNearest));
    return i;
}
__attribute__((target("avx,f16c"))) std::size_t floatToHalfF16c(const float* s, uint16_t* d, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_cvtps_ph(_mm256_loadu_ps(s + i), kNearest));
    return i;
}
// Rounds all n values, the last fewer than 16 under a mask: short runs (the
// columns of a matrix-product tile) are common and would otherwise take the
// portable loop.
__attribute__((target("avx512f"))) std::size_t roundAvx512(float* v, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(v + i, _mm512_maskz_cvtph_ps(kAll, _mm512_maskz_cvtps_ph(kAll, _mm512_loadu_ps(v + i), kNearest)));
    if (i < n) {
        const auto tail = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 x = _mm512_maskz_loadu_ps(tail, v + i);
        _mm512_mask_storeu_ps(v + i, tail, _mm512_maskz_cvtph_ps(kAll, _mm512_maskz_cvtps_ph(kAll, x, kNearest)));
        i = n;
    }
    return i;
}
__attribute__((target("avx,f16c"))) std::size_t roundF16c(float* v, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_loadu_ps(v + i), kNearest)));
    return i;
}

}  // namespace

void halfToFloat(const uint16_t* source, float* destination, std::size_t count) {
    std::size_t i = 0;
    switch (vectorSupport()) {
        case Vector::avx512: i = halfToFloatAvx512(source, destination, count); break;
        case Vector::f16c: i = halfToFloatF16c(source, destination, count); break;
        case Vector::none: break;
    }
    for (; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

void floatToHalf(const float* source, uint16_t* destination, std::size_t count) {
    std::size_t i = 0;
    switch (vectorSupport()) {
        case Vector::avx512: i = floatToHalfAvx512(source, destination, count); break;
        case Vector::f16c: i = floatToHalfF16c(source, destination, count); break;
        case Vector::none: break;
    }
    for (; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void roundToHalf(float* values, std::size_t count) {
    std::size_t i = 0;
    switch (vectorSupport()) {
        case Vector::avx512: i = roundAvx512(values, count); break;
        case Vector::f16c: i = roundF16c(values, count); break;
        case Vector::none: break;
    }
    for (; i < count; ++i) values[i] = roundToHalf(values[i]);
}

}  // namespace platform::dsp
