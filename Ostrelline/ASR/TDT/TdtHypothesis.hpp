#pragma once

#include <optional>
#include <vector>

#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"

namespace ostrelline {

/// The result of one TDT decoding call. The four token arrays are
/// index-aligned; timestamps are global 80 ms encoder frames.
struct TdtHypothesis {
    /// Sum of the recorded tokens' confidences.
    float score = 0.0f;
    std::vector<int> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<int> timestamps;
    std::vector<int> tokenDurations;
    std::vector<float> tokenConfidences;
    /// Last non-blank token fed to the prediction network (recorded or not).
    std::optional<int> lastToken;

    /// No tokens, `decState` the caller's state.
    static TdtHypothesis empty(const TdtDecoderState& state) {
        TdtHypothesis hypothesis;
        hypothesis.decState = state;
        return hypothesis;
    }
};

}  // namespace ostrelline
