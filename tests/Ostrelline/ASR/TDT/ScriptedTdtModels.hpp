/*
 * Drives a decoder with models whose outputs reveal their inputs. The front end emits frames
 * numbered from 0, the predictor fills its projection with the token it was fed, and the joint
 * network reads both numbers back and passes them to a script that picks the answer. The models
 * also record their calls, so a test can compare the exact sequence of frames and tokens with what
 * it expects. Switches on the models drop or reshape single outputs to reach error paths, and the
 * script must be set before the joint network runs.
 */
#pragma once

// Scripted prediction and joint networks for driving the TDT decoder's
// state machine: the encoder output carries each frame's index in its first
// hidden element, the prediction network's projection carries the token it
// was fed, and the joint network answers from a script keyed by both.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline::testing {

/// An encoder output whose frame t holds t in hidden element 0 (and t + 0.5
/// elsewhere), in layout [1, hidden, time] or [1, time, hidden].
inline std::shared_ptr<coreml::MLMultiArray> frameIndexEncoderOutput(int64_t hidden, int64_t frames,
                                                                      bool hiddenFirst = true) {
    auto array = hiddenFirst ? coreml::MLMultiArray::make({1, hidden, frames}, coreml::MLMultiArrayDataType::float32)
                             : coreml::MLMultiArray::make({1, frames, hidden}, coreml::MLMultiArrayDataType::float32);
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t h = 0; h < hidden; ++h) {
            // Frame 3 holds 3.0 in element 0 and 3.5 in the others, so the element that carries
            // the index differs from the rest of its frame.
            const double value = h == 0 ? static_cast<double>(t) : static_cast<double>(t) + 0.5;
            if (hiddenFirst) {
                array->setValue({0, h, t}, value);
            } else {
                array->setValue({0, t, h}, value);
            }
        }
    }
    return array;
}

/// A prediction network whose `decoder` output holds the fed token in every
/// element, and which adds 1 to every LSTM state element per run.
class ScriptedPredictor : public velmora::testsupport::ScriptedModelBase {
public:
    /// Tokens fed, in order.
    std::vector<int> fed;
    /// Omit the `decoder` output (to test the error path).
    bool omitDecoder = false;
    /// Output layout [1, 1, 640] instead of [1, 640, 1].
    bool timeFirst = false;
    /// Omit `c_out`.
    bool omitCellOut = false;

protected:
    // Checks its inputs before recording the token, so a rejected call leaves no entry in fed.
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions& options) override {
        const auto targets = inputs.multiArrayValue("targets");
        const auto length = inputs.multiArrayValue("target_length");
        const auto h = inputs.multiArrayValue("h_in");
        const auto c = inputs.multiArrayValue("c_in");
        if (!targets || !length || !h || !c) throw std::runtime_error("missing predictor input");
        if (length->intValue(0) != 1) throw std::runtime_error("target_length must be 1");
        // Only the first target is read, which is why the length must be 1.
        const int token = targets->intValue(0);
        fed.push_back(token);

        // Writes the new state into the caller's backing array when one is given under this name,
        // otherwise into a new array of the input's shape. The input is first copied to a vector,
        // so the result is right even if the backing is the input array itself. A state that
        // starts at 0 and is fed back holds n after n runs, which shows how often the state was
        // advanced.
        auto outputOf = [&](const char* name, const std::shared_ptr<coreml::MLMultiArray>& input) {
            auto found = options.outputBackings.find(name);
            auto out = found != options.outputBackings.end()
                           ? found->second
                           : coreml::MLMultiArray::make(input->shape(), coreml::MLMultiArrayDataType::float32);
            std::vector<float> values = input->toFloats();
            for (float& v : values) v += 1.0f;
            out->assignFloats(values);
            return out;
        };
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        if (!omitDecoder) {
            auto projection = timeFirst ? coreml::MLMultiArray::make({1, 1, 640}, coreml::MLMultiArrayDataType::float32)
                                        : coreml::MLMultiArray::make({1, 640, 1}, coreml::MLMultiArrayDataType::float32);
            // Flat indexing fills both layouts alike. Each of the 640 elements gets the token,
            // including the last one, which ScriptedJoint reads.
            for (int64_t i = 0; i < 640; ++i) projection->setValue(i, token);
            provider->set("decoder", projection);
        }
        provider->set("h_out", outputOf("h_out", h));
        // When c_out is omitted the helper does not run, so a backing given for it is left
        // unwritten as well.
        if (!omitCellOut) provider->set("c_out", outputOf("c_out", c));
        return provider;
    }
};

/// One joint answer.
struct JointAnswer {
    // The top-k lists are optional and independent of each other; one left as nullopt produces no
    // output feature at all.
    JointAnswer(int token, float probability, int durationIndex,
                std::optional<std::vector<int>> topKIds = std::nullopt,
                std::optional<std::vector<float>> topKLogits = std::nullopt)
        : token(token),
          probability(probability),
          durationIndex(durationIndex),
          topKIds(std::move(topKIds)),
          topKLogits(std::move(topKLogits)) {}

    int token = 0;
    float probability = 1.0f;
    // Written unchanged to the joint network's duration output.
    int durationIndex = 1;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

/// A joint network answering from `script(frame, lastToken)`.
class ScriptedJoint : public velmora::testsupport::ScriptedModelBase {
public:
    // The defaulted comparison lets a test check the whole list of calls against an expected one.
    struct Call {
        int frame;
        int lastToken;
        bool operator==(const Call&) const = default;
    };

