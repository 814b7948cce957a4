// The Cohere pipeline: loading and its errors, windows of long audio, the
// seam merge, text with byte-fallback pieces, and the decoder loop with
// scripted models (steps, masks, caches, penalties) and through the model
// runtime on written v2 and v1 model folders.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Engines/Cohere/CoherePipeline.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/Ostrelline/Engines/Cohere/CohereTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Language = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScriptedModel;
using velmora::testsupport::TemporaryDirectory;

// Built on the first call and shared by the tests through a pointer to const, so the window and
// filter bank are computed once and no test can alter them for another.
std::shared_ptr<const CohereMelSpectrogram> frontEnd() {
    static const auto mel = std::make_shared<const CohereMelSpectrogram>(
        CohereMelSpectrogram::Config{16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.960464477539063e-8f, 1e-5f});
    return mel;
}

// The scripted models look at lengths and not at feature values, so for them only the number of
// samples matters; the sine merely provides a signal that is not silent.
std::vector<float> tone(std::size_t samples) {
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i) audio[i] = static_cast<float>(0.3 * std::sin(0.05 * double(i)));
    return audio;
}

// Only E is caught. An exception of another type leaves the helper and fails the test, and a call
// that does not throw yields "no error", which shows up in the comparison with the expected text.
template <typename E, typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const E& error) {
        return error.description();
    }
    return "no error";
}

// MARK: - Text, merge and frame arithmetic

TEST(CoherePipeline, TextJoinsPiecesAndReassemblesBytePieces) {
    // The table mixes ordinary pieces, special tokens, byte pieces in both letter cases, malformed
    // byte pieces, an empty piece and a lone word mark. Id 99, used below, is left out on purpose
    // to stand for an unknown token.
    const std::unordered_map<std::int64_t, std::string> vocabulary{
        {0, "<unk>"},    {1, "<nospeech>"}, {2, "<pad>"},   {3, "</s>"},   {4, "<s>"},    {10, "\u2581Hel"},
        {11, "lo"},      {12, "<0xE2>"},    {13, "<0x82>"}, {14, "<0xac>"}, {15, "\u2581x"}, {16, "<|en|>"},
        {17, "<0xG1>"},  {18, "<0xA>"},     {19, ""},       {20, "\u2581"}};
    struct Case {
        std::vector<int> tokens;
        std::string text;
    };
    // E2 82 AC together form the euro sign, while E2 alone becomes one replacement character.
    // Malformed byte pieces stay as literal text. Special, unknown and empty tokens add nothing,
    // and spaces from word marks are trimmed at both ends but kept between words.
    const std::vector<Case> cases{
        {{10, 11, 12, 13, 14, 15}, "Hello\u20ac x"},
        {{10, 11, 12}, "Hello\uFFFD"},
        {{10, 17, 18}, "Hel<0xG1><0xA>"},
        {{0, 1, 2, 3, 4, 10, 16, 11, 99, 19}, "Hello"},
        {{20, 10, 20}, "Hel"},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.tokens, vocabulary), c.text);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0x7f>"), 0x7f);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xFF>"), 0xff);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0x7f"), std::nullopt);
    EXPECT_EQ(CoherePipeline::parseByteFallback("[0x7f]"), std::nullopt);
}

