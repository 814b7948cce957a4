// Greedy RNN-T decoding with an end-of-utterance class for the Parakeet EOU streaming engine.
#include "Ostrelline/Streaming/RnntDecoder.hpp"

#include <algorithm>
#include <utility>

#include "Ostrelline/ASR/Unified/UnifiedRnntDecoder.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Streaming/RnntDecoderError.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Precondition.hpp"

namespace ostrelline {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Shared type test for encoder output, prediction-network output and LSTM states. Half precision
// passes as well as single, so a model may return either; an array of another element type is
// refused by the callers.
bool isFloat(const MLMultiArray& array) {
    return array.dataType() == MLMultiArrayDataType::float32 || array.dataType() == MLMultiArrayDataType::float16;
}

/// A column [0, :, t] of a [1, D, T] float array as a new [1, D, 1] float32
/// array, read through the strides.
std::shared_ptr<MLMultiArray> column(const MLMultiArray& array, std::int64_t t) {
    return UnifiedRnntDecoder::extractEncoderStep(array, t);
}

// Writes element 0 alone, so the shape must hold exactly one element, as {1, 1} and {1} do in the
// calls below.
std::shared_ptr<MLMultiArray> scalarInput(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

/// The token of a `token_id` output: an int32 array with at least one element.
std::int32_t tokenOf(const MLFeatureProvider* outputs) {
    // No output provider and no such feature both end as a null array, so one test covers them
    // along with a wrong type or an empty array.
    const auto array = outputs ? outputs->multiArrayValue("token_id") : nullptr;
    if (!array || array->dataType() != MLMultiArrayDataType::int32 || array->count() < 1)
        throw RnntDecoderError::missingOutput("token_id");
    return array->intValue(0);
}

/// A next LSTM state: a float array of the state's shape.
std::shared_ptr<MLMultiArray> stateOf(const MLFeatureProvider* outputs, const char* name) {
    auto array = outputs ? outputs->multiArrayValue(name) : nullptr;
    // The shape must match exactly, here {1, 1, 640}, because the array is fed back as `h_in` or
    // `c_in` on a later step. A {1, 640} array is refused although it holds as many elements.
    const std::vector<std::int64_t> shape{RnntDecoder::layers, 1, RnntDecoder::hiddenSize};
    if (!array || !isFloat(*array) || array->shape() != shape) throw RnntDecoderError::missingOutput(name);
    return array;
}

}  // namespace

// An empty `fusedModel` selects the two-model path for the life of the decoder. The decoder and
// joint models are dereferenced on that path alone, so they must be non-null when there is no
// fused model.
RnntDecoder::RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel,
                         std::shared_ptr<coreml::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      state_(zeroState()) {}

RnntDecoder::State RnntDecoder::zeroState() {
    try {
        return {MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32),
                MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32), blankId};
    } catch (...) {
        VELMORA_FATAL("RnntDecoder: failed to allocate a zero LSTM state");
    }
}

// Installs new arrays instead of clearing the old ones. A `State` taken earlier through `state()`
// shares the old arrays, so it keeps its contents and can still be restored.
void RnntDecoder::resetState() { state_ = zeroState(); }

