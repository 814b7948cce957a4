#pragma once

#include "platform/dsp/InstructionSet.hpp"

// What the vector kernels may use: the processor's instruction set capped by
// OSTRELLINE_MAX_ISA (platform/dsp/InstructionSet.hpp), fixed once.

namespace coreml::mil::ops {

/// The AVX-512 kernels (foundation, byte/word, doubleword/quadword and
/// vector-length instructions) may run.
inline bool hasAvx512() { return platform::dsp::allows(platform::dsp::InstructionSet::avx512); }

/// The AVX-512 kernels with the 8-bit dot-product instructions (vpdpbusd).
inline bool hasAvx512Vnni() {
    static const bool value = hasAvx512() && __builtin_cpu_supports("avx512vnni");
    return value;
}

/// The AVX2 kernels (with FMA and the F16C conversions) may run.
inline bool hasAvx2() { return platform::dsp::allows(platform::dsp::InstructionSet::avx2); }

}  // namespace coreml::mil::ops
