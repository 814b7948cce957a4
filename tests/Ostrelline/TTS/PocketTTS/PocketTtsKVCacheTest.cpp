/*
 * Checks the life of the key/value cache: made empty or from a voice snapshot, cloned, and
 * replaced by model outputs during conditioning prefill and flow LM steps. A joint state keeps
 * keys and values of a layer in one array, a split state keeps the values in vCaches, and that
 * optional being set is what tells the two apart. The recorded models keep the inputs of their
 * calls and add known amounts to caches and positions, so cached numbers count the calls made.
 * State is passed by reference and call lists grow through a test, so later expectations build on
 * earlier calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestModels.hpp"
#include "tests/support/LogCapture.hpp"

namespace ostrelline {
namespace {

using pockettest::failure;
namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using Keys = PocketTtsLayerKeys;
using pockettest::recorded;
using testsupport::TemporaryDirectory;
using velmora::testsupport::LogCapture;

float first(const S::Array& array) { return array->floatValue(0); }

// Each layer holds 2048 floats per row: first the keys of all rows, then the values, 1024 per row
// each. The floats count up from 1, so a value read back tells which source element it came from.
// Offsets differ by layer, so mixed-up layers show.
PocketTtsVoiceCacheSnapshot snapshot(int layers, std::int64_t rows, std::int64_t offset = 3) {
    PocketTtsVoiceCacheSnapshot s;
    s.cacheSeqLen = rows;
    for (int l = 0; l < layers; ++l) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache.resize(static_cast<std::size_t>(rows) * 2048);
        for (std::size_t k = 0; k < layer.cache.size(); ++k) layer.cache[k] = static_cast<float>(k + 1);
        layer.offset = offset + l;
        s.layers.push_back(layer);
    }
    return s;
}

std::vector<float> feature(const std::shared_ptr<coreml::MLDictionaryFeatureProvider>& call, const std::string& name) {
    return call->multiArrayValue(name)->toFloats();
}

TEST(PocketTtsKVCache, EmptyStatesAndSnapshots) {
    // With zero layers a split state still has its vCaches, only empty, while a joint state has
    // none at all.
    auto split = S::emptyKVCacheState(0, true);
    EXPECT_TRUE(split.caches.empty());
    ASSERT_TRUE(split.vCaches);
    EXPECT_TRUE(split.vCaches->empty());
    EXPECT_FALSE(S::emptyKVCacheState(0, false).vCaches);
    const auto joint = S::emptyKVCacheState(2, false);
    ASSERT_EQ(joint.caches.size(), 2u);
    EXPECT_EQ(joint.caches[1]->shape(), pockettest::jointShape);
    EXPECT_EQ(first(joint.positions[1]), 0.0f);

    // Keys at the start of the cache, values at its second half (joint) or in their own array (split).
    const auto s = snapshot(2, 3);
    const auto j = S::kvCacheStateFromSnapshot(s, 2, false);
    // Three rows give 3 × 1024 = 3072 keys, numbered 1 to 3072. Element [2, 15, 63] is index 2 ×
    // 1024 + 15 × 64 + 63 = 3071 and so holds 3072; the values start at 3073. Row 3 lies past the
    // snapshot and stays zero.
    EXPECT_EQ(j.caches[0]->value({0, 0, 2, 15, 63}), 3072.0);
    EXPECT_EQ(j.caches[0]->value({0, 0, 3, 0, 0}), 0.0);
    EXPECT_EQ(j.caches[0]->value({1, 0, 0, 0, 0}), 3073.0);
    EXPECT_EQ(j.caches[0]->value({1, 0, 2, 15, 63}), 6144.0);
    EXPECT_EQ(first(j.positions[1]), 4.0f);
    const auto p = S::kvCacheStateFromSnapshot(s, 2, true);
    ASSERT_TRUE(p.vCaches);
    EXPECT_EQ(p.caches[1]->value({0, 2, 15, 63}), 3072.0);
    EXPECT_EQ((*p.vCaches)[1]->value({0, 0, 0, 0}), 3073.0);
    EXPECT_EQ((*p.vCaches)[1]->value({0, 3, 0, 0}), 0.0);

    // A snapshot may fill all 512 rows; one more is refused.
    EXPECT_NO_THROW(S::kvCacheStateFromSnapshot(snapshot(1, 512), 1, true));
    EXPECT_EQ(failure([] { S::kvCacheStateFromSnapshot(snapshot(1, 513), 1, true); }),
              "Processing failed: voice snapshot seqLen 513 exceeds model capacity 512");
    // Both the layer count and the row count are wrong here; the message shows that the layer
    // count is checked first.
    EXPECT_EQ(failure([] { S::kvCacheStateFromSnapshot(snapshot(2, 513), 6, true); }),
              "Processing failed: voice snapshot layer count 2 != model layer count 6");
    // Two rows need 2 × 2048 = 4096 floats. Layer 0 is left whole, so the message must name index
    // 1.
    auto shortLayer = snapshot(2, 2);
    shortLayer.layers[1].cache.pop_back();
    EXPECT_EQ(failure([&] { S::kvCacheStateFromSnapshot(shortLayer, 2, false); }),
              "Processing failed: voice snapshot layer 1 has 4095 floats, expected 4096");
    // The position comes from the snapshot's offset, not from its number of rows: no rows are
    // copied, yet the position is 7.
    const auto empty = S::kvCacheStateFromSnapshot(snapshot(2, 0, 7), 2, false);
    EXPECT_EQ(empty.caches[0]->toFloats(), std::vector<float>(2 * 512 * 1024, 0.0f));
    EXPECT_EQ(first(empty.positions[0]), 7.0f);
}

TEST(PocketTtsKVCache, ClonesKeepTypesAndBits) {
    S::KVCacheState state;
    auto half = coreml::MLMultiArray::make({1, 2}, coreml::MLMultiArrayDataType::float16);
    half->data<std::uint16_t>()[0] = 0x7E01;  // a NaN with a payload
    half->data<std::uint16_t>()[1] = 0x3C00;
    state.caches = {half};
    state.positions = {pockettts::floatArray({1}, std::vector<float>{5})};
    const auto copy = S::cloneKVCacheState(state);
    ASSERT_EQ(copy.caches.size(), 1u);
    EXPECT_NE(copy.caches[0], half);
    EXPECT_EQ(copy.caches[0]->dataType(), coreml::MLMultiArrayDataType::float16);
    // Two half-precision elements are 4 bytes. The bytes are compared because a NaN is unequal
    // even to itself, and a trip through fp32 might change its payload.
    EXPECT_EQ(std::memcmp(copy.caches[0]->dataPointer(), half->dataPointer(), 4), 0);
    EXPECT_FALSE(copy.vCaches);
    EXPECT_EQ(first(copy.positions[0]), 5.0f);
}

TEST(PocketTtsKVCache, ExtractsOutputsByLayerKeys) {
    auto state = S::emptyKVCacheState(1, false);
    auto keys = Keys::aneKeys(1, Keys::ModelKind::cond);
    coreml::MLDictionaryFeatureProvider output;
    // Kept in a variable so the check below can tell by pointer that the state now holds this very
    // array, not a copy.
    auto k = pockettts::floatArray({1});
    output.set("new_k_cache0", k);
    output.set("new_position0", pockettts::floatArray({1}));
    EXPECT_EQ(failure([&] { S::extractCacheOutputs(output, state, keys, "cond_step"); }),
              "Processing failed: Missing cond_step v-cache output: new_v_cache0");
    EXPECT_EQ(state.caches[0], k);  // the key cache was already taken
    output.set("new_v_cache0", pockettts::floatArray({1}));
    S::extractCacheOutputs(output, state, keys, "cond_step");  // the joint state drops the values
    EXPECT_FALSE(state.vCaches);
    // The caller's label goes into the message, so a missing output can be traced to the model
    // that was run.
    keys.positionKeys[0] = "nope";
    EXPECT_EQ(failure([&] { S::extractCacheOutputs(output, state, keys, "flowlm_step"); }),
              "Processing failed: Missing flowlm_step position output: nope");
}

class PocketTtsModelCalls : public ::testing::Test {
protected:
    TemporaryDirectory temp{"pocket-kv"};
    LogCapture logs;
};

TEST_F(PocketTtsModelCalls, ConditioningPrefillInBlocksOf256) {
    auto model = recorded(pockettest::writeCondModel(temp.path() / "cond_prefill.mlmodelc", 6, false));
    const auto keys = Keys::discover(*model, Keys::ModelKind::cond, 6, "cond_prefill");
    auto state = S::emptyKVCacheState(6, false);
    // No vectors means no model call and an unchanged state.
    S::runCondPrefill({}, 0, state, *model, keys);
    EXPECT_TRUE(model->calls().empty());

    // 256 vectors + 1, the data one row short: the missing rows stay zero.
    std::vector<float> flat(256 * 1024, 0.5f);
    S::runCondPrefill(flat, 257, state, *model, keys);
    const auto calls = model->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(feature(calls[0], "valid_len"), (std::vector<float>{256}));
    EXPECT_EQ(feature(calls[1], "valid_len"), (std::vector<float>{1}));
    EXPECT_EQ(feature(calls[0], "conditioning")[256 * 1024 - 1], 0.5f);
    // The second block's single row is the one absent from the data, and the other 255 are
    // padding, so the block is all zeros.
    EXPECT_EQ(feature(calls[1], "conditioning"), std::vector<float>(256 * 1024, 0.0f));
    // The model adds valid_len to the position: 256 + 1 = 257. Padding rows do not count.
    EXPECT_EQ(first(state.positions[5]), 257.0f);
    EXPECT_EQ(state.caches[3]->floatValue(12345), 2.0f);  // two calls, +1 each
}

TEST_F(PocketTtsModelCalls, FastPrefillOfAPromptAndText) {
    auto prefill = recorded(pockettest::writeCondModel(temp.path() / "cond_prefill.mlmodelc", 6, false));
    auto step = recorded(pockettest::writeCondModel(temp.path() / "cond_step.mlmodelc", 6, false, true));
    const auto keys = Keys::discover(*prefill, Keys::ModelKind::cond, 6, "cond_prefill");
    PocketTtsVoiceData voice;
    voice.promptLength = 125;
    voice.audioPrompt.assign(125 * 1024, 0.25f);
    const std::vector<std::vector<float>> text(40, std::vector<float>(1024, 1.0f));
    const std::vector<float> bos(1024, 2.0f);

    const auto state = S::prefillKVCache(voice, text, bos, *step, keys, prefill.get(), keys, true);
    const auto calls = prefill->calls();
    // Voice and text are fed in separate calls, although their 126 + 40 rows would fit one block
    // of 256.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(step->calls().empty());
    EXPECT_EQ(feature(calls[0], "valid_len"), (std::vector<float>{126}));
    const auto first126 = feature(calls[0], "conditioning");
    // Row 0 is the bos vector, rows 1 to 125 the audio prompt, and row 126 the first padding row.
    EXPECT_EQ(first126[0], 2.0f);
    EXPECT_EQ(first126[1024], 0.25f);
    EXPECT_EQ(first126[126 * 1024], 0.0f);
    EXPECT_EQ(feature(calls[1], "valid_len"), (std::vector<float>{40}));
    EXPECT_EQ(first(state.positions[0]), 166.0f);
    EXPECT_TRUE(logs.contains("KV cache prefilled to position 166"));

    // The step path: one call per vector, bos first.
    const auto stepped = S::prefillKVCache(voice, {text[0]}, bos, *step, keys, prefill.get(), keys, false);
    // 1 bos + 125 prompt + 1 text vector. The prefill model is still passed, but the last argument
    // being false keeps it out of use.
    EXPECT_EQ(step->calls().size(), 127u);
    EXPECT_EQ(feature(step->calls()[0], "conditioning"), bos);
    EXPECT_EQ(first(stepped.positions[0]), 127.0f);

    // Capacity: 126 voice rows and 387 text rows are 513.
    const std::vector<std::vector<float>> long_(387, std::vector<float>(1024));
    EXPECT_EQ(failure([&] { S::prefillKVCache(voice, long_, bos, *step, keys, prefill.get(), keys, true); }),
              "Processing failed: KV cache capacity exceeded: 126 voice rows + 387 text rows > 512");
    // Still the two calls of the first prefill: the capacity is checked before a model runs, so a
    // refused request costs no prediction.
    EXPECT_EQ(prefill->calls().size(), 2u);

    // An audio prompt cannot be prefilled without the bos vector; the snapshot voices in the next
    // test pass std::nullopt and succeed.
    EXPECT_EQ(failure([&] { S::prefillKVCache(voice, text, std::nullopt, *step, keys, prefill.get(), keys, true); }),
              "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download "
              "the language pack to get constants_bin/bos_before_voice.bin.");
    EXPECT_EQ(failure([&] {
                  S::prefillKVCache(voice, text, std::vector<float>(1023), *step, keys, prefill.get(), keys, true);
              }),
              "Processing failed: bos_before_voice has 1023 floats, expected 1024");
}

TEST_F(PocketTtsModelCalls, SnapshotVoicesNeedNoVoicePhase) {
    auto step = recorded(pockettest::writeCondModel(temp.path() / "cond_step_ane.mlmodelc", 2, true, true));
    const auto keys = Keys::aneKeys(2, Keys::ModelKind::cond);
    PocketTtsVoiceData voice;
    voice.cacheSnapshot = snapshot(2, 4, 4);
    const std::vector<std::vector<float>> text(3, std::vector<float>(1024, 1.0f));
    // Fast prefill is asked for, but without a prefill model the text goes through the step model,
    // one call per vector. The position runs from the snapshot's 4 to 4 + 3 = 7.
    const auto state = S::prefillKVCache(voice, text, std::nullopt, *step, keys, nullptr, std::nullopt, true);
    EXPECT_EQ(step->calls().size(), 3u);
    EXPECT_EQ(first(state.positions[0]), 7.0f);
    ASSERT_TRUE(state.vCaches);
    // Four rows give 4096 keys, so the first value is 4097; three calls at +2 make 4103.
    EXPECT_EQ((*state.vCaches)[0]->value({0, 0, 0, 0}), 4097.0 + 6);  // value row 0 plus 2 per call

    // Neither snapshot nor prompt: nothing needed, nothing called for the voice.
    const auto bare = S::prefillKVCache(PocketTtsVoiceData{}, {}, std::nullopt, *step, keys, nullptr, std::nullopt, false);
    EXPECT_EQ(step->calls().size(), 3u);
    EXPECT_EQ(first(bare.positions[1]), 0.0f);

    // The capacity check counts the voice by its offset: the snapshot still has 4 rows, but 510 +
    // 3 = 513 is over 512.
    voice.cacheSnapshot->layers[0].offset = 510;
    EXPECT_EQ(failure([&] { S::prefillKVCache(voice, text, std::nullopt, *step, keys, nullptr, std::nullopt, true); }),
              "Processing failed: KV cache capacity exceeded: 510 voice rows + 3 text rows > 512");
}

TEST_F(PocketTtsModelCalls, FlowLMSteps) {
    auto joint = recorded(pockettest::writeFlowModel(temp.path() / "flowlm_step.mlmodelc", 6, false));
    auto split = recorded(pockettest::writeFlowModel(temp.path() / "flowlm_step_ane.mlmodelc", 6, true));
    const auto jointKeys = Keys::discover(*joint, Keys::ModelKind::flowLM, 6, "flowlm_step");
    const auto splitKeys = Keys::aneKeys(6, Keys::ModelKind::flowLM);
    const auto sequence = pockettts::floatArray({1, 1, 32}, std::vector<float>(32, 0.5f));
    const auto bos = pockettts::floatArray({32});

    auto state = S::emptyKVCacheState(6, false);
    for (int i = 0; i < 5; ++i) {
        const auto step = S::runFlowLMStep(sequence, bos, state, *joint, jointKeys);
        // The model's EOS logit is the position minus 8, and its transformer output the sequence
        // value plus the position. Both therefore show the position the step was given: 0 in the
        // first call and 4 in the fifth.
        EXPECT_EQ(step.eosLogit, static_cast<float>(i) - 8) << i;
        EXPECT_EQ(step.transformerOut->floatValue(1023), 0.5f + static_cast<float>(i));
    }
    EXPECT_EQ(first(state.positions[2]), 5.0f);
    EXPECT_TRUE(joint->calls()[0]->featureValue("bos_emb"));

    auto splitState = S::emptyKVCacheState(6, true);
    S::runFlowLMStep(sequence, bos, splitState, *split, splitKeys);
    // The split model gets no bos_emb, unlike the joint one above.
    EXPECT_FALSE(split->calls()[0]->featureValue("bos_emb"));
    EXPECT_EQ((*splitState.vCaches)[5]->floatValue(7), 2.0f);

    // A position at the capacity is refused before the call.
    splitState.positions[0] = pockettts::floatArray({1}, std::vector<float>{512});
    // Rows run from 0 to 511, so a step at 512 would have no row to write. The call count below
    // stays at 1.
    EXPECT_EQ(failure([&] { S::runFlowLMStep(sequence, bos, splitState, *split, splitKeys); }),
              "Processing failed: flowlm_step position 512 reaches the cache capacity 512");
    EXPECT_EQ(split->calls().size(), 1u);

    auto noEos = jointKeys;
    noEos.eosLogit.reset();
    EXPECT_EQ(failure([&] { S::runFlowLMStep(sequence, bos, state, *joint, noEos); }),
              "Processing failed: flowlm_step layer keys missing transformer/eos outputs");
    // Unlike the unset key above, this key is set but names no output. `wrong` is reset from
    // jointKeys before each further case, so just one name is bad at a time.
    auto wrong = jointKeys;
    wrong.eosLogit = "eos";
    EXPECT_EQ(failure([&] { S::runFlowLMStep(sequence, bos, state, *joint, wrong); }),
              "Processing failed: Missing flowlm_step EOS logit");
    wrong = jointKeys;
    wrong.transformerOut = "x";
    EXPECT_EQ(failure([&] { S::runFlowLMStep(sequence, bos, state, *joint, wrong); }),
              "Processing failed: Missing flowlm_step transformer output");
    wrong = jointKeys;
    wrong.cacheKeys[1] = "c";
    EXPECT_EQ(failure([&] { S::runFlowLMStep(sequence, bos, state, *joint, wrong); }),
              "Processing failed: Missing flowlm_step cache output: c");
}

TEST_F(PocketTtsModelCalls, HalfPrecisionCachesCloneBitExact) {
    auto model = coreml::MLModel::load(pockettest::writeFlowModel(temp.path() / "flowlm_fp16.mlmodelc", 1, false, true));
    const auto keys = Keys::discover(*model, Keys::ModelKind::flowLM, 1, "flowlm_step");
    auto state = S::emptyKVCacheState(1, false);
    S::runFlowLMStep(pockettts::floatArray({1, 1, 32}), pockettts::floatArray({32}), state, *model, keys);
    // The state takes over the array the model returned, together with its element type.
    ASSERT_EQ(state.caches[0]->dataType(), coreml::MLMultiArrayDataType::float16);
    const auto copy = S::cloneKVCacheState(state);
    EXPECT_EQ(copy.caches[0]->dataType(), coreml::MLMultiArrayDataType::float16);
    // 2 × 512 × 1024 elements of 2 bytes each, the whole joint cache.
    EXPECT_EQ(std::memcmp(copy.caches[0]->dataPointer(), state.caches[0]->dataPointer(), 2 * 512 * 1024 * 2), 0);
    // The next step takes the fp16 cache as its fp32 input.
    EXPECT_NO_THROW(S::runFlowLMStep(pockettts::floatArray({1, 1, 32}), pockettts::floatArray({32}), state, *model, keys));
}

}  // namespace
}  // namespace ostrelline
