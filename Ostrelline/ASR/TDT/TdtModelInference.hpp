#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ASR/TDT/EncoderFrameView.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The joint network's input: the two preallocated step tensors, handed to
/// the model without copying.
class ReusableJointInputProvider : public coreml::MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                               std::shared_ptr<coreml::MLMultiArray> decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    const std::shared_ptr<coreml::MLMultiArray>& encoderStep() const { return encoderStep_; }
    const std::shared_ptr<coreml::MLMultiArray>& decoderStep() const { return decoderStep_; }

    /// {"encoder_step", "decoder_step"}.
    std::vector<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    std::shared_ptr<coreml::MLMultiArray> encoderStep_;
    std::shared_ptr<coreml::MLMultiArray> decoderStep_;
};

/// One joint-network answer.
struct TdtJointDecision {
    int tokenId = 0;
    float probability = 0.0f;
    int durationBinIndex = 0;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

/// The joint step and the projection copy of the TDT decoder. One instance
/// serves one decoding call at a time (its options are rewritten per call).
struct TdtModelInference {
    coreml::MLPredictionOptions predictionOptions;

    /// Copies encoder frame `timeIndex` into the encoder step (at
    /// `encoderDestPtr`, `encoderDestStride` apart), runs the joint network
    /// on `inputProvider` (over the encoder step and the prepared decoder
    /// step) with the three scalar outputs written into the backings, and
    /// reads the decision (and, when `needsTopK`, the top-K pair).
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                      coreml::MLModel& model, float* encoderDestPtr, int64_t encoderDestStride,
                                      const coreml::MLFeatureProvider& inputProvider,
                                      const std::shared_ptr<coreml::MLMultiArray>& tokenIdBacking,
                                      const std::shared_ptr<coreml::MLMultiArray>& tokenProbBacking,
                                      const std::shared_ptr<coreml::MLMultiArray>& durationBacking,
                                      bool needsTopK);

    /// Copies the 640 values of a [1, 640, 1] or [1, 1, 640] Float32
    /// projection into `destination` (Float32 [1, 640, 1]; a new aligned
    /// tensor when none is given) and returns it.
    static std::shared_ptr<coreml::MLMultiArray> normalizeDecoderProjection(
        const coreml::MLMultiArray& projection,
        std::shared_ptr<coreml::MLMultiArray> destination = nullptr);
};

}  // namespace ostrelline
