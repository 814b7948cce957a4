#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/dsp/InstructionSet.hpp"

namespace platform::dsp {

/// Which OpenBLAS core the process runs its BLAS products on, and why.
/// OpenBLAS picks a core when it loads; some releases do not know newer
/// processors and fall back to an older core (AVX2 or less on an AVX-512
/// machine), several times slower on matrix products. The process then
/// switches to the AVX-512 core once, at start-up. Below the processor's own
/// level (OSTRELLINE_MAX_ISA) it switches down to a core of the level in use,
/// so that the products too run without the instructions above it. A core
/// named by OPENBLAS_CORETYPE is the machine owner's choice and is kept.
struct BlasCore {
    enum class Choice {
        detected,     ///< the library's own pick, kept
        environment,  ///< named by OPENBLAS_CORETYPE, kept
        upgraded,     ///< switched to the AVX-512 core at start-up
        capped,       ///< switched down to a core of the capped level at start-up
    };
    std::string detected;  ///< the core the library chose when it loaded
    std::string active;    ///< the core products run on now
    Choice choice = Choice::detected;
};

/// The core to switch to at instruction-set level `level`, or none (also
/// whenever a core is named in the environment): "SkylakeX" at avx512 when
/// the detected core is not an AVX-512 one; a core of the level when the
/// detected one needs more ("Haswell" at avx2, "Nehalem", without AVX, at
/// generic).
std::optional<std::string> blasCoreSwitch(InstructionSet level, std::string_view detectedCore,
                                          bool environmentNamesCore);

/// The level whose instructions a core's kernels use (a core name as
/// openblas_get_corename gives it, any case): avx512 for the AVX-512 cores,
/// avx2 for the AVX and AVX2 ones, generic for the rest.
InstructionSet blasCoreInstructionSet(std::string_view core);

/// Has the library choose its core again as `core` (an OpenBLAS core name)
/// and returns the core now active; a library without core selection keeps
/// its own. Only while no other thread can be inside the library.
std::string switchBlasCore(const std::string& core);

/// Makes the choice once per process (it also runs while the program starts,
/// before any thread exists) and returns it; every BLAS caller of the project
/// calls it before its first product.
const BlasCore& ensureBlasCore();

}  // namespace platform::dsp
