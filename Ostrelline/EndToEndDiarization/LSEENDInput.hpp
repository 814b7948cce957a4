#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/LSEENDMetadata.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDState.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// What one LS-EEND call reads and where it writes: the mel chunk, the
/// decoder mask and the recurrent state as inputs, and output bindings that
/// make the model write "probs" into `outputProbs()` and every state output
/// ("<input>_new") into the very array that feeds that input, so a
/// prediction updates the state in place. Reused for every chunk; not
/// guarded (its owner serialises access).
class LSEENDInput final : public coreml::MLFeatureProvider {
public:
    /// Takes `state`, or makes a fresh one; allocation failures are thrown.
    LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    /// Replaces the state; the output bindings follow.
    void setState(LSEENDState state);
    /// Changes the state in place; the output bindings are rebuilt afterwards.
    void modifyState(const std::function<void(LSEENDState&)>& change);

    const std::shared_ptr<coreml::MLMultiArray>& melFeatures() const { return melFeatures_; }
    const std::shared_ptr<coreml::MLMultiArray>& decoderMask() const { return decoderMask_; }
    const std::shared_ptr<coreml::MLMultiArray>& outputProbs() const { return outputProbs_; }
    const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
    /// Leading output frames of the current chunk to discard.
    std::int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }

    /// "features", the six state inputs and "valid_mask".
    std::vector<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    /// Points the seven output bindings at the current arrays.
    void refreshOutputBackings();
    /// The six state arrays set to zero.
    void resetState();
    /// Copies `decoderMask` then `melFeatures` into their arrays; a count
    /// other than the array's is `LSEENDError` invalidInputSize. `warmupFrames`
    /// absent: the zeros of the mask.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames);

private:
    LSEENDState state_;
    std::shared_ptr<coreml::MLMultiArray> melFeatures_;
    std::shared_ptr<coreml::MLMultiArray> decoderMask_;
    std::shared_ptr<coreml::MLMultiArray> outputProbs_;
    coreml::MLPredictionOptions predictionOptions_;
    std::int64_t warmupFrames_ = 0;
};

}  // namespace ostrelline
