// One multilingual chunk: the voice gate, the mel cache, both encoder forms,
// the next-chunk prefetch and its switches, per-frame decoding on the four
// layouts, token timings and tags, and a chunk being all or nothing.
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/Ostrelline/Multilingual/MultilingualTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Engine = StreamingNemotronMultilingualAsrManager;
using Probe = MultilingualEngineProbe;
using testing::CallLog;
using testing::RecordedCall;
using testing::MultilingualDirectory;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::ScriptedModel;

constexpr int kChunk = 2560;

std::vector<float> words(int chunks, const std::vector<int>& wordChunks, int frame = 0) {
    std::vector<int> slots;
    for (const int chunk : wordChunks) slots.push_back(2 * chunk + frame);
    return testing::multilingualToneAudio(2 * chunks, slots);
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class MultilingualChunkTest : public ::testing::Test {
protected:
    MultilingualChunkTest() { Engine::resetVoiceGateSettingsForTesting(); }
    ~MultilingualChunkTest() override { Engine::resetVoiceGateSettingsForTesting(); }

    /// An engine over a written directory, every model recorded into `calls`.
    std::unique_ptr<Engine> engineFor(const MultilingualDirectory& files,
                                      const std::map<std::string, testing::RecordingModel::FailWhen>& failures = {}) {
        const fs::path dir = testing::writeMultilingualDirectory(temp.path() / ("v" + std::to_string(++written)), files);
        auto engine = std::make_unique<Engine>();
        engine->loadFromShared(testing::recorded(Engine::preloadShared(dir), calls, failures));
        return engine;
    }
    std::vector<RecordedCall> callsOf(const std::string& model) const {
        std::vector<RecordedCall> out;
        for (const auto& call : calls->calls())
            if (call.model == model) out.push_back(call);
        return out;
    }

    ScopedEnv threshold{"OSTRELLINE_VAD_RMS_THRESHOLD", std::nullopt};
    ScopedEnv hangover{"OSTRELLINE_VAD_HANGOVER_CHUNKS", std::nullopt};
    ScopedEnv smart{"OSTRELLINE_ENABLE_SMART_SPECULATIVE", std::nullopt};
    ScopedEnv triple{"OSTRELLINE_DISABLE_TRIPLE_STAGE", std::nullopt};
    ScopedEnv prealloc{"OSTRELLINE_DISABLE_TOKEN_PREALLOC", std::nullopt};
    LogCapture logs;
    testsupport::TemporaryDirectory temp{"multilingual-chunk"};
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    int written = 0;
};

// MARK: - Voice gate

TEST_F(MultilingualChunkTest, GateSettingsOutOfRangeMeanTheDefaults) {
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("0"),
                                                   std::optional<std::string>("1"), std::optional<std::string>("-0.2"),
                                                   std::optional<std::string>("abc"), std::optional<std::string>("nan"),
                                                   std::optional<std::string>(" 0.5")}) {
        ScopedEnv set("OSTRELLINE_VAD_RMS_THRESHOLD", value);
        Engine::resetVoiceGateSettingsForTesting();
        EXPECT_EQ(Engine::vadRmsThreshold(), 0.0f) << value.value_or("<unset>");
    }
    const struct {
        const char* value;
        std::int64_t chunks;
    } hangovers[] = {{"0", 2}, {"-3", 2}, {"two", 2}, {"", 2}, {"+3", 3}, {"1", 1}};
    for (const auto& row : hangovers) {
        ScopedEnv set("OSTRELLINE_VAD_HANGOVER_CHUNKS", row.value);
        Engine::resetVoiceGateSettingsForTesting();
        EXPECT_EQ(Engine::vadHangoverChunks(), row.chunks) << row.value;
    }
    // Read once: a later change of the variable is not seen.
    ScopedEnv set("OSTRELLINE_VAD_RMS_THRESHOLD", "0.25");
    Engine::resetVoiceGateSettingsForTesting();
    EXPECT_EQ(Engine::vadRmsThreshold(), 0.25f);
    ScopedEnv later("OSTRELLINE_VAD_RMS_THRESHOLD", "0.5");
    EXPECT_EQ(Engine::vadRmsThreshold(), 0.25f);

    EXPECT_TRUE(Engine::isQuietChunk({}, 0.5f));
    const std::vector<float> level(8, 0.5f);
    EXPECT_FALSE(Engine::isQuietChunk(level, 0.5f));
    EXPECT_TRUE(Engine::isQuietChunk(level, 0.51f));
}

