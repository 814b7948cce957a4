/*
 * Loads written model packs through the store and checks which files, compute units and layer keys
 * each placement and precision ends up with. A test first writes files with pack() and then
 * constructs a store, which reads nothing until loadIfNeeded(). Accessors throw before that call
 * and again after a failed load. Voices, the Mimi encoder and the projection files are read later,
 * on demand, so several tests add, damage or delete files after the store has loaded.
 */
#include "Ostrelline/TTS/PocketTTS/PocketTtsModelStore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestModels.hpp"
#include "tests/support/LogCapture.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using L = PocketTtsLanguage;
using P = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using testsupport::TemporaryDirectory;
using velmora::testsupport::LogCapture;

/// Store failures come from the loader and the hub as well as PocketTTSError.
template <class Body>
std::string storeFailure(Body body) {
    // Catching by the common base class lets one helper report the message of any of these error
    // types.
    return pockettest::failure<std::exception>(body);
}

/// Written packs in a local cache; the hub is offline, so nothing is fetched.
class PocketTtsStoreTest : public ::testing::Test {
protected:
    PocketTtsStoreTest() { HFClient::setOfflineMode(true); }
    ~PocketTtsStoreTest() override {
        // The switches are static, so they are put back for whichever test runs next in this
        // process.
        HFClient::setOfflineMode(false);
        PocketTtsModelStore::setStatePlacementSupportedForTesting(true);
    }

    fs::path repoDir() const { return temp.path() / "Models" / "pocket-tts"; }
    fs::path root(L language) const { return repoDir() / PocketTtsLanguages::repoSubdirectory(language); }
    // Writes files only. The layer count comes from the language, so a 24-layer pack gets models
    // that match what its store expects.
    void pack(L language, P placement, Precision precision = Precision::fp16) {
        pockettest::writePack(root(language), placement, precision, PocketTtsLanguages::transformerLayers(language));
    }
    // Constructs without loading, which lets the tests check the unloaded state and change the
    // pack before the first load.
    std::unique_ptr<PocketTtsModelStore> store(L language, P placement, Precision precision = Precision::fp16) {
        return std::make_unique<PocketTtsModelStore>(language, temp.path(), precision, placement);
    }

    TemporaryDirectory temp{"pocket-store"};
    LogCapture logs;
};

