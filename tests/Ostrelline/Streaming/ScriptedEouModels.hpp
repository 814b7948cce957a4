#pragma once

// Scripted stand-ins for the Parakeet EOU models, for the decoder's and the
// engine's state machines:
//
// - encoder: "encoded_output" [1, 512, frames] whose channel 0 carries the
//   token a script gives for each frame of the n-th call (blank elsewhere),
//   and fresh cache outputs of the input shapes; any output can be left out
//   for a chosen call;
// - decoder: "decoder" [1, 640, U] with the fed token in its last position,
//   "h_out" and "c_out" [1, 1, 640] holding the number of the call;
// - joint and fused model: answer the encoder step's channel 0 unless it
//   equals the fed token (then the blank), or what a script says.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Streaming/RnntDecoder.hpp"
#include "Ostrelline/Streaming/StreamingEouAsrManager.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/Ostrelline/Streaming/EouTestModels.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline::testing {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using velmora::testsupport::ScriptedModel;

inline constexpr int kEouBlank = RnntDecoder::blankId;
inline constexpr int kEou = RnntDecoder::eouId;

inline std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, float value,
                                            MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

/// [1, 512, tokens.size()] with tokens[t] in channel 0 of frame t.
inline std::shared_ptr<MLMultiArray> tokenFrames(const std::vector<int>& tokens) {
    auto array = MLMultiArray::make({1, kEouEncoderHidden, static_cast<int64_t>(tokens.size())},
                                    MLMultiArrayDataType::float32);
    for (std::size_t t = 0; t < tokens.size(); ++t) array->setValue({0, 0, static_cast<int64_t>(t)}, tokens[t]);
    return array;
}

/// The channel-0 value of an input step (the token the encoder offers).
inline int offered(const MLFeatureProvider& inputs) {
    return static_cast<int>(inputs.multiArrayValue("encoder_step")->value({0, 0, 0}));
}

inline std::shared_ptr<MLDictionaryFeatureProvider> tokenOutput(int token) {
    auto out = std::make_shared<MLDictionaryFeatureProvider>();
    out->set("token_id", filled({1, 1, 1}, static_cast<float>(token), MLMultiArrayDataType::int32));
    return out;
}

/// What the scripted decoder gives; everything present and well formed by default.
struct DecoderScript {
    int64_t positions = 1;                  ///< U of "decoder" [1, 640, U]
    std::set<std::string> omit;             ///< outputs left out
    std::optional<std::set<int>> failingCalls;  ///< the calls `omit` applies to (default: all)
    std::vector<int64_t> stateShape{1, 1, 640};

    static DecoderScript withPositions(int64_t positions) {
        DecoderScript script;
        script.positions = positions;
        return script;
    }
    static DecoderScript omitting(std::set<std::string> names, std::optional<std::set<int>> calls = std::nullopt) {
        DecoderScript script;
        script.omit = std::move(names);
        script.failingCalls = std::move(calls);
        return script;
    }
    static DecoderScript withStateShape(std::vector<int64_t> shape) {
        DecoderScript script;
        script.stateShape = std::move(shape);
        return script;
    }
};

inline std::shared_ptr<ScriptedModel> scriptedDecoder(DecoderScript script = {}) {
    auto calls = std::make_shared<int>(0);
    return std::make_shared<ScriptedModel>([script, calls](const MLFeatureProvider& inputs) {
        const int call = (*calls)++;
        const int token = inputs.multiArrayValue("targets")->intValue(0);
        const bool failing = !script.failingCalls || script.failingCalls->count(call) > 0;
        auto out = std::make_shared<MLDictionaryFeatureProvider>();
        auto decoder = filled({1, 640, script.positions}, -1.0f);
        decoder->setValue({0, 0, script.positions - 1}, token);
        if (!(failing && script.omit.count("decoder"))) out->set("decoder", decoder);
        if (!(failing && script.omit.count("h_out"))) out->set("h_out", filled(script.stateShape, call + 1.0f));
        if (!(failing && script.omit.count("c_out"))) out->set("c_out", filled(script.stateShape, call + 1.0f));
        return out;
    });
}

