// Loading one multilingual engine from a directory (decode-layout priority,
// compute units, the speculative status lines, reloads), its warm-up call
// order, and speculative blank decoding through written and scripted models.
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/Ostrelline/Multilingual/MultilingualTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Engine = StreamingNemotronMultilingualAsrManager;
using Probe = MultilingualEngineProbe;
using testing::errorText;
using testing::CallLog;
using testing::MultilingualDirectory;
using testing::RecordedCall;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::ScriptedModel;

// Drives the multilingual engine through loading, warm-up and speculative decoding, with small
// model directories written to disk and scripted or recording models put in through Probe. A
// typical test writes a directory, loads it with loadModels or with preloadShared and
// loadFromShared, feeds tone audio with words at chosen frames, and compares transcript, token
// ids, window counters and log lines. Recording models append to one call log, which is how call
// order and call counts are checked. An engine has to be loaded before Probe::setModels swaps its
// models, because loading creates the carried state that warm-up and decoding use.
std::vector<float> wordsAt(int frames, const std::vector<int>& wordFrames) {
    return testing::multilingualToneAudio(frames, wordFrames);
}

class MultilingualLoadingTest : public ::testing::Test {
protected:
    // The counter gives each call a new directory (v1, v2 and so on), so a later variant cannot
    // overwrite files that an earlier engine was loaded from.
    fs::path dir(const MultilingualDirectory& files, const testing::MultilingualTestGeometry& geometry = {}) {
        return testing::writeMultilingualDirectory(temp.path() / ("v" + std::to_string(++written)), files, geometry);
    }
    // Both variables start out unset, since a value from the developer's shell would change the
    // status lines and compute units that the tests expect.
    ScopedEnv smart{"OSTRELLINE_ENABLE_SMART_SPECULATIVE", std::nullopt};
    ScopedEnv decoderJointUnits{"OSTRELLINE_DECODERJOINT_CU", std::nullopt};
    LogCapture logs;
    testsupport::TemporaryDirectory temp{"multilingual-loading"};
    // One log is shared by the recording models of a test, so it holds the order of calls across
    // models and not just within one.
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    int written = 0;
};

// MARK: - Loading