TEST_F(PocketTtsStoreTest, LoadsTheGpuPlacement) {
    pack(L::english, P::gpu);
    auto s = store(L::english, P::gpu);
    // The accessors throw instead of loading on first use, so loadIfNeeded() has to come first.
    EXPECT_EQ(storeFailure([&] { s->condStep(); }), "Model PocketTTS cond_step model not loaded not found");
    EXPECT_EQ(storeFailure([&] { s->voiceData("alba"); }), "Model PocketTTS repository not loaded not found");
    s->loadIfNeeded();
    // This placement has one conditioning model that serves both for single steps and for prefill,
    // so the layer keys of the two are equal as well.
    EXPECT_EQ(s->condStep(), s->condPrefill());
    EXPECT_TRUE(s->hasCondPrefill());
    EXPECT_EQ(s->condLayerKeys(), s->condPrefillLayerKeys());
    ASSERT_TRUE(s->flowlmLayerKeys());
    EXPECT_EQ(s->flowlmLayerKeys()->transformerOut, "transformer_out");
    EXPECT_FALSE(s->flowlmLayerKeys()->vCacheKeys);
    EXPECT_EQ(s->mimiDecoderKeys()->audioOutput, "audio");
    EXPECT_EQ(s->constants()->bosEmbedding.size(), 32u);
    EXPECT_EQ(s->repoDir(), root(L::english));
    EXPECT_FALSE(s->stateModels());
    // The decoder stays on the CPU although the store was asked for the GPU placement.
    EXPECT_EQ(s->mimiDecoder()->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(logs.contains("Loading PocketTTS CoreML models (language=english, precision=fp16)..."));
    // The logged number is the raw value of CoreML's MLComputeUnits: 0 is cpuOnly, 2 is all and 3
    // is cpuAndNeuralEngine.
    EXPECT_TRUE(logs.contains("Loaded cond_prefill.mlmodelc (computeUnits=2)"));
    EXPECT_TRUE(logs.contains("Loaded mimi_decoder.mlmodelc (computeUnits=0)"));
    EXPECT_TRUE(logs.contains("PocketTTS constants loaded"));
    for (const auto& record : logs.records())
        if (record.category == "PocketTtsModelStore") {
            EXPECT_EQ(record.subsystem, AppLogger::ttsLogSubsystem);
        }

    logs.clear();
    s->loadIfNeeded();
    // An empty log shows that the second call returned before doing any loading work.
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(PocketTtsStoreTest, PrecisionAndNeuralEnginePlacements) {
    pack(L::english, P::gpu, Precision::int8);
    auto int8 = store(L::english, P::gpu, Precision::int8);
    int8->loadIfNeeded();
    // On the GPU the precision picks the file: int8 loads flowlm_stepv2 where fp16 loads
    // flowlm_step.
    EXPECT_TRUE(logs.contains("Loaded flowlm_stepv2.mlmodelc (computeUnits=2)"));

    pack(L::english, P::ane);
    // Asks for int8 although the pack was written as fp16. It loads all the same, because the
    // Neural Engine placement has a single flow model whatever the precision.
    auto ane = store(L::english, P::ane, Precision::int8);
    ane->loadIfNeeded();
    EXPECT_TRUE(logs.contains("Loaded flowlm_step_ane.mlmodelc (computeUnits=3)"));
    // The keys must equal the fixed set for 6 layers, the layer count of the english pack.
    EXPECT_EQ(ane->flowlmLayerKeys(), PocketTtsLayerKeys::aneKeys(6, PocketTtsLayerKeys::ModelKind::flowLM));
    EXPECT_EQ(ane->condLayerKeys(), PocketTtsLayerKeys::aneKeys(6, PocketTtsLayerKeys::ModelKind::cond));
}

TEST_F(PocketTtsStoreTest, StatePlacement) {
    pack(L::english, P::aneState);
    auto s = store(L::english, P::aneState);
    // Simulates a system that is too old for this placement. The load has to fail without leaving
    // state models behind.
    PocketTtsModelStore::setStatePlacementSupportedForTesting(false);
    EXPECT_EQ(storeFailure([&] { s->loadIfNeeded(); }),
              "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
              "multifunction CoreML models).");
    EXPECT_FALSE(s->stateModels());

    PocketTtsModelStore::setStatePlacementSupportedForTesting(true);
    // The same store object loads once support is back, so the earlier refusal is not remembered.
    s->loadIfNeeded();
    ASSERT_TRUE(s->stateModels());
    // Prefill and generate are two functions of one model file, each opened with its own function
    // name.
    EXPECT_EQ(s->stateModels()->prefill->configuration()->functionName, "prefill");
    EXPECT_EQ(s->stateModels()->generate->configuration()->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    // The state model takes the place of the separate conditioning models, so their accessors keep
    // failing even after a successful load. The decoder and the constants are shared by both
    // designs and are present.
    EXPECT_EQ(storeFailure([&] { s->condStep(); }), "Model PocketTTS cond_step model not loaded not found");
    EXPECT_FALSE(s->hasCondPrefill());
    EXPECT_FALSE(s->condLayerKeys());
    EXPECT_NO_THROW(s->mimiDecoder());
    EXPECT_NO_THROW(s->constants());
    EXPECT_TRUE(logs.contains("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)"));
    EXPECT_TRUE(logs.contains("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"));
}

TEST_F(PocketTtsStoreTest, AFailedLoadLeavesTheStoreUnloaded) {
    pack(L::english, P::gpu);
    // A Mimi decoder without its audio output fails the load after the other models loaded.
    {
        testsupport::ModelBuilder model;
        auto& f = model.function();
        auto latent = f.input("latent", "fp32", {1, 32});
        // The output has the expected name "audio" but the shape [1, 32]. The decoder is
        // recognized by its [1, 1, 1920] shape, so the name alone does not help.
        f.output(f.op("identity", {{"x", latent}}, "fp32", {1, 32}, "audio"));
        model.write(root(L::english) / "mimi_decoder.mlmodelc");
    }
    auto s = store(L::english, P::gpu);
    EXPECT_EQ(storeFailure([&] { s->loadIfNeeded(); }), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    // Models that loaded before the failure must not become visible, or a caller could work with
    // half a store.
    EXPECT_EQ(storeFailure([&] { s->condStep(); }), "Model PocketTTS cond_step model not loaded not found");
    EXPECT_EQ(storeFailure([&] { s->constants(); }), "Model PocketTTS constants not loaded not found");
    EXPECT_FALSE(s->condLayerKeys());

    pockettest::writeMimiDecoder(root(L::english) / "mimi_decoder.mlmodelc");
    // Loading again on the same object works once the file is repaired, so a failure does not lock
    // the store.
    s->loadIfNeeded();
    EXPECT_NO_THROW(s->condStep());
}

TEST_F(PocketTtsStoreTest, VoicesAreCachedByTheNameGiven) {
    pack(L::english, P::gpu);
    auto s = store(L::english, P::gpu);
    s->loadIfNeeded();
    pockettest::VoiceFile voice;
    const fs::path file = root(L::english) / "constants_bin/alba.safetensors";
    // Written after the store has loaded, which works because a voice is read when it is first
    // asked for.
    pockettest::writeFile(file, voice.bytes());
    EXPECT_EQ(s->voiceData("alba").cacheSnapshot->layers.size(), 6u);
    fs::remove(file);
    EXPECT_EQ(s->voiceData("alba").cacheSnapshot->layers.size(), 6u);  // kept, not read again
    // Another spelling is another key: read anew (and now missing, so fetched: refused offline).
    EXPECT_NE(storeFailure([&] { s->voiceData("al ba"); }), "nothing thrown");
}

TEST_F(PocketTtsStoreTest, MimiEncoderAndProjection) {
    pack(L::german, P::gpu);
    // The encoder lies at the repository root, not in the german directory.
    pockettest::writeMimiEncoder(repoDir() / "mimi_encoderv2.mlmodelc");
    auto s = store(L::german, P::gpu);
    EXPECT_FALSE(s->isMimiEncoderAvailable());
    EXPECT_EQ(storeFailure([&] { s->cloneVoice(std::vector<float>(24000)); }),
              "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found");
    s->loadIfNeeded();
    // True before the encoder itself is loaded: a loaded store and a cached encoder are enough.
    // loadMimiEncoderIfNeeded() is still required before cloning.
    EXPECT_TRUE(s->isMimiEncoderAvailable());
    s->loadMimiEncoderIfNeeded();
    EXPECT_EQ(s->mimiEncoder()->configuration()->computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(logs.contains("Mimi encoder found in cache"));

    // Missing files: the language's warning only.
    EXPECT_EQ(s->cloneVoice(std::vector<float>(24000, 0.5f)).promptLength, 13);
    EXPECT_TRUE(logs.contains("PocketTTS live voice cloning is not supported for the german (6-layer) pack — the upstream "
                              "model produces garbled/truncated output for cloned voices. Use the 24-layer variant "
                              "(german_24l) for voice cloning."));
    // Missing projection files are not reported as damaged ones; the message about a file's size
    // needs a file to be there.
    EXPECT_FALSE(logs.contains("projection file"));

    // One byte too short and one byte too long, so the size has to match exactly and not merely
    // reach the minimum.
    for (const std::size_t size : {131071, 131073}) {
        logs.clear();
        pockettest::writeFile(repoDir() / "encoder_recover_pinv.bin", std::string(size, '\0'));
        // The file was replaced after the store had loaded, yet its size is noticed, so a rejected
        // projection is looked at again on a later clone. Cloning itself still succeeds without
        // it.
        s->cloneVoice(std::vector<float>(24000, 0.5f));
        EXPECT_TRUE(logs.contains("PocketTTS projection file encoder_recover_pinv.bin has " + std::to_string(size) +
                                  " bytes, expected 131072; ignoring."));
    }

    // Both files right: the voice is re-projected (an all-zero projection gives zeros).
    pockettest::writeFile(repoDir() / "encoder_recover_pinv.bin", std::string(131072, '\0'));
    pockettest::writeFile(root(L::german) / "constants_bin/speaker_proj_weight.bin", std::string(131072, '\0'));
    const auto projected = s->cloneVoice(std::vector<float>(24000, 0.5f));
    // 13 prompt rows of 1024 values, 13312 in all.
    EXPECT_EQ(projected.audioPrompt, std::vector<float>(13 * 1024, 0.0f));
}

TEST_F(PocketTtsStoreTest, ProjectionWarningsByLanguage) {
    pack(L::english, P::aneState);
    pack(L::german24L, P::aneState);
    pockettest::writeMimiEncoder(repoDir() / "mimi_encoderv2.mlmodelc");
    auto english = store(L::english, P::aneState);
    english->loadIfNeeded();
    english->loadMimiEncoderIfNeeded();
    // Leaves only what the clone itself logs for the two absence checks below.
    logs.clear();
    english->cloneVoice(std::vector<float>(24000));
    // English has 6 layers like the german pack above but gets neither warning, so the layer count
    // alone does not decide it.
    EXPECT_FALSE(logs.contains("PocketTTS live voice cloning"));
    EXPECT_FALSE(logs.contains("speaker projection assets"));

    auto german = store(L::german24L, P::aneState);
    german->loadIfNeeded();
    german->loadMimiEncoderIfNeeded();
    german->cloneVoice(std::vector<float>(24000));
    // The 24-layer german pack supports cloning, so the message names the missing files instead of
    // declaring the language unsupported.
    EXPECT_TRUE(logs.contains("PocketTTS speaker projection assets missing for german_24l (need encoder_recover_pinv.bin "
                              "at repo root and speaker_proj_weight.bin in constants_bin). Live voice cloning will not "
                              "place the voice correctly until they are available."));
}

}  // namespace
}  // namespace ostrelline
