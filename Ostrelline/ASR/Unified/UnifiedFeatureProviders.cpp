// The zero-copy inputs of the Unified encoder, decoder and joint network.
#include "Ostrelline/ASR/Unified/UnifiedFeatureProviders.hpp"

#include <utility>

namespace ostrelline {

// Hands ready-made arrays to the encoder, decoder and joint network as named inputs. Each
// constructor moves shared pointers into feature values, so no array elements are touched.
// featureNames lists the inputs, and featureValue tells them apart by name length or first letter
// instead of comparing whole strings, so a renamed or added input means changing both methods
// together.
UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(std::shared_ptr<coreml::MLMultiArray> mel,
                                                             std::shared_ptr<coreml::MLMultiArray> melLength)
    : mel_(std::move(mel)), melLength_(std::move(melLength)) {}

std::vector<std::string> UnifiedEncoderFeatureProvider::featureNames() const { return {"mel", "mel_length"}; }

std::optional<coreml::MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(const std::string& name) const {
    // "mel" has three characters and "mel_length" ten, so the length alone decides; an unknown
    // name still gets a value, not an empty optional.
    return name.size() == 3 ? mel_ : melLength_;
}

UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(std::shared_ptr<coreml::MLMultiArray> hIn,
                                                             std::shared_ptr<coreml::MLMultiArray> cIn,
                                                             std::shared_ptr<coreml::MLMultiArray> targets,
                                                             std::shared_ptr<coreml::MLMultiArray> targetLength)
    : hIn_(std::move(hIn)),
      cIn_(std::move(cIn)),
      targets_(std::move(targets)),
      targetLength_(std::move(targetLength)) {}

std::vector<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
    return {"targets", "target_length", "h_in", "c_in"};
}

std::optional<coreml::MLFeatureValue> UnifiedDecoderFeatureProvider::featureValue(const std::string& name) const {
    // The lengths are 7 for "targets", 4 for "h_in" and "c_in", and 13 for "target_length"; only
    // the two states share a length and need their first letter.
    if (name.size() == 7) return targets_;
    if (name.size() == 4) return name.front() == 'h' ? hIn_ : cIn_;
    return targetLength_;
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(
    std::shared_ptr<coreml::MLMultiArray> encoderStep, std::shared_ptr<coreml::MLMultiArray> decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::vector<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

std::optional<coreml::MLFeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(const std::string& name) const {
    // The emptiness test comes first because front() on an empty string is undefined.
    return !name.empty() && name.front() == 'e' ? encoderStep_ : decoderStep_;
}

}  // namespace ostrelline
