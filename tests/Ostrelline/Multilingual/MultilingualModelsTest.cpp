// The multilingual engine's fields and state reset, its model bundles,
// compute-unit overrides and prediction options, and the shared preload
// installed into several engines, over written variant directories.
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "tests/Ostrelline/Multilingual/MultilingualTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModel;
using coreml::MLModelConfiguration;
using coreml::MLMultiArrayDataType;
using Engine = StreamingNemotronMultilingualAsrManager;
using Probe = MultilingualEngineProbe;
using testing::errorText;
using testing::MultilingualDirectory;
using testing::MultilingualTestGeometry;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;

// An empty array passes, so the shape checks beside the calls carry the size requirement. NaN
// compares unequal to zero and therefore fails.
bool allZero(const coreml::MLMultiArray& array) {
    for (const float v : array.toFloats())
        if (v != 0) return false;
    return true;
}

// GoogleTest builds a new fixture for each test, so the directory starts empty and the log counts
// start at zero. A count of 1 or 2 below therefore covers the whole test body up to that point
// unless logs.clear() is called.
class MultilingualModelsTest : public ::testing::Test {
protected:
    // Two calls with the same name would write into one directory, so a test that needs several
    // variants gives each its own name.
    fs::path variant(const MultilingualDirectory& files, const std::string& name = "variant") {
        return testing::writeMultilingualDirectory(temp.path() / name, files);
    }
    // Starts from the default directory description and lets the lambda edit it by reference.
    // Flags the lambda leaves alone keep their defaults: clearing joint, for instance, still
    // leaves the bare decoder in place.
    static MultilingualDirectory only(auto change) {
        MultilingualDirectory files;
        change(files);
        return files;
    }
    // Both override variables are cleared for the length of a test, since a value inherited from
    // the shell would change the compute units and add log lines. Tests that need a value nest
    // another ScopedEnv on top.
    ScopedEnv batchedUnits{"OSTRELLINE_JOINT_BATCHED_CU", std::nullopt};
    ScopedEnv encoderUnits{"OSTRELLINE_ENCODER_CU", std::nullopt};
    LogCapture logs;
    testsupport::TemporaryDirectory temp{"multilingual-models"};
};

// MARK: - Fields and state reset

