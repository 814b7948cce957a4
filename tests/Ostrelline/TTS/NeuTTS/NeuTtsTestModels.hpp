#pragma once

// Small NeuTTS model directories with the real feature names, shapes and
// cache layout (28 layers of 4 x 2048 x 128), whose outputs are known:
//
// - prefill: "logits_last"[j] = -|j - (speech 0 + (sum(input_ids) + input_len) mod 1000)|,
//   so the first token is the speech token of that code (or a fixed token);
//   "kv_k" holds kValue(i) in every element of layer i, "kv_v" vValue(i).
// - decode: "logits"[j] = -|j - target| with target speech 0 + cur_len, or
//   input_ids + 1; the stop token may get a bonus that makes it the best;
//   checking models compare the extremes of a few state buffers with the
//   seeded values and push every token but `wrongSeedToken` far down when
//   they differ.
// - codec: "audio" holds the codes as numbers.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "NeuTtsTestFiles.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace neuttstest {

using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

inline constexpr int64_t vocabularySize = 2500;
/// The token a checking decoder picks when the state was not seeded as expected.
inline constexpr int64_t wrongSeedToken = vocabularySize - 1;
/// Layer 0's key value rounds to 1025 in half precision (truncation would give 1024).
inline double kValue(int layer) { return layer == 0 ? 1024.5009765625 : (layer + 1) * 0.5; }
inline double kValueAsHalf(int layer) { return layer == 0 ? 1025.0 : kValue(layer); }
inline double vValue(int layer) { return -(layer + 1) * 0.25; }

struct PrefillOptions {
    std::string kvType = "fp32";
    std::string logitsType = "fp32";
    int layers = ostrelline::NeuTtsConstants::layerCount;
    /// A fixed first token instead of the one computed from the prompt.
    std::optional<int64_t> fixedToken{};
    /// Leave "kv_v" out.
    bool withoutValues = false;
};

inline Var scoresAround(FunctionBuilder& f, const Var& target) {
    auto range = f.op("range_1d", {{"start", lit::f32(0)}, {"end", lit::f32(vocabularySize)}, {"step", lit::f32(1)}},
                      "fp32", {vocabularySize});
    auto distance = f.op("abs", {{"x", f.op("sub", {{"x", range}, {"y", target}}, "fp32", {vocabularySize})}}, "fp32",
                         {vocabularySize});
    return f.op("mul", {{"x", distance}, {"y", lit::f32(-1)}}, "fp32", {vocabularySize});
}

inline Var named(FunctionBuilder& f, const Var& x, const std::string& dtype, const std::string& name) {
    if (dtype == x.dtype) return f.op("identity", {{"x", x}}, x.dtype, x.shape, name);
    return f.op("cast", {{"x", x}, {"dtype", lit::str(dtype)}}, dtype, x.shape, name);
}

inline std::filesystem::path writePrefill(const std::filesystem::path& path, const PrefillOptions& options = {}) {
    ModelBuilder model;
    auto& f = model.function();
    auto ids = f.input("input_ids", "int32", {1, ostrelline::NeuTtsConstants::prefillLength});
    auto length = f.input("input_len", "int32", {1});
    Var target;
    if (options.fixedToken) {
        target = f.constant("fp32", {1}, {static_cast<double>(*options.fixedToken)});
    } else {
        auto sum = f.op("reduce_sum", {{"x", ids}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(false)}}, "int32", {1});
        auto code = f.op("mod", {{"x", f.op("add", {{"x", sum}, {"y", length}}, "int32", {1})}, {"y", lit::i32(1000)}},
                         "int32", {1});
        auto codeF = f.op("cast", {{"x", code}, {"dtype", lit::str("fp32")}}, "fp32", {1});
        target = f.op("add", {{"x", codeF}, {"y", lit::f32(static_cast<double>(speechZero))}}, "fp32", {1});
    }
    f.output(named(f, scoresAround(f, target), options.logitsType, "logits_last"));
    const int64_t perLayer = ostrelline::NeuTtsConstants::kvElementsPerLayer;
    std::vector<double> ks, vs;
    for (int i = 0; i < options.layers; ++i) {
        ks.push_back(kValue(i));
        vs.push_back(vValue(i));
    }
    auto ones = f.op("fill", {{"shape", lit::ints({options.layers, perLayer})}, {"value", lit::f32(1)}}, "fp32",
                     {options.layers, perLayer});
    auto kvK = f.op("mul", {{"x", ones}, {"y", f.constant("fp32", {options.layers, 1}, ks)}}, "fp32", {options.layers, perLayer});
    f.output(named(f, kvK, options.kvType, "kv_k"));
    if (!options.withoutValues) {
        auto kvV = f.op("mul", {{"x", ones}, {"y", f.constant("fp32", {options.layers, 1}, vs)}}, "fp32",
                        {options.layers, perLayer});
        f.output(named(f, kvV, options.kvType, "kv_v"));
    }
    return model.write(path);
}

struct DecodeOptions {
    enum class Target { curLen, nextId };
    Target target = Target::curLen;
    /// Added to the stop token's score (large: the stop token wins once allowed).
    double stopBonus = 0;
    /// Compare layers 0, 13 and 27 of both caches with the seeded values.
    bool checkSeeding = false;
    int64_t context = ostrelline::NeuTtsConstants::maxContext;
    std::string logitsName = "logits";
};