TEST_F(MultilingualChunkTest, QuietChunksAreSkippedAfterTheHangover) {
    const auto loud = words(1, {0});
    const std::vector<float> quiet(kChunk, 0.0f);
    const struct {
        const char* hangover;
        std::vector<bool> loudness;
        std::vector<bool> encoded;
    } cases[] = {
        {nullptr, {true, false, false, false, true}, {true, true, false, false, true}},
        {"1", {true, false, false, true}, {true, false, false, true}},
        {"3", {true, false, false, false, false}, {true, true, true, false, false}},
    };
    ScopedEnv on("OSTRELLINE_VAD_RMS_THRESHOLD", "0.01");
    for (const auto& row : cases) {
        ScopedEnv set("OSTRELLINE_VAD_HANGOVER_CHUNKS", row.hangover ? std::optional<std::string>(row.hangover)
                                                                     : std::nullopt);
        Engine::resetVoiceGateSettingsForTesting();
        calls->clear();
        auto engine = engineFor({});
        std::int64_t skipped = 0;
        for (std::size_t i = 0; i < row.loudness.size(); ++i) {
            const std::size_t before = callsOf("encoder").size();
            engine->process(row.loudness[i] ? loud : quiet);
            EXPECT_EQ(callsOf("encoder").size() - before, row.encoded[i] ? 1u : 0u) << i;
            skipped += row.encoded[i] ? 0 : 1;
        }
        const auto f = Probe::fields(*engine);
        EXPECT_EQ(engine->vadSkipCount(), skipped);
        EXPECT_EQ(engine->chunkCount(), static_cast<std::int64_t>(row.loudness.size()));
        EXPECT_EQ(f.processedChunks, static_cast<std::int64_t>(row.loudness.size()) - skipped);
        // Two frames per chunk, encoded or skipped (2560 samples / 1280).
        EXPECT_EQ(f.absoluteFrameBase, 2 * static_cast<std::int64_t>(row.loudness.size()));
    }
}

TEST_F(MultilingualChunkTest, AQuietNextChunkIsNotPrefetched) {
    ScopedEnv on("OSTRELLINE_VAD_RMS_THRESHOLD", "0.01");
    ScopedEnv set("OSTRELLINE_VAD_HANGOVER_CHUNKS", "3");
    Engine::resetVoiceGateSettingsForTesting();
    auto engine = engineFor({});
    engine->process(concat({words(1, {0}), std::vector<float>(kChunk, 0.0f)}));
    const auto encoder = callsOf("encoder");
    ASSERT_EQ(encoder.size(), 2u);
    EXPECT_TRUE(encoder[0].onCallerThread && encoder[1].onCallerThread);
}

// MARK: - Mel cache

TEST(MultilingualMelCache, CarriedFramesAndChunkFramesInTheEncoderInput) {
    // The built-in geometry: 128 bins, a full chunk of 113 frames, 9 carried, 121 in.
    std::vector<float> storage(128 * 113 * 2, -1.0f);
    // A strided view: every frame two floats apart.
    auto mel = MLMultiArray::make(storage.data(), {1, 128, 113}, MLMultiArrayDataType::float32, {128 * 226, 226, 2});
    for (std::int64_t f = 0; f < 128; ++f)
        for (std::int64_t t = 0; t < 113; ++t) mel->setValue({0, f, t}, static_cast<double>(f * 1000 + t));
    const auto first = Engine::prependMelCachePure(nullptr, *mel, 121, 128, 9);
    EXPECT_EQ(first->shape(), (std::vector<std::int64_t>{1, 128, 121}));
    for (std::int64_t f : {0, 77, 127}) {
        for (std::int64_t j = 0; j < 9; ++j) EXPECT_EQ(first->value({0, f, j}), 0.0);
        for (std::int64_t j = 0; j < 112; ++j) ASSERT_EQ(first->value({0, f, 9 + j}), f * 1000 + j);
    }
    const auto cache = Engine::extractMelCachePure(*mel, 128, 9);
    EXPECT_EQ(cache->shape(), (std::vector<std::int64_t>{1, 128, 9}));
    EXPECT_EQ(cache->value({0, 5, 0}), 5104.0);
    EXPECT_EQ(cache->value({0, 5, 8}), 5112.0);

    // Fewer carried frames than the cache holds: the rest of the prefix stays zero.
    auto short4 = MLMultiArray::make({1, 128, 4}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < short4->count(); ++i) short4->setValue(i, 7.0);
    const auto next = Engine::prependMelCachePure(short4.get(), *mel, 121, 128, 9);
    EXPECT_EQ(next->value({0, 3, 3}), 7.0);
    EXPECT_EQ(next->value({0, 3, 4}), 0.0);
    EXPECT_EQ(next->value({0, 3, 9}), 3000.0);
    // A short chunk: frames after it stay zero.
    auto brief = MLMultiArray::make({1, 128, 3}, MLMultiArrayDataType::float32);
    const auto padded = Engine::prependMelCachePure(nullptr, *brief, 121, 128, 9);
    EXPECT_EQ(padded->value({0, 0, 120}), 0.0);
    EXPECT_EQ(Engine::extractMelCachePure(*brief, 128, 9)->shape()[2], 3);
}

