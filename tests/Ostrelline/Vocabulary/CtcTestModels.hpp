#pragma once

// Scripted stand-ins for the CTC front end and encoder, and the synthetic
// audio they read: every 1250-sample frame holds one constant level that
// names the class the encoder favours there.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Ostrelline/Vocabulary/CtcModels.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline::ctctest {

constexpr int samplesPerFrame = 1250;
/// Encoder frames of a full 15 s window.
constexpr int framesPerWindow = 240000 / samplesPerFrame;
constexpr int classes = 4;
constexpr int blank = 3;
/// The level of a frame that favours each class (a, b, c, blank).
constexpr float levels[classes] = {1.0f, 2.0f, 3.0f, 0.0f};

/// Audio whose frames favour the given classes, one class per frame.
inline std::vector<float> audioFor(const std::vector<int>& frameClasses) {
    std::vector<float> samples;
    for (const int c : frameClasses) samples.insert(samples.end(), samplesPerFrame, levels[c]);
    return samples;
}

/// The encoder's logits for a frame of level x: 10 (2 c x - c^2) for class
/// level c, largest for the class whose level is nearest to x.
inline std::vector<float> logitsFor(float x) {
    std::vector<float> logits(classes);
    for (int v = 0; v < classes; ++v) logits[v] = 10.0f * (2.0f * levels[v] * x - levels[v] * levels[v]);
    return logits;
}

using velmora::testsupport::ScriptedModel;

inline coreml::MLFeatureDescription arrayFeature(const std::string& name, std::vector<int64_t> shape,
                                                 coreml::MLMultiArrayDataType type) {
    coreml::MLFeatureDescription feature;
    feature.name = name;
    feature.multiArrayConstraint = coreml::MLMultiArrayConstraint{std::move(shape), type, {}};
    return feature;
}

/// The front end: one mel value per frame, the frame's first sample, as
/// [1, 1, 192]; "mel_length" holds 192 unless told otherwise.
inline std::shared_ptr<ScriptedModel> frontEnd(std::vector<int64_t> audioShape = {240000},
                                               coreml::MLMultiArrayDataType audioType =
                                                   coreml::MLMultiArrayDataType::float32,
                                               bool withMelLength = true) {
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("audio", audioShape, audioType),
                          arrayFeature("audio_length", {1}, coreml::MLMultiArrayDataType::int32)};
    return std::make_shared<ScriptedModel>(description, [withMelLength](const coreml::MLFeatureProvider& inputs) {
        const auto audio = inputs.multiArrayValue("audio")->toFloats();
        std::vector<float> mel(framesPerWindow);
        for (int f = 0; f < framesPerWindow; ++f) mel[f] = audio[static_cast<std::size_t>(f) * samplesPerFrame];
        auto outputs = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        outputs->set("melspectrogram_features",
                     coreml::MLMultiArray::fromValues({1, 1, framesPerWindow}, coreml::MLMultiArrayDataType::float32, mel));
        if (withMelLength) {
            outputs->set("mel_length", coreml::MLMultiArray::fromValues({1}, coreml::MLMultiArrayDataType::int32,
                                                                        {static_cast<float>(framesPerWindow)}));
        }
        return outputs;
    });
}

/// The encoder: [1, T, V] raw logits of the first `mel_length` mel values.
inline std::shared_ptr<ScriptedModel> encoder() {
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("melspectrogram_features", {1, 1, framesPerWindow},
                                       coreml::MLMultiArrayDataType::float32),
                          arrayFeature("mel_length", {1}, coreml::MLMultiArrayDataType::int32)};
    return std::make_shared<ScriptedModel>(description, [](const coreml::MLFeatureProvider& inputs) {
        const auto mel = inputs.multiArrayValue("melspectrogram_features")->toFloats();
        const auto frames = static_cast<std::size_t>(inputs.multiArrayValue("mel_length")->intValue(0));
        std::vector<float> logits;
        for (std::size_t f = 0; f < frames && f < mel.size(); ++f) {
            const auto row = logitsFor(mel[f]);
            logits.insert(logits.end(), row.begin(), row.end());
        }
        auto outputs = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        outputs->set("ctc_head_raw_output",
                     coreml::MLMultiArray::fromValues({1, static_cast<int64_t>(logits.size() / classes), classes},
                                                      coreml::MLMultiArrayDataType::float32, logits));
        return outputs;
    });
}

/// A model that returns the given outputs whatever it is given.
inline std::shared_ptr<ScriptedModel> fixedModel(
    std::vector<std::pair<std::string, std::shared_ptr<coreml::MLMultiArray>>> outputs) {
    coreml::MLModelDescription description;
    return std::make_shared<ScriptedModel>(description, [outputs](const coreml::MLFeatureProvider&) {
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        for (const auto& [name, array] : outputs) provider->set(name, array);
        return provider;
    });
}

inline CtcModels models(std::shared_ptr<coreml::MLModel> melSpectrogram, std::shared_ptr<coreml::MLModel> encoder) {
    return CtcModels(std::move(melSpectrogram), std::move(encoder), CtcModels::defaultConfiguration(),
                     {{0, "\u2581a"}, {1, "b"}, {2, "c"}}, CtcModelVariant::ctc110m);
}

// Model directories with the same behaviour, run by the model runtime.

struct FrontEndLayout {
    /// "audio" as [1, 240000] instead of [240000].
    bool rank2Audio = false;
    bool fp16Audio = false;
    /// "melspectrogram_features" as [1, 1, 192, 1] instead of [1, 1, 192].
    bool rank4Mel = false;
};

