/*
 * Runs the synthesizer over stage models written to a temporary folder and compares its output
 * with reference functions. Token ids, two style vectors and a speed go in; albert and postAlbert
 * yield durations, alignment and prosody turn them into frame-level data, and noise, vocoder and
 * tail turn that into samples. SetUp writes the model files, loadedStore loads them, and
 * installRecordingModels can then wrap each loaded stage to capture its inputs or to inject a
 * failure. That order matters, because the wrappers forward to the models the store has already
 * loaded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "KokoroHubFixture.hpp"
#include "KokoroTestModels.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "tests/support/ScriptedModelBase.hpp"

using namespace ostrelline;
using velmora::testsupport::ScriptedModel;
namespace fs = std::filesystem;

namespace {

// Builds a 128-element style vector from a few leading values and a filler: {0.5, 1.5, 0.25} with
// 9 gives those three followed by 125 nines. The copy has no bounds check, so head must not hold
// more than 128 values.
std::vector<float> style(std::initializer_list<float> head, float rest) {
    std::vector<float> values(128, rest);
    std::copy(head.begin(), head.end(), values.begin());
    return values;
}

// The two vectors differ at every position, so mixing them up would feed the stages different
// data.
const std::vector<float> styleS = style({0.5f, 1.5f, 0.25f}, 9);
const std::vector<float> styleTimbre = style({1, 2, 0.5f}, 7);

// Returns a copy of the expected error. When none was thrown it throws itself, which GoogleTest
// reports as a failure, so callers can use the result without an ASSERT first.
template <typename E, typename Body>
E thrownError(Body body) {
    auto error = hubtest::thrown<E>(body);
    if (!error) throw std::runtime_error("no error of the expected type");
    return *error;
}

}  // namespace

class KokoroAneSynthesizerTest : public ::testing::Test {
protected:
    // The files have to exist before a test calls loadedStore, since the store reads its models
    // from this folder.
    void SetUp() override {
        kokorotest::writeStageModels(folder);
        hubtest::writeFile(folder / "vocab.json", R"({"a": 3})");
        hubtest::writeFile(folder / "af_heart.bin", kokorotest::voicePackBytes());
    }
    /// A store over the written stage directories, loaded.
    std::unique_ptr<KokoroAneModelStore> loadedStore() {
        // The callback answers the store's question for the model directory with the local folder,
        // so nothing is downloaded. It captures this, so the store must not outlive the fixture.
        auto store = std::make_unique<KokoroAneModelStore>(temp.path(), KokoroAneComputeUnits::cpuOnly(),
                                                           KokoroAneVariant::english,
                                                           [this](KokoroAneVariant, const auto&) { return folder; });
        store->loadIfNeeded();
        return store;
    }
    /// Every loaded stage wrapped in a model that records its inputs and
    /// forwards them (through `before` when given) to the real one.
    void installRecordingModels(KokoroAneModelStore& store,
                                const std::map<KokoroAneStage, std::function<void()>>& before = {}) {
        KokoroAneModelStore::ModelMap wrapped;
        for (KokoroAneStage stage : KokoroAneStages::allCases()) {
            // The lambda below takes its own shared_ptr, which keeps the real model alive after
            // the store has swapped it for the wrapper.
            std::shared_ptr<coreml::MLModel> real = store.model(stage);
            // A stage without an entry gets an empty std::function. Calling one would throw, hence
            // the test before the call in the lambda.
            auto hook = before.contains(stage) ? before.at(stage) : std::function<void()>();
            auto recording = std::make_shared<ScriptedModel>([real, hook](const coreml::MLFeatureProvider& inputs) {
                if (hook) hook();
                return real->prediction(inputs);
            });
            recorders[stage] = recording;
            wrapped[stage] = recording;
        }
        // Only the models are replaced; the vocabulary is handed back as it was, so the store must
        // already be loaded.
        store.installForTesting(wrapped, *store.vocabulary(), folder);
    }
    /// name -> "dtype [shape]" of every input one stage was given.
    std::map<std::string, std::string> inputsOf(KokoroAneStage stage) const {
        std::map<std::string, std::string> described;
        // A stage that was wrapped but never run gives an empty map, otherwise the latest call is
        // described. For a stage that was never wrapped, at() throws.
        const auto calls = recorders.at(stage)->calls();
        if (calls.empty()) return described;
        for (const auto& [name, value] : calls.back()->values()) {
            const auto& array = value.multiArrayValue();
            described[name] = coreml::dataTypeName(array->dataType()) + " " + coreml::MLMultiArray::shapeText(array->shape());
        }
        return described;
    }

    hubtest::TemporaryDirectory temp{"kokoro-synth"};
    // Initialised from temp, so it must stay declared after it: members are initialised in
    // declaration order.
    fs::path folder = temp.path() / "kokoro-82m-coreml" / "ANE";
    std::map<KokoroAneStage, std::shared_ptr<ScriptedModel>> recorders;
    // The noise hook reads this flag each time it runs, so a test can turn the failure on and off
    // without wrapping the models again.
    bool failNoise = false;
};

TEST_F(KokoroAneSynthesizerTest, RunsTheSevenStagesFromIdsToSamples) {
    auto store = loadedStore();
    const std::vector<int32_t> ids = {0, 3, 5, 0};
    for (float speed : {1.0f, 2.0f}) {
        const auto result = KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, speed, *store);
        EXPECT_EQ(result.samples, kokorotest::expectedAudio(ids, styleS, styleTimbre, speed)) << speed;
        EXPECT_EQ(result.predictedDurations, kokorotest::expectedDurations(ids, speed));
        EXPECT_EQ(result.sampleRate, 24000);
        EXPECT_EQ(result.encoderTokens, 4);
        EXPECT_EQ(result.inputIds, ids);
        int64_t sum = 0;
        for (int32_t duration : result.predictedDurations) sum += duration;
        EXPECT_EQ(result.acousticFrames, sum);
        // Each frame gives two samples. At speed 1 the durations 1 + 3 + 5 + 1 make 10 frames and
        // 20 samples; at speed 2 they are 1 + 2 + 3 + 1, so 7 frames and 14 samples.
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(2 * sum));
        EXPECT_DOUBLE_EQ(result.durationSeconds(), static_cast<double>(result.samples.size()) / 24000.0);
        const auto& t = result.timings;
        // This is an exact comparison of floating-point sums, so totalMs has to add the stages in
        // an order that rounds the same way as this one.
        EXPECT_EQ(t.totalMs(), t.albert + t.postAlbert + t.alignment + t.prosody + t.noise + t.vocoder + t.tail);
        EXPECT_GT(t.tail, 0.0);
    }
    // In these models a token's duration is its id divided by the speed. The boundary ids are 0
    // and would last no time at all, but each token gets at least one frame.
    EXPECT_EQ(KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, 1, *store).predictedDurations,
              (std::vector<int32_t>{1, 3, 5, 1}));
    EXPECT_EQ(KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, 2, *store).predictedDurations,
              (std::vector<int32_t>{1, 2, 3, 1})) << "1.5 and 2.5 round away from zero";
}

TEST_F(KokoroAneSynthesizerTest, FeedsEveryStageByNameTypeAndShape) {
    auto store = loadedStore();
    installRecordingModels(*store);
    KokoroAneSynthesizer::synthesize(std::vector<int32_t>{0, 3, 5, 0}, styleS, styleTimbre, 1, *store);
    using S = KokoroAneStage;
    // In the shapes, 4 is the number of tokens, 128 the style length and 10 the number of frames,
    // 1 + 3 + 5 + 1. Noise and tail take their floats as Float32 and the other stages as Float16,
    // so F0_curve and style_timbre are each passed in both types.
    const std::map<S, std::map<std::string, std::string>> expected = {
        {S::albert, {{"input_ids", "Int32 [1, 4]"}, {"attention_mask", "Int32 [1, 4]"}}},
        {S::postAlbert,
         {{"bert_dur", "Float16 [1, 4, 2]"}, {"input_ids", "Int32 [1, 4]"}, {"style_s", "Float16 [1, 128]"},
          {"speed", "Float16 [1]"}, {"attention_mask", "Int32 [1, 4]"}}},
        {S::alignment, {{"pred_dur", "Int32 [1, 4]"}, {"d", "Float16 [1, 4, 2]"}, {"t_en", "Float16 [1, 2, 4]"}}},
        {S::prosody, {{"en", "Float16 [1, 2, 10]"}, {"style_s", "Float16 [1, 128]"}}},
        {S::noise, {{"F0_curve", "Float32 [1, 10]"}, {"style_timbre", "Float32 [1, 128]"}}},
        {S::vocoder,
         {{"asr", "Float16 [1, 2, 10]"}, {"F0_curve", "Float16 [1, 10]"}, {"N_pred", "Float16 [1, 10]"},
          {"x_source_0", "Float16 [1, 1, 10]"}, {"x_source_1", "Float16 [1, 1, 10]"},
          {"style_timbre", "Float16 [1, 128]"}}},
        {S::tail, {{"x_pre", "Float32 [1, 2, 10]"}}},
    };
    for (const auto& [stage, inputs] : expected) {
        // Whole maps are compared, so an input too many fails just like a missing or mistyped one.
        EXPECT_EQ(inputsOf(stage), inputs) << KokoroAneStages::rawValue(stage);
        EXPECT_EQ(recorders[stage]->calls().size(), 1u);
    }
    // There is no padding: the sequence is exactly as long as the ids, so the mask is all ones.
    const auto mask = recorders[S::albert]->calls()[0]->featureValue("attention_mask")->multiArrayValue();
    EXPECT_EQ(mask->toInt32s(), (std::vector<int32_t>{1, 1, 1, 1}));
    // Alignment receives the rounded and clamped integers, not the raw floats postAlbert produced.
    const auto predDur = recorders[S::alignment]->calls()[0]->featureValue("pred_dur")->multiArrayValue();
    EXPECT_EQ(predDur->toInt32s(), (std::vector<int32_t>{1, 3, 5, 1}));
}

TEST_F(KokoroAneSynthesizerTest, StyleLengthsAreCheckedBeforeAnyStage) {
    auto store = loadedStore();
    installRecordingModels(*store);
    const std::vector<int32_t> ids = {0, 3, 0};
    // One below and one above the required 128. The timbre vector is wrong too, at 5 elements, yet
    // the message names style_s, which shows that it is checked first.
    for (std::size_t length : {127u, 129u}) {
        const auto error = thrownError<KokoroAneError>([&] {
            KokoroAneSynthesizer::synthesize(ids, std::vector<float>(length), std::vector<float>(5), 1, *store);
        });
        EXPECT_EQ(error.description(),
                  "KokoroAne voice pack is invalid: style_s must be length 128, got " + std::to_string(length));
    }
    const auto error = thrownError<KokoroAneError>(
        [&] { KokoroAneSynthesizer::synthesize(ids, styleS, std::vector<float>(129), 1, *store); });
    EXPECT_EQ(error.text(), "style_timbre must be length 128, got 129");
    // The lengths are rejected before the first stage is run.
    EXPECT_TRUE(recorders[KokoroAneStage::albert]->calls().empty());
}

TEST_F(KokoroAneSynthesizerTest, DurationRules) {
    // Values are rounded half away from zero and then clamped to 1..2000: 0.4 rounds to 0 and is
    // raised to 1, 1.5 becomes 2, 2.5 becomes 3, -3 and -2.5 are raised to 1, and 1e6 is cut to
    // 2000.
    EXPECT_EQ(KokoroAneSynthesizer::predictedDurations(std::vector<float>{0.4f, 1.5f, 2.5f, -3, 1e6f, -2.5f, 0}),
              (std::vector<int32_t>{1, 2, 3, 1, 2000, 1, 1}));
    // Infinity is refused along with NaN and not clamped to 2000. One bad value among good ones is
    // enough to reject the whole list.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const auto error = thrownError<KokoroAneError>(
            [&] { KokoroAneSynthesizer::predictedDurations(std::vector<float>{1, 2, bad, 4}); });
        EXPECT_EQ(error.description(),
                  "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime "
                  "mis-executed the model on this OS (seen on iOS 27 betas).");
    }

    auto store = loadedStore();
    // A speed of 0 makes the first token's duration 0 / 0.
    EXPECT_EQ(thrownError<KokoroAneError>([&] {
                  KokoroAneSynthesizer::synthesize(std::vector<int32_t>{0, 3, 0}, styleS, styleTimbre, 0, *store);
              }).kind(),
              KokoroAneError::Kind::nonFiniteModelOutput);

    // The total has its own limit besides the clamp on each token. Here 1 + 1998 + 1 = 2000 frames
    // still fit and give 4000 samples; one more in the middle token makes 2001 and is rejected.
    const auto atCap = KokoroAneSynthesizer::synthesize(std::vector<int32_t>{0, 1998, 0}, styleS, styleTimbre, 1, *store);
    EXPECT_EQ(atCap.acousticFrames, 2000);
    EXPECT_EQ(atCap.samples.size(), 4000u);
    const auto error = thrownError<KokoroAneError>([&] {
        KokoroAneSynthesizer::synthesize(std::vector<int32_t>{0, 1999, 0}, styleS, styleTimbre, 1, *store);
    });
    EXPECT_EQ(error.description(), "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
}

TEST_F(KokoroAneSynthesizerTest, MissingModelsAndOutputs) {
    auto store = loadedStore();
    installRecordingModels(*store);
    // Leaves out the tail only. A stage's model is looked up when its turn comes, so the first six
    // still run before the error.
    KokoroAneModelStore::ModelMap six;
    for (const auto& [stage, recorder] : recorders) {
        if (stage != KokoroAneStage::tail) six[stage] = recorder;
    }
    store->installForTesting(six, *store->vocabulary(), folder);
    const std::vector<int32_t> ids = {0, 3, 0};
    auto error = thrownError<KokoroAneError>(
        [&] { KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, 1, *store); });
    EXPECT_EQ(error.description(), "KokoroAne model 'KokoroTail.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(recorders[KokoroAneStage::vocoder]->calls().size(), 1u) << "six stages ran first";

    // Rewrites the stage models with prosody lacking its F0 output. A new store is needed to pick
    // them up, because the old one still holds the recorders.
    kokorotest::writeStageModels(folder, {"prosody/F0"});
    store = loadedStore();
    error = thrownError<KokoroAneError>([&] { KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, 1, *store); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::unexpectedOutputShape);
    EXPECT_EQ(error.text(), "prosody");
    EXPECT_EQ(error.secondText(), "MLMultiArray for 'F0'");
    EXPECT_EQ(error.thirdText(), "nil");
}

TEST_F(KokoroAneSynthesizerTest, FailuresAndCancellationInsideAStage) {
    auto store = loadedStore();
    // The hook captures a copy of the token. Copies share their state, so cancelling the copy also
    // cancels the token the scope below is built on.
    const platform::CancellationToken token;
    installRecordingModels(*store, {{KokoroAneStage::vocoder, [token] { token.cancel(); }},
                                    {KokoroAneStage::noise, [this] {
                                         if (failNoise) throw coreml::MLModelError::predictionFailed("noise broke");
                                     }}});
    const std::vector<int32_t> ids = {0, 3, 0};
    // The model's own error is wrapped in a KokoroAneError that names the stage and keeps the
    // original text. Noise comes before the vocoder, so this run ends before the hook that cancels
    // the token.
    failNoise = true;
    const auto failed = thrownError<KokoroAneError>(
        [&] { KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, 1, *store); });
    EXPECT_EQ(failed.kind(), KokoroAneError::Kind::predictionFailed);
    EXPECT_EQ(failed.text(), "noise");
    EXPECT_NE(failed.description().find("KokoroAne stage 'noise' failed: "), std::string::npos);
    EXPECT_NE(failed.description().find("noise broke"), std::string::npos);

    failNoise = false;
    // Makes the token the current one for the run below. The vocoder hook then cancels it in
    // mid-run, and the tail must not start. The cancellation comes out as its own type, not
    // wrapped as a stage failure.
    platform::CancellationScope scope(token);
    EXPECT_THROW(KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, 1, *store), platform::CancellationError);
    // One call over both runs, since the first stopped at noise.
    EXPECT_EQ(recorders[KokoroAneStage::vocoder]->calls().size(), 1u);
    EXPECT_TRUE(recorders[KokoroAneStage::tail]->calls().empty());
}

// Every value used here is a binary fraction, so the sum 1 + 2.5 is exact and can be compared with
// ==.
TEST(KokoroAneStageTimings, TotalAndEquality) {
    KokoroAneStageTimings a;
    EXPECT_EQ(a.totalMs(), 0);
    a.albert = 1;
    a.tail = 2.5;
    EXPECT_EQ(a.totalMs(), 3.5);
    KokoroAneStageTimings b = a;
    EXPECT_EQ(a, b);
    b.vocoder = 0.25;
    EXPECT_NE(a, b);
}