TEST(CoherePipeline, MergeWindowsAndValidFrames) {
    struct Case {
        std::vector<int> prefix, suffix, merged;
    };
    // The longest match of the prefix's end with the suffix's start is written once, but only from
    // 4 tokens on, the last argument. 3 4 5 6 qualifies; 2 3 4 is one short, so both streams are
    // kept whole. An empty side returns the other.
    for (const Case& c : {Case{{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
                          Case{{1, 2, 3, 4}, {2, 3, 4, 9}, {1, 2, 3, 4, 2, 3, 4, 9}}, Case{{}, {7, 8}, {7, 8}},
                          Case{{7, 8}, {}, {7, 8}}}) {
        EXPECT_EQ(CoherePipeline::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.merged);
    }

    using W = CoherePipeline::Window;
    // A window holds 560000 samples (35 s) and the next starts 480000 later, which leaves 5 s of
    // overlap. A further window appears only when audio runs past the end of the last one: 1040000
    // = 480000 + 560000 still needs two, one sample more needs three.
    EXPECT_EQ(CoherePipeline::windowPlan(560000), (std::vector<W>{{0, 560000}}));
    EXPECT_EQ(CoherePipeline::windowPlan(560001), (std::vector<W>{{0, 560000}, {480000, 560001}}));
    EXPECT_EQ(CoherePipeline::windowPlan(1040000), (std::vector<W>{{0, 560000}, {480000, 1040000}}));
    EXPECT_EQ(CoherePipeline::windowPlan(1040001),
              (std::vector<W>{{0, 560000}, {480000, 1040000}, {960000, 1040001}}));

    // The length is scaled and rounded up: 1000 * 438 / 3500 = 125.14 gives 126. The result is at
    // least 1, so the decoder has something to attend to, and at most the number of frames the
    // encoder really returned, 100 in the last case.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(1000, 438, 3500, 438), 126);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 100, 3500, 438), 100);
}

TEST(CoherePipeline, PenaltyAndRepeatedNgramBans) {
    std::vector<float> scores{3, -3, 5, 1};
    // Positive scores are divided and negative ones multiplied, so both move down. Token 0 occurs
    // twice but is penalised once, 3 to 1.5 and not 0.75. Ids 7 and -1 lie outside the four scores
    // and must be skipped rather than used as an index.
    CoherePipeline::applyRepetitionPenalty(scores, {0, 1, 0, 7, -1}, 2.0f);
    EXPECT_EQ(scores, (std::vector<float>{1.5f, -6.0f, 5, 1}));
    // A penalty of 1 or an empty history must leave the scores exactly as the first call left
    // them.
    CoherePipeline::applyRepetitionPenalty(scores, {0, 1}, 1.0f);
    CoherePipeline::applyRepetitionPenalty(scores, {}, 2.0f);
    EXPECT_EQ(scores, (std::vector<float>{1.5f, -6.0f, 5, 1}));

    struct Case {
        std::vector<int> history;
        std::int64_t n;
        std::vector<int> banned;
    };
    // A token is banned if it would complete an n-gram already in the history. With n = 3 and the
    // ending 20 21, whatever followed an earlier 20 21 is out: 22, and in the second case 5 as
    // well. With n = 1 every earlier token is out, but 13764 exceeds the 30 scores and is skipped.
    // A history too short for a full n-gram, or n = 0, bans nothing.
    const std::vector<Case> cases{
        {{20, 21, 22, 9, 20, 21}, 3, {22}},
        {{20, 21, 22, 9, 20, 21, 5, 20, 21}, 3, {5, 22}},
        {{13764, 7, 4, 21}, 1, {4, 7, 21}},
        {{20, 21}, 3, {}},
        {{20}, 3, {}},
        {{20, 21, 20, 21}, 0, {}},
        {{4, 4, 4}, 2, {4}},
    };
    for (const Case& c : cases) {
        std::vector<float> s(30, 1.0f);
        CoherePipeline::applyNoRepeatNgram(s, c.history, c.n);
        std::vector<int> banned;
        // Scanning upwards returns the bans in ascending order, which is why the expected lists
        // are sorted and not in order of discovery.
        for (int i = 0; i < 30; ++i) {
            if (s[static_cast<std::size_t>(i)] == -1e9f) banned.push_back(i);
        }
        EXPECT_EQ(banned, c.banned) << c.n;
    }
}

TEST(CoherePipeline, MasksOpenTheValidPositions) {
    auto values = [](const std::shared_ptr<MLMultiArray>& a) { return a->toFloats(); };
    // A mask holds 0 where attention is open and -10000 where it is closed, a value that half
    // precision represents exactly. A valid count above the length, 9 of 4 here, opens everything
    // without writing past the end, and a count of 0 closes everything.
    const auto crossAll = CoherePipeline::buildCrossAttentionMask(4, 9, MLMultiArrayDataType::float32);
    EXPECT_EQ(crossAll->shape(), (std::vector<std::int64_t>{1, 1, 1, 4}));
    EXPECT_EQ(values(crossAll), (std::vector<float>(4, 0.0f)));
    EXPECT_EQ(values(CoherePipeline::buildCrossAttentionMask(3, 0, MLMultiArrayDataType::float16)),
              (std::vector<float>(3, -10000.0f)));
    EXPECT_EQ(values(CoherePipeline::buildCrossAttentionMask(4, 2, MLMultiArrayDataType::float64)),
              (std::vector<float>{0, 0, -10000, -10000}));

    // The static mask spans all 108 cache positions and opens 0 up to the current step: one
    // position at step 0, all of them at step 107.
    const auto first = values(CoherePipeline::buildSelfAttentionMask(0, true, MLMultiArrayDataType::float16));
    ASSERT_EQ(first.size(), 108u);
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_EQ(first[1], -10000.0f);
    EXPECT_EQ(first[107], -10000.0f);
    EXPECT_EQ(values(CoherePipeline::buildSelfAttentionMask(107, true, MLMultiArrayDataType::float32)),
              std::vector<float>(108, 0.0f));
    // Without the static form the mask is just long enough for the positions so far, so step 4
    // gives 5 entries.
    EXPECT_EQ(CoherePipeline::buildSelfAttentionMask(4, false, MLMultiArrayDataType::float32)->shape(),
              (std::vector<std::int64_t>{1, 1, 1, 5}));

    // Half-precision logits and a strided view convert alike.
    auto half = MLMultiArray::fromValues({3}, MLMultiArrayDataType::float16, {0.5f, -2.0f, 8.0f});
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(*half), (std::vector<float>{0.5f, -2.0f, 8.0f}));
    std::vector<float> storage{1, 9, 2, 9, 3, 9};
    // The stride of 2 makes the view see 1, 2, 3. A copy that ignored strides and read the memory
    // straight through would return 1, 9, 2.
    const auto view = MLMultiArray::make(storage.data(), {3}, MLMultiArrayDataType::float32, {2});
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(*view), (std::vector<float>{1, 2, 3}));
}