// MARK: - Encoder forms and the prefetch

TEST_F(MultilingualChunkTest, StatefulEncoderRunsWithItsStateAndIsNeverPrefetched) {
    auto engine = engineFor({.statefulEncoder = true});
    const auto channel = Probe::fields(*engine).cacheChannel;
    engine->process(words(2, {0, 1}));
    const auto encoder = callsOf("encoder");
    ASSERT_EQ(encoder.size(), 2u);
    for (const auto& call : encoder) {
        EXPECT_TRUE(call.withState && call.onCallerThread);
        EXPECT_EQ(call.inputNames, (std::vector<std::string>{"mel", "mel_length", "cache_len", "prompt_id"}));
    }
    const auto f = Probe::fields(*engine);
    EXPECT_EQ(f.cacheChannel, channel);
    EXPECT_EQ(f.cacheLen->intValue(0), 3);
    EXPECT_EQ(f.encoderState->multiArray("cache_state")->toFloats(), (std::vector<float>{2, 2}));
    EXPECT_EQ(engine->finish(), "hello world");
}

TEST_F(MultilingualChunkTest, TripleStageSwitchAndTheSpeculativeSwitch) {
    {
        ScopedEnv off("OSTRELLINE_DISABLE_TRIPLE_STAGE", "0");
        auto engine = engineFor({});
        engine->process(words(2, {0, 1}));
        for (const auto& call : callsOf("encoder")) EXPECT_TRUE(call.onCallerThread);
        EXPECT_EQ(engine->finish(), "hello world");
    }
    const struct {
        std::optional<std::string> value;
        bool speculative;
    } cases[] = {{std::nullopt, true}, {"", true}, {"1", true}, {"FALSE", false}, {"No", false}, {"0", false}};
    for (const auto& row : cases) {
        ScopedEnv set("OSTRELLINE_ENABLE_SMART_SPECULATIVE", row.value);
        auto engine = engineFor({.batched = true});
        engine->process(words(2, {0, 1}));
        EXPECT_EQ(engine->specWindowsTotal() > 0, row.speculative) << row.value.value_or("<unset>");
        EXPECT_EQ(engine->finish(), "hello world");
    }
    // Without "encoder_proj" there is nothing to speculate on.
    auto plain = engineFor({.encoderProj = false, .batched = true});
    plain->process(words(2, {0, 1}));
    EXPECT_EQ(plain->specWindowsTotal(), 0);
    EXPECT_EQ(plain->finish(), "hello world");
}

TEST_F(MultilingualChunkTest, AFailedPrefetchIsDroppedAndTheChunkCompletes) {
    auto engine = engineFor({}, {{"encoder", [](const RecordedCall& call, int) { return !call.onCallerThread; }}});
    std::vector<std::string> partials;
    engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    engine->process(words(2, {0, 1}));
    EXPECT_TRUE(logs.contains("Next-chunk prefetch failed ("));
    const auto encoder = callsOf("encoder");
    ASSERT_EQ(encoder.size(), 3u);
    EXPECT_TRUE(encoder[2].onCallerThread);
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));
}

