#pragma once

// IEEE 754 binary16 <-> binary32 conversion (round to nearest even),
// bit-exact and independent of the CPU's F16C support.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::dsp {

/// The fp32 value of an fp16 bit pattern (exact: every half is a float).
inline float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1Fu) {
        bits = sign | 0x7F800000u | (mantissa << 13);  // inf / nan (payload kept)
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise.
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

/// The fp16 bit pattern nearest to `f` (ties to even); overflow gives
/// infinity, NaN stays NaN (quiet).
inline uint16_t floatToHalf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t absBits = bits & 0x7FFFFFFFu;
    if (absBits >= 0x7F800000u) {  // inf or nan
        if (absBits == 0x7F800000u) return sign | 0x7C00u;
        return static_cast<uint16_t>(sign | 0x7E00u | ((absBits >> 13) & 0x3FFu));
    }
    if (absBits >= 0x477FF000u) return sign | 0x7C00u;  // rounds to >= 65520: inf
    if (absBits < 0x38800000u) {
        // Result is subnormal (or zero): value = absBits as float / 2^-24.
        if (absBits < 0x33000000u) return sign;  // < 2^-25: rounds to zero
        const uint32_t exponent = absBits >> 23;
        const uint32_t mantissa = (absBits & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126u - exponent;  // 14 ... 24
        uint32_t half = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1u);
        if (remainder > halfway || (remainder == halfway && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = ((absBits >> 13) - (112u << 10));
    const uint32_t remainder = absBits & 0x1FFFu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
}

/// `f` rounded to the nearest fp16 value, as a float.
inline float roundToHalf(float f) { return halfToFloat(floatToHalf(f)); }

/// Bulk conversions (contiguous runs), vectorised where the processor has
/// conversion instructions; bit for bit the results of the functions above,
/// except that a signalling NaN half may widen to a quiet NaN.
void halfToFloat(const uint16_t* source, float* destination, std::size_t count);
void floatToHalf(const float* source, uint16_t* destination, std::size_t count);
/// Rounds `count` floats in place to their nearest fp16 values.
void roundToHalf(float* values, std::size_t count);

/// Whether the processor has the F16C conversions.
bool processorHasF16c();

}  // namespace platform::dsp
