/*
 * Checks how the names of a model's outputs are found and put in order, so that caches, positions
 * and decoder states reach the right inputs on the next call. Layer keys are sorted by numbers
 * parsed from the output names, or built directly from a layer count; Mimi states are paired with
 * an output of the same name first and by shape after that. Some tests build a model description
 * in memory, others write a small model, load it and run the same discovery on it. Failures are
 * compared by their full text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline {
namespace {

using Keys = PocketTtsLayerKeys;
using Kind = Keys::ModelKind;
using Shape = std::vector<std::int64_t>;
using testsupport::ModelBuilder;
using testsupport::TemporaryDirectory;
namespace lit = testsupport::lit;

// One layer's keys and values together: 2 halves, batch 1, 512 rows, 16 × 64 floats in a row.
const Shape jointCache{2, 1, 512, 16, 64};

coreml::MLFeatureDescription array(const std::string& name, Shape shape) {
    coreml::MLFeatureDescription d;
    d.name = name;
    coreml::MLMultiArrayConstraint c;
    c.shape = std::move(shape);
    d.multiArrayConstraint = c;
    return d;
}

// Keeps the order of the list, so a test can hand discovery its outputs unsorted.
coreml::MLModelDescription outputs(const std::vector<std::pair<std::string, Shape>>& list) {
    coreml::MLModelDescription d;
    for (const auto& [name, shape] : list) d.outputs.push_back(array(name, shape));
    return d;
}

// Catches only E, so another exception type escapes and fails the test. When the body throws
// nothing, the returned text matches none of the expected messages and the comparison fails.
template <class E, class Body>
std::string errorText(Body body) {
    try {
        body();
    } catch (const E& error) {
        return error.description();
    }
    return "nothing thrown";
}

TEST(PocketTtsLayerKeys, NameNumbers) {
    EXPECT_EQ(Keys::trailingNumber("position_10"), 10);
    EXPECT_EQ(Keys::trailingNumber("out7"), 7);
    EXPECT_FALSE(Keys::trailingNumber("position"));
    EXPECT_FALSE(Keys::trailingNumber("p\u0663"));  // a number, but no ASCII digit
    // Twenty digits do not fit 64 bits; the result is empty, not a wrapped number.
    EXPECT_FALSE(Keys::trailingNumber("p99999999999999999999"));
    // The layer is (n − 1) / 2 in whole numbers: 1 gives 0, 4 gives 3 / 2 = 1, -3 gives -4 / 2 =
    // -2 and +5 gives 2.
    EXPECT_EQ(Keys::cacheLayerIndex("new_cache_1_a"), 0);
    EXPECT_EQ(Keys::cacheLayerIndex("new_cache_4_b"), 1);
    EXPECT_EQ(Keys::cacheLayerIndex("new_cache_-3_b"), -2);  // toward zero
    EXPECT_EQ(Keys::cacheLayerIndex("new_cache_+5_b"), 2);
    // No layer comes from a name without the second underscore, with an empty or non-numeric
    // middle, or without the new_ prefix. The lowest 64-bit number is refused as subtracting 1
    // would overflow, and 9223372036854775808 does not fit at all.
    for (const char* name : {"new_cache_7", "new_cache__x", "new_cache_x_y", "cache_1_a",
                             "new_cache_-9223372036854775808_x", "new_cache_9223372036854775808_x"})
        EXPECT_FALSE(Keys::cacheLayerIndex(name)) << name;
    // The largest number that fits: subtracting 1 and halving gives 4611686018427387903.
    EXPECT_EQ(Keys::cacheLayerIndex("new_cache_9223372036854775807_x"), 4611686018427387903);
}

TEST(PocketTtsLayerKeys, SortsDiscoveredOutputs) {
    auto keys = Keys::discover(outputs({{"new_cache_5_c", jointCache},
                                        {"position_10", {1}},
                                        {"new_cache_1_a", jointCache},
                                        {"noise", {1, 3}},
                                        {"position_9", {1}},
                                        {"new_cache_3_b", jointCache},
                                        {"position", {1}},
                                        {"transformer_out", {1, 1, 1024}}}),
                               Kind::cond, 3, "cond_prefill");
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_1_a", "new_cache_3_b", "new_cache_5_c"}));
    // Numbers are compared as numbers, so 9 comes before 10, which text order would reverse; a
    // name without a number goes last. The output "noise" has neither a cache's nor a position's
    // shape and is left out.
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"position_9", "position_10", "position"}));
    EXPECT_FALSE(keys.vCacheKeys);
    EXPECT_FALSE(keys.transformerOut);  // never set for the conditioning model

    // Layer indices need not be consecutive: 3 and 11 give layers 1 and 5. new_cache_6 and
    // new_cache_7 have no index and follow them. Names like p1 still count as positions, since
    // they have the shape [1].
    keys = Keys::discover(outputs({{"new_cache_7", jointCache},
                                   {"new_cache_11_x", jointCache},
                                   {"new_cache_6", jointCache},
                                   {"new_cache_3_y", jointCache},
                                   {"p1", {1}}, {"p2", {1}}, {"p3", {1}}, {"p4", {1}},
                                   {"is_eos", {1, 1, 1}},
                                   {"transformer_out", {1, 1, 1024}}}),
                          Kind::flowLM, 4, "flowlm_step");
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_3_y", "new_cache_11_x", "new_cache_6", "new_cache_7"}));
    EXPECT_EQ(keys.transformerOut, "transformer_out");
    EXPECT_EQ(keys.eosLogit, "is_eos");
}

TEST(PocketTtsLayerKeys, DiscoveryMismatches) {
    // Cache names for layers 0 to 5, numbered 1, 3, 5, 7, 9 and 11. withPositions copies this
    // list, so each case starts from the same six.
    std::vector<std::pair<std::string, Shape>> six;
    for (int i = 0; i < 6; ++i) six.emplace_back("new_cache_" + std::to_string(2 * i + 1) + "_k", jointCache);
    auto withPositions = [&](int n) {
        auto list = six;
        for (int i = 0; i < n; ++i) list.emplace_back("new_position_" + std::to_string(i), Shape{1});
        return list;
    };
    EXPECT_EQ(errorText<Keys::DiscoveryError>([&] { Keys::discover(outputs(withPositions(5)), Kind::cond, 6, "cond_prefill"); }),
              "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position outputs");
    // Caches and positions agree with each other here; only the layer count asked for differs.
    EXPECT_EQ(errorText<Keys::DiscoveryError>([&] { Keys::discover(outputs(withPositions(6)), Kind::cond, 24, "cond_prefill"); }),
              "PocketTTS layer-key discovery on cond_prefill: expected 24 cache outputs, found 6");
    // The transformer output is there and the EOS logit is not, and the message reports the two
    // separately.
    auto flow = withPositions(6);
    flow.emplace_back("transformer_out", Shape{1, 1, 1024});
    EXPECT_EQ(errorText<Keys::DiscoveryError>([&] { Keys::discover(outputs(flow), Kind::flowLM, 6, "flowlm_step"); }),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
}

TEST(PocketTtsLayerKeys, NeuralEngineNames) {
    const auto keys = Keys::aneKeys(2, Kind::flowLM);
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(keys.vCacheKeys, (std::vector<std::string>{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"new_position0", "new_position1"}));
    EXPECT_EQ(keys.transformerOut, "transformer_out");
    EXPECT_EQ(keys.eosLogit, "is_eos");
    // With no layers vCacheKeys is still set, though empty, unlike the unset one that discovery
    // leaves for joint caches.
    const auto none = Keys::aneKeys(0, Kind::cond);
    EXPECT_TRUE(none.cacheKeys.empty());
    ASSERT_TRUE(none.vCacheKeys);
    EXPECT_TRUE(none.vCacheKeys->empty());
    EXPECT_FALSE(none.transformerOut);
}

/// A written flow-LM step model with the real feature names: per layer a
/// joint cache in and out, a position in and out (+1), the transformer
/// output tiled from the sequence and (optionally) the EOS logit.
std::filesystem::path writeFlowModel(const std::filesystem::path& path, int layers, bool eos) {
    ModelBuilder model;
    auto& f = model.function();
    auto sequence = f.input("sequence", "fp32", {1, 1, 32});
    f.input("bos_emb", "fp32", {32});
    std::vector<testsupport::Var> outs;
    // Layers are declared from the last to the first, so discovery has to sort them. Layer i is
    // named with 2 × i + 1, the number cacheLayerIndex turns back into i.
    for (int i = layers - 1; i >= 0; --i) {
        auto cache = f.input("cache" + std::to_string(i), "fp32", jointCache);
        auto position = f.input("position" + std::to_string(i), "fp32", {1});
        outs.push_back(f.op("identity", {{"x", cache}}, "fp32", jointCache, "new_cache_" + std::to_string(2 * i + 1) + "_k"));
        outs.push_back(f.op("add", {{"x", position}, {"y", lit::f32(1)}}, "fp32", {1}, "new_position_" + std::to_string(i)));
    }
    // 32 repeats of 32 values make the 1024 of the transformer output.
    outs.push_back(f.op("tile", {{"x", sequence}, {"reps", lit::ints({1, 1, 32})}}, "fp32", {1, 1, 1024}, "transformer_out"));
    if (eos)
        outs.push_back(f.op("reduce_sum", {{"x", sequence}, {"axes", lit::ints({2})}, {"keep_dims", lit::boolean(true)}},
                            "fp32", {1, 1, 1}, "is_eos"));
    for (const auto& v : outs) f.output(v);
    return model.write(path);
}

TEST(PocketTtsLayerKeys, DiscoversAWrittenModel) {
    TemporaryDirectory temp{"pocket-keys"};
    const auto model = coreml::MLModel::load(writeFlowModel(temp.path() / "flowlm_step.mlmodelc", 6, true));
    const auto keys = Keys::discover(*model, Kind::flowLM, 6, "flowlm_step");
    ASSERT_EQ(keys.cacheKeys.size(), 6u);
    EXPECT_EQ(keys.cacheKeys[0], "new_cache_1_k");
    // Layer 5 is named with 2 × 5 + 1 = 11; sorted as text, new_cache_11_k would have come second.
    EXPECT_EQ(keys.cacheKeys[5], "new_cache_11_k");
    EXPECT_EQ(keys.positionKeys[5], "new_position_5");
    EXPECT_EQ(keys.transformerOut, "transformer_out");
    const auto noEos = coreml::MLModel::load(writeFlowModel(temp.path() / "no_eos.mlmodelc", 6, false));
    EXPECT_EQ(errorText<Keys::DiscoveryError>([&] { Keys::discover(*noEos, Kind::flowLM, 6, "flowlm_step"); }),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
}

// Mimi decoder keys.

coreml::MLModelDescription mimi(const std::vector<std::pair<std::string, Shape>>& inputs,
                                const std::vector<std::pair<std::string, Shape>>& outs) {
    // The latent is added to each description; it is no state, so it must not show up among the
    // discovered state shapes.
    auto d = outputs(outs);
    d.inputs.push_back(array("latent", {1, 32}));
    for (const auto& [name, shape] : inputs) d.inputs.push_back(array(name, shape));
    return d;
}

TEST(PocketTtsMimiKeys, PairsStatesByNameThenByShape) {
    // conv0_prev comes before res0_conv0_prev in the table; out_7 sorts before out_12.
    auto keys = PocketTtsMimiKeys::discover(mimi({{"res0_conv0_prev", {1, 4}}, {"conv0_prev", {1, 4}}, {"extra", {2}}},
                                                 {{"out_12", {1, 4}}, {"audio", {1, 1, 1920}}, {"out_7", {1, 4}}, {"left", {9}}}));
    EXPECT_EQ(keys.audioOutput, "audio");
    // Both states have shape [1, 4], so their order decides: conv0_prev picks first and gets
    // out_7. "extra" is not paired and causes no error, though its shape is still recorded, and
    // the output "left" is ignored.
    EXPECT_EQ(keys.stateMapping, (std::vector<std::pair<std::string, std::string>>{{"conv0_prev", "out_7"},
                                                                                  {"res0_conv0_prev", "out_12"}}));
    EXPECT_EQ(keys.stateShapes.size(), 3u);
    EXPECT_EQ(keys.stateShapes.at("extra"), (Shape{2}));

    // attn0_cache picks first and by name order would reach the output conv0_prev before out_1.
    // That output is kept for the input of the same name, so attn0_cache gets out_1.
    keys = PocketTtsMimiKeys::discover(mimi({{"attn0_cache", {1, 4}}, {"conv0_prev", {1, 4}}},
                                            {{"out_1", {1, 4}}, {"conv0_prev", {1, 4}}, {"audio", {1, 1, 1920}}}));
    EXPECT_EQ(keys.stateMapping, (std::vector<std::pair<std::string, std::string>>{{"attn0_cache", "out_1"},
                                                                                  {"conv0_prev", "conv0_prev"}}));
}

TEST(PocketTtsMimiKeys, Failures) {
    EXPECT_EQ(errorText<PocketTtsMimiKeys::DiscoveryError>([] {
                  PocketTtsMimiKeys::discover(mimi({{"attn0_cache", {1, 512, 16}}}, {{"audio", {1, 1, 1920}}, {"x", {1, 4}}}));
              }),
              "PocketTTS Mimi decoder: no output of shape [1, 512, 16] for state input 'attn0_cache'");
    // The same 1920 samples with one dimension fewer are not accepted as audio.
    EXPECT_EQ(errorText<PocketTtsMimiKeys::DiscoveryError>([] {
                  PocketTtsMimiKeys::discover(mimi({}, {{"audio", {1, 1920}}}));
              }),
              "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

TEST(PocketTtsMimiKeys, DiscoversAWrittenDecoder) {
    TemporaryDirectory temp{"pocket-mimi"};
    ModelBuilder model;
    auto& f = model.function();
    auto latent = f.input("latent", "fp32", {1, 32});
    auto cache = f.input("attn0_cache", "fp32", {1, 2, 3});
    auto prev = f.input("conv0_prev", "fp32", {1, 4});
    // The 32 latent values repeated 60 times fill the 1920 samples of a frame.
    auto frame = f.op("reshape", {{"x", latent}, {"shape", lit::ints({1, 1, 32})}}, "fp32", {1, 1, 32});
    f.output(f.op("tile", {{"x", frame}, {"reps", lit::ints({1, 1, 60})}}, "fp32", {1, 1, 1920}, "audio_frame"));
    // The state outputs are declared in the reverse order of their inputs and share no names with
    // them, so only the shapes [1, 4] and [1, 2, 3] can pair them correctly.
    f.output(f.op("add", {{"x", prev}, {"y", lit::f32(1)}}, "fp32", {1, 4}, "new_state_2"));
    f.output(f.op("identity", {{"x", cache}}, "fp32", {1, 2, 3}, "new_state_1"));
    const auto decoder = coreml::MLModel::load(model.write(temp.path() / "mimi_decoder.mlmodelc"));
    const auto keys = PocketTtsMimiKeys::discover(*decoder);
    EXPECT_EQ(keys.audioOutput, "audio_frame");
    EXPECT_EQ(keys.stateMapping, (std::vector<std::pair<std::string, std::string>>{{"attn0_cache", "new_state_1"},
                                                                                  {"conv0_prev", "new_state_2"}}));
}

}  // namespace
}  // namespace ostrelline
