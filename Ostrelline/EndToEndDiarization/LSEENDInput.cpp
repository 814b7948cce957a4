// The LS-EEND model input: features, mask and state, with outputs bound to the state's own arrays.
#include "Ostrelline/EndToEndDiarization/LSEENDInput.hpp"

#include <algorithm>

#include "Ostrelline/EndToEndDiarization/LSEENDError.hpp"
#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The count is compared before anything is written, so a mismatch throws with the array still
// holding its old contents.
void copyInto(MLMultiArray& array, std::span<const float> values) {
    if (static_cast<std::int64_t>(values.size()) != array.count())
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(values.size()) +
                                            " expected=" + std::to_string(array.count()));
    // A plain pointer copy is right only when the elements lie without gaps; any other layout goes
    // through `assignFloats`.
    if (array.isContiguous()) std::copy(values.begin(), values.end(), array.data<float>());
    else array.assignFloats(values);
}

}  // namespace

// The bindings are built in the body because they refer to the state arrays and `outputProbs_`,
// which must exist by then. With chunkSize 10, subsampling 10 and contextSize 7 the feature array
// has 9 × 10 + 15 = 105 frames.
LSEENDInput::LSEENDInput(const LSEENDMetadata& m, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(m)),
      melFeatures_(MLMultiArray::make({1, m.melFrames(), m.nMels}, MLMultiArrayDataType::float32)),
      decoderMask_(MLMultiArray::make({m.chunkSize}, MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, m.chunkSize, m.maxSpeakers}, MLMultiArrayDataType::float32,
                                                      false)) {
    refreshOutputBackings();
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    // The bindings refer to arrays, not to `state_` itself, so without this the model would read
    // the new state and keep writing into the old one.
    refreshOutputBackings();
}

void LSEENDInput::modifyState(const std::function<void(LSEENDState&)>& change) {
    change(state_);
    // `change` may have swapped an array for another, which the existing bindings would not
    // notice.
    refreshOutputBackings();
}

std::vector<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<coreml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return coreml::MLFeatureValue(melFeatures_);
    if (name == "enc_kv") return coreml::MLFeatureValue(state_.encRetKv);
    if (name == "enc_scale") return coreml::MLFeatureValue(state_.encRetScale);
    if (name == "enc_conv_cache") return coreml::MLFeatureValue(state_.encConvCache);
    if (name == "cnn_window") return coreml::MLFeatureValue(state_.cnnWindow);
    if (name == "dec_kv") return coreml::MLFeatureValue(state_.decRetKv);
    if (name == "dec_scale") return coreml::MLFeatureValue(state_.decRetScale);
    if (name == "valid_mask") return coreml::MLFeatureValue(decoderMask_);
    return std::nullopt;
}

void LSEENDInput::refreshOutputBackings() {
    // Each state array is bound under its input name from `featureValue` plus "_new"; the two
    // lists must stay in step or the state stops carrying over between chunks.
    predictionOptions_.outputBackings = {
        {"probs", outputProbs_},
        {"enc_kv_new", state_.encRetKv},
        {"enc_scale_new", state_.encRetScale},
        {"enc_conv_cache_new", state_.encConvCache},
        {"cnn_window_new", state_.cnnWindow},
        {"dec_kv_new", state_.decRetKv},
        {"dec_scale_new", state_.decRetScale},
    };
}

// No rebinding here: the arrays are zeroed in place, so the output bindings still point at them.
void LSEENDInput::resetState() { state_.reset(); }

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    copyInto(*decoderMask_, decoderMask);
    copyInto(*melFeatures_, melFeatures);
    // Set last, so a call that throws keeps the previous count. A mask of 0, 0, 1, 1 gives 2;
    // `LSEENDModel::predict` drops that many frames from the front, so the zeros have to lead.
    warmupFrames_ = warmupFrames ? *warmupFrames
                                 : static_cast<std::int64_t>(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

}  // namespace ostrelline