TEST_F(MultilingualModelsTest, NewEngineResetsToTheBuiltInGeometry) {
    Engine engine;
    EXPECT_EQ(engine.config(), NemotronMultilingualStreamingConfig());
    EXPECT_EQ(engine.mlConfiguration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(engine.mlConfiguration()->allowLowPrecisionAccumulationOnGPU);
    // Taken before any reset: the scalars already hold their starting values, but the cache
    // tensors do not exist until resetStates() allocates them.
    auto before = Probe::fields(engine);
    EXPECT_EQ(before.k, 8);
    EXPECT_EQ(before.lastToken, 13087);
    EXPECT_EQ(before.currentPromptId, 101);
    EXPECT_FALSE(before.cacheChannel);

    engine.resetStates();
    const auto first = Probe::fields(engine);
    EXPECT_EQ(first.cacheChannel->shape(), (std::vector<std::int64_t>{1, 24, 56, 1024}));
    EXPECT_EQ(first.cacheTime->shape(), (std::vector<std::int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(first.cacheChannel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(first.cacheLen->dataType(), MLMultiArrayDataType::int32);
    // The length tensor restarts at 1, not 0, which is why it is compared by value and left out of
    // the all-zero check.
    EXPECT_EQ(first.cacheLen->toInt32s(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(first.hState->shape(), (std::vector<std::int64_t>{2, 1, 640}));
    EXPECT_TRUE(allZero(*first.hState) && allZero(*first.cState) && allZero(*first.cacheTime));
    EXPECT_EQ(first.lastToken, 13087);
    // No encoder has been set, so there is nothing to make an encoder state from, and the reset
    // must cope with that.
    EXPECT_FALSE(first.encoderState);

    // The second reset must hand out new arrays rather than zero the old ones in place. The
    // handles are compared for that reason, while the length is compared by content. The hidden
    // and cell arrays must also be two separate buffers.
    engine.resetStates();
    const auto second = Probe::fields(engine);
    EXPECT_NE(second.cacheChannel, first.cacheChannel);
    EXPECT_NE(second.hState, first.hState);
    EXPECT_NE(second.cState, second.hState);
    EXPECT_EQ(second.cacheLen->toInt32s(), first.cacheLen->toInt32s());

    // The leading dimension of the decoder state follows decoderLayers: the built-in configuration
    // gave {2, 1, 640}, and one layer gives {1, 1, 640} once the next reset has run.
    auto oneLayer = NemotronMultilingualStreamingConfig();
    oneLayer.decoderLayers = 1;
    Probe::setConfig(engine, oneLayer);
    engine.resetStates();
    EXPECT_EQ(Probe::fields(engine).cState->shape(), (std::vector<std::int64_t>{1, 1, 640}));
}

TEST_F(MultilingualModelsTest, EncoderStateFollowsTheEncoder) {
    const MultilingualTestGeometry g;
    // The last argument selects whether the written encoder declares a state; the two models share
    // the same geometry, so that is the difference under test.
    testing::writeMultilingualEncoder(temp.path() / "stateful.mlmodelc", g, true);
    testing::writeMultilingualEncoder(temp.path() / "plain.mlmodelc", g, false);
    Engine engine;
    SharedNemotronMultilingualModels models;
    models.encoder = MLModel::load(temp.path() / "stateful.mlmodelc");
    Probe::setModels(engine, models);
    engine.resetStates();
    const auto first = Probe::fields(engine).encoderState;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stateNames(), (std::vector<std::string>{"cache_state"}));
    // A reset replaces the state object instead of clearing it, so whoever still holds the earlier
    // one does not see the new stream.
    engine.resetStates();
    EXPECT_NE(Probe::fields(engine).encoderState, first);

    // A stateless encoder runs on the cache tensors: another encoder's state is dropped.
    models.encoder = MLModel::load(temp.path() / "plain.mlmodelc");
    // The same engine is reused on purpose: it still holds the state made for the stateful
    // encoder, and the reset has to let go of it.
    Probe::setModels(engine, models);
    engine.resetStates();
    EXPECT_FALSE(Probe::fields(engine).encoderState);
}

// MARK: - Bundles, overrides, options

TEST_F(MultilingualModelsTest, LocatesCompiledBundlesAndCompilesPackagesOnce) {
    const MultilingualTestGeometry g;
    Engine engine;
    const fs::path both = temp.path() / "both";
    // With both forms present the compiled bundle wins, and the missing "Compiling" line shows
    // that the package was not touched.
    testing::writeMultilingualDecoder(both / "decoder.mlmodelc", g);
    testing::writeMultilingualDecoder(both / "decoder.mlpackage", g, true);
    EXPECT_EQ(Probe::locate(engine, both, "decoder.mlmodelc", "decoder.mlpackage"), both / "decoder.mlmodelc");
    EXPECT_FALSE(logs.contains("Compiling "));

    const fs::path packaged = temp.path() / "packaged";
    // Only the package exists here. The first lookup compiles it and returns a path beside it that
    // was not there before; the second finds that result, so the count stays at 1.
    testing::writeMultilingualDecoder(packaged / "decoder.mlpackage", g, true);
    EXPECT_EQ(Probe::locate(engine, packaged, "decoder.mlmodelc", "decoder.mlpackage"), packaged / "decoder.mlmodelc");
    EXPECT_EQ(logs.count("Compiling decoder.mlpackage to .mlmodelc (first run only)..."), 1u);
    EXPECT_NO_THROW(MLModel::load(packaged / "decoder.mlmodelc"));
    EXPECT_EQ(Probe::locate(engine, packaged, "decoder.mlmodelc", "decoder.mlpackage"), packaged / "decoder.mlmodelc");
    EXPECT_EQ(logs.count("Compiling "), 1u);

    // With neither form present, the error names both candidates and the directory searched.
    const fs::path empty = temp.path() / "empty";
    fs::create_directories(empty);
    EXPECT_EQ(errorText([&] { Probe::locate(engine, empty, "joint.mlmodelc", "joint.mlpackage"); }),
              "ASR processing failed: Could not find joint.mlmodelc or joint.mlpackage in " + empty.string());
}

TEST_F(MultilingualModelsTest, AnUnwritableDirectoryUsesTheCompiledCopyWhereItIs) {
    const fs::path packaged = temp.path() / "locked";
    testing::writeMultilingualDecoder(packaged / "decoder.mlpackage", MultilingualTestGeometry(), true);
    // Immutable even for root; skipped where the file system has no such flag.
    const int fd = ::open(packaged.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // Reads the current flags, adds the immutable bit and writes them back, so other flags
    // survive. The && stops before the write if the read failed, and locked is true only when both
    // calls succeeded.
    const bool locked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                        (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    // Undoes the lock on each way out of the test, including a skip or an exception. As a local it
    // is destroyed before the fixture, which matters because the fixture's temporary directory
    // cannot be deleted while this folder is immutable. The flags are read again so that just the
    // one bit is cleared.
    struct Unlock {
        int fd;
        bool locked;
        ~Unlock() {
            int f = 0;
            if (locked && ::ioctl(fd, FS_IOC_GETFLAGS, &f) == 0) {
                f &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &f);
            }
            ::close(fd);
        }
    } unlock{fd, locked};
    // The skip returns from the test, so it comes after the guard is built; otherwise the
    // descriptor would stay open.
    if (!locked) GTEST_SKIP() << "the file system cannot make a folder immutable";
    Engine engine;
    const fs::path found = Probe::locate(engine, packaged, "decoder.mlmodelc", "decoder.mlpackage");
    EXPECT_NE(found.parent_path(), packaged);
    // The message is matched in two halves because the text between the parentheses is the
    // system's own error and may vary.
    EXPECT_TRUE(logs.contains("Could not cache compiled model next to .mlpackage ("));
    EXPECT_TRUE(logs.contains("); using temp path."));
    EXPECT_NO_THROW(MLModel::load(found));
    // The compiled copy lies outside the locked package folder, in a temporary path chosen by the
    // engine, so the test removes it itself.
    fs::remove_all(found);
}

TEST_F(MultilingualModelsTest, ComputeUnitOverrides) {
    auto base = std::make_shared<MLModelConfiguration>();
    // Set to true on the base so that the false expected later shows an override to be a fresh
    // configuration carrying just the compute units, not an edited copy of the base.
    base->allowLowPrecisionAccumulationOnGPU = true;
    base->computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    const AppLogger logger("NemotronMultilingualStreaming");
    const struct {
        // Unset and empty differ: an unset variable is passed over silently, while an empty one is
        // reported as unknown. Values are upper-cased before matching, so "Cpu_Only" works, but
        // they are not trimmed, so " cpu" is rejected and logged with its leading space.
        std::optional<std::string> value;
        std::optional<MLComputeUnits> units;  // none: the base itself
        // Text the log must contain; null means that nothing at all may be logged.
        const char* line;
    } cases[] = {
        {"cpu", MLComputeUnits::cpuOnly, "OSTRELLINE_ENCODER_CU=CPU \xE2\x86\x92 MLComputeUnits.0"},
        {"Cpu_Only", MLComputeUnits::cpuOnly, "OSTRELLINE_ENCODER_CU=CPU_ONLY \xE2\x86\x92 MLComputeUnits.0"},
        {"cpu_and_gpu", MLComputeUnits::cpuAndGPU, "=CPU_AND_GPU \xE2\x86\x92 MLComputeUnits.1"},
        {"all", MLComputeUnits::all, "=ALL \xE2\x86\x92 MLComputeUnits.2"},
        {"CPU_AND_NE", MLComputeUnits::cpuAndNeuralEngine, "=CPU_AND_NE \xE2\x86\x92 MLComputeUnits.3"},
        {"gpu", std::nullopt, "Unknown value for OSTRELLINE_ENCODER_CU: GPU; ignoring"},
        {"", std::nullopt, "Unknown value for OSTRELLINE_ENCODER_CU: ; ignoring"},
        {" cpu", std::nullopt, "Unknown value for OSTRELLINE_ENCODER_CU:  CPU; ignoring"},
        {std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& row : cases) {
        // Without this, a line from an earlier row could satisfy the current one, and the silent
        // row would fail.
        logs.clear();
        ScopedEnv value("OSTRELLINE_ENCODER_CU", row.value);
        const auto chosen = Engine::computeUnitOverride("OSTRELLINE_ENCODER_CU", base, logger);
        if (row.units) {
            // An accepted value must yield a separate object, because the base configuration is
            // shared with the other models.
            EXPECT_NE(chosen, base);
            EXPECT_EQ(chosen->computeUnits, *row.units);
            EXPECT_FALSE(chosen->allowLowPrecisionAccumulationOnGPU);
        } else {
            // Compares pointers: a rejected or missing value returns the very same base object.
            EXPECT_EQ(chosen, base) << row.value.value_or("<unset>");
        }
        if (row.line)
            EXPECT_TRUE(logs.contains(row.line)) << row.line;
        else
            EXPECT_TRUE(logs.messages().empty());
    }
}

TEST_F(MultilingualModelsTest, PredictionOptionsBackFixedOutputsButNotLoopBacks) {
    const MultilingualTestGeometry g;
    testing::writeMultilingualDecoder(temp.path() / "decoder.mlmodelc", g);
    const auto decoder = Engine::makePredictionOptions(MLModel::load(temp.path() / "decoder.mlmodelc"));
    ASSERT_TRUE(decoder);
    // One entry means that the decoder's recurrent state outputs got no backing. They are fed back
    // as inputs on the next step, and a reused buffer would then be read and overwritten in the
    // same prediction.
    ASSERT_EQ(decoder->outputBackings.size(), 1u);
    EXPECT_EQ(decoder->outputBackings.begin()->first, "decoder_out");
    EXPECT_EQ(decoder->outputBackings.begin()->second->shape(), (std::vector<std::int64_t>{1, 640, 1}));

    testing::writeMultilingualFused(temp.path() / "b2.mlmodelc", g, "decoder_joint_argmax");
    const auto b2 = Engine::makePredictionOptions(MLModel::load(temp.path() / "b2.mlmodelc"));
    ASSERT_TRUE(b2);
    EXPECT_EQ(b2->outputBackings.at("token_id")->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(b2->outputBackings.size(), 1u);

    // Only carried outputs, or a flexible one beside a fixed one.
    testsupport::ModelBuilder carried;
    auto& f = carried.function();
    // h has a fixed shape, while the -1 makes the second dimension of x flexible, so no buffer can
    // be sized for it in advance.
    auto h = f.input("h_in", "fp32", {2, 1, 4});
    auto x = f.input("x", "fp32", {1, -1});
    f.output(f.op("identity", {{"x", h}}, "fp32", {2, 1, 4}, "h_out"));
    f.output(f.op("identity", {{"x", h}}, "fp32", {2, 1, 4}, "c_out"));
    carried.write(temp.path() / "carried.mlmodelc");
    // Both outputs have fixed shapes, yet nothing is left to back, so the result is null rather
    // than an options object with an empty map.
    EXPECT_FALSE(Engine::makePredictionOptions(MLModel::load(temp.path() / "carried.mlmodelc")));
    // The same builder is extended and written again, so the mixed model has four outputs: h_out,
    // c_out, flexible and fixed. Just the last gets a buffer. It has the same source and shape as
    // h_out, so the output's name is what separates them.
    f.output(f.op("identity", {{"x", x}}, "fp32", {1, -1}, "flexible"));
    f.output(f.op("identity", {{"x", h}}, "fp32", {2, 1, 4}, "fixed"));
    carried.write(temp.path() / "mixed.mlmodelc");
    const auto mixed = Engine::makePredictionOptions(MLModel::load(temp.path() / "mixed.mlmodelc"));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->outputBackings.size(), 1u);
    EXPECT_EQ(mixed->outputBackings.count("fixed"), 1u);
    EXPECT_FALSE(Engine::makePredictionOptions(nullptr));
}

// MARK: - Shared preload

TEST_F(MultilingualModelsTest, PreloadKeepsOneFusedModelByPriority) {
    // When several fused models are present, one is loaded and the fields for the others stay
    // null. Here decoder_joint_argmax is chosen over decoder_joint.
    const auto b2b1 = Engine::preloadShared(variant(only([](auto& f) { f.b2 = f.b1 = true; }), "b2b1"));
    EXPECT_TRUE(b2b1.decoderJointArgmax);
    EXPECT_FALSE(b2b1.decoderJoint);
    EXPECT_FALSE(b2b1.decoderJointNoEncProj);
    const auto b3b1 = Engine::preloadShared(variant(only([](auto& f) { f.b3 = f.b1 = true; }), "b3b1"));
    EXPECT_TRUE(b3b1.decoderJointNoEncProj);
    EXPECT_FALSE(b3b1.decoderJoint);
    // The log covers both preloads, so the second check shows that neither of them loaded the
    // plain decoder_joint. Its file name is not a substring of the noencproj one, so the two
    // checks cannot be confused.
    EXPECT_TRUE(logs.contains("Loaded shared decoder_joint_noencproj.mlmodelc"));
    EXPECT_FALSE(logs.contains("Loaded shared decoder_joint.mlmodelc"));
    EXPECT_EQ(b3b1.config.chunkMs, 160);
    EXPECT_EQ(b3b1.config.langTagTokenIds.size(), 3u);
    EXPECT_FALSE(b3b1.encoderIsStateful);
    EXPECT_TRUE(logs.contains("Loaded multilingual config: 160ms chunks, vocab=1024, 128 prompts"));
    EXPECT_TRUE(logs.contains("Shared models preload complete \xE2\x80\x94 ready for N consumers"));

    // Preload just records that the encoder is stateful; the state itself is made per engine in
    // loadFromShared().
    const auto stateful = Engine::preloadShared(variant(only([](auto& f) { f.statefulEncoder = true; }), "stateful"));
    EXPECT_TRUE(stateful.encoderIsStateful);
    EXPECT_TRUE(logs.contains("Encoder has MLState \xE2\x80\x94 per-stream state will be allocated on consumer init"));
}

TEST_F(MultilingualModelsTest, PreloadChecksTheDecodeLayout) {
    const std::string lean = "Lean B1 ship: bare decoder/joint omitted; using fused decode path only.";
    EXPECT_NO_THROW(Engine::preloadShared(variant(only([](auto& f) {
        f.decoder = f.joint = false;
        f.b1 = true;
    }), "lean")));
    // The notice belongs to the case where both bare models are absent. The variant below lacks
    // just the joint and loads as well, but must not log it, so the count stays at 1.
    EXPECT_EQ(logs.count(lean), 1u);
    EXPECT_NO_THROW(Engine::preloadShared(variant(only([](auto& f) {
        f.joint = false;
        f.b1 = true;
    }), "halfLean")));
    EXPECT_EQ(logs.count(lean), 1u);

    // The bare decoder is still there, but alone it is no decode path, and no fused model stands
    // in for the joint.
    const fs::path noPath = variant(only([](auto& f) { f.joint = false; }), "noPath");
    EXPECT_EQ(errorText([&] { Engine::preloadShared(noPath); }),
              "ASR processing failed: No decode path in " + noPath.string() +
                  ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.");
    const std::string smartSpec =
        "ASR processing failed: Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing "
        "\xE2\x80\x94 K=4 needs both. Either add them or remove the smart-spec asset.";
    // The fused model does provide a decode path, so this fails for another reason: the batched
    // joint needs both bare models, and one is missing.
    EXPECT_EQ(errorText([&] {
                  Engine::preloadShared(variant(only([](auto& f) {
                      f.joint = false;
                      f.b1 = f.batched = true;
                  }), "batchedFused"));
              }),
              smartSpec);
    // This variant breaks both rules. The error expected is the one about the decode path, which
    // fixes the order of the two checks.
    EXPECT_NE(errorText([&] {
                  Engine::preloadShared(variant(only([](auto& f) {
                      f.decoder = f.joint = false;
                      f.batched = true;
                  }), "batchedAlone"));
              }).find("No decode path in "),
              std::string::npos);

    const fs::path missing = variant(only([](auto& f) { f.metadata = false; }), "noMetadata");
    EXPECT_EQ(errorText([&] { Engine::preloadShared(missing); }),
              "ASR processing failed: metadata.json not found at " + (missing / "metadata.json").string() + ".");
    const fs::path noEncoder = variant(only([](auto& f) { f.encoder = false; }), "noEncoder");
    EXPECT_EQ(errorText([&] { Engine::preloadShared(noEncoder); }),
              "ASR processing failed: Neither encoder.mlmodelc nor encoder.mlpackage found in " + noEncoder.string());
}

TEST_F(MultilingualModelsTest, PreloadFailsOnADamagedModelAndOnTheTokenizerLast) {
    // A fused model would decode without it, but a present decoder must load.
    const fs::path damaged = variant(only([](auto& f) { f.b1 = true; }), "damaged");
    // Overwrites the program text of a bundle that was written whole. The temporary stream closes
    // at the end of the statement, so the broken text is on disk before the preload reads it.
    std::ofstream(damaged / "decoder.mlmodelc" / "model.mil") << "program(1.3) { broken";
    EXPECT_ANY_THROW(Engine::preloadShared(damaged));

    // Packages are compiled for each preload and never kept; the tokenizer is read after every model.
    const fs::path packaged = variant(only([](auto& f) {
        f.packages = f.b1 = f.batched = true;
        f.tokenizer = false;
    }), "packaged");
    EXPECT_ANY_THROW(Engine::preloadShared(packaged));
    // The preload threw for want of a tokenizer, yet both models had already been compiled and
    // loaded, which shows that the tokenizer comes after them.
    EXPECT_EQ(logs.count("Compiled + loaded shared decoder.mlpackage"), 1u);
    EXPECT_EQ(logs.count("Compiled + loaded shared joint_noencproj_batched.mlpackage"), 1u);
    testing::writeMultilingualTokenizer(packaged / "tokenizer.json");
    const auto shared = Engine::preloadShared(packaged);
    EXPECT_TRUE(shared.decoderJoint && shared.jointNoEncProjBatched);
    // The second preload compiled the package again. Unlike the lookup tested earlier, which keeps
    // its result beside the package, this route leaves no .mlmodelc behind.
    EXPECT_EQ(logs.count("Compiled + loaded shared decoder.mlpackage"), 2u);
    EXPECT_FALSE(fs::exists(packaged / "decoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(packaged / "encoder.mlmodelc"));
}

TEST_F(MultilingualModelsTest, PreloadConfigurationsAndTheBatchedJointOverride) {
    const fs::path full = variant(only([](auto& f) { f.batched = true; }), "full");
    const auto defaults = Engine::preloadShared(full);
    EXPECT_EQ(defaults.mlConfiguration->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults.mlConfiguration->allowLowPrecisionAccumulationOnGPU);
    // With no override in force the batched joint gets the same configuration object as the rest,
    // not an equal copy.
    EXPECT_EQ(defaults.jointNoEncProjBatched->configuration(), defaults.mlConfiguration);

    auto given = std::make_shared<MLModelConfiguration>();
    given->computeUnits = MLComputeUnits::cpuAndGPU;
    // Set to show that preloading does not consult it: the encoder below still carries the
    // caller's configuration. The other variable affects the batched joint and leaves the decoder
    // alone.
    ScopedEnv encoderOnly("OSTRELLINE_ENCODER_CU", "CPU_ONLY");
    ScopedEnv batched("OSTRELLINE_JOINT_BATCHED_CU", "cpu");
    const auto overridden = Engine::preloadShared(full, given);
    EXPECT_EQ(overridden.mlConfiguration, given);
    EXPECT_EQ(overridden.encoder->configuration(), given);
    EXPECT_EQ(overridden.decoder->configuration(), given);
    EXPECT_EQ(overridden.jointNoEncProjBatched->configuration()->computeUnits, MLComputeUnits::cpuOnly);

    // The batched joint's override is read even when there is none.
    ScopedEnv unknown("OSTRELLINE_JOINT_BATCHED_CU", "npu");
    Engine::preloadShared(variant({}, "plain"));
    EXPECT_TRUE(logs.contains("Unknown value for OSTRELLINE_JOINT_BATCHED_CU: NPU; ignoring"));
}

TEST_F(MultilingualModelsTest, EnginesShareModelsAndTokenizerButNothingMutable) {
    const auto shared = Engine::preloadShared(variant(only([](auto& f) {
        f.statefulEncoder = f.b3 = f.batched = true;
    })));
    Engine first, second;
    // Chosen before loading to show that loadFromShared() replaces it: the prompt id ends up as
    // 100, from the loaded configuration.
    first.setPromptId(7);
    first.loadFromShared(shared);
    second.loadFromShared(shared);
    const auto a = Probe::fields(first);
    const auto b = Probe::fields(second);
    EXPECT_EQ(a.encoder, shared.encoder);
    EXPECT_EQ(a.encoder, b.encoder);
    EXPECT_EQ(a.tokenizer, b.tokenizer);
    EXPECT_EQ(a.decoderJointNoEncProj, shared.decoderJointNoEncProj);
    EXPECT_EQ(first.mlConfiguration(), shared.mlConfiguration);
    EXPECT_EQ(first.config(), shared.config);
    EXPECT_EQ(a.currentPromptId, 100);
    // The built-in values give way to those of the loaded models: the last token goes from 13087
    // to 1024, the vocabulary size in the test metadata, and k from 8 to 4.
    EXPECT_EQ(a.lastToken, 1024);
    EXPECT_EQ(a.k, 4);
    EXPECT_TRUE(a.encoderState && b.encoderState);
    // The encoder is one shared object, but each engine allocates its own state from it; a common
    // state would mix the two audio streams.
    EXPECT_NE(a.encoderState, b.encoderState);
    EXPECT_TRUE(a.mel && a.prefetchMel);
    // The two mel objects must be distinct within one engine as well as between engines.
    EXPECT_NE(a.mel, a.prefetchMel);
    EXPECT_NE(a.mel, b.mel);
    ASSERT_TRUE(a.decoderOptions && b.decoderOptions && a.b3Options && a.batchedOptions);
    // Options hold the buffers that predictions write into, so both the options objects and the
    // arrays inside them must differ. Sharing them would let one engine overwrite the other's
    // results.
    EXPECT_NE(a.decoderOptions, b.decoderOptions);
    EXPECT_NE(a.decoderOptions->outputBackings.at("decoder_out"), b.decoderOptions->outputBackings.at("decoder_out"));
    // cache_len_out is carried into the next encoder step, so like the decoder's state outputs it
    // gets no backing.
    EXPECT_FALSE(a.encoderOptions->outputBackings.count("cache_len_out"));
    EXPECT_EQ(a.encoderStepBuf->shape(), (std::vector<std::int64_t>{1, 4, 1}));
    EXPECT_EQ(a.encoderProjStepBuf->shape(), (std::vector<std::int64_t>{1, 1, 640}));
    EXPECT_EQ(a.tokenLenBuf->toInt32s(), (std::vector<std::int32_t>{1}));
    EXPECT_NE(a.tokenInputBuf, b.tokenInputBuf);
    EXPECT_EQ(a.cacheLen->toInt32s(), (std::vector<std::int32_t>{1}));
    EXPECT_NE(a.hState, b.hState);
    EXPECT_TRUE(logs.contains("Nemotron multilingual manager initialized from shared models (160ms chunks)."));
}

TEST_F(MultilingualModelsTest, WindowLengthComesFromTheBatchedJointInput) {
    const MultilingualTestGeometry g;
    // The value comes from index 1 of the input shape, not from the dimension before the last: {1,
    // 2, 3, 640} gives 2, not 3. A shape of rank 1 has no such index, and the engine keeps its
    // built-in 8.
    const struct {
        std::vector<std::int64_t> inputShape;
        std::int64_t k;
    } cases[] = {{{1, 4, 640}, 4}, {{640}, 8}, {{1, 2, 3, 640}, 2}};
    for (const auto& row : cases) {
        // The rank makes each directory name unique (k3, k1, k4), so no case finds the joint
        // written by another. The default variant has none, and the next call adds one with the
        // row's shape.
        const fs::path dir = variant({}, "k" + std::to_string(row.inputShape.size()));
        testing::writeMultilingualBatchedJoint(dir / "joint_noencproj_batched.mlmodelc", 0, false, false,
                                               row.inputShape);
        Engine engine;
        engine.loadFromShared(Engine::preloadShared(dir));
        EXPECT_EQ(Probe::fields(engine).k, row.k) << row.inputShape.size();
    }
}

}  // namespace
}  // namespace ostrelline
