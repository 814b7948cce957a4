#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

// Zero-copy, immutable inputs of the three Unified models, made anew for
// every prediction. Each answers every name with one of its values (the
// models only ask for their declared inputs, which are exactly the names).

/// Encoder input: "mel" and "mel_length".
class UnifiedEncoderFeatureProvider final : public coreml::MLFeatureProvider {
public:
    UnifiedEncoderFeatureProvider(std::shared_ptr<coreml::MLMultiArray> mel,
                                  std::shared_ptr<coreml::MLMultiArray> melLength);
    std::vector<std::string> featureNames() const override;
    /// `mel` for a three-character name, else `melLength`.
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    coreml::MLFeatureValue mel_;
    coreml::MLFeatureValue melLength_;
};

/// Prediction-network input: "targets", "target_length", "h_in" and "c_in".
class UnifiedDecoderFeatureProvider final : public coreml::MLFeatureProvider {
public:
    UnifiedDecoderFeatureProvider(std::shared_ptr<coreml::MLMultiArray> hIn, std::shared_ptr<coreml::MLMultiArray> cIn,
                                  std::shared_ptr<coreml::MLMultiArray> targets,
                                  std::shared_ptr<coreml::MLMultiArray> targetLength);
    std::vector<std::string> featureNames() const override;
    /// `targets` for a seven-character name, `hIn` for a four-character name
    /// beginning with "h", `cIn` for any other four-character name, else `targetLength`.
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    coreml::MLFeatureValue hIn_;
    coreml::MLFeatureValue cIn_;
    coreml::MLFeatureValue targets_;
    coreml::MLFeatureValue targetLength_;
};

/// Joint-network input: "encoder_step" and "decoder_step".
class UnifiedJointDecisionFeatureProvider final : public coreml::MLFeatureProvider {
public:
    UnifiedJointDecisionFeatureProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                                        std::shared_ptr<coreml::MLMultiArray> decoderStep);
    std::vector<std::string> featureNames() const override;
    /// `encoderStep` for a name beginning with "e", else `decoderStep`.
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    coreml::MLFeatureValue encoderStep_;
    coreml::MLFeatureValue decoderStep_;
};

}  // namespace ostrelline
