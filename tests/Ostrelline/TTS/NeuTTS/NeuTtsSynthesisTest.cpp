#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "NeuTtsTestModels.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsSynthesizer.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/foundation/Json.hpp"

using namespace ostrelline;
using namespace neuttstest;
namespace fs = std::filesystem;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;
using NeuTtsPrompt::PromptError;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

int64_t draw(std::vector<float> logits, int k, float temperature, std::optional<int64_t> excluding, uint64_t seed) {
    SplitMix64 rng{seed};
    return NeuTtsSynthesizer::sampleTopK(logits, k, temperature, excluding, rng);
}

std::optional<SynthesisError> samplingError(std::vector<float> logits, int k) {
    return hubtest::thrown<SynthesisError>([&] { draw(logits, k, 1.0f, std::nullopt, 0); });
}

}  // namespace

TEST(NeuTtsSampler, DrawsAndSlotOrder) {
    // Seed 0's first SplitMix64 output gives u = 0.8833: weights 1, e^-1, e^-2 put it in the second slot.
    EXPECT_EQ(draw({2, 1, 0}, 3, 1.0f, std::nullopt, 0), 1);
    // Slots are walked in slot order, not by score: [2, 1, 0 -> 2] leaves slots (id 2, id 1).
    EXPECT_EQ(draw({0, 1, 2}, 2, 1.0f, std::nullopt, 0), 1);
    // k = 1 is greedy whatever the seed (lowest index among equal best scores), one draw per call.
    for (uint64_t seed : {0ull, 1ull, 99ull}) {
        SplitMix64 rng{seed};
        const std::vector<float> logits{0, 5, 5, 1};
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 1, 1.0f, std::nullopt, rng), 1);
        EXPECT_EQ(rng.state, seed + SplitMix64::increment);
    }
    // The excluded id is never drawn, even when it is the best; k beyond the vocabulary is clamped.
    for (uint64_t seed = 0; seed < 20; ++seed) EXPECT_NE(draw({9, 0, 0}, 100, 1.0f, 0, seed), 0);
}

namespace {

/// The draw as the sampler is defined: every score tested in order against
/// the weakest slot; then the draw over the slots alone, in slot order (a
/// vocabulary of the slots' scores fills slot i with entry i).
int64_t referenceDraw(const std::vector<float>& logits, int k, float temperature, std::optional<int64_t> excluding, uint64_t seed) {
    const std::size_t slots = std::min<std::size_t>(static_cast<std::size_t>(k), logits.size());
    std::vector<float> scores(slots, -inf);
    std::vector<int64_t> ids(slots, -1);
    std::size_t minimum = 0;
    for (std::size_t j = 0; j < logits.size(); ++j) {
        if ((excluding && static_cast<int64_t>(j) == *excluding) || !(logits[j] > scores[minimum])) continue;
        scores[minimum] = logits[j];
        ids[minimum] = static_cast<int64_t>(j);
        minimum = static_cast<std::size_t>(std::min_element(scores.begin(), scores.end()) - scores.begin());
    }
    return ids[static_cast<std::size_t>(draw(scores, k, temperature, std::nullopt, seed))];
}

}  // namespace

TEST(NeuTtsSampler, WholeVocabularyScanKeepsTheSlots) {
    // The scan skips whole runs of scores below the weakest slot: the slots,
    // and so every draw, stay those of the score-by-score test, whatever
    // the vocabulary's length (not a whole number of vectors), ties, NaN,
    // -inf and an excluded best score inside a run.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SplitMix64 values{42};
    for (const std::size_t size : {std::size_t{7}, std::size_t{33}, std::size_t{1000}, std::size_t{217205}}) {
        std::vector<float> logits(size);
        for (std::size_t j = 0; j < size; ++j) {
            const uint64_t bits = values.next();
            logits[j] = static_cast<float>(bits % 4096) / 64.0f;  // many ties
            if (bits % 97 == 0) logits[j] = nan;
            if (bits % 89 == 0) logits[j] = -inf;
        }
        int64_t best = 0;
        for (std::size_t j = 0; j < size; ++j)
            if (logits[j] > logits[static_cast<std::size_t>(best)] || std::isnan(logits[static_cast<std::size_t>(best)])) best = static_cast<int64_t>(j);
        for (const int k : {1, 3, 50, 5000}) {
            if (k > 50 && size > static_cast<std::size_t>(k)) continue;  // k beyond the vocabulary: the small ones
            for (const std::optional<int64_t> excluded : {std::optional<int64_t>{}, std::optional<int64_t>{best}}) {
                for (uint64_t seed = 0; seed < 8; ++seed) {
                    // A high temperature spreads the draws over the slots, so a slot out of place shows.
                    EXPECT_EQ(draw(logits, k, 50.0f, excluded, seed), referenceDraw(logits, k, 50.0f, excluded, seed))
                        << "size " << size << " k " << k << " seed " << seed;
                }
                EXPECT_EQ(draw(logits, k, 1.0f, excluded, 3), referenceDraw(logits, k, 1.0f, excluded, 3));
            }
        }
    }
}

