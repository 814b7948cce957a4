#pragma once

#include "Ostrelline/TTS/Kokoro/KokoroAneStage.hpp"
#include "Ostrelline/TextFrontEnd/TtsComputeUnitPreset.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// Where each Kokoro stage runs. Compared field by field.
struct KokoroAneComputeUnits {
    using Units = coreml::MLComputeUnits;

    Units albert;
    Units postAlbert;
    Units alignment;
    Units prosody;
    Units noise;
    Units vocoder;
    Units tail;

    /// Neural Engine everywhere but the noise and tail stages (GPU).
    static KokoroAneComputeUnits aneTailGpu();
    /// Neural Engine everywhere but the noise and tail stages (CPU).
    static KokoroAneComputeUnits aneTailCpu();
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();
    /// `aneTailCpu` when the operating system's major version is above 26,
    /// else `aneTailGpu`; read anew on every call.
    static KokoroAneComputeUnits defaults();
    /// The shared preset's placement (`default_` follows `defaults()`).
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);

    /// The field of one stage.
    Units units(KokoroAneStage stage) const;

    bool operator==(const KokoroAneComputeUnits&) const = default;
};

}  // namespace ostrelline