TEST_F(MultilingualChunkTest, AFailedChunkIsDecodedAgainFromTheSameState) {
    for (const bool stateful : {false, true}) {
        calls->clear();
        // The second joint call (frame 0 after "hello") fails once.
        auto engine = engineFor({.statefulEncoder = stateful},
                                {{"joint", [](const RecordedCall&, int index) { return index == 1; }}});
        std::vector<std::string> partials;
        engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        const auto before = Probe::fields(*engine);
        const auto audio = words(2, {0, 1});
        EXPECT_ANY_THROW(engine->process(audio));
        const auto failed = Probe::fields(*engine);
        EXPECT_TRUE(failed.accumulatedTokenIds.empty());
        EXPECT_EQ(failed.processedChunks, 0);
        EXPECT_EQ(failed.absoluteFrameBase, 0);
        EXPECT_EQ(failed.cacheLen, before.cacheLen);
        EXPECT_EQ(failed.hState, before.hState);
        EXPECT_FALSE(failed.melCache || failed.prefetchedEncoded);
        EXPECT_EQ(failed.audioBufferOffset, 0u);
        EXPECT_EQ(engine->chunkCount(), 0);
        if (stateful) {
            EXPECT_EQ(failed.encoderState->multiArray("cache_state")->toFloats(), (std::vector<float>{0, 0}));
        }
        EXPECT_TRUE(partials.empty());

        engine->process(std::vector<float>{});
        EXPECT_EQ(engine->finish(), "hello world") << stateful;
        EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));
    }
}

TEST_F(MultilingualChunkTest, AChunkWithoutFramesEmitsNothing) {
    auto engine = engineFor({});
    auto encoder = std::make_shared<ScriptedModel>([](const coreml::MLFeatureProvider& inputs) {
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        out->set("encoded", MLMultiArray::make({1, 4, 0}, MLMultiArrayDataType::float32));
        out->set("cache_len_out", inputs.multiArrayValue("cache_len"));
        return out;
    });
    auto models = SharedNemotronMultilingualModels();
    const auto f = Probe::fields(*engine);
    models.encoder = encoder;
    models.decoder = f.decoder;
    models.joint = f.joint;
    Probe::setModels(*engine, models);
    bool called = false;
    engine->setPartialCallback([&](const std::string&) { called = true; });
    engine->process(std::vector<float>(kChunk, 0.0f));
    const auto after = Probe::fields(*engine);
    EXPECT_EQ(after.processedChunks, 1);
    EXPECT_EQ(after.absoluteFrameBase, 0);
    EXPECT_FALSE(called);
    EXPECT_EQ(callsOf("decoder").size() + callsOf("joint").size(), 0u);

    // Outputs the pipeline cannot read.
    for (const auto& outputs : std::vector<std::vector<std::pair<std::string, std::vector<std::int64_t>>>>{
             {}, {{"encoded", {4, 2}}}, {{"encoded", {1, 4, 2}}, {"encoder_proj", {1, 640}}},
             {{"encoded", {1, 4, 2}}, {"encoder_proj", {1, 1, 640}}}}) {
        models.encoder = std::make_shared<ScriptedModel>([outputs](const coreml::MLFeatureProvider&) {
            auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
            for (const auto& [name, shape] : outputs)
                out->set(name, MLMultiArray::make(shape, MLMultiArrayDataType::float32));
            return out;
        });
        Probe::setModels(*engine, models);
        try {
            engine->process(std::vector<float>(kChunk, 0.0f));
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            const std::string text = error.description();
            EXPECT_TRUE(text == "ASR processing failed: Encoder failed to produce output" ||
                        text.starts_with("ASR processing failed: Encoder produced encoder_proj of shape [1, "))
                << text;
        }
        engine->reset();
    }
}

// MARK: - Per-frame decoding

TEST_F(MultilingualChunkTest, DecodePathPriority) {
    const fs::path dir = testing::writeMultilingualDirectory(temp.path() / "all", {.b1 = true});
    const testing::MultilingualTestGeometry g;
    testing::writeMultilingualFused(dir / "b2.mlmodelc", g, "decoder_joint_argmax");
    testing::writeMultilingualFused(dir / "b3.mlmodelc", g, "decoder_joint_noencproj");
    testing::writeMultilingualEncoder(dir / "plain.mlmodelc", g, false, false);
    const auto all = Engine::preloadShared(dir);
    const auto b2 = MLModel::load(dir / "b2.mlmodelc");
    const auto b3 = MLModel::load(dir / "b3.mlmodelc");
    const auto noProjection = MLModel::load(dir / "plain.mlmodelc");
    const struct {
        const char* name;
        bool projection, withB3, withB2, withB1, bare;
        const char* expected;
    } cases[] = {
        {"B3 over everything", true, true, true, true, true, "b3"},
        {"B3 without encoder_proj", false, true, true, true, true, "b2"},
        {"B2 over B1", true, false, true, true, true, "b2"},
        {"B1 over bare", true, false, false, true, true, "b1"},
        {"bare", true, false, false, false, true, "joint"},
    };
    for (const auto& row : cases) {
        calls->clear();
        SharedNemotronMultilingualModels models = all;
        models.encoder = row.projection ? all.encoder : noProjection;
        models.decoderJointNoEncProj = row.withB3 ? b3 : nullptr;
        models.decoderJointArgmax = row.withB2 ? b2 : nullptr;
        models.decoderJoint = row.withB1 ? all.decoderJoint : nullptr;
        models.decoder = row.bare ? all.decoder : nullptr;
        models.joint = row.bare ? all.joint : nullptr;
        Engine engine;
        engine.loadFromShared(all);
        Probe::setModels(engine, testing::recorded(models, calls));
        engine.process(words(2, {0, 1}));
        EXPECT_EQ(engine.finish(), "hello world") << row.name;
        // Two frames a chunk, each a non-blank step or a blank one: 2 + 2 + 2 steps.
        EXPECT_EQ(calls->count(row.expected), 6u) << row.name;
        for (const char* other : {"b1", "b2", "b3", "joint"})
            if (std::string(other) != row.expected) {
                EXPECT_EQ(calls->count(other), 0u) << row.name << " " << other;
            }
    }
}