inline std::filesystem::path writeDecode(const std::filesystem::path& path, const DecodeOptions& options = {}) {
    ModelBuilder model;
    auto& f = model.function();
    const std::vector<int64_t> shape{1, ostrelline::NeuTtsConstants::kvHeads, options.context,
                                     ostrelline::NeuTtsConstants::headDim};
    std::vector<Var> keys, values;
    for (int i = 0; i < ostrelline::NeuTtsConstants::layerCount; ++i) {
        keys.push_back(f.state("kv_k_" + std::to_string(i), "fp16", shape));
        values.push_back(f.state("kv_v_" + std::to_string(i), "fp16", shape));
    }
    auto ids = f.input("input_ids", "int32", {1, 1});
    auto curLen = f.input("cur_len", "int32", {1});
    Var target;
    if (options.target == DecodeOptions::Target::curLen) {
        auto position = f.op("cast", {{"x", curLen}, {"dtype", lit::str("fp32")}}, "fp32", {1});
        target = f.op("add", {{"x", position}, {"y", lit::f32(static_cast<double>(speechZero))}}, "fp32", {1});
    } else {
        auto flat = f.op("reshape", {{"x", ids}, {"shape", lit::ints({1})}}, "int32", {1});
        auto id = f.op("cast", {{"x", flat}, {"dtype", lit::str("fp32")}}, "fp32", {1});
        target = f.op("add", {{"x", id}, {"y", lit::f32(1)}}, "fp32", {1});
    }
    Var scores = scoresAround(f, target);
    if (options.stopBonus != 0) {
        std::vector<double> bonus(vocabularySize, 0.0);
        bonus[speechEnd] = options.stopBonus;
        scores = f.op("add", {{"x", scores}, {"y", f.constant("fp32", {vocabularySize}, bonus)}}, "fp32", {vocabularySize});
    }
    if (options.checkSeeding) {
        Var total = f.constant("fp32", {}, {0.0}, "", true);
        for (int layer : {0, 13, 27}) {
            for (int which = 0; which < 2; ++which) {
                auto state = f.op("read_state", {{"input", which == 0 ? keys[layer] : values[layer]}}, "fp16", shape);
                const double expected = which == 0 ? kValueAsHalf(layer) : vValue(layer);
                for (const char* reduce : {"reduce_max", "reduce_min"}) {
                    auto extreme = f.op("cast", {{"x", f.op(reduce, {{"x", state}}, "fp16", {})}, {"dtype", lit::str("fp32")}},
                                        "fp32", {});
                    auto off = f.op("abs", {{"x", f.op("sub", {{"x", extreme}, {"y", lit::f32(expected)}}, "fp32", {})}},
                                    "fp32", {});
                    total = f.op("add", {{"x", total}, {"y", off}}, "fp32", {});
                }
            }
        }
        std::vector<double> mask(vocabularySize, -1e4);
        mask[wrongSeedToken] = 0;
        auto penalty = f.op("mul", {{"x", f.constant("fp32", {vocabularySize}, mask)}, {"y", total}}, "fp32", {vocabularySize});
        scores = f.op("add", {{"x", scores}, {"y", penalty}}, "fp32", {vocabularySize});
    }
    f.output(f.op("identity", {{"x", scores}}, "fp32", {vocabularySize}, options.logitsName));
    return model.write(path);
}

struct CodecOptions {
    std::string audioType = "fp32";
    std::string audioName = "audio";
};

inline std::filesystem::path writeCodec(const std::filesystem::path& path, const CodecOptions& options = {}) {
    ModelBuilder model;
    auto& f = model.function();
    auto codes = testsupport::flexibleInput(f, "codes", "int32", {1, -1});
    if (options.audioType == "int32") {
        f.output(f.op("identity", {{"x", codes}}, "int32", {1, -1}, options.audioName));
    } else {
        f.output(f.op("cast", {{"x", codes}, {"dtype", lit::str(options.audioType)}}, options.audioType, {1, -1},
                      options.audioName));
    }
    return model.write(path);
}

/// The references of the test speakers: "ann" says "ok" with codes 1 and 2, "bob" "hi" with code 7.
inline std::vector<std::pair<std::string, ostrelline::NeuTtsPrompt::SpeakerReference>> testReferences() {
    return {{"ann", {{1, 2}, "ok"}}, {"bob", {{7}, "hi"}}};
}

/// A whole repository folder: the three models, the tokenizer and the references.
struct RepoOptions {
    PrefillOptions prefill{};
    DecodeOptions decode{};
    CodecOptions codec{};
    TokenizerSpec tokenizer{};
};

inline std::filesystem::path writeRepo(const std::filesystem::path& repoDir, const RepoOptions& options = {}) {
    namespace names = ostrelline::ModelNames::NeuTts;
    writePrefill(repoDir / names::prefillFile, options.prefill);
    writeDecode(repoDir / names::decodeFile, options.decode);
    writeCodec(repoDir / names::codecFile, options.codec);
    writeTokenizer(repoDir / names::tokenizerFile, options.tokenizer);
    for (const auto& [speaker, reference] : testReferences()) {
        hubtest::writeFile(ostrelline::NeuTtsPrompt::referenceFile(repoDir, speaker), reference.encode());
    }
    return repoDir;
}

/// Forwards to a model and counts its predictions.
class CountingModel : public coreml::MLModel {
public:
    explicit CountingModel(std::shared_ptr<coreml::MLModel> inner) : inner_(std::move(inner)) {}
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }
    std::shared_ptr<coreml::MLState> makeState() override { return inner_->makeState(); }
    bool updatesInPlace(const std::string& input, const std::string& output) const override { return inner_->updatesInPlace(input, output); }
    int calls() const { return calls_.load(); }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState* state,
                                                       const coreml::MLPredictionOptions& options) override {
        ++calls_;
        return state ? inner_->prediction(inputs, *state, options) : inner_->prediction(inputs, options);
    }

private:
    std::shared_ptr<coreml::MLModel> inner_;
    std::atomic<int> calls_{0};
};

}  // namespace neuttstest
