#pragma once

#include <optional>
#include <string>
#include <string_view>

// The instruction-set level the vector kernels may use: what the processor
// offers, capped by OSTRELLINE_MAX_ISA ("avx512", "avx2" or "generic", any
// case), read once at start-up. Every dispatch point asks `allows(level)`, so
// one variable runs the AVX2 or the generic paths on any processor.
namespace platform::dsp {

/// Ordered levels: each includes the ones below it.
enum class InstructionSet {
    generic = 0,  ///< plain C++ (SSE2, the x86-64 baseline), no fused multiply-add
    avx2 = 1,     ///< AVX2 with FMA and F16C
    avx512 = 2,   ///< AVX-512 F, BW, DQ and VL
};

std::string_view instructionSetName(InstructionSet level);
/// Case-insensitive; nullopt for anything but the three names.
std::optional<InstructionSet> parseInstructionSet(std::string_view text);

/// The highest level this processor runs.
InstructionSet processorInstructionSet();

/// The cap applied to `processor`: `requested` (the variable's value, or
/// nullptr) lowers it; an unknown name or one above the processor is ignored
/// and `warning`, when given, is set to a message naming what runs instead.
InstructionSet resolveInstructionSet(InstructionSet processor, const char* requested, std::string* warning);

/// The level in use: fixed at the first call.
InstructionSet instructionSet();

/// True when kernels of `level` may run.
inline bool allows(InstructionSet level) { return instructionSet() >= level; }

}  // namespace platform::dsp