    // Must be set before the first prediction, because calling an empty std::function throws
    // std::bad_function_call.
    std::function<JointAnswer(int frame, int lastToken)> script;
    std::vector<Call> calls;
    /// Output shape of `token_id` (to test the shape check).
    std::vector<int64_t> tokenIdShape{1, 1, 1};
    /// Leave out one of the outputs by name.
    std::string omit;
    /// Write `top_k_ids` as Float32 (to test the type check).
    bool floatTopKIds = false;

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions& options) override {
        const auto encoderStep = inputs.multiArrayValue("encoder_step");
        const auto decoderStep = inputs.multiArrayValue("decoder_step");
        if (!encoderStep || !decoderStep) throw std::runtime_error("missing joint input");
        const int frame = static_cast<int>(encoderStep->value({0, 0, 0}));
        // Takes the last of the 640 projection elements, so the token is seen only if the
        // projection was carried over to its end. The index expects the hidden dimension in the
        // middle, as in [1, 640, 1].
        const int lastToken = static_cast<int>(decoderStep->value({0, 639, 0}));
        // Recorded before the script runs, so a call whose script throws is still listed.
        calls.push_back({frame, lastToken});
        const JointAnswer answer = script(frame, lastToken);

        // Uses the caller's backing only when its shape equals the wanted one. With tokenIdShape
        // set to another shape than the backing, the output therefore goes into a new array and
        // keeps the odd shape. The element type of a backing is not compared.
        auto backed = [&](const char* name, coreml::MLMultiArrayDataType type, std::vector<int64_t> shape) {
            auto found = options.outputBackings.find(name);
            if (found != options.outputBackings.end() && found->second->shape() == shape) return found->second;
            return coreml::MLMultiArray::make(std::move(shape), type);
        };
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        auto tokenId = backed("token_id", coreml::MLMultiArrayDataType::int32, tokenIdShape);
        // Fills every element, so the token is present whatever shape the test chose.
        for (int64_t i = 0; i < tokenId->count(); ++i) tokenId->setValue(i, answer.token);
        auto prob = backed("token_prob", coreml::MLMultiArrayDataType::float32, {1, 1, 1});
        prob->setValue(0, answer.probability);
        auto duration = backed("duration", coreml::MLMultiArrayDataType::int32, {1, 1, 1});
        duration->setValue(0, answer.durationIndex);
        // Omitting an output only keeps it out of the provider; its values have already been
        // written, also into a backing array.
        if (omit != "token_id") provider->set("token_id", tokenId);
        if (omit != "token_prob") provider->set("token_prob", prob);
        if (omit != "duration") provider->set("duration", duration);
        if (answer.topKIds) {
            // The ids pass through float because fromValues is given floats; whole numbers up to
            // 2^24 survive this exactly.
            std::vector<float> ids(answer.topKIds->begin(), answer.topKIds->end());
            provider->set("top_k_ids", coreml::MLMultiArray::fromValues(
                                           {1, 1, static_cast<int64_t>(ids.size())},
                                           floatTopKIds ? coreml::MLMultiArrayDataType::float32
                                                        : coreml::MLMultiArrayDataType::int32,
                                           ids));
        }
        if (answer.topKLogits) {
            provider->set("top_k_logits",
                          coreml::MLMultiArray::fromValues({1, 1, static_cast<int64_t>(answer.topKLogits->size())},
                                                           coreml::MLMultiArrayDataType::float32, *answer.topKLogits));
        }
        return provider;
    }
};

/// A fused front end (preprocessor that outputs encoder frames): records the
/// audio it was given and answers with `frameIndexEncoderOutput`.
class ScriptedFrontEnd : public velmora::testsupport::ScriptedModelBase {
public:
    // Fixes the size of the output for each call, whatever the length of the audio given.
    ScriptedFrontEnd(int64_t hidden, int64_t frames) : hidden_(hidden), frames_(frames) {}

    // The signal's second dimension, which counts any padding, kept apart from the valid sample
    // count that the caller states in audio_length. Entry i of both lists belongs to the same
    // call.
    std::vector<int64_t> signalLengths;
    std::vector<int64_t> audioLengths;
    /// Leave out "encoder_length".
    bool omitLength = false;

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        const auto signal = inputs.multiArrayValue("audio_signal");
        const auto length = inputs.multiArrayValue("audio_length");
        if (!signal || !length) throw std::runtime_error("missing front-end input");
        signalLengths.push_back(signal->shape().at(1));
        audioLengths.push_back(length->intValue(0));
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        // Frame numbers start at 0 again in each call, so they are relative to the window and not
        // to the recording.
        provider->set("encoder", frameIndexEncoderOutput(hidden_, frames_));
        if (!omitLength) {
            // Reports all frames as valid, even when audio_length covers only part of the signal.
            provider->set("encoder_length", coreml::MLMultiArray::fromValues({1}, coreml::MLMultiArrayDataType::int32,
                                                                             {static_cast<float>(frames_)}));
        }
        return provider;
    }

private:
    int64_t hidden_;
    int64_t frames_;
};

}  // namespace ostrelline::testing