TEST_F(MultilingualChunkTest, TenSymbolsAFrameAtMost) {
    auto engine = engineFor({.b2 = true});
    const auto f = Probe::fields(*engine);
    auto always = std::make_shared<ScriptedModel>([](const coreml::MLFeatureProvider& inputs) {
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        out->set("token_id", MLMultiArray::fromValues({1}, MLMultiArrayDataType::int32, {105}));
        out->set("h_out", MLMultiArray::make(inputs.multiArrayValue("h_in")->shape(), MLMultiArrayDataType::float32));
        out->set("c_out", MLMultiArray::make(inputs.multiArrayValue("c_in")->shape(), MLMultiArrayDataType::float32));
        return out;
    });
    SharedNemotronMultilingualModels models;
    models.encoder = f.encoder;
    models.decoderJointArgmax = always;
    Probe::setModels(*engine, models);
    engine->process(std::vector<float>(kChunk, 0.0f));
    EXPECT_EQ(always->calls().size(), 20u);
    EXPECT_EQ(Probe::fields(*engine).accumulatedTokenIds, std::vector<int>(20, 105));
    const auto timings = engine->getTokenTimings();
    ASSERT_EQ(timings.size(), 20u);
    EXPECT_EQ(timings[9].startTime, 0.0);
    EXPECT_DOUBLE_EQ(timings[10].startTime, 0.08);
}

TEST_F(MultilingualChunkTest, ADecoderOutputWithoutItsLastAxisFailsTheChunk) {
    const struct {
        MultilingualDirectory files;
        const char* message;
    } cases[] = {
        {{}, "ASR processing failed: Decoder failed"},
        {{.batched = true}, "ASR processing failed: Speculative decoder failed"},
    };
    for (const auto& row : cases) {
        auto engine = engineFor(row.files);
        const auto f = Probe::fields(*engine);
        // decoder_out [1, H] in place of [1, H, U].
        auto flat = std::make_shared<ScriptedModel>([](const coreml::MLFeatureProvider& inputs) {
            auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
            out->set("decoder_out", MLMultiArray::make({1, 640}, MLMultiArrayDataType::float32));
            out->set("h_out", MLMultiArray::make(inputs.multiArrayValue("h_in")->shape(), MLMultiArrayDataType::float32));
            out->set("c_out", MLMultiArray::make(inputs.multiArrayValue("c_in")->shape(), MLMultiArrayDataType::float32));
            return out;
        });
        SharedNemotronMultilingualModels models;
        models.encoder = f.encoder;
        models.decoder = flat;
        models.joint = f.joint;
        models.jointNoEncProjBatched = f.jointNoEncProjBatched;
        Probe::setModels(*engine, models);
        EXPECT_EQ(testing::errorText([&] { engine->process(words(1, {0})); }), row.message);
        EXPECT_FALSE(flat->calls().empty());
    }
}

