/*
 * Builds tiny Core ML programs operation by operation and writes them to disk, so that code which
 * loads and chains them can be checked against sums done by hand. Each model writer declares
 * inputs, adds a few arithmetic operations, marks the outputs and returns the result of the write.
 * The prefill, step and flow writers share one helper for caches and positions, and the flow
 * writer depends on the position input that helper declares. One function combines these writers
 * with the constants writer into a directory for a chosen placement. A wrapper around a loaded
 * model records what callers feed it while passing the work on.
 */
#pragma once

// Small PocketTTS model directories with the real feature names and shapes,
// whose outputs are known: every call adds 1 to each key cache (2 to each
// split value cache) and advances the positions by the rows it was given;
// the flow LM's end-of-speech logit is its position minus 8.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/PocketTtsModelPlacement.hpp"
#include "Ostrelline/ModelHub/PocketTtsPrecision.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/foundation/Error.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestFiles.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace pockettest {

using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

/// The description of the `E` that `body` throws, or "nothing thrown";
/// any other exception escapes and fails the test.
template <class E = ostrelline::PocketTTSError, class Body>
std::string failure(Body body) {
    // Only E and types derived from it are caught, so a test that expects one error type cannot
    // pass by accident on another.
    try {
        body();
    } catch (const E& error) {
        return platform::describe(error);
    }
    // A body that returns normally gives this fixed text, so comparing it with an expected message
    // fails and shows that no exception came.
    return "nothing thrown";
}

// The joint shape has one more axis than the split one, of size 2. A split key and value cache of
// 524,288 elements each therefore hold as many numbers together as one joint cache, 1,048,576.
inline const std::vector<std::int64_t> jointShape{2, 1, 512, 16, 64};
inline const std::vector<std::int64_t> splitShape{1, 512, 16, 64};

/// Per-layer cache inputs and their advanced outputs.
inline void cacheLayers(FunctionBuilder& f, int layers, bool split, const Var& advance, bool fp16Caches = false) {
    for (int i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        // Adds a constant to a whole cache and publishes the sum. With fp16 caches the sum stays
        // unnamed and the cast after it takes the feature name, so callers find the output under
        // the same name with either element type.
        const auto bump = [&](const Var& cache, double by, const std::vector<std::int64_t>& shape, const std::string& name) {
            auto sum = f.op("add", {{"x", cache}, {"y", lit::f32(by)}}, "fp32", shape, fp16Caches ? std::string() : name);
            if (fp16Caches) sum = f.op("cast", {{"x", sum}, {"dtype", lit::str("fp16")}}, "fp16", shape, name);
            f.output(sum);
        };
        // The split layout has separate key and value features per layer. Their different
        // increments, 1 and 2, make swapped outputs show up as wrong numbers.
        if (split) {
            auto k = f.input("k_cache" + n, "fp32", splitShape);
            auto v = f.input("v_cache" + n, "fp32", splitShape);
            bump(k, 1, splitShape, "new_k_cache" + n);
            bump(v, 2, splitShape, "new_v_cache" + n);
        } else {
            // Joint outputs are numbered 2i + 1 instead of by layer: layer 0 gives new_cache_1_c
            // and layer 2 gives new_cache_5_c. Code that pairs outputs with inputs has to allow
            // for this.
            bump(f.input("cache" + n, "fp32", jointShape), 1, jointShape, "new_cache_" + std::to_string(2 * i + 1) + "_c");
        }
        // Each layer has its own one-element position. The output name differs by layout as well:
        // layer 3 returns new_position3 when split and new_position_3 when joint.
        auto position = f.input("position" + n, "fp32", {1});
        f.output(f.op("add", {{"x", position}, {"y", advance}}, "fp32", {1}, split ? "new_position" + n : "new_position_" + n));
    }
}

/// cond_prefill ("conditioning" [1, 256, 1024] and "valid_len") or, with
/// `step`, the conditioning step model ("conditioning" [1, 1, 1024]).
inline std::filesystem::path writeCondModel(const std::filesystem::path& path, int layers, bool split, bool step = false) {
    ModelBuilder model;
    auto& f = model.function();
    // The conditioning input is declared for its name and shape, but no operation reads it.
    // Outputs depend on the caches, the positions and the advance alone, so wrong conditioning
    // values can only be noticed by recording the inputs.
    f.input("conditioning", "fp32", {1, step ? 1 : 256, 1024});
    if (step) {
        // The step model takes a single row, so its advance is a constant 1 and it has no
        // valid_len input.
        cacheLayers(f, layers, split, f.constant("fp32", {1}, {1}, "one"));
    } else {
        // The advance is the caller's valid_len, not the 256 rows of the tensor: a position of 10
        // with valid_len 7 becomes 17.
        cacheLayers(f, layers, split, f.input("valid_len", "fp32", {1}));
    }
    return model.write(path);
}

