#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Ostrelline/TTS/Kokoro/KokoroAneSynthesisResult.hpp"

namespace ostrelline {

class KokoroAneModelStore;

/// Runs the Kokoro acoustic model as seven stage models, one after the
/// other, from token ids to 24 kHz samples. Keeps nothing between calls;
/// several syntheses may share one loaded store at once (no lock is held
/// while a stage predicts).
///
/// Cancellation of the current task is honoured before the first stage,
/// after each of the first six and between the ops of every prediction; it
/// ends the call with `platform::CancellationError`.
struct KokoroAneSynthesizer {
    /// `styleS` and `styleTimbre` hold 128 values each (else
    /// `KokoroAneError::invalidVoicePack`, `styleS` checked first). The store
    /// must be loaded; a stage without a model is `modelNotLoaded`.
    static KokoroAneSynthesisResult synthesize(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                               std::span<const float> styleTimbre, float speed,
                                               const KokoroAneModelStore& store);

    /// Durations from the postAlbert predictions: any non-finite value is
    /// `nonFiniteModelOutput("postAlbert", "duration")`; otherwise each value
    /// rounded half away from zero, at least 1 and at most 2000.
    static std::vector<int32_t> predictedDurations(std::span<const float> predictions);
};

}  // namespace ostrelline
