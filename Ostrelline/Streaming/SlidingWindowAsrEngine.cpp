// The offline TDT engine as sliding-window transcription reaches it.
#include "Ostrelline/Streaming/SlidingWindowAsrEngine.hpp"

namespace ostrelline {

SlidingWindowAsrEngine::Decoded AsrManagerWindowEngine::executeMLInferenceWithTimings(
    const std::vector<float>& paddedSamples, TdtDecoderState& decoderState,
    const AsrManager::InferenceOptions& options) {
    // The binding names the parts of a local result, so the three vectors can be moved out of it.
    // The second part has no place in `Decoded` and is dropped.
    auto [hypothesis, length] = manager_->executeMLInferenceWithTimings(paddedSamples, decoderState, options);
    (void)length;
    return {std::move(hypothesis.ySequence), std::move(hypothesis.timestamps), std::move(hypothesis.tokenConfidences)};
}

}  // namespace ostrelline