TEST_F(MultilingualLoadingTest, MissingMetadataOrEncoder) {
    Engine engine;
    const fs::path noMetadata = dir({.metadata = false});
    EXPECT_EQ(errorText([&] { engine.loadModels(noMetadata); }),
              "ASR processing failed: metadata.json not found at " + (noMetadata / "metadata.json").string() +
                  ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    // A single message means that the load stopped at the missing metadata, before it reported
    // anything else.
    EXPECT_EQ(logs.messages("NemotronMultilingualStreaming"),
              (std::vector<std::string>{"Loading Nemotron multilingual CoreML models from " + noMetadata.string() + "..."}));
    // The config line expected below shows that the metadata is read before the encoder is looked
    // for.
    const fs::path noEncoder = dir({.encoder = false});
    EXPECT_EQ(errorText([&] { engine.loadModels(noEncoder); }),
              "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " + noEncoder.string());
    EXPECT_TRUE(logs.contains("Loaded multilingual config: 160ms chunks, vocab=1024, 128 prompts, default=100"));
}

TEST_F(MultilingualLoadingTest, OneFusedModelByPriorityAndTheStatusLines) {
    // Each row takes away the winner of the row before: B2 goes before B3, and B3 before B1. The
    // status line names the path that was chosen.
    const struct {
        MultilingualDirectory files;
        const char* loaded;
    } cases[] = {
        {{.b1 = true, .b2 = true, .b3 = true}, "Loaded decoder_joint_argmax \xE2\x80\x94 using triple-fusion inner-loop path"},
        {{.b1 = true, .b3 = true}, "Loaded decoder_joint_noencproj \xE2\x80\x94 using B3+B1 inner-loop path"},
        {{.b1 = true}, "Loaded decoder_joint \xE2\x80\x94 using merged inner-loop path"},
    };
    for (const auto& row : cases) {
        logs.clear();
        Engine engine;
        engine.loadModels(dir(row.files));
        const auto f = Probe::fields(engine);
        // The searched text is the common start of all three status lines, so a count of 1 means
        // that no second fused model was reported.
        EXPECT_EQ(logs.count("Loaded decoder_joint"), 1u) << row.loaded;
        EXPECT_TRUE(logs.contains(row.loaded));
        // The engine holds exactly one fused model, even when the directory offers three.
        EXPECT_EQ((f.decoderJoint ? 1 : 0) + (f.decoderJointArgmax ? 1 : 0) + (f.decoderJointNoEncProj ? 1 : 0), 1);
        // The bare decoder and joint are loaded beside the fused model and not replaced by it.
        EXPECT_TRUE(f.decoder && f.joint && f.tokenizer && f.encoderOptions && f.tokenLenBuf);
        EXPECT_TRUE(logs.contains("Model warm-up complete"));
        EXPECT_TRUE(logs.contains("Nemotron multilingual models loaded successfully (160ms chunks)."));
        // Four frames of 80 ms make two 160ms chunks, with a word at the start of each, so the
        // chosen path has to decode across a chunk border.
        engine.process(wordsAt(4, {0, 2}));
        EXPECT_EQ(engine.finish(), "hello world");
    }
}

TEST_F(MultilingualLoadingTest, SpeculativeStatusLines) {
    const std::string missing =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    // Finds the level of the first record with exactly this text. A missing line is reported as a
    // failure here, because the level returned for it could not tell the caller that.
    const auto levelOf = [&](const std::string& text) {
        for (const auto& record : logs.records())
            if (record.message == text) return record.level;
        ADD_FAILURE() << "no line " << text;
        return platform::os::LogLevel::debug;
    };
    const fs::path plain = dir({});
    Engine().loadModels(plain);
    EXPECT_EQ(levelOf(missing), platform::os::LogLevel::info);
    logs.clear();
    {
        // With the variable set to "1" speculation was asked for and cannot be given, so the same
        // line rises from info to at least warning.
        ScopedEnv on("OSTRELLINE_ENABLE_SMART_SPECULATIVE", "1");
        Engine().loadModels(plain);
        EXPECT_GE(static_cast<int>(levelOf(missing)), static_cast<int>(platform::os::LogLevel::warning));
    }
    {
        // "No" turns speculation off whatever its letter case, and the log repeats the value as it
        // was typed. The batched model is present, so the variable alone is the cause.
        ScopedEnv off("OSTRELLINE_ENABLE_SMART_SPECULATIVE", "No");
        Engine().loadModels(dir({.batched = true}));
        EXPECT_TRUE(logs.contains("Smart-spec: explicitly disabled via OSTRELLINE_ENABLE_SMART_SPECULATIVE=No"));
    }
    Engine four;
    // The scoped values above have ended and the variable is unset again, so this load shows the
    // default: on when the assets are present, with K taken from the model's input shape.
    four.loadModels(dir({.batched = true}));
    EXPECT_TRUE(logs.contains("Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)"));
    EXPECT_TRUE(logs.contains("Smart-spec: enabled (default-on; assets present; K=4)"));
    EXPECT_EQ(Probe::fields(four).k, 4);

    // An unreadable window leaves 8; a batched joint without the bare decoder still loads.
    logs.clear();
    const fs::path flat = dir({.decoder = false, .b1 = true});
    // The shape {640} has no window dimension, so no K can be read from it and the line that
    // reports one must not appear.
    testing::writeMultilingualBatchedJoint(flat / "joint_noencproj_batched.mlmodelc", 0, false, false, {640});
    Engine eight;
    eight.loadModels(flat);
    EXPECT_TRUE(logs.contains("Smart-spec: enabled (default-on; assets present; K=8)"));
    EXPECT_FALSE(logs.contains("Smart-spec K = "));
    eight.process(wordsAt(2, {0}));
    // Speculation is reported as enabled, yet without the bare decoder no window runs and B1
    // decodes the chunk.
    EXPECT_EQ(eight.specWindowsTotal(), 0);
}

TEST_F(MultilingualLoadingTest, ComputeUnitsOnlyForTheFusedArgmaxModel) {
    ScopedEnv cpu("OSTRELLINE_DECODERJOINT_CU", "CPU");
    Engine b2;
    b2.loadModels(dir({.b2 = true}));
    EXPECT_EQ(Probe::fields(b2).decoderJointArgmax->configuration()->computeUnits, MLComputeUnits::cpuOnly);
    // This compares pointers: the decoder uses the engine's own configuration object, so the
    // override went into a separate one for B2.
    EXPECT_EQ(Probe::fields(b2).decoder->configuration(), b2.mlConfiguration());
    Engine b1;
    // The variable is still set to CPU here, and B1 keeps the engine's configuration all the same.
    b1.loadModels(dir({.b1 = true, .b3 = false}));
    EXPECT_EQ(Probe::fields(b1).decoderJoint->configuration(), b1.mlConfiguration());
    // The value is put in upper case before it is matched, which is why the log shows TPU. An
    // unknown value is reported and the encoder keeps the engine's configuration.
    ScopedEnv unknown("OSTRELLINE_ENCODER_CU", "tpu");
    Engine other;
    other.loadModels(dir({}));
    EXPECT_TRUE(logs.contains("Unknown value for OSTRELLINE_ENCODER_CU: TPU; ignoring"));
    EXPECT_EQ(Probe::fields(other).encoder->configuration(), other.mlConfiguration());
}

TEST_F(MultilingualLoadingTest, EncoderOnlyDamagedModelsAndReloads) {
    Engine engine;
    // An encoder alone is enough to load. The lack of anything to decode with shows up at the
    // first process call, as an ASRError.
    engine.loadModels(dir({.decoder = false, .joint = false}));
    EXPECT_TRUE(logs.contains("Nemotron multilingual models loaded successfully (160ms chunks)."));
    EXPECT_THROW(engine.process(wordsAt(2, {0})), ASRError);

    // A damaged joint fails the load; the earlier set stays whole.
    const auto before = Probe::fields(engine);
    const fs::path damaged = dir({});
    // Opening the stream empties the file first, so the broken program text is all that is left in
    // it.
    std::ofstream(damaged / "joint.mlmodelc" / "model.mil") << "program(1.3) { broken";
    EXPECT_ANY_THROW(engine.loadModels(damaged));
    auto f = Probe::fields(engine);
    EXPECT_EQ(f.encoder, before.encoder);
    EXPECT_EQ(f.tokenizer, before.tokenizer);
    // The earlier set had no decoder or joint. The damaged directory does hold a sound decoder, so
    // a half-applied load would show here.
    EXPECT_FALSE(f.decoder || f.joint);

    // A reload holds exactly the new directory's models.
    engine.loadModels(dir({.b2 = true, .batched = true}));
    // The load before this one brought B2, the batched joint and K = 4. This directory has none of
    // them, so a leftover would show below, and K must be back at 8.
    engine.loadModels(dir({.decoder = false, .joint = false, .b1 = true}));
    f = Probe::fields(engine);
    EXPECT_TRUE(f.decoderJoint);
    EXPECT_FALSE(f.decoder || f.joint || f.decoderJointArgmax || f.jointNoEncProjBatched || f.b2Options);
    EXPECT_EQ(f.k, 8);
    engine.process(wordsAt(4, {0, 2}));
    EXPECT_EQ(engine.finish(), "hello world");

    Engine stateful;
    // The stateful encoder keeps its cache in a state object that loading has to create; the
    // transcript must come out the same as with the ordinary encoder.
    stateful.loadModels(dir({.statefulEncoder = true}));
    EXPECT_TRUE(logs.contains("Loaded stateful encoder (MLState cache) \xE2\x80\x94 using ANE-resident cache path"));
    EXPECT_TRUE(Probe::fields(stateful).encoderState);
    stateful.process(wordsAt(4, {0, 2}));
    EXPECT_EQ(stateful.finish(), "hello world");
}

TEST_F(MultilingualLoadingTest, AFailedLoadLeavesTheWorkingSetAsItWas) {
    Engine engine;
    engine.loadModels(dir({}));
    const auto before = Probe::fields(engine);
    const fs::path damagedEncoder = dir({});
    std::ofstream(damagedEncoder / "encoder.mlmodelc" / "model.mil") << "program(1.3) { broken";
    const fs::path badMetadata = dir({});
    // The text is valid JSON, so this load has to fail on the content and not on the syntax.
    std::ofstream(badMetadata / "metadata.json") << R"({"chunk_mel_frames": 0})";
    // The list covers missing files, a model that cannot be parsed and metadata that cannot be
    // used, so loads that fail for different reasons are held to the same rule: the old set stays.
    for (const fs::path& failing : {dir({.metadata = false}), dir({.encoder = false}), dir({.tokenizer = false}),
                                    damagedEncoder, badMetadata}) {
        SCOPED_TRACE(failing.string());
        EXPECT_ANY_THROW(engine.loadModels(failing));
        const auto f = Probe::fields(engine);
        // The pointers must be the same ones as before. A set that had been loaded again would
        // decode the same words but fail here.
        EXPECT_EQ(f.encoder, before.encoder);
        EXPECT_EQ(f.decoder, before.decoder);
        EXPECT_EQ(f.joint, before.joint);
        EXPECT_EQ(f.tokenizer, before.tokenizer);
        EXPECT_EQ(f.mel, before.mel);
        EXPECT_EQ(f.decoderOptions, before.decoderOptions);
        engine.process(wordsAt(4, {0, 2}));
        EXPECT_EQ(engine.finish(), "hello world");
        // Clears the stream, because the next round feeds the same audio and expects the same full
        // transcript.
        engine.reset();
    }
}

TEST_F(MultilingualLoadingTest, ASharedSetReplacesWhatAnEarlierLoadHeld) {
    Engine engine;
    // K = 4 differs from the 8 of a fresh engine, so a value carried over would be visible.
    engine.loadModels(dir({.batched = true, .batchedK = 4}));
    EXPECT_EQ(Probe::fields(engine).k, 4);
    const auto plain = Engine::preloadShared(dir({}));
    engine.loadFromShared(plain);
    auto f = Probe::fields(engine);
    // The window length of the earlier set does not carry over: a fresh engine's 8.
    EXPECT_EQ(f.k, 8);
    // Equal pointers show that the engine uses the very models it was handed and does not load its
    // own.
    EXPECT_EQ(f.encoder, plain.encoder);
    EXPECT_EQ(f.tokenizer, plain.tokenizer);
    // The batched model, its options and the reusable input array go together, as the array is
    // sized for the old window length.
    EXPECT_FALSE(f.jointNoEncProjBatched || f.batchedOptions || f.encProjBatchReusable);
    engine.process(wordsAt(4, {0, 2}));
    EXPECT_EQ(engine.finish(), "hello world");

    // Every prompt id must fit in 32 bits; a refused set changes nothing.
    const auto batched = Engine::preloadShared(dir({.batched = true, .batchedK = 4}));
    // The ids lie just outside the range: 4294967296 is 2^32, and -2147483649 is one below the
    // smallest signed 32-bit value. Cut to 32 bits they would turn into 0 and 2147483647, which
    // look like ordinary ids.
    for (const auto& [code, id] : std::vector<std::pair<std::string, std::int64_t>>{
             {"fr", 4294967296}, {"de", -2147483649LL}}) {
        // The bad id goes into a copy, so neither the next row nor the final load of the unchanged
        // set sees it.
        SharedNemotronMultilingualModels handBuilt = batched;
        handBuilt.config.promptDictionary[code] = id;
        EXPECT_EQ(errorText([&] { engine.loadFromShared(handBuilt); }),
                  "ASR processing failed: Invalid multilingual metadata.json format")
            << code;
        EXPECT_EQ(Probe::fields(engine).encoder, plain.encoder);
        // The refused set has K = 4, so a K that is still 8 shows that the ids are checked before
        // anything is taken over.
        EXPECT_EQ(Probe::fields(engine).k, 8);
    }
    engine.loadFromShared(batched);
    EXPECT_EQ(Probe::fields(engine).k, 4);
}

// MARK: - Warm-up

TEST_F(MultilingualLoadingTest, WarmupCallOrder) {
    const fs::path all = dir({.b1 = true, .batched = true});
    const testing::MultilingualTestGeometry g;
    // B2 and B3 get file names of their own and are loaded by hand. Under their usual names they
    // would win over B1, and the shared set would not hold B1 for the rows that need it.
    testing::writeMultilingualFused(all / "b2.mlmodelc", g, "decoder_joint_argmax");
    testing::writeMultilingualFused(all / "b3.mlmodelc", g, "decoder_joint_noencproj");
    const auto shared = Engine::preloadShared(all);
    const auto b2 = MLModel::load(all / "b2.mlmodelc");
    const auto b3 = MLModel::load(all / "b3.mlmodelc");
    // The flags choose which models the engine holds, and order lists the calls expected from
    // warm-up. A fused B2 or B1 is warmed in place of the bare pair, B2 first. B3 is not called
    // even when present, and a decoder without a joint is skipped. In the last row the encoder
    // fails on every call and the remaining models are still warmed.
    const struct {
        const char* name;
        bool decoder, joint, b1, b2, b3, batched;
        std::vector<std::string> order;
        std::map<std::string, testing::RecordingModel::FailWhen> failures;
    } cases[] = {
        {"bare", true, true, false, false, false, false, {"encoder", "decoder", "joint"}, {}},
        {"B2 over B1", true, true, true, true, false, false, {"encoder", "b2"}, {}},
        {"B1, never B3", true, true, true, false, true, false, {"encoder", "b1"}, {}},
        {"decoder without joint", true, false, false, false, true, true, {"encoder", "batched"}, {}},
        {"a failing call", true, true, false, false, false, true, {"encoder", "decoder", "joint", "batched"},
         {{"encoder", [](const RecordedCall&, int) { return true; }}}},
    };
    for (const auto& row : cases) {
        calls->clear();
        logs.clear();
        // The copy shares the model pointers, so setting one to null affects this row and leaves
        // the shared set whole.
        SharedNemotronMultilingualModels models = shared;
        models.decoder = row.decoder ? shared.decoder : nullptr;
        models.joint = row.joint ? shared.joint : nullptr;
        models.decoderJoint = row.b1 ? shared.decoderJoint : nullptr;
        models.decoderJointArgmax = row.b2 ? b2 : nullptr;
        models.decoderJointNoEncProj = row.b3 ? b3 : nullptr;
        models.jointNoEncProjBatched = row.batched ? shared.jointNoEncProjBatched : nullptr;
        Engine engine;
        // Loading uses the unwrapped models and comes before the swap. It creates the carried
        // state, and nothing that it runs can land in the call log.
        engine.loadFromShared(shared);
        Probe::setModels(engine, testing::recorded(models, calls, row.failures));
        const auto before = Probe::fields(engine);
        Probe::warmup(engine);
        EXPECT_EQ(calls->order(), row.order) << row.name;
        EXPECT_TRUE(logs.contains("Model warm-up complete")) << row.name;
        const auto after = Probe::fields(engine);
        // Warm-up runs real predictions but must throw their results away: state, cache length and
        // last token have to be what they were, or the first chunk would start from made-up
        // history.
        EXPECT_EQ(after.hState, before.hState);
        EXPECT_EQ(after.cacheLen, before.cacheLen);
        // Equal pointers would not reveal a write into the array itself, so its value is read as
        // well.
        EXPECT_EQ(after.cacheLen->intValue(0), 1);
        EXPECT_EQ(after.lastToken, before.lastToken);
        for (const auto& call : calls->calls()) {
            if (call.model == "encoder") {
                // 100 is the default prompt of the test metadata, as the config line in the log
                // shows.
                EXPECT_EQ(call.inputs->multiArrayValue("prompt_id")->intValue(0), 100);
                EXPECT_EQ(call.inputs->multiArrayValue("cache_channel"), before.cacheChannel);
            }
            if (call.model == "batched") {
                EXPECT_FALSE(call.defaultOptions);  // the batched joint's own options
                // The window size of the warm-up input follows the loaded model, here K = 4.
                EXPECT_EQ(call.inputs->multiArrayValue("encoder_proj")->shape(), (std::vector<std::int64_t>{1, 4, 640}));
            }
        }
    }
    // Without the carried state nothing runs and nothing is logged.
    calls->clear();
    logs.clear();
    Engine empty;
    // The models are put in without any load, so the engine has something to call but no state to
    // call it with.
    Probe::setModels(empty, testing::recorded(shared, calls));
    Probe::warmup(empty);
    EXPECT_TRUE(calls->calls().empty());
    EXPECT_FALSE(logs.contains("Model warm-up complete"));
}

// MARK: - Speculative blank decoding

TEST_F(MultilingualLoadingTest, SpeculativeWindowsOverWrittenModels) {
    testing::MultilingualTestGeometry eleven;
    // 88 mel frames make 11 encoder frames, 8 to each, so windows of 4, 4 and 3 frames cover a
    // silent chunk and the last one is short.
    eleven.chunkMelFrames = 88;  // N = 2K + 3 frames with K = 4
    // Silence gives windows at frames 0, 4 and 8. A word at frame 1 ends the first window there,
    // so the next ones start at 2, 6 and 10, four in all with three blank. A word at frame 10 is
    // found by the third window, after two blank ones.
    const struct {
        std::vector<int> wordFrames;
        std::int64_t windows, allBlank, hits;
        std::vector<double> starts;
    } cases[] = {
        {{}, 3, 3, 0, {}},
        {{1}, 4, 3, 1, {0.08}},
        {{10}, 3, 2, 1, {0.8}},
    };
    const fs::path variant = dir({.batched = true}, eleven);
    for (const auto& row : cases) {
        calls->clear();
        Engine engine;
        engine.loadFromShared(testing::recorded(Engine::preloadShared(variant), calls));
        engine.process(wordsAt(11, row.wordFrames));
        EXPECT_EQ(engine.specWindowsTotal(), row.windows);
        EXPECT_EQ(engine.specWindowsAllBlank(), row.allBlank);
        EXPECT_EQ(engine.specWindowsHitNonBlank(), row.hits);
        // The counter must agree with the model: one batched call for each window, and none beside
        // them.
        EXPECT_EQ(calls->count("batched"), static_cast<std::size_t>(row.windows));
        std::vector<double> starts;
        // A start time is the frame index times 80 ms, so frame 1 gives 0.08 and frame 10 gives
        // 0.8.
        for (const auto& timing : engine.getTokenTimings()) starts.push_back(timing.startTime);
        ASSERT_EQ(starts.size(), row.starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], row.starts[i], 1e-9);
        if (row.wordFrames.empty()) {
            EXPECT_EQ(Probe::fields(engine).lastToken, 1024);
            // An all-blank window leaves token and state as they were: the
            // windows after it, also the next chunk's, take the decoder's
            // first answer, until another decoder comes in.
            EXPECT_EQ(calls->count("decoder"), 1u);
            engine.process(wordsAt(11, {}));
            EXPECT_EQ(calls->count("decoder"), 1u);
            EXPECT_EQ(calls->count("batched"), 6u);
            // Preloading again brings a new decoder object. The answer kept from the old one must
            // not be used for it, so the count in the same log goes from 1 to 2.
            engine.loadFromShared(testing::recorded(Engine::preloadShared(variant), calls));
            engine.process(wordsAt(11, {}));
            EXPECT_EQ(calls->count("decoder"), 2u);
        }
    }

    // N < K: one window; rows past the chunk are zeros. A half-precision batched joint decodes the same.
    calls->clear();
    Engine shortChunk;
    // The default geometry has 2 frames in a chunk against K = 4, so half of the batch array is
    // padding.
    shortChunk.loadFromShared(testing::recorded(Engine::preloadShared(dir({.batched = true, .batchedFloat16 = true})), calls));
    shortChunk.process(wordsAt(2, {}));
    EXPECT_EQ(shortChunk.specWindowsTotal(), 1);
    const auto batch = Probe::fields(shortChunk).encProjBatchReusable;
    ASSERT_TRUE(batch);
    // Row 1 is the last real frame of the chunk; the two checks after it cover the padded rows.
    EXPECT_EQ(batch->value({0, 1, 0}), 1024.0);
    EXPECT_EQ(batch->value({0, 2, 0}), 0.0);
    EXPECT_EQ(batch->value({0, 3, 0}), 0.0);
    // A hit at the first frame: that frame is drained and the next window starts at frame 1.
    shortChunk.process(wordsAt(2, {0}));
    // The counter runs on across chunks: one window from the silent chunk, then one that hits at
    // frame 0 and one that starts at frame 1.
    EXPECT_EQ(shortChunk.specWindowsTotal(), 3);
    EXPECT_EQ(shortChunk.getPartialTranscript(), "world");

    // Language tags from the batched joint: no timing, the first names the language.
    shortChunk.setPromptId(999);
    shortChunk.process(wordsAt(2, {0}));
    EXPECT_EQ(Probe::fields(shortChunk).accumulatedTokenIds.back(), testing::kTagDe);
    // The one timing belongs to "world" from the chunk before. The tag is stored among the token
    // ids without adding a timing.
    EXPECT_EQ(shortChunk.getTokenTimings().size(), 1u);
    EXPECT_EQ(shortChunk.detectedLanguage(), "de");

    // Another window length replaces the batch array.
    const fs::path two = dir({.batched = true, .batchedK = 2});
    // The array kept from before is [1, 4, 640], which does not fit a model with a window of 2, so
    // it has to be made anew.
    shortChunk.loadFromShared(Engine::preloadShared(two));
    shortChunk.process(wordsAt(2, {}));
    EXPECT_EQ(Probe::fields(shortChunk).encProjBatchReusable->shape(), (std::vector<std::int64_t>{1, 2, 640}));
}