/// flowlm_step: "transformer_out" is the sequence tiled plus position0,
/// "is_eos" is position0 - `eosOffset`. With joint caches, NaN entries of
/// the sequence (the first step's) are taken from "bos_emb", as the real
/// model does.
inline std::filesystem::path writeFlowModel(const std::filesystem::path& path, int layers, bool split,
                                            bool fp16Caches = false, double eosOffset = 8) {
    ModelBuilder model;
    auto& f = model.function();
    auto sequence = f.input("sequence", "fp32", {1, 1, 32});
    // Only the joint layout has a bos_emb input. In the split layout a NaN in the sequence goes
    // straight through to transformer_out, so there the caller has to put the embedding into the
    // sequence itself.
    if (!split) {
        auto bos = f.op("reshape", {{"x", f.input("bos_emb", "fp32", {32})}, {"shape", lit::ints({1, 1, 32})}}, "fp32",
                        {1, 1, 32});
        // NaN is the only value that differs from itself, so this mask is true exactly at the NaN
        // elements. The choice is made per element, and ordinary values in a partly NaN sequence
        // are kept.
        auto missing = f.op("not_equal", {{"x", sequence}, {"y", sequence}}, "bool", {1, 1, 32});
        sequence = f.op("select", {{"cond", missing}, {"a", bos}, {"b", sequence}}, "fp32", {1, 1, 32});
    }
    // This call must come before position0 is used below, because it declares that input.
    cacheLayers(f, layers, split, f.constant("fp32", {1}, {1}, "one"), fp16Caches);
    // Refers by name to the position input of layer 0, so the model needs at least one layer. It
    // is the position before this call's advance: with an offset of 8, position 8 gives a logit of
    // 0 and position 9 gives 1.
    const Var position0{"position0", "fp32", {1}};
    // 32 copies of 32 values fill the 1024 outputs, so element k comes from sequence element k %
    // 32 and then has position0 added.
    auto tiled = f.op("tile", {{"x", sequence}, {"reps", lit::ints({1, 1, 32})}}, "fp32", {1, 1, 1024});
    f.output(f.op("add", {{"x", tiled}, {"y", position0}}, "fp32", {1, 1, 1024}, "transformer_out"));
    auto shaped = f.op("reshape", {{"x", position0}, {"shape", lit::ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    f.output(f.op("sub", {{"x", shaped}, {"y", lit::f32(eosOffset)}}, "fp32", {1, 1, 1}, "is_eos"));
    return model.write(path);
}

/// flow_decoder_fused: the initial latent plus the first 32 transformer values.
inline std::filesystem::path writeFlowDecoder(const std::filesystem::path& path, const std::string& output = "latent_final") {
    ModelBuilder model;
    auto& f = model.function();
    auto transformer = f.input("transformer_out", "fp32", {1, 1024});
    auto latent = f.input("latent_init", "fp32", {1, 32});
    // The end index is exclusive, so this takes elements 0 to 31. Fed from writeFlowModel, they
    // are one full copy of the sequence plus position0: a zero latent_init, a sequence of 0.5 and
    // position 3 give 3.5 in each element.
    auto head = f.op("slice_by_index", {{"x", transformer}, {"begin", lit::ints({0, 0})}, {"end", lit::ints({1, 32})}},
                     "fp32", {1, 32});
    f.output(f.op("add", {{"x", latent}, {"y", head}}, "fp32", {1, 32}, output));
    return model.write(path);
}

/// mimi_decoder: audio = the latent tiled 60 times plus attn0_offset; the
/// states attn0_cache [1, 2, 3] (+1), attn0_offset [1] (+1) and the empty
/// conv0_prev [1, 0, 4] come back as out_1, out_2, out_3.
inline std::filesystem::path writeMimiDecoder(const std::filesystem::path& path, bool fp16Audio = false) {
    ModelBuilder model;
    auto& f = model.function();
    auto latent = f.input("latent", "fp32", {1, 32});
    auto cache = f.input("attn0_cache", "fp32", {1, 2, 3});
    auto offset = f.input("attn0_offset", "fp32", {1});
    // A state with a zero-length axis has a shape but no elements. It makes callers create, pass
    // and return an empty array like the other states.
    auto prev = f.input("conv0_prev", "fp32", {1, 0, 4});
    auto frame = f.op("reshape", {{"x", latent}, {"shape", lit::ints({1, 1, 32})}}, "fp32", {1, 1, 32});
    auto tiled = f.op("tile", {{"x", frame}, {"reps", lit::ints({1, 1, 60})}}, "fp32", {1, 1, 1920});
    // The offset is read before its increment. If out_2 is fed back as attn0_offset from 0, the
    // third call's samples are the latent plus 2; a caller that drops the state gets the latent
    // plus 0 each time.
    auto audio = f.op("add", {{"x", tiled}, {"y", offset}}, "fp32", {1, 1, 1920}, fp16Audio ? "" : "audio");
    if (fp16Audio) audio = f.op("cast", {{"x", audio}, {"dtype", lit::str("fp16")}}, "fp16", {1, 1, 1920}, "audio");
    f.output(audio);
    // The state outputs do not carry the names of their inputs, so the caller has to know which
    // output feeds which input. The three shapes differ, which exposes a wrong pairing.
    f.output(f.op("add", {{"x", cache}, {"y", lit::f32(1)}}, "fp32", {1, 2, 3}, "out_1"));
    f.output(f.op("add", {{"x", offset}, {"y", lit::f32(1)}}, "fp32", {1}, "out_2"));
    f.output(f.op("identity", {{"x", prev}}, "fp32", {1, 0, 4}, "out_3"));
    return model.write(path);
}

// Settings for the stateful model. Clearing newPosition makes prefill return "echo" (valid_len
// unchanged) in place of new_position, and clearing latentFinal renames the generate output to
// "latent"; both give a model that lacks an expected output. rows is the second axis of each cache
// state.
struct StateModelOptions {
    int layers = 6;
    int rows = 512;
    bool newPosition = true;
    bool latentFinal = true;
    /// is_eos = position - eosOffset.
    double eosOffset = 8;
};

/// pocket_state: "prefill" adds valid_len to every element of k_cache0 and
/// returns new_position = position + valid_len; "generate" adds 1 to
/// v_cache0 and returns latent_final = latent_init + sequence and is_eos =
/// position - 8 (`eosOffset`). Both declare every k_cache<i> / v_cache<i> (fp16).
inline std::filesystem::path writeStateModel(const std::filesystem::path& path, const StateModelOptions& options = {}) {
    ModelBuilder model;
    const std::vector<std::int64_t> shape{1, options.rows, 16, 64};
    // Declares the states in the order k0, v0, k1, v1, so list[0] is k_cache0 and list[1] is
    // v_cache0 below. Both functions run it, because each has to declare the states it shares with
    // the other.
    const auto states = [&](FunctionBuilder& f) {
        std::vector<Var> list;
        for (int i = 0; i < options.layers; ++i) {
            list.push_back(f.state("k_cache" + std::to_string(i), "fp16", shape));
            list.push_back(f.state("v_cache" + std::to_string(i), "fp16", shape));
        }
        return list;
    };
    {
        auto& f = model.function("prefill");
        f.input("conditioning", "fp32", {1, 256, 1024});
        auto valid = f.input("valid_len", "fp32", {1});
        auto position = f.input("position", "fp32", {1});
        const auto list = states(f);
        auto current = f.op("read_state", {{"input", list[0]}}, "fp16", shape);
        // The state is fp16 and valid_len is fp32, so the value is cast before the two can be
        // added. Whole numbers up to 256 are exact in fp16.
        auto half = f.op("cast", {{"x", valid}, {"dtype", lit::str("fp16")}}, "fp16", {1});
        // The new cache is stored through the state and not returned. Only layer 0 changes, and
        // the other states keep their contents.
        f.call("write_state", {{"input", list[0]}, {"data", f.op("add", {{"x", current}, {"y", half}}, "fp16", shape)}});
        if (options.newPosition) f.output(f.op("add", {{"x", position}, {"y", valid}}, "fp32", {1}, "new_position"));
        else f.output(f.op("identity", {{"x", valid}}, "fp32", {1}, "echo"));
    }
    {
        auto& f = model.function("generate");
        auto sequence = f.input("sequence", "fp32", {1, 1, 32});
        auto latent = f.input("latent_init", "fp32", {1, 32});
        auto position = f.input("position", "fp32", {1});
        const auto list = states(f);
        auto current = f.op("read_state", {{"input", list[1]}}, "fp16", shape);
        // v_cache0 grows by 1 per call, so after starting at zero it counts the generate calls
        // made with that state. This function returns no position, so the caller must advance its
        // own.
        f.call("write_state", {{"input", list[1]}, {"data", f.op("add", {{"x", current}, {"y", lit::f16(1)}}, "fp16", shape)}});
        auto flat = f.op("reshape", {{"x", sequence}, {"shape", lit::ints({1, 32})}}, "fp32", {1, 32});
        f.output(f.op("add", {{"x", latent}, {"y", flat}}, "fp32", {1, 32}, options.latentFinal ? "latent_final" : "latent"));
        auto shaped = f.op("reshape", {{"x", position}, {"shape", lit::ints({1, 1, 1})}}, "fp32", {1, 1, 1});
        f.output(f.op("sub", {{"x", shaped}, {"y", lit::f32(options.eosOffset)}}, "fp32", {1, 1, 1}, "is_eos"));
    }
    // Loading the file without naming a function gives generate; prefill has to be asked for by
    // name.
    model.setDefaultFunction("generate");
    return model.write(path);
}

/// mimi_encoderv2: "conditioning" [1, 125, 1024] holds, for frame f, the
/// samples f × 1920 to f × 1920 + 1023 of "audio".
inline std::filesystem::path writeMimiEncoder(const std::filesystem::path& path, bool fp16 = false) {
    ModelBuilder model;
    auto& f = model.function();
    auto audio = f.input("audio", "fp32", {1, 1, 240000});
    // 240,000 samples are 125 frames of 1920. The slice below keeps the first 1024 of each frame,
    // so the other 896 never reach the output.
    auto frames = f.op("reshape", {{"x", audio}, {"shape", lit::ints({1, 125, 1920})}}, "fp32", {1, 125, 1920});
    auto head = f.op("slice_by_index", {{"x", frames}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 125, 1024})}},
                     "fp32", {1, 125, 1024}, fp16 ? "" : "conditioning");
    if (fp16) head = f.op("cast", {{"x", head}, {"dtype", lit::str("fp16")}}, "fp16", {1, 125, 1024}, "conditioning");
    f.output(head);
    return model.write(path);
}