// Rank is tested first because the shape reads after it need those dimensions. The time extent is
// not tested: T = 0 passes and decodes to an empty result.
bool RnntDecoder::isDecodable(const MLMultiArray& encoderOutput) {
    return encoderOutput.rank() == 3 && isFloat(encoderOutput) && encoderOutput.shape()[0] >= 1 &&
           encoderOutput.shape()[1] >= 1;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int /*timeOffset*/,
                                                     int skipFrames, std::optional<int> validOutLen) {
    if (!isDecodable(encoderOutput)) throw ASRError::processingFailed("Missing encoder output");
    const std::int64_t frames = encoderOutput.shape()[2];
    // With T = 16, a `validOutLen` of 20 gives 16 and one of 12 gives 12. A zero or negative
    // length leaves the loop nothing to do.
    const std::int64_t end = validOutLen ? std::min<std::int64_t>(*validOutLen, frames) : frames;

    DecodeResult result;
    // Frame numbers count from the start of the array, not from `skipFrames`: with 4 skipped, a
    // token on the first decoded frame is reported at 4. If the skip reaches `end`, the state
    // stays untouched.
    for (std::int64_t t = std::max(skipFrames, 0); t < end; ++t) {
        const auto encoderStep = column(encoderOutput, t);
        // The encoder column stays the same while the state moves on after a token, so the second
        // pass can give a different answer. After two tokens the loop goes to the next frame
        // without waiting for a blank.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            Step step = fusedModel_ ? fusedStep(encoderStep) : referenceStep(encoderStep);
            // Tested before the token is stored, so the id never enters the result or becomes
            // `lastToken`. Tokens found earlier in the chunk are still returned.
            if (step.token == eouId) {
                result.eouDetected = true;
                return result;
            }
            // A blank consumes the frame without emitting a label, so the step's new LSTM state is
            // dropped. The next frame starts from the same state and last token.
            if (step.token == blankId) break;
            result.tokenIds.push_back(step.token);
            result.tokenFrames.push_back(static_cast<int>(t));
            // State and token must change together, since the next prediction takes both. The step
            // methods are const and return their state, so this is the one place where decoding
            // advances it.
            state_ = {std::move(step.h), std::move(step.c), step.token};
        }
    }
    return result;
}

// Runs the prediction network on the last token and state, then joins its output with the encoder
// column. The token comes from the joint model, the next state from the prediction network. Both
// states are checked even when the token turns out to be a blank.
RnntDecoder::Step RnntDecoder::referenceStep(const std::shared_ptr<MLMultiArray>& encoderStep) const {
    const MLDictionaryFeatureProvider decoderInputs{{"targets", scalarInput({1, 1}, state_.lastToken)},
                                                    {"target_length", scalarInput({1}, 1)},
                                                    {"h_in", state_.hState},
                                                    {"c_in", state_.cState}};
    const auto decoded = decoderModel_->prediction(decoderInputs);
    auto decoderOutput = decoded ? decoded->multiArrayValue("decoder") : nullptr;
    if (!decoderOutput || !isFloat(*decoderOutput) || decoderOutput->count() < 1)
        throw RnntDecoderError::missingOutput("decoder");
    // Keeps the last time column when the output has several: [1, 640, 2] becomes column 1 as [1,
    // 640, 1]. An output with one column goes to the joint model as it is.
    if (decoderOutput->rank() == 3 && decoderOutput->shape()[2] >= 2)
        decoderOutput = column(*decoderOutput, decoderOutput->shape()[2] - 1);

    const MLDictionaryFeatureProvider jointInputs{{"encoder_step", encoderStep}, {"decoder_step", decoderOutput}};
    const auto joint = jointModel_->prediction(jointInputs);
    const std::int32_t token = tokenOf(joint.get());
    auto h = stateOf(decoded.get(), "h_out");
    auto c = stateOf(decoded.get(), "c_out");
    return {token, std::move(h), std::move(c)};
}

// Gives the same kind of `Step` as `referenceStep`, so the decoding loop need not know which path
// ran. Token and state all come from one prediction, and no `target_length` is passed.
RnntDecoder::Step RnntDecoder::fusedStep(const std::shared_ptr<MLMultiArray>& encoderStep) const {
    const MLDictionaryFeatureProvider inputs{{"targets", scalarInput({1, 1}, state_.lastToken)},
                                             {"h_in", state_.hState},
                                             {"c_in", state_.cState},
                                             {"encoder_step", encoderStep}};
    const auto outputs = fusedModel_->prediction(inputs);
    const std::int32_t token = tokenOf(outputs.get());
    auto h = stateOf(outputs.get(), "h_out");
    auto c = stateOf(outputs.get(), "c_out");
    return {token, std::move(h), std::move(c)};
}

}  // namespace ostrelline