TEST_F(MultilingualChunkTest, ABlankKeepsTheTokenAndTheState) {
    auto engine = engineFor({});
    engine->process(words(1, {0}));
    const auto decoder = callsOf("decoder");
    ASSERT_EQ(decoder.size(), 3u);  // frame 0: hello, then the blank; frame 1: the blank
    EXPECT_EQ(decoder[2].inputs->multiArrayValue("h_in"), decoder[1].inputs->multiArrayValue("h_in"));
    EXPECT_EQ(decoder[1].inputs->multiArrayValue("token")->intValue(0), 101);
    EXPECT_EQ(Probe::fields(*engine).lastToken, 101);
    // The reusable token array serves every step unless fresh arrays are asked for.
    EXPECT_EQ(decoder[0].inputs->multiArrayValue("token"), Probe::fields(*engine).tokenInputBuf);
    for (const char* value : {"0", ""}) {
        ScopedEnv fresh("OSTRELLINE_DISABLE_TOKEN_PREALLOC", value);
        calls->clear();
        engine->process(words(1, {0}));
        for (const auto& call : callsOf("decoder")) {
            EXPECT_NE(call.inputs->multiArrayValue("token"), Probe::fields(*engine).tokenInputBuf);
            EXPECT_NE(call.inputs->multiArrayValue("token_length"), Probe::fields(*engine).tokenLenBuf);
        }
    }
}

TEST_F(MultilingualChunkTest, TimingsTagsAndPiecelessTokens) {
    auto engine = engineFor({});
    Probe::setAbsoluteFrameBase(*engine, 100);
    engine->process(words(1, {0}, 1));
    auto timings = engine->getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 101 * 0.08);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 102 * 0.08);
    EXPECT_EQ(Probe::fields(*engine).absoluteFrameBase, 102);

    // Tags: the first names the language, neither gets a timing; a token without a piece gets "".
    engine->finish();
    engine->reset();
    engine->setPromptId(1000);
    engine->process(words(2, {0, 1}));
    EXPECT_EQ(Probe::fields(*engine).accumulatedTokenIds, (std::vector<int>{testing::kTagEn, testing::kTagDe}));
    EXPECT_TRUE(engine->getTokenTimings().empty());
    EXPECT_EQ(engine->detectedLanguage(), "en");
    engine->setPromptId(0);
    engine->process(words(1, {0}));
    timings = engine->getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].token, "");
    EXPECT_EQ(timings[0].tokenId, 3);
    EXPECT_EQ(engine->finish(), "");
    EXPECT_EQ(engine->lastDecodeStats(), (Engine::DecodeStats{3, "en", 3}));
}

TEST(MultilingualArraySteps, ArgmaxAndStepCopiesReadThroughTheArray) {
    EXPECT_EQ(Engine::findMaxIndex(*MLMultiArray::fromValues({4}, MLMultiArrayDataType::float32, {1, 3, 3, 0})), 1);
    EXPECT_EQ(Engine::findMaxIndex(*MLMultiArray::fromValues({1, 1, 1, 4}, MLMultiArrayDataType::float16,
                                                             {-2, -1, 5, 5})),
              2);
    std::vector<float> storage{9, -1, 1, -1, 7, -1, 7, -1};
    auto strided = MLMultiArray::make(storage.data(), {4}, MLMultiArrayDataType::float32, {2});
    EXPECT_EQ(Engine::findMaxIndex(*strided), 0);
    storage[0] = 0;
    EXPECT_EQ(Engine::findMaxIndex(*strided), 2);
    EXPECT_EQ(Engine::findMaxIndex(*MLMultiArray::make({0}, MLMultiArrayDataType::float32)), std::nullopt);

    // encoded [1, 3, 2] stored frame-major; the step of frame 1 is channel 0..2 at t = 1.
    std::vector<float> frames{10, 20, 30, 11, 21, 31};
    auto encoded = MLMultiArray::make(frames.data(), {1, 3, 2}, MLMultiArrayDataType::float32, {6, 1, 3});
    EXPECT_EQ(Engine::extractEncoderStep(*encoded, 1)->toFloats(), (std::vector<float>{11, 21, 31}));
    auto narrow = MLMultiArray::make({1, 2, 1}, MLMultiArrayDataType::float32);
    Engine::fillEncoderStep(*narrow, *encoded, 0);
    EXPECT_EQ(narrow->toFloats(), (std::vector<float>{10, 20}));
    auto projection = MLMultiArray::fromValues({1, 2, 3}, MLMultiArrayDataType::float16, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(Engine::extractEncoderProjStep(*projection, 1)->toFloats(), (std::vector<float>{4, 5, 6}));
    auto decoderOut = MLMultiArray::fromValues({1, 2, 2}, MLMultiArrayDataType::float32, {1, 2, 3, 4});
    EXPECT_EQ(Engine::sliceDecoderOutput(*decoderOut)->toFloats(), (std::vector<float>{1, 3}));
}

}  // namespace
}  // namespace ostrelline
