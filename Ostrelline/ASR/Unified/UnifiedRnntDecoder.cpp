// Greedy RNN-T decoding of Unified encoder frames with a state kept across calls.
#include "Ostrelline/ASR/Unified/UnifiedRnntDecoder.hpp"

#include <algorithm>
#include <utility>

#include "Ostrelline/ASR/Unified/UnifiedFeatureProviders.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/dsp/Float16.hpp"

namespace ostrelline {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {
// Turns encoder frames into token emissions by greedy search, carrying the state from one call to
// the next. decode takes each frame with extractEncoderStep and asks the joint network for a
// token, given that frame and the latest prediction output. A blank moves on to the next frame;
// another token is recorded and fed to runDecoder for a new output and state. The stored state is
// the one from before the last token was fed in, so each call starts by feeding that token again.
constexpr const char* kEncoderOutputMalformed = "Unified encoder failed to produce output";

bool isReadableEncoderOutput(const MLMultiArray& encoded) {
    return encoded.rank() >= 3 &&
           (encoded.dataType() == MLMultiArrayDataType::float32 || encoded.dataType() == MLMultiArrayDataType::float16);
}

/// The first element of an output as a 32-bit integer / float; none when
/// the output is missing or empty.
std::shared_ptr<MLMultiArray> nonEmpty(std::shared_ptr<MLMultiArray> array) {
    // Folds a missing and an empty array into null, so callers need one test before reading
    // element 0.
    return array && array->count() > 0 ? std::move(array) : nullptr;
}
}  // namespace

// The initialisers of the states and last token read config_, so config_ must stay declared before
// them in the class.
UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
                                       std::shared_ptr<coreml::MLModel> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState(config_)),
      cState_(zeroState(config_)),
      lastToken_(config_.blankIdx) {}

std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::zeroState(const UnifiedConfig& config) {
    return MLMultiArray::make({config.decoderLayers, 1, config.decoderHidden}, MLMultiArrayDataType::float32);
}

void UnifiedRnntDecoder::reset() {
    // Both arrays are made before either member changes, so a failed allocation leaves the old
    // state whole.
    auto h = zeroState(config_);
    auto c = zeroState(config_);
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = config_.blankIdx;
}

std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::extractEncoderStep(const MLMultiArray& encoded, int64_t t) {
    if (!isReadableEncoderOutput(encoded) || t < 0 || t >= encoded.shape()[2])
        throw ASRError::processingFailed(kEncoderOutputMalformed);
    const int64_t hidden = encoded.shape()[1];
    auto step = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
    float* out = step->data<float>();
    // Strides count elements and may include padding, so they cannot be derived from the shape.
    // For a packed [1, 4, 3] array the strides are 12, 3, 1, and frame 2, channel 1 is element 2 +
    // 1 × 3 = 5.
    const int64_t base = t * encoded.strides()[2];
    const int64_t stride = encoded.strides()[1];
    if (encoded.dataType() == MLMultiArrayDataType::float32) {
        const float* in = encoded.data<float>();
        for (int64_t i = 0; i < hidden; ++i) out[i] = in[base + i * stride];
    } else {
        // Half floats are read as raw 16-bit patterns and widened one by one.
        const auto* in = encoded.data<std::uint16_t>();
        for (int64_t i = 0; i < hidden; ++i) out[i] = platform::dsp::halfToFloat(in[base + i * stride]);
    }
    return step;
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token,
                                                               const std::shared_ptr<MLMultiArray>& h,
                                                               const std::shared_ptr<MLMultiArray>& c) const {
    auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    targets->data<std::int32_t>()[0] = token;
    auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // One token is fed per call, matching the [1, 1] targets.
    targetLength->data<std::int32_t>()[0] = 1;
    const UnifiedDecoderFeatureProvider inputs(h, c, std::move(targets), std::move(targetLength));
    const auto outputs = decoderModel_->prediction(inputs);
    DecoderStep step{outputs ? outputs->multiArrayValue("decoder") : nullptr,
                     outputs ? outputs->multiArrayValue("h_out") : nullptr,
                     outputs ? outputs->multiArrayValue("c_out") : nullptr};
    // The returned h and c are the state after `token`; all three outputs are required, since the
    // next step needs each of them.
    if (!step.output || !step.h || !step.c) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded, int frameBegin,
                                                                     int frameEnd, int globalFrameOffset) {
    if (!isReadableEncoderOutput(encoded)) throw ASRError::processingFailed(kEncoderOutputMalformed);
    const int64_t timeSteps = encoded.shape()[2];
    const int64_t begin = std::clamp<int64_t>(frameBegin, 0, timeSteps);
    // Using `begin` as the lower bound makes a reversed range empty and keeps the clamp bounds
    // ordered. With 10 time steps, a request for 8 to 15 decodes frames 8 and 9.
    const int64_t end = std::clamp<int64_t>(frameEnd, begin, timeSteps);

    // The prediction output is not stored between calls, so it is rebuilt from the last token and
    // the state before it. This runs even for an empty range.
    DecoderStep current = runDecoder(lastToken_, hState_, cState_);
    auto committedH = hState_;
    auto committedC = cState_;
    std::int32_t currentToken = lastToken_;
    std::vector<Emission> emissions;

    for (int64_t t = begin; t < end; ++t) {
        const auto step = extractEncoderStep(encoded, t);
        // The cap stops a frame whose joint network never answers blank; decoding then goes on to
        // the next frame with the state reached so far.
        for (int symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            const UnifiedJointDecisionFeatureProvider inputs(step, current.output);
            const auto outputs = jointDecisionModel_->prediction(inputs);
            const auto tokenArray = nonEmpty(outputs ? outputs->multiArrayValue("token_id") : nullptr);
            if (!tokenArray) throw ASRError::processingFailed("Unified joint decision missing token_id");
            const std::int32_t token = tokenArray->intValue(0);
            // A blank changes neither state nor prediction output, so the next frame is joined
            // with the same `current`.
            if (token == static_cast<std::int32_t>(config_.blankIdx)) break;
            const auto probArray = nonEmpty(outputs->multiArrayValue("token_prob"));
            // A missing probability only yields 0, whereas a missing token above ends the call.
            const float prob = probArray ? probArray->floatValue(0) : 0.0f;
            emissions.push_back({token, static_cast<int>(t) + globalFrameOffset, prob});
            // These must be taken before runDecoder replaces `current`. After emitting token 7
            // they hold the state before 7, so the next call's runDecoder(7, ...) starts from the
            // same inputs as the call below.
            committedH = current.h;
            committedC = current.c;
            currentToken = token;
            current = runDecoder(token, current.h, current.c);
        }
    }

    // Members change only here, after every call that can throw for a failed model, so an error
    // discards the partial work.
    lastToken_ = currentToken;
    hState_ = std::move(committedH);
    cState_ = std::move(committedC);
    return emissions;
}

}  // namespace ostrelline