/// A batched joint answering `rows` (the symbol each row's logits peak at, or a
/// special row) in the given element type and layout.
std::shared_ptr<ScriptedModel> scriptedBatched(std::function<std::shared_ptr<MLMultiArray>()> logits) {
    // The inputs are ignored and the logits are made afresh for each call. A null result leaves
    // the output out altogether, which is how the missing-output case below is produced.
    return std::make_shared<ScriptedModel>([logits](const coreml::MLFeatureProvider&) {
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        if (auto array = logits()) out->set("logits", array);
        return out;
    });
}

std::shared_ptr<ScriptedModel> scriptedArgmax(int symbol) {
    // Gives the same symbol at every call, so a test controls how long a drain lasts: 1024 ends it
    // at once, and any other symbol runs it to its limit. The state outputs copy the shapes of the
    // inputs so that the engine can pass them on.
    return std::make_shared<ScriptedModel>([symbol](const coreml::MLFeatureProvider& inputs) {
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        out->set("token_id", MLMultiArray::fromValues({1}, MLMultiArrayDataType::int32, {static_cast<float>(symbol)}));
        out->set("h_out", MLMultiArray::make(inputs.multiArrayValue("h_in")->shape(), MLMultiArrayDataType::float32));
        out->set("c_out", MLMultiArray::make(inputs.multiArrayValue("c_in")->shape(), MLMultiArrayDataType::float32));
        return out;
    });
}