/// Answers the offered token unless it is the fed one (read from the
/// decoder step's last position of channel 0), then the blank.
inline std::shared_ptr<ScriptedModel> echoJoint() {
    return std::make_shared<ScriptedModel>([](const MLFeatureProvider& inputs) {
        const auto step = inputs.multiArrayValue("decoder_step");
        const int fed = static_cast<int>(step->value({0, 0, step->shape()[2] - 1}));
        const int token = offered(inputs);
        return tokenOutput(token == fed ? kEouBlank : token);
    });
}

/// The joint's answer and the decoder's state outputs in one model.
inline std::shared_ptr<ScriptedModel> echoFused() {
    auto calls = std::make_shared<int>(0);
    return std::make_shared<ScriptedModel>([calls](const MLFeatureProvider& inputs) {
        const int call = (*calls)++;
        const int fed = inputs.multiArrayValue("targets")->intValue(0);
        const int token = offered(inputs);
        auto out = tokenOutput(token == fed ? kEouBlank : token);
        out->set("h_out", filled({1, 1, 640}, call + 1.0f));
        out->set("c_out", filled({1, 1, 640}, call + 1.0f));
        return out;
    });
}

/// Per call of the encoder: the tokens of its frames (blank when the list
/// is shorter than the window's decoded frames) and outputs to leave out.
struct EncoderCall {
    std::vector<int> tokens;
    std::set<std::string> omit;
    /// Outputs given instead of the usual ones.
    std::map<std::string, std::shared_ptr<MLMultiArray>> replace = {};
};

/// An encoder for `chunkSize` whose n-th call answers `script(n)`; its
/// output has one frame beyond the decoded ones, offering a token that must
/// never be decoded.
inline std::shared_ptr<ScriptedModel> scriptedEncoder(StreamingChunkSize chunkSize,
                                                      std::function<EncoderCall(int call)> script) {
    auto calls = std::make_shared<int>(0);
    const int frames = chunkSize.validOutputLen();
    return std::make_shared<ScriptedModel>([script, calls, frames](const MLFeatureProvider& inputs) {
        const EncoderCall call = script((*calls)++);
        std::vector<int> tokens(static_cast<std::size_t>(frames) + 1, kEouBlank);
        for (std::size_t t = 0; t < call.tokens.size() && t < static_cast<std::size_t>(frames); ++t)
            tokens[t] = call.tokens[t];
        tokens.back() = 999;
        auto out = std::make_shared<MLDictionaryFeatureProvider>();
        const auto put = [&](const std::string& name, std::shared_ptr<MLMultiArray> value) {
            if (call.omit.count(name)) return;
            const auto replaced = call.replace.find(name);
            out->set(name, replaced != call.replace.end() ? replaced->second : std::move(value));
        };
        put("encoded_output", tokenFrames(tokens));
        for (const auto& [output, input] : std::vector<std::pair<std::string, std::string>>{
                 {"new_pre_cache", "pre_cache"},
                 {"new_cache_last_channel", "cache_last_channel"},
                 {"new_cache_last_time", "cache_last_time"},
                 {"new_cache_last_channel_len", "cache_last_channel_len"}}) {
            const auto in = inputs.multiArrayValue(input);
            put(output, MLMultiArray::make(in->shape(), in->dataType()));
        }
        return out;
    });
}

/// An engine on scripted models with the test vocabulary.
struct ScriptedEngine {
    velmora::testsupport::TemporaryDirectory directory;
    std::shared_ptr<ScriptedModel> encoder;
    std::shared_ptr<ScriptedModel> decoder = scriptedDecoder();
    std::shared_ptr<ScriptedModel> joint = echoJoint();
    std::unique_ptr<StreamingEouAsrManager> engine;

    ScriptedEngine(StreamingChunkSize chunkSize, std::function<EncoderCall(int call)> script,
                   int debounceMs = 1280, bool debugFeatures = false)
        : encoder(scriptedEncoder(chunkSize, std::move(script))),
          engine(std::make_unique<StreamingEouAsrManager>(nullptr, chunkSize, debounceMs, debugFeatures)) {
        writeEouVocabulary(directory.path() / "vocab.json");
        install();
    }

    void install() {
        engine->installModels(
            {encoder, decoder, joint, nullptr, std::make_shared<const Tokenizer>(directory.path() / "vocab.json")});
    }

    /// Appends `samples` zero samples and processes what is complete.
    void feed(std::size_t samples) {
        const std::vector<float> silence(samples, 0.0f);
        engine->appendAudio(monoBuffer(silence));
        engine->processBufferedAudio();
    }
};

}  // namespace ostrelline::testing