/// A language pack for one placement under `root`: constants and models.
inline void writePack(const std::filesystem::path& root, ostrelline::PocketTtsModelPlacement placement,
                      ostrelline::PocketTtsPrecision precision, int layers) {
    namespace names = ostrelline::ModelNames::PocketTTS;
    writeConstants(root);
    writeMimiDecoder(root / names::mimiDecoderFile);
    // The first two placements get separate prefill, step and decoder models, with joint caches
    // for gpu and split caches for ane. The stateful placement gets one file whose two functions
    // cover all three jobs. The precision only affects the name of the gpu step file.
    switch (placement) {
        case ostrelline::PocketTtsModelPlacement::gpu:
            writeCondModel(root / names::condPrefillFile, layers, false);
            writeFlowModel(root / names::flowlmStepFilePrecision(precision), layers, false);
            writeFlowDecoder(root / names::flowDecoderFusedFile);
            break;
        case ostrelline::PocketTtsModelPlacement::ane:
            writeCondModel(root / names::condPrefillAneFile, layers, true);
            writeFlowModel(root / names::flowlmStepAneFile, layers, true);
            writeFlowDecoder(root / names::flowDecoderFusedFile);
            break;
        case ostrelline::PocketTtsModelPlacement::aneState:
            writeStateModel(root / names::pocketStateFile, {.layers = layers});
            break;
    }
}