TEST(NeuTtsSampler, TemperatureFloor) {
    // At or below 1e-6 the temperature is 1e-6, so scores 1e-6 apart still share the draws.
    int second = 0;
    for (uint64_t seed = 0; seed < 64; ++seed) {
        const int64_t token = draw({0, -1e-6f}, 2, 1e-6f, std::nullopt, seed);
        EXPECT_EQ(draw({0, -1e-6f}, 2, 0.0f, std::nullopt, seed), token);
        EXPECT_EQ(draw({0, -1e-6f}, 2, -3.0f, std::nullopt, seed), token);
        second += token == 1;
    }
    EXPECT_GT(second, 0);
    EXPECT_LT(second, 64);
}

TEST(NeuTtsSampler, InvalidSampling) {
    for (int k : {0, -5}) {
        const auto error = samplingError({1, 2}, k);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "Invalid sampling: topK must be at least 1");
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& logits : std::vector<std::vector<float>>{{-inf, -inf}, {nan, nan, -inf}, {}}) {
        const auto error = samplingError(logits, 2);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), SynthesisError::Kind::invalidSampling);
        EXPECT_EQ(error->text(), "no finite logits");
    }
    // One finite score among -inf: the unfilled slots are never drawn.
    for (uint64_t seed = 0; seed < 20; ++seed) EXPECT_EQ(draw({-inf, 3, nan}, 3, 1.0f, std::nullopt, seed), 1);
}