/// MelSpectrogram.mlmodelc: the first sample of every frame as one mel value.
inline std::filesystem::path writeFrontEnd(const std::filesystem::path& directory, FrontEndLayout layout = {}) {
    using namespace testsupport;
    ModelBuilder model;
    auto& f = model.function();
    const std::vector<int64_t> audioShape =
        layout.rank2Audio ? std::vector<int64_t>{1, 240000} : std::vector<int64_t>{240000};
    Var audio = f.input("audio", layout.fp16Audio ? "fp16" : "fp32", audioShape);
    f.input("audio_length", "int32", {1});
    if (layout.fp16Audio) audio = f.op("cast", {{"x", audio}, {"dtype", lit::str("fp32")}}, "fp32", audioShape);
    const Var frames = f.op("reshape", {{"x", audio}, {"shape", lit::ints({1, framesPerWindow, samplesPerFrame})}},
                            "fp32", {1, framesPerWindow, samplesPerFrame});
    std::vector<double> pick(samplesPerFrame, 0.0);
    pick[0] = 1.0;
    const Var weight = f.constant("fp32", {1, samplesPerFrame}, pick);
    const Var bias = f.constant("fp32", {1}, {0.0});
    const Var first = f.op("linear", {{"x", frames}, {"weight", weight}, {"bias", bias}}, "fp32",
                           {1, framesPerWindow, 1});
    const std::vector<int64_t> melShape = layout.rank4Mel ? std::vector<int64_t>{1, 1, framesPerWindow, 1}
                                                          : std::vector<int64_t>{1, 1, framesPerWindow};
    f.output(f.op("reshape", {{"x", first}, {"shape", lit::ints(melShape)}}, "fp32", melShape,
                  "melspectrogram_features"));
    return model.write(directory);
}

enum class EncoderOutput { raw, rawRank4, probabilities };

/// AudioEncoder.mlmodelc: logits 10 (2 c x - c^2) per class level c.
inline std::filesystem::path writeEncoder(const std::filesystem::path& directory,
                                          EncoderOutput output = EncoderOutput::raw, bool rank4Mel = false) {
    using namespace testsupport;
    ModelBuilder model;
    auto& f = model.function();
    const std::vector<int64_t> melShape = rank4Mel ? std::vector<int64_t>{1, 1, framesPerWindow, 1}
                                                   : std::vector<int64_t>{1, 1, framesPerWindow};
    const Var mel = f.input("melspectrogram_features", "fp32", melShape);
    f.input("mel_length", "int32", {1});
    f.input("input_1", "fp16", {1, 1, 1, 1});
    const Var x = f.op("reshape", {{"x", mel}, {"shape", lit::ints({1, framesPerWindow, 1})}}, "fp32",
                       {1, framesPerWindow, 1});
    std::vector<double> slopes;
    std::vector<double> offsets;
    for (const float level : levels) {
        slopes.push_back(20.0 * level);
        offsets.push_back(-10.0 * level * level);
    }
    const Var weight = f.constant("fp32", {classes, 1}, slopes);
    const Var bias = f.constant("fp32", {classes}, offsets);
    const std::vector<int64_t> logitsShape{1, framesPerWindow, classes};
    switch (output) {
        case EncoderOutput::raw:
            f.output(f.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, "fp32", logitsShape,
                          "ctc_head_raw_output"));
            break;
        case EncoderOutput::rawRank4: {
            const Var logits = f.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, "fp32", logitsShape);
            const Var byClass = f.op("transpose", {{"x", logits}, {"perm", lit::ints({0, 2, 1})}}, "fp32",
                                     {1, classes, framesPerWindow});
            f.output(f.op("reshape", {{"x", byClass}, {"shape", lit::ints({1, classes, 1, framesPerWindow})}},
                          "fp32", {1, classes, 1, framesPerWindow}, "ctc_head_raw_output"));
            break;
        }
        case EncoderOutput::probabilities: {
            const Var logits = f.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, "fp32", logitsShape);
            f.output(f.op("softmax", {{"x", logits}, {"axis", lit::i32(-1)}}, "fp32", logitsShape,
                          "ctc_head_output"));
            break;
        }
    }
    return model.write(directory);
}

/// A complete CTC model folder: both models and "vocab.json".
inline void writeModelFolder(const std::filesystem::path& folder, FrontEndLayout layout = {},
                             EncoderOutput output = EncoderOutput::raw) {
    writeFrontEnd(folder / "MelSpectrogram.mlmodelc", layout);
    writeEncoder(folder / "AudioEncoder.mlmodelc", output, layout.rank4Mel);
    std::ofstream(folder / "vocab.json") << R"({"0": "\u2581a", "1": "b", "2": "c"})";
}

/// The CTC tokenizer of the boosting tests: "▁" is class b and every letter
/// is unknown (class c), so transcript words score badly wherever the audio
/// favours class a.
inline constexpr const char* boostingTokenizer =
    R"({"model": {"type": "BPE", "vocab": {"<unk>": 2, "▁": 1}, "merges": []}})";

/// A CTC model folder with the boosting tokenizer, ready for a boosting session.
inline void writeBoostingFolder(const std::filesystem::path& folder) {
    writeModelFolder(folder);
    std::ofstream(folder / "tokenizer.json") << boostingTokenizer;
}

}  // namespace ostrelline::ctctest