/// Forwards to a loaded model and keeps every input it was given.
class RecordingModel : public coreml::MLModel {
public:
    explicit RecordingModel(std::shared_ptr<coreml::MLModel> inner) : inner_(std::move(inner)) {}
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }
    std::shared_ptr<const coreml::MLModelConfiguration> configuration() const override { return inner_->configuration(); }
    std::shared_ptr<coreml::MLState> makeState() override { return inner_->makeState(); }
    bool updatesInPlace(const std::string& input, const std::string& output) const override { return inner_->updatesInPlace(input, output); }
    std::shared_ptr<coreml::MLModel> inner() const { return inner_; }

    // Returns a copy of the list taken under the lock, so a test can walk it while other threads
    // still predict. The recorded providers themselves are shared, not duplicated.
    std::vector<std::shared_ptr<coreml::MLDictionaryFeatureProvider>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState* state,
                                                       const coreml::MLPredictionOptions& options) override {
        // The entries go into a provider of the recorder's own, so the record does not depend on
        // the caller's provider staying alive.
        auto copy = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        for (const auto& name : inputs.featureNames()) copy->set(name, *inputs.featureValue(name));
        {
            // The lock covers only the append, so overlapping predictions are not held up by one
            // another here. Recording comes before the inner call, which means a prediction that
            // throws is still listed.
            std::lock_guard lock(mutex_);
            calls_.push_back(copy);
        }
        // A null state means a stateless prediction, which has its own overload; otherwise the
        // caller's state is passed on for the inner model to update.
        return state ? inner_->prediction(inputs, *state, options) : inner_->prediction(inputs, options);
    }

private:
    std::shared_ptr<coreml::MLModel> inner_;
    // Mutable so that the const calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<coreml::MLDictionaryFeatureProvider>> calls_;
};

// Returns the concrete type so that a test can hand the model to the code under test and still
// reach calls().
inline std::shared_ptr<RecordingModel> recorded(const std::filesystem::path& path) {
    return std::make_shared<RecordingModel>(coreml::MLModel::load(path));
}

}  // namespace pockettest