TEST_F(MultilingualLoadingTest, SpeculativeRowsDrainsAndShapes) {
    const auto shared = Engine::preloadShared(dir({.b2 = true, .batched = true}));
    constexpr int kVocabulary = 1025;
    // Loads the shared set first for its state, then swaps in the two scripted models and feeds
    // 2560 zero samples, which is one chunk of 2 frames. What is decoded comes from the scripts
    // and not from the audio.
    const auto run = [&](std::shared_ptr<ScriptedModel> batched, std::shared_ptr<ScriptedModel> b2, Engine& engine) {
        engine.loadFromShared(shared);
        SharedNemotronMultilingualModels models = shared;
        models.jointNoEncProjBatched = batched;
        models.decoderJointArgmax = b2;
        Probe::setModels(engine, models);
        engine.process(std::vector<float>(2560, 0.0f));
    };
    // Builds one row of logits per entry: -5 everywhere and 1 at the given symbol. A negative
    // entry fills the row with NaN, and a peak at 3 gets an equal value at 5 to make a tie.
    const auto rowsPeakingAt = [](std::vector<int> peaks, MLMultiArrayDataType type) {
        return [peaks, type] {
            std::vector<float> values(peaks.size() * kVocabulary, -5.0f);
            for (std::size_t r = 0; r < peaks.size(); ++r) {
                if (peaks[r] < 0) {
                    // Comparisons with NaN are false, so no symbol in such a row can win by being
                    // larger, and the expected answer is blank.
                    std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(r * kVocabulary), kVocabulary, NAN);
                } else {
                    values[r * kVocabulary + static_cast<std::size_t>(peaks[r])] = 1.0f;
                    if (peaks[r] == 3) values[r * kVocabulary + 5] = 1.0f;  // a tie: the lower index wins
                }
            }
            return MLMultiArray::fromValues({1, static_cast<std::int64_t>(peaks.size()), 1, kVocabulary}, type, values);
        };
    };

    // Nine drains at most: ten symbols at the hit frame.
    {
        Engine engine;
        auto b2 = scriptedArgmax(105);
        run(scriptedBatched(rowsPeakingAt({105, 105, 105, 105}, MLMultiArrayDataType::float32)), b2, engine);
        // Each of the 2 frames gives 1 symbol from the batched joint and 9 from B2, which makes 20
        // ids, 18 B2 calls and 2 hits. Without the limit this B2, which never answers blank, would
        // keep the loop going forever.
        EXPECT_EQ(Probe::fields(engine).accumulatedTokenIds, std::vector<int>(20, 105));
        EXPECT_EQ(b2->calls().size(), 18u);
        EXPECT_EQ(engine.specWindowsHitNonBlank(), 2);
    }
    // Half precision: a NaN row is blank, a tie keeps the lower index.
    {
        Engine engine;
        // Frame 0 is the NaN row and counts as blank. Frame 1 gives symbol 3, hence the start time
        // of 0.08. The last two rows lie past the 2-frame chunk.
        run(scriptedBatched(rowsPeakingAt({-1, 3, 1024, 1024}, MLMultiArrayDataType::float16)), scriptedArgmax(1024),
            engine);
        EXPECT_EQ(Probe::fields(engine).accumulatedTokenIds, (std::vector<int>{3}));
        EXPECT_DOUBLE_EQ(engine.getTokenTimings().at(0).startTime, 0.08);
    }
    // Strided single precision logits.
    {
        Engine engine;
        // Neighbouring logits lie 2 floats apart, with -5 in the gaps. Symbol 101 of row 1 is at 2
        // * (1025 + 101) = 2252, so code that ignored the strides would read other values.
        auto storage = std::make_shared<std::vector<float>>(4 * kVocabulary * 2, -5.0f);
        (*storage)[2 * (kVocabulary + 101)] = 1.0f;  // row 1, symbol 101
        for (int r : {0, 2, 3}) (*storage)[2 * (r * kVocabulary + 1024)] = 1.0f;
        // The array is built on a raw pointer, so the lambda holds the shared storage to keep the
        // buffer alive while the engine reads it.
        run(scriptedBatched([storage] {
                return MLMultiArray::make(storage->data(), {1, 4, 1, kVocabulary}, MLMultiArrayDataType::float32,
                                          {4 * kVocabulary * 2, kVocabulary * 2, kVocabulary * 2, 2});
            }),
            scriptedArgmax(1024), engine);
        EXPECT_EQ(Probe::fields(engine).accumulatedTokenIds, (std::vector<int>{101}));
    }
    // Logits the window cannot be read from, and a missing output.
    for (const auto& [make, text] :
         std::vector<std::pair<std::function<std::shared_ptr<MLMultiArray>()>, std::string>>{
             {[] { return MLMultiArray::make({1, 4, 1025}, MLMultiArrayDataType::float32); },
              "Speculative joint_noencproj_batched returned logits of shape [1, 4, 1025] for a window of 2 frames"},
             {[] { return nullptr; }, "Speculative joint_noencproj_batched failed"}}) {
        // The first case has the right number of values but lacks the dimension of size 1, so the
        // shape itself has to be checked. The message names the 2 real frames and not the K of 4.
        // The second case returns no logits and ends in the general failure text.
        Engine engine;
        EXPECT_EQ(errorText([&] { run(scriptedBatched(make), scriptedArgmax(1024), engine); }),
                  "ASR processing failed: " + text);
    }
    // A projection of another width is refused before any model call.
    {
        Engine engine;
        engine.loadFromShared(shared);
        SharedNemotronMultilingualModels models = shared;
        // Wrapping the decoder in a recorder makes it possible to show below that it was not
        // reached.
        auto decoder = std::make_shared<testing::RecordingModel>(shared.decoder, "decoder", calls);
        models.decoder = decoder;
        models.encoder = std::make_shared<ScriptedModel>([](const coreml::MLFeatureProvider& inputs) {
            auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
            out->set("encoded", MLMultiArray::make({1, 4, 2}, MLMultiArrayDataType::float32));
            // The frame count of 2 is right and the width of 8 is wrong, so the refusal can come
            // from the width alone.
            out->set("encoder_proj", MLMultiArray::make({1, 2, 8}, MLMultiArrayDataType::float32));
            out->set("cache_len_out", inputs.multiArrayValue("cache_len"));
            return out;
        });
        Probe::setModels(engine, models);
        EXPECT_EQ(errorText([&] { engine.process(std::vector<float>(2560, 0.0f)); }),
                  "ASR processing failed: Speculative decoding needs encoder_proj of [1, 2, 640], got [1, 2, 8]");
        EXPECT_EQ(calls->count("decoder"), 0u);
    }
}

}  // namespace
}  // namespace ostrelline
