// Per-stage compute units of the Kokoro chain and their presets.
#include "Ostrelline/TTS/Kokoro/KokoroAneComputeUnits.hpp"

#include "Ostrelline/TTS/Kokoro/KokoroAneOperatingSystem.hpp"

namespace ostrelline {

namespace {

using U = coreml::MLComputeUnits;

// Backs both `aneTail` presets: `tail` goes to the noise stage as well as the tail stage, so those
// two move together while the other five stay on the Neural Engine.
KokoroAneComputeUnits withTail(U tail) {
    const U ane = U::cpuAndNeuralEngine;
    return {.albert = ane, .postAlbert = ane, .alignment = ane, .prosody = ane, .noise = tail, .vocoder = ane,
            .tail = tail};
}

KokoroAneComputeUnits uniform(U units) {
    return {.albert = units, .postAlbert = units, .alignment = units, .prosody = units, .noise = units,
            .vocoder = units, .tail = units};
}

}  // namespace

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() { return withTail(U::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailCpu() { return withTail(U::cpuOnly); }
KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(U::cpuAndNeuralEngine); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(U::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(U::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::defaults() {
    // The comparison is strict and ignores the minor version: any 26.x still gets the GPU tail,
    // and 27.0 is the first to get the CPU tail.
    return KokoroAneOperatingSystem::version().majorVersion > 26 ? aneTailCpu() : aneTailGpu();
}

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::default_: return defaults();
        case TtsComputeUnitPreset::allAne: return allAne();
        case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
        case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
        case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    }
    return defaults();
}

KokoroAneComputeUnits::Units KokoroAneComputeUnits::units(KokoroAneStage stage) const {
    switch (stage) {
        case KokoroAneStage::albert: return albert;
        case KokoroAneStage::postAlbert: return postAlbert;
        case KokoroAneStage::alignment: return alignment;
        case KokoroAneStage::prosody: return prosody;
        case KokoroAneStage::noise: return noise;
        case KokoroAneStage::vocoder: return vocoder;
        case KokoroAneStage::tail: return tail;
    }
    // A value that matches no case gets the first stage's units instead of an error. A new stage
    // therefore needs a case here, a field, and an entry in `withTail` and `uniform`, where a
    // designated initializer left out is silently value-initialised.
    return albert;
}

}  // namespace ostrelline