TEST(NeuTtsSampler, FloatBufferTypes) {
    const auto half = coreml::MLMultiArray::fromValues({2}, coreml::MLMultiArrayDataType::float16, {1.5f, -2});
    EXPECT_EQ(NeuTtsSynthesizer::floatBuffer(*half), (std::vector<float>{1.5f, -2}));
    const auto doubles = coreml::MLMultiArray::make({2}, coreml::MLMultiArrayDataType::float64);
    const auto error = hubtest::thrown<SynthesisError>([&] { NeuTtsSynthesizer::floatBuffer(*doubles); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Model output 'unexpected dataType 65600' missing or has unexpected type");
}

TEST(NeuTtsSampler, DrawsFromArraysInPlace) {
    // fp16 scores read in place, fp32 ones and a strided array: the draws
    // (and the generator) of the same scores as floats.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr std::size_t size = 1037;
    std::vector<float> values(size);
    SplitMix64 bits{5};
    for (auto& v : values) {
        const uint64_t b = bits.next();
        v = b % 53 == 0 ? nan : (b % 47 == 0 ? -inf : static_cast<float>(b % 512) / 16.0f - 8.0f);
    }
    auto* strided = new uint16_t[2 * size]();
    for (std::size_t j = 0; j < size; ++j) strided[2 * j] = platform::dsp::floatToHalf(values[j]);
    const std::shared_ptr<coreml::MLMultiArray> arrays[] = {
        coreml::MLMultiArray::fromValues({1, 1, static_cast<int64_t>(size)}, coreml::MLMultiArrayDataType::float16, values),
        coreml::MLMultiArray::fromValues({static_cast<int64_t>(size)}, coreml::MLMultiArrayDataType::float32, values),
        coreml::MLMultiArray::make(strided, {static_cast<int64_t>(size)}, coreml::MLMultiArrayDataType::float16, {2},
                                   [](void* p) { delete[] static_cast<uint16_t*>(p); })};
    for (const auto& array : arrays) {
        const std::vector<float> widened = NeuTtsSynthesizer::floatBuffer(*array);
        for (const int k : {1, 50})
            for (const std::optional<int64_t> excluded : {std::optional<int64_t>{}, std::optional<int64_t>{3}})
                for (uint64_t seed = 0; seed < 6; ++seed) {
                    SplitMix64 inPlace{seed}, copied{seed};
                    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(*array, k, 20.0f, excluded, inPlace),
                              NeuTtsSynthesizer::sampleTopK(widened, k, 20.0f, excluded, copied));
                    EXPECT_EQ(inPlace.state, copied.state);
                }
    }
    const auto doubles = coreml::MLMultiArray::make({2}, coreml::MLMultiArrayDataType::float64);
    SplitMix64 rng{0};
    const auto error = hubtest::thrown<SynthesisError>([&] { NeuTtsSynthesizer::sampleTopK(*doubles, 2, 1.0f, std::nullopt, rng); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Model output 'unexpected dataType 65600' missing or has unexpected type");
}

namespace {

/// Writes repository folders and loads them as model sets.
class NeuTtsSynthesis : public ::testing::Test {
protected:
    NeuTtsModels models(const RepoOptions& options = {}) {
        const fs::path root = temp.path() / ("root" + std::to_string(++repos));
        writeRepo(root / "neutts-2e", options);
        return NeuTtsModels::load(root);
    }
    /// The first code the prefill picks for a prompt.
    static int64_t firstCode(const NeuTtsModels& set, const std::string& text, const std::string& speaker) {
        const auto reference = NeuTtsPrompt::SpeakerReference::decode(
            hubtest::readFile(NeuTtsPrompt::referenceFile(set.repoDir, speaker)));
        const auto ids = NeuTtsPrompt::buildIds(*set.tokenizer, text, reference, "neutral");
        return (std::accumulate(ids.begin(), ids.end(), int64_t{0}) + static_cast<int64_t>(ids.size())) % 1000;
    }
    static int64_t promptLength(const NeuTtsModels& set, const std::string& text, const std::string& speaker) {
        const auto reference = NeuTtsPrompt::SpeakerReference::decode(
            hubtest::readFile(NeuTtsPrompt::referenceFile(set.repoDir, speaker)));
        return static_cast<int64_t>(NeuTtsPrompt::buildIds(*set.tokenizer, text, reference, "neutral").size());
    }

    hubtest::LogCapture logs;
    hubtest::TemporaryDirectory temp{"neutts-synthesis"};
    int repos = 0;
};

}  // namespace

TEST_F(NeuTtsSynthesis, SeedsTheStateAndStopsAfterFifty) {
    // The checking decoder continues with the next speech token only when the
    // caches were copied layer by layer (fp16 as is, fp32 rounded to nearest);
    // the stop token is its best score but cannot come before the 51st draw.
    for (const char* kvType : {"fp32", "fp16"}) {
        SCOPED_TRACE(kvType);
        RepoOptions options;
        options.prefill.kvType = kvType;
        options.prefill.logitsType = kvType;
        options.decode = {.target = DecodeOptions::Target::nextId, .stopBonus = 1e5, .checkSeeding = true};
        const auto set = models(options);
        const auto result = NeuTtsSynthesizer(set).synthesize("hi", "ann", "neutral", 1.0f, 1, 7);
        const int64_t first = firstCode(set, "hi", "ann");
        EXPECT_EQ(result.generatedTokenCount, 51);
        EXPECT_EQ(result.codeCount, 50);
        std::vector<float> expected;
        for (int64_t i = 0; i < 50; ++i) expected.push_back(static_cast<float>(first + i));
        EXPECT_EQ(result.samples, expected);
        EXPECT_GE(result.prefillSeconds, 0);
        EXPECT_GE(result.decodeSeconds, 0);
        EXPECT_GE(result.codecSeconds, 0);
    }
}

TEST_F(NeuTtsSynthesis, ContextBoundAndCodecCap) {
    // Without a stop token the loop feeds positions n to 2046: 2047 - n tokens,
    // the codes after the first 2000 are dropped, codeCount counts them all.
    RepoOptions options;
    options.codec.audioType = "fp16";
    const auto set = models(options);
    const int64_t n = promptLength(set, "hi", "bob");
    const auto result = NeuTtsSynthesizer(set).synthesize("hi", "bob", "neutral", 1.0f, 1, 0);
    EXPECT_EQ(result.generatedTokenCount, 2047 - n);
    EXPECT_EQ(result.codeCount, 2047 - n);
    ASSERT_EQ(result.samples.size(), 2000u);
    EXPECT_EQ(result.samples[0], static_cast<float>(firstCode(set, "hi", "bob")));
    // The step at cur_len p produces code p.
    EXPECT_EQ(result.samples[1], static_cast<float>(n));
    EXPECT_EQ(result.samples[1999], static_cast<float>(n + 1998));
}

TEST_F(NeuTtsSynthesis, SameSeedSameTokens) {
    RepoOptions options;
    options.decode.stopBonus = 1e5;
    const auto set = models(options);
    const NeuTtsSynthesizer synthesizer(set);
    const auto a = synthesizer.synthesize("hi", "ann", "happy", 1.0f, 50, 42);
    const auto b = synthesizer.synthesize("hi", "ann", "happy", 1.0f, 50, 42);
    const auto c = synthesizer.synthesize("hi", "ann", "happy", 1.0f, 50, 43);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.generatedTokenCount, b.generatedTokenCount);
    EXPECT_NE(a.samples, c.samples);
}

TEST_F(NeuTtsSynthesis, LayoutFaults) {
    // One model set, with one model replaced per case.
    const auto base = models();
    namespace names = ModelNames::NeuTts;
    struct Case {
        const char* name;
        std::function<void(NeuTtsModels&, const fs::path&)> change;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"27 layers",
         [](NeuTtsModels& set, const fs::path& dir) {
             set.prefill = coreml::MLModel::load(writePrefill(dir / names::prefillFile, {.layers = 27}));
         },
         "kv_k/kv_v layout"},
        {"short state",
         [](NeuTtsModels& set, const fs::path& dir) {
             set.decode = coreml::MLModel::load(writeDecode(dir / names::decodeFile, {.context = 1024}));
         },
         "kv_k/kv_v layout"},
        {"no kv_v",
         [](NeuTtsModels& set, const fs::path& dir) {
             set.prefill = coreml::MLModel::load(writePrefill(dir / names::prefillFile, {.withoutValues = true}));
         },
         "logits_last/kv_k/kv_v"},
        {"no logits",
         [](NeuTtsModels& set, const fs::path& dir) {
             set.decode = coreml::MLModel::load(writeDecode(dir / names::decodeFile, {.logitsName = "scores"}));
         },
         "logits"},
        {"no audio",
         [](NeuTtsModels& set, const fs::path& dir) {
             set.codec = coreml::MLModel::load(writeCodec(dir / names::codecFile, {.audioName = "wave"}));
         },
         "audio"},
        {"int audio",
         [](NeuTtsModels& set, const fs::path& dir) {
             set.codec = coreml::MLModel::load(writeCodec(dir / names::codecFile, {.audioType = "int32"}));
         },
         "unexpected dataType 131104"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NeuTtsModels set = base;
        c.change(set, temp.path() / c.name);
        const auto error = hubtest::thrown<SynthesisError>(
            [&] { NeuTtsSynthesizer(set).synthesize("hi", "ann", "neutral", 1.0f, 1, 0); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "Model output '" + c.output + "' missing or has unexpected type");
    }
}

TEST_F(NeuTtsSynthesis, RequestFaults) {
    // Failures found before any model runs.
    RepoOptions noStop;
    noStop.tokenizer.added.erase("<|SPEECH_GENERATION_END|>");
    auto set = models(noStop);
    auto prefill = std::make_shared<CountingModel>(set.prefill);
    set.prefill = prefill;
    const NeuTtsSynthesizer synthesizer(set);
    const auto stop = hubtest::thrown<PromptError>([&] { synthesizer.synthesize("hi", "ann", "neutral", 1.0f, 1, 0); });
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->description(), "Special token <|SPEECH_GENERATION_END|> missing from tokenizer vocabulary");
    const auto speaker = hubtest::thrown<PromptError>([&] { synthesizer.synthesize("hi", "Ann", "neutral", 1.0f, 1, 0); });
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->kind(), PromptError::Kind::unknownSpeaker);

    auto good = models();
    good.prefill = prefill = std::make_shared<CountingModel>(good.prefill);
    for (int topK : {0, -1}) {
        const auto error = hubtest::thrown<SynthesisError>(
            [&] { NeuTtsSynthesizer(good).synthesize("hi", "ann", "neutral", 1.0f, topK, 0); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), "topK must be at least 1");
    }
    EXPECT_THROW(NeuTtsSynthesizer(good).synthesize("hi", "ann", "Neutral", 1.0f, 1, 0), PromptError);
    EXPECT_EQ(prefill->calls(), 0);

    // A reference file that is missing, malformed or holds a code beyond the codebook.
    fs::remove(NeuTtsPrompt::referenceFile(good.repoDir, "bob"));
    EXPECT_THROW(NeuTtsSynthesizer(good).synthesize("hi", "bob", "neutral", 1.0f, 1, 0), platform::Error);
    hubtest::writeFile(NeuTtsPrompt::referenceFile(good.repoDir, "bob"), R"({"codes": [1]})");
    EXPECT_THROW(NeuTtsSynthesizer(good).synthesize("hi", "bob", "neutral", 1.0f, 1, 0), platform::json::JsonError);
    hubtest::writeFile(NeuTtsPrompt::referenceFile(good.repoDir, "bob"), R"({"codes": [1, 70000], "text": "x"})");
    const auto reference = hubtest::thrown<PromptError>(
        [&] { NeuTtsSynthesizer(good).synthesize("hi", "bob", "neutral", 1.0f, 1, 0); });
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->kind(), PromptError::Kind::invalidReference);
    EXPECT_EQ(reference->text(), "bob");
    EXPECT_EQ(prefill->calls(), 0);
}

TEST_F(NeuTtsSynthesis, NoSpeechGenerated) {
    // The prefill and the decoder pick text tokens until the stop token ends the loop.
    RepoOptions options;
    options.prefill.fixedToken = 50;
    options.decode = {.target = DecodeOptions::Target::nextId, .stopBonus = 1e5};
    const auto set = models(options);
    const auto error = hubtest::thrown<SynthesisError>(
        [&] { NeuTtsSynthesizer(set).synthesize("hi", "ann", "neutral", 1.0f, 1, 0); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The language model produced no speech tokens");
}