// MARK: - Scripted models

std::shared_ptr<MLMultiArray> vectorOf(const std::vector<float>& values) {
    return MLMultiArray::fromValues({1, 1, static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::float32,
                                    values);
}

/// Scores of a decoder step: `winner` at 1, every other of 32 tokens at 0.
std::vector<float> oneHot(int winner) {
    std::vector<float> scores(32, 0.0f);
    scores[static_cast<std::size_t>(winner)] = 1.0f;
    return scores;
}

// A recipe for a decoder whose answer depends only on the step it reads from "position_id". The
// scripted model keeps no state between calls, so a test can state its winners as a plain function
// of the step.
struct ScriptedDecoder {
    /// Step -> scores.
    std::function<std::vector<float>(std::int64_t)> scores = [](std::int64_t) { return oneHot(20); };
    /// Step at which the value cache of layer 3 is left out (-1: never).
    std::int64_t withoutLayer3At = -1;
    /// The element type "k_cache_0" declares (none: no such input is described).
    std::optional<MLMultiArrayDataType> cacheType = MLMultiArrayDataType::float32;

    // The description is what the loop consults for the element type of caches and masks; leaving
    // "k_cache_0" out of it triggers the loop's default type.
    std::shared_ptr<ScriptedModel> make() const {
        coreml::MLModelDescription description;
        if (cacheType) {
            coreml::MLFeatureDescription input;
            input.name = "k_cache_0";
            input.multiArrayConstraint = coreml::MLMultiArrayConstraint{{1, 8, 108, 128}, *cacheType, {}};
            description.inputs.push_back(input);
        }
        // The script owns a copy of the recipe. Tests call make() on temporaries, so capturing
        // this would leave a dangling pointer, and a recipe changed afterwards does not affect
        // decoders already made.
        auto script = [copy = *this](const coreml::MLFeatureProvider& inputs) {
            const std::int64_t step = static_cast<std::int64_t>(inputs.multiArrayValue("position_id")->value(0));
            auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
            out->set("logits", vectorOf(copy.scores(step)));
            for (int i = 0; i < 8; ++i) {
                const std::string layer = std::to_string(i);
                // One element is enough, because the loop hands caches on without looking inside.
                // Each step creates new arrays, so a test can tell by identity which step a cache
                // came from.
                out->set("k_cache_" + layer + "_out", MLMultiArray::make({1}, MLMultiArrayDataType::float32));
                if (!(i == 3 && step == copy.withoutLayer3At)) {
                    out->set("v_cache_" + layer + "_out", MLMultiArray::make({1}, MLMultiArrayDataType::float32));
                }
            }
            return std::shared_ptr<coreml::MLFeatureProvider>(out);
        };
        return std::make_shared<ScriptedModel>(description, script);
    }
};

std::shared_ptr<MLMultiArray> hidden(std::int64_t frames = 438) {
    return MLMultiArray::make({1, frames, 2}, MLMultiArrayDataType::float32);
}

// A penalty of 1 and an n-gram size of 0 switch both score adjustments off, so the scripted winner
// of each step is the token that gets chosen.
std::vector<int> decode(ScriptedModel& decoder, std::int64_t maxNewTokens, bool staticMask = true,
                        std::int64_t valid = 126) {
    return CoherePipeline::decodeCacheExternal(hidden(), valid, Language::english, maxNewTokens, 1.0f, 0, decoder,
                                               staticMask);
}

TEST(CohereDecoderLoop, StepsAndTokensFollowTheBudget) {
    struct Case {
        std::int64_t maxNewTokens;
        std::size_t steps;
        std::size_t tokens;
    };
    // The steps are the 10 prompt tokens plus the budget, limited to 0 to 108. Step 9 feeds the
    // last prompt token and already yields the first output, so tokens = steps - 9: a budget of 5
    // gives 15 steps and 6 tokens, 200 stops at 108 and 99, and -1 ends one step before any
    // output.
    for (const Case& c : {Case{0, 10, 1}, Case{5, 15, 6}, Case{200, 108, 99}, Case{-1, 9, 0}, Case{-10, 0, 0},
                          Case{-11, 0, 0}}) {
        SCOPED_TRACE(c.maxNewTokens);
        const auto decoder = ScriptedDecoder{}.make();
        const std::vector<int> tokens = decode(*decoder, c.maxNewTokens);
        EXPECT_EQ(decoder->calls().size(), c.steps);
        EXPECT_EQ(tokens, std::vector<int>(c.tokens, 20));
    }

    // The prompt's steps ignore their winners; the end at the first generating step gives nothing.
    ScriptedDecoder ending;
    // Token 3 ends the text. Coming from step 9 it leaves an empty result, yet all 10 prompt steps
    // have run.
    ending.scores = [](std::int64_t step) { return oneHot(step == 9 ? 3 : 21); };
    const auto decoder = ending.make();
    EXPECT_TRUE(decode(*decoder, 50).empty());
    EXPECT_EQ(decoder->calls().size(), 10u);

    ScriptedDecoder later;
    // Each step's winner is its own number, so the result shows which steps contributed: 9 to 11.
    // The winners of steps 0 to 8 are dropped, and the end token itself is not returned.
    later.scores = [](std::int64_t step) { return oneHot(step == 12 ? 3 : static_cast<int>(step)); };
    EXPECT_EQ(decode(*later.make(), 50), (std::vector<int>{9, 10, 11}));
}

TEST(CohereDecoderLoop, FeedsThePromptPositionsMasksAndTheReturnedCaches) {
    const auto decoder = ScriptedDecoder{}.make();
    // A budget of 2 gives 12 steps: ten that feed the prompt and two that feed the previous
    // winner, 20. The growing mask is chosen here, and 300 open encoder frames put the edge of the
    // cross mask inside its 438 entries.
    decode(*decoder, 2, false, 300);
    const auto calls = decoder->calls();
    const auto results = decoder->results();
    ASSERT_EQ(calls.size(), 12u);
    const std::vector<int> prompt = promptSequence(Language::english);
    for (std::size_t s = 0; s < calls.size(); ++s) {
        SCOPED_TRACE(s);
        const auto& in = *calls[s];
        EXPECT_EQ(in.multiArrayValue("input_id")->value(0), s < 10 ? prompt[s] : 20);
        EXPECT_EQ(in.multiArrayValue("input_id")->dataType(), MLMultiArrayDataType::int32);
        EXPECT_EQ(in.multiArrayValue("position_id")->value(0), static_cast<double>(s));
        EXPECT_EQ(in.multiArrayValue("attention_mask")->shape(),
                  (std::vector<std::int64_t>{1, 1, 1, static_cast<std::int64_t>(s) + 1}));
        const auto cross = in.multiArrayValue("cross_attention_mask")->toFloats();
        ASSERT_EQ(cross.size(), 438u);
        // Index 299 is the last open frame and 300 the first closed one, so the pair pins the
        // boundary exactly.
        EXPECT_EQ(cross[299], 0.0f);
        EXPECT_EQ(cross[300], -10000.0f);
        EXPECT_EQ(in.multiArrayValue("cross_attention_mask")->dataType(), MLMultiArrayDataType::float32);
        for (int i = 0; i < 8; ++i) {
            for (const std::string kind : {"k_cache_", "v_cache_"}) {
                const auto cache = in.multiArrayValue(kind + std::to_string(i));
                ASSERT_TRUE(cache);
                // The first step has no earlier output to pass on, so the loop must supply
                // full-size caches itself, in the type the model declares.
                if (s == 0) {
                    EXPECT_EQ(cache->shape(), (std::vector<std::int64_t>{1, 8, 108, 128}));
                    EXPECT_EQ(cache->dataType(), MLMultiArrayDataType::float32);
                } else {
                    // The previous step's output itself, not a copy.
                    EXPECT_EQ(cache, results[s - 1]->multiArrayValue(kind + std::to_string(i) + "_out"));
                }
            }
        }
    }
}

TEST(CohereDecoderLoop, HalfPrecisionByDefaultAndAMissingCacheFailsUnlessTheStepEnds) {
    ScriptedDecoder undeclared;
    undeclared.cacheType = std::nullopt;
    const auto decoder = undeclared.make();
    // A budget of 0 still runs the ten prompt steps, which is enough to inspect the inputs of the
    // first one.
    decode(*decoder, 0);
    const auto& first = *decoder->calls().front();
    EXPECT_EQ(first.multiArrayValue("k_cache_0")->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(first.multiArrayValue("attention_mask")->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(first.multiArrayValue("cross_attention_mask")->dataType(), MLMultiArrayDataType::float16);

    ScriptedDecoder missing;
    // Step 10 is the first to be fed a generated token. Its result lacks one cache that step 11
    // would need, so the loop has to stop with an error naming the layer.
    missing.withoutLayer3At = 10;
    EXPECT_EQ(errorText<CohereAsrError>([&] { decode(*missing.make(), 20); }),
              "Decoding failed: Missing updated cache for layer 3");
    // Now step 10 yields the end token. The loop leaves before it looks for updated caches, so the
    // same gap does no harm and the token from step 9 is returned.
    missing.scores = [](std::int64_t step) { return oneHot(step == 10 ? 3 : 20); };
    EXPECT_EQ(decode(*missing.make(), 20), (std::vector<int>{20}));

    ScriptedDecoder empty;
    // An output named "logits" that holds no values is reported just like a missing one, since
    // there is no winner to pick from it.
    empty.scores = [](std::int64_t) { return std::vector<float>{}; };
    EXPECT_EQ(errorText<CohereAsrError>([&] { decode(*empty.make(), 20); }),
              "Decoding failed: Decoder output missing 'logits'");
}

TEST(CohereDecoderLoop, PenaltyAndNgramBanApplyToThePromptToo) {
    // Token 4 (in the prompt) leads by a little: a penalty of 2 halves it below 21.
    ScriptedDecoder close;
    close.scores = [](std::int64_t) {
        std::vector<float> s(32, 0.0f);
        s[4] = 1.0f;
        s[21] = 0.9f;
        return s;
    };
    auto tokens = [&](float penalty, std::int64_t n) {
        return CoherePipeline::decodeCacheExternal(hidden(), 438, Language::english, 1, penalty, n, *close.make(),
                                                   true);
    };
    // With a penalty of 2, token 4 drops to 0.5 and 21 wins with 0.9. After that 21 is in the
    // history too and falls to 0.45, so 4 wins the second round.
    EXPECT_EQ(tokens(1.0f, 0), (std::vector<int>{4, 4}));
    EXPECT_EQ(tokens(2.0f, 0), (std::vector<int>{21, 4}));
    // A 1-gram ban removes everything already seen: 4 through the prompt, then 21 once it has been
    // produced. The remaining scores are all 0, and the tie goes to the lowest index, 0.
    EXPECT_EQ(tokens(1.0f, 1), (std::vector<int>{21, 0}));
}

// MARK: - Pipeline over scripted models

struct ScriptedSet {
    std::shared_ptr<ScriptedModel> encoder;
    std::shared_ptr<ScriptedModel> decoder;
    CoherePipeline::LoadedModels models;
};

/// An encoder that returns 438 frames of its "feature_length", and a decoder
/// whose tokens `tokensFor` gives for that length (then the end token).
ScriptedSet scriptedSet(std::function<std::vector<int>(std::int64_t featureLength)> tokensFor) {
    ScriptedSet set;
    set.encoder = std::make_shared<ScriptedModel>([](const coreml::MLFeatureProvider& inputs) {
        const double length = inputs.multiArrayValue("feature_length")->value(0);
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        auto states = MLMultiArray::make({1, 438, 1}, MLMultiArrayDataType::float32);
        // Writing the feature length into the encoder states lets the decoder script tell which
        // window it is decoding, without any variable shared between the two models.
        for (std::int64_t i = 0; i < 438; ++i) states->setValue(i, length);
        out->set("hidden_states", states);
        return std::shared_ptr<coreml::MLFeatureProvider>(out);
    });
    set.decoder = std::make_shared<ScriptedModel>([tokensFor](const coreml::MLFeatureProvider& inputs) {
        const std::int64_t step = static_cast<std::int64_t>(inputs.multiArrayValue("position_id")->value(0));
        const auto length = static_cast<std::int64_t>(inputs.multiArrayValue("encoder_hidden_states")->value(0));
        const std::vector<int> tokens = tokensFor(length);
        // Step 9 is the last prompt step and answers with the first token, so the index is step -
        // 9. Earlier steps are clamped to 0; the loop ignores their winners anyway.
        const std::size_t index = static_cast<std::size_t>(std::max<std::int64_t>(step - 9, 0));
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        std::vector<float> scores(64, 0.0f);
        // Once the list is used up the end token 3 wins. Scripted tokens have to stay below 64,
        // the number of scores.
        scores[index < tokens.size() ? static_cast<std::size_t>(tokens[index]) : 3] = 1.0f;
        out->set("logits", vectorOf(scores));
        for (int i = 0; i < 8; ++i) {
            out->set("k_cache_" + std::to_string(i) + "_out", MLMultiArray::make({1}, MLMultiArrayDataType::float32));
            out->set("v_cache_" + std::to_string(i) + "_out", MLMultiArray::make({1}, MLMultiArrayDataType::float32));
        }
        return std::shared_ptr<coreml::MLFeatureProvider>(out);
    });
    set.models.encoder = set.encoder;
    set.models.decoder = set.decoder;
    // Each id from 5 up gets its own word, so the expected text can be read straight from the
    // token ids.
    for (int i = 5; i < 64; ++i) set.models.vocabulary[i] = "\u2581w" + std::to_string(i);
    return set;
}

TEST(CoherePipelineScripted, LongAudioRunsOverlappingWindowsAndMergesThem) {
    // Full windows say 10 11 12 13 14 15; the shorter last one 12 13 14 15 16.
    ScriptedSet set = scriptedSet([](std::int64_t length) {
        return length == 3500 ? std::vector<int>{10, 11, 12, 13, 14, 15} : std::vector<int>{12, 13, 14, 15, 16};
    });
    CoherePipeline pipeline(frontEnd());
    // One sample over a full window forces a second one from 480000 on. Both windows share 12 13
    // 14 15, exactly the four tokens the merge asks for, so the joined stream has them once.
    const auto result = pipeline.transcribeLong(tone(560001), set.models, Language::english, 20, 1.0f, 0);
    const auto calls = set.encoder->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]->multiArrayValue("feature_length")->value(0), 3500);
    EXPECT_EQ(calls[1]->multiArrayValue("feature_length")->value(0), 500);  // 80001 samples
    EXPECT_EQ(calls[0]->multiArrayValue("input_features")->shape(), (std::vector<std::int64_t>{1, 128, 3500}));
    EXPECT_EQ(result.tokenIds, (std::vector<int>{10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(result.text, "w10 w11 w12 w13 w14 w15 w16");
    // The total covers the encoder and decoder times and whatever runs around them, so it can be
    // larger than their sum but not smaller.
    EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);

    ScriptedSet one = scriptedSet([](std::int64_t) { return std::vector<int>{7}; });
    // The limits of the plan are repeated through the whole pipeline: exactly 560000 samples run
    // the encoder once, and 1040001 run it three times.
    pipeline.transcribeLong(tone(560000), one.models, Language::english, 20, 1.0f, 0);
    EXPECT_EQ(one.encoder->calls().size(), 1u);
    ScriptedSet three = scriptedSet([](std::int64_t) { return std::vector<int>{7}; });
    pipeline.transcribeLong(tone(65 * 16000 + 1), three.models, Language::english, 20, 1.0f, 0);
    EXPECT_EQ(three.encoder->calls().size(), 3u);
}

TEST(CoherePipelineScripted, OneWindowDecodesTheFirst35SecondsAndRefusesTooLittleAudio) {
    // The token encodes the window's length, so the result itself proves how many frames were
    // decoded: 3500 gives 0 and a single frame gives 1.
    ScriptedSet set = scriptedSet([](std::int64_t length) { return std::vector<int>{static_cast<int>(length % 50)}; });
    CoherePipeline pipeline(frontEnd());
    {
        LogCapture log;
        // 60 s is more than one window holds. Only the first 3500 frames are used, and the log
        // points to the call that covers the rest.
        const auto result = pipeline.transcribe(tone(60 * 16000), set.models, Language::english, 20, 1.0f, 0);
        EXPECT_EQ(set.encoder->calls().back()->multiArrayValue("feature_length")->value(0), 3500);
        EXPECT_EQ(result.tokenIds, std::vector<int>{0});  // 3500 % 50
        EXPECT_TRUE(log.contains("use transcribeLong"));
    }
    {
        LogCapture log;
        // 160 samples are exactly one hop and thus one valid frame, the least that is accepted.
        const auto result = pipeline.transcribe(tone(160), set.models, Language::english, 20, 1.0f, 0);
        EXPECT_EQ(set.encoder->calls().back()->multiArrayValue("feature_length")->value(0), 1);
        EXPECT_EQ(result.tokenIds, std::vector<int>{1});
        EXPECT_FALSE(log.contains("use transcribeLong"));
    }
    // One sample fewer leaves no valid frame. The unchanged call count shows that the input is
    // refused before the encoder runs.
    const std::size_t before = set.encoder->calls().size();
    EXPECT_EQ(errorText<CohereAsrError>([&] { pipeline.transcribe(tone(159), set.models, Language::english, 20, 1, 0); }),
              "Invalid input: Audio too short to extract mel features");
    EXPECT_EQ(set.encoder->calls().size(), before);

    // An encoder without "hidden_states".
    set.models.encoder = std::make_shared<ScriptedModel>([](const coreml::MLFeatureProvider&) {
        return std::shared_ptr<coreml::MLFeatureProvider>(std::make_shared<coreml::MLDictionaryFeatureProvider>());
    });
    EXPECT_EQ(
        errorText<CohereAsrError>([&] { pipeline.transcribe(tone(1600), set.models, Language::english, 20, 1, 0); }),
        "Encoding failed: Encoder output missing 'hidden_states'");

    // A front end of fewer bands than the encoder takes.
    CoherePipeline narrow(std::make_shared<const CohereMelSpectrogram>(
        CohereMelSpectrogram::Config{16000, 400, 160, 64, 0.0f, 8000.0f, 0.97f, 2.0f, 1e-6f, 1e-5f}));
    // The models still contain the encoder without outputs, so getting the band error instead of
    // the encoding error shows that the band count is checked before the encoder runs.
    EXPECT_EQ(errorText<CohereAsrError>([&] { narrow.transcribe(tone(1600), set.models, Language::english, 20, 1, 0); }),
              "Invalid input: The mel front end gives 64 bands; the encoder takes 128");
}

// MARK: - Through the model runtime

class CohereRuntimeTest : public ::testing::Test {
protected:
    // The model folders are written once for the whole suite, and the tests only read from them.
    // The three broken vocabularies sit in folders of their own, so each can be combined with the
    // working models.
    static void SetUpTestSuite() {
        root = new TemporaryDirectory("cohere-models");
        const fs::path& r = root->path();
        coheretest::writeEncoder(r / "cohere_encoder.mlmodelc");
        // 10 s of audio: 1000 mel frames, 126 open encoder frames; 5 s: 63.
        const std::vector<coheretest::Cell> cells{{9, 126, 40}, {10, 126, 41}, {11, 126, 42}, {9, 63, 43}};
        // Each cell ties a step and a number of open encoder frames to a winning token. Both
        // variants get the same cells, so one set of expected results serves v2 and v1.
        coheretest::writeDecoder(r / "cohere_decoder_cache_external_v2.mlmodelc", cells, false);
        coheretest::writeDecoder(r / "cohere_decoder_cache_external.mlmodelc", cells, true);
        // This decoder has the v2 file name but no caches, so the loader finds it and must then
        // reject it for its inputs.
        coheretest::writeDecoder(r / "plain" / "cohere_decoder_cache_external_v2.mlmodelc", cells, false, false);
        // The key "word" is not a number and is skipped, and "+40" reads as 40 again, so six
        // entries leave five tokens. Pieces 41 and 42 are the two UTF-8 bytes of one accented
        // letter.
        root->write("vocab.json", R"({"3": "</s>", "40": "\u2581caf", "41": "<0xC3>", "42": "<0xA9>",)"
                                  R"( "43": "\u2581short", "word": "x", "+40": "\u2581Caf"})");
        // Both files are valid JSON of the wrong shape, one with a number as the piece and one
        // with a list at the top. The third is cut off and fails in the parser already.
        root->write("bad/vocab.json", R"({"40": 7})");
        root->write("list/vocab.json", R"(["a"])");
        root->write("broken/vocab.json", R"({"40": )");
    }
    static void TearDownTestSuite() {
        // The directory is held by a raw static pointer that nothing else frees. Clearing it
        // afterwards keeps a stale address from being used.
        delete root;
        root = nullptr;
    }
    // An empty vocabulary path means the shared root, so a test can swap the vocabulary alone and
    // keep the working encoder and decoder.
    static CoherePipeline::LoadedModels load(Variant variant, const fs::path& vocab = {}) {
        const fs::path& r = root->path();
        return CoherePipeline::loadModels(r, r, vocab.empty() ? r : vocab, variant, coreml::MLComputeUnits::cpuOnly);
    }
    static inline TemporaryDirectory* root = nullptr;
};

TEST_F(CohereRuntimeTest, BothDecoderVariantsTranscribeThroughTheRuntime) {
    CoherePipeline pipeline(frontEnd());
    for (const Variant variant : {Variant::v2, Variant::v1}) {
        SCOPED_TRACE(std::string(CoherePipeline::rawValue(variant)));
        LogCapture log;
        const auto models = load(variant);
        EXPECT_TRUE(log.contains("Loading encoder from " + (root->path() / "cohere_encoder.mlmodelc").string()));
        EXPECT_TRUE(log.contains("Loaded vocabulary with 5 tokens"));
        // "+40" comes after "40" in the file, so its piece wins.
        const auto result = pipeline.transcribe(tone(160000), models, Language::english, 20, 1.0f, 0);
        // 1000 valid mel frames open 126 encoder frames, which selects the cells for 40, 41 and
        // 42. The byte pieces are joined across tokens before the text is decoded.
        EXPECT_EQ(result.tokenIds, (std::vector<int>{40, 41, 42}));
        EXPECT_EQ(result.text, "Caf\u00e9");
        // 80000 samples give 500 mel frames, and 500 * 438 / 3500 = 62.6 rounds up to 63, the
        // count under which token 43 is stored. It fits into one window, so nothing is merged.
        EXPECT_EQ(pipeline.transcribeLong(tone(80000), models, Language::english, 20, 1.0f, 0).text, "short");
    }
}

TEST_F(CohereRuntimeTest, LoadErrorsInTheirOrder) {
    const fs::path& r = root->path();
    TemporaryDirectory empty("cohere-empty");
    // The decoder is looked for first: nothing else is loaded without it.
    EXPECT_EQ(errorText<CohereAsrError>([&] {
                  CoherePipeline::loadModels(empty.path(), empty.path(), empty.path(), Variant::v2,
                                             coreml::MLComputeUnits::all);
              }),
              "Model not found: Decoder not found at " +
                  (empty.path() / "cohere_decoder_cache_external_v2.mlmodelc").string() + " (variant: v2).");
    EXPECT_EQ(errorText<CohereAsrError>([&] {
                  // The encoder and vocabulary are in place here, which shows that the decoder's
                  // own folder is searched. The message carries the file name and label of the
                  // requested variant.
                  CoherePipeline::loadModels(r, empty.path(), r, Variant::v1, coreml::MLComputeUnits::all);
              }),
              "Model not found: Decoder not found at " +
                  (empty.path() / "cohere_decoder_cache_external.mlmodelc").string() + " (variant: v1).");
    // With the decoder present, a missing encoder comes through as the model runtime's own error
    // type and is not turned into a CohereAsrError.
    EXPECT_THROW(CoherePipeline::loadModels(empty.path(), r, r, Variant::v2, coreml::MLComputeUnits::all),
                 coreml::MLModelError);
    // A decoder without caches fails before the vocabulary is read.
    EXPECT_EQ(errorText<CohereAsrError>([&] {
                  // The vocabulary folder is empty too, so receiving the decoder's message is what
                  // proves the order of the checks.
                  CoherePipeline::loadModels(r, r / "plain", empty.path(), Variant::v2, coreml::MLComputeUnits::all);
              }),
              "Decoding failed: Decoder at " + (r / "plain" / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                  " is not cache-external (missing k_cache_0).");
    // Three kinds of vocabulary failure stay apart: a missing file raises the platform error, text
    // that does not parse raises the JSON error, and parsed content of the wrong shape, below,
    // raises a CohereAsrError.
    EXPECT_THROW(load(Variant::v2, empty.path()), platform::PlatformError);
    EXPECT_THROW(load(Variant::v2, r / "broken"), platform::json::JsonError);
    for (const char* folder : {"bad", "list"}) {
        EXPECT_EQ(errorText<CohereAsrError>([&] { load(Variant::v2, r / folder); }),
                  "Model not found: Invalid vocab.json format");
    }
}

}  // namespace
}  // namespace ostrelline
