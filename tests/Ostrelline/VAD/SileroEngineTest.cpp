// The Silero engine through the model runtime on written model directories, and through the model hub.
#include <gtest/gtest.h>

#include <numeric>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/VAD/VadError.hpp"
#include "Ostrelline/VAD/VadManager.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/VAD/VadTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using velmora::testsupport::LogCapture;
using velmora::testsupport::TemporaryDirectory;

// One name serves three checks: the directory published to the hub, the path expected on disk, and
// the text of the missing-file error.
constexpr const char* kModelFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

// The directory name uses the number of omitted outputs, not which ones. Any single omission with
// the default output name is therefore written to `vad_output1.mlmodelc`, so each model is loaded
// right after it is written.
std::shared_ptr<coreml::MLModel> writtenModel(const TemporaryDirectory& temp, const std::set<std::string>& omitted = {},
                                              const std::string& outputName = "vad_output") {
    const fs::path path = temp.path() / (outputName + std::to_string(omitted.size()) + ".mlmodelc");
    vadtest::writeSileroModel(path, omitted, outputName);
    return coreml::MLModel::load(path);
}

/// Mean of the chunk as the model sees it.
float chunkMean(const std::vector<float>& chunk) {
    // The start value 0.0 makes the sum a double, which keeps rounding small. The divisor is
    // fixed, so callers extend or cut the chunk to 4096 samples first; a shorter vector would give
    // too small a mean.
    return static_cast<float>(std::accumulate(chunk.begin(), chunk.end(), 0.0) / 4096.0);
}

class SileroEngineTest : public ::testing::Test {
protected:
    TemporaryDirectory temp{"silero"};
    LogCapture logs;
    // Declaration order matters: `temp` must exist before the model is written into it, and `logs`
    // before the engine is built, so that the constructor's message is captured.
    VadManager engine{VadConfig::defaults(), writtenModel(temp)};
};

TEST_F(SileroEngineTest, ShortChunkIsExtendedWithItsLastSample) {
    // Samples run from 0 to 0.099. Extended with 0.099 they sum to about 4.95 + 3996 × 0.099 =
    // 400.55, a mean near 0.0978; filling with zeros would give about 0.0012, far outside the
    // tolerance.
    std::vector<float> chunk(100);
    for (int i = 0; i < 100; ++i) chunk[static_cast<std::size_t>(i)] = 0.001f * static_cast<float>(i);
    const float last = chunk.back();
    const VadResult result = engine.processChunk(chunk);

    std::vector<float> seen = chunk;
    seen.resize(4096, last);
    EXPECT_NEAR(result.probability, chunkMean(seen), 1e-5);
    // The new context is the end of the extended chunk, so it holds only the repeated sample and
    // not the last 64 samples passed in.
    EXPECT_EQ(result.outputState.context, std::vector<float>(64, last));
    // The written model adds 1 to the hidden state on each run, so the value counts runs: 1 here,
    // 3 after three chunks.
    EXPECT_EQ(result.outputState.hiddenState, std::vector<float>(128, 1.0f));
    // The context of the initial state is zero.
    EXPECT_EQ(result.outputState.cellState, std::vector<float>(128, 0.0f));
    EXPECT_GE(result.processingTime, 0.0);
    EXPECT_TRUE(logs.contains("VAD initialized with provided model"));
}

TEST_F(SileroEngineTest, LongChunkUsesItsFirst4096Samples) {
    std::vector<float> chunk(5000, 0.0f);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 97) / 97.0f;
    // With 1.0 past sample 4096, a mean over the whole input or a context taken from its end would
    // miss the expected values.
    std::fill(chunk.begin() + 4096, chunk.end(), 1.0f);
    const VadResult result = engine.processChunk(chunk);
    EXPECT_NEAR(result.probability, chunkMean(std::vector<float>(chunk.begin(), chunk.begin() + 4096)), 1e-5);
    EXPECT_EQ(result.outputState.context, std::vector<float>(chunk.begin() + 4032, chunk.begin() + 4096));

    // An empty chunk has no last sample to repeat; it runs as zeros instead of throwing.
    const VadResult empty = engine.processChunk({});
    EXPECT_EQ(empty.probability, 0.0f);
    EXPECT_EQ(empty.outputState.context, std::vector<float>(64, 0.0f));
}

TEST_F(SileroEngineTest, StateAndContextCarryFromChunkToChunk) {
    // 10000 samples split into 4096 + 4096 + 1808, so the last chunk is a short one. The ramp
    // makes every sample different, which exposes a context taken from the wrong place.
    std::vector<float> samples(10000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 10000.0f;
    const std::vector<VadResult> results = engine.processAudioSamples(samples);
    ASSERT_EQ(results.size(), 3u);

    std::vector<float> last(samples.begin() + 8192, samples.end());
    ASSERT_EQ(last.size(), 1808u);
    last.resize(4096, samples.back());
    EXPECT_NEAR(results[2].probability, chunkMean(last), 1e-5);
    EXPECT_EQ(results[2].outputState.context, std::vector<float>(64, samples.back()));
    EXPECT_EQ(results[2].outputState.hiddenState, std::vector<float>(128, 3.0f));

    // The cell state adds the context each chunk was run with: none, then
    // the last 64 samples of chunk 0, then those of chunk 1.
    const std::vector<float>& cell = results[2].outputState.cellState;
    // The cell state is twice as long as the context, so slots i and i + 64 receive the same
    // sample. Slots 0 and 64 both expect 0.4032 + 0.8128 = 1.216.
    for (int i = 0; i < 128; ++i) {
        const std::size_t k = static_cast<std::size_t>(i % 64);
        EXPECT_FLOAT_EQ(cell[static_cast<std::size_t>(i)], samples[4032 + k] + samples[8128 + k]) << i;
    }

    // Feeding chunk by chunk with the carried state gives the same results.
    const VadResult second = engine.processChunk(std::span<const float>(samples).subspan(4096, 4096),
                                                 results[0].outputState);
    EXPECT_EQ(second.probability, results[1].probability);
    EXPECT_EQ(second.outputState, results[1].outputState);
}

TEST_F(SileroEngineTest, ProbabilityAtTheThresholdIsVoice) {
    // 0.75 is exact in binary, and so is the mean of the chunk (3072 / 4096). The probability
    // therefore equals the threshold exactly, which tells `>=` from `>`.
    VadManager halfway(VadConfig{0.75f, false, coreml::MLComputeUnits::cpuOnly}, writtenModel(temp));
    const std::vector<float> samples(4096 * 2, 0.75f);
    std::vector<float> below(4096, 0.74f);
    const auto results = halfway.process(std::span<const float>(samples));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].probability, 0.75f);
    EXPECT_TRUE(results[0].isVoiceActive);
    EXPECT_FALSE(halfway.processChunk(below).isVoiceActive);
    EXPECT_EQ(halfway.currentConfig().defaultThreshold, 0.75f);
}

TEST_F(SileroEngineTest, MissingOutputsAreNamed) {
    struct Case {
        std::string omitted;
        std::string log;
        std::string detail;
    };
    const Case cases[] = {
        {"vad_output", "No vad output found", "No VAD output"},
        {"new_hidden_state", "No new hidden state output found", "No new hidden state output"},
        {"new_cell_state", "No new cell state output found", "No new cell state output"},
    };
    for (const Case& c : cases) {
        // The other two outputs stay present, so the error has to name the one that was left out.
        VadManager broken(VadConfig::defaults(), writtenModel(temp, {c.omitted}));
        try {
            broken.processChunk(std::vector<float>(4096, 0.5f));
            ADD_FAILURE() << c.omitted;
        } catch (const VadError& error) {
            EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
            EXPECT_EQ(error.detail(), "Model processing failed: " + c.detail);
        }
        EXPECT_TRUE(logs.contains(c.log));
        // The prefix is doubled because detail() already begins with it and the log line puts the
        // same words in front again.
        EXPECT_TRUE(logs.contains("Model processing failed: Model processing failed: " + c.detail));
    }
}

TEST_F(SileroEngineTest, OutputFoundByPartOfItsName) {
    // This name differs from `vad_output` in letter case as well as by its suffix, so an exact key
    // lookup would not find it.
    VadManager renamed(VadConfig::defaults(), writtenModel(temp, {}, "VAD_OUTPUT_probability"));
    EXPECT_FLOAT_EQ(renamed.processChunk(std::vector<float>(4096, 0.25f)).probability, 0.25f);
}

TEST(SileroEngineScriptedTest, ShortOrEmptyOutputsAreRefused) {
    struct Case {
        std::vector<int64_t> outputShape;
        std::vector<int64_t> stateShape;
        std::string detail;
    };
    // Each row spoils one output only. Shape {1, 0} has no element to read as a probability; {1,
    // 64} gives half of the 128 state values.
    const Case cases[] = {
        {{1, 0}, {1, 128}, "VAD output holds no values"},
        {{1, 1}, {1, 64}, "New hidden state output holds 64 values; 128 are needed"},
    };
    for (const Case& c : cases) {
        // The script holds `c` by reference, which works because the model and its engine live
        // within one pass of the loop.
        auto model = std::make_shared<velmora::testsupport::ScriptedModel>([&](const coreml::MLFeatureProvider&) {
            auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
            out->set("vad_output", coreml::MLMultiArray::make(c.outputShape, coreml::MLMultiArrayDataType::float32));
            out->set("new_hidden_state",
                     coreml::MLMultiArray::make(c.stateShape, coreml::MLMultiArrayDataType::float32));
            out->set("new_cell_state", coreml::MLMultiArray::make({1, 128}, coreml::MLMultiArrayDataType::float32));
            return out;
        });
        VadManager engine(VadConfig::defaults(), model);
        try {
            engine.processChunk(std::vector<float>(10, 0.0f));
            ADD_FAILURE() << c.detail;
        } catch (const VadError& error) {
            EXPECT_EQ(error.detail(), "Model processing failed: " + c.detail);
        }
    }
}

TEST(SileroEngineScriptedTest, StridedAndHalfPrecisionOutputsAreRead) {
    // A [1, 2, 128] fp16 state whose second row is the one the strides select first.
    auto model = std::make_shared<velmora::testsupport::ScriptedModel>([](const coreml::MLFeatureProvider&) {
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        out->set("vad_output", coreml::MLMultiArray::fromValues({1}, coreml::MLMultiArrayDataType::float16, {0.5f}));
        auto storage = std::make_shared<std::vector<float>>(256, 0.0f);
        for (int i = 0; i < 128; ++i) (*storage)[static_cast<std::size_t>(i) * 2] = static_cast<float>(i);
        // Transposed view: element [0, 0, i] lives at storage 2 × i.
        out->set("new_hidden_state", coreml::MLMultiArray::make(storage->data(), {1, 1, 128},
                                                                coreml::MLMultiArrayDataType::float32, {256, 1, 2},
                                                                [storage](void*) {}));
        out->set("new_cell_state", coreml::MLMultiArray::make({128}, coreml::MLMultiArrayDataType::float16));
        return out;
    });
    VadManager engine(VadConfig::defaults(), model);
    const VadResult result = engine.processChunk(std::vector<float>(4096, 0.0f));
    EXPECT_EQ(result.probability, 0.5f);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(result.outputState.hiddenState[static_cast<std::size_t>(i)], i);
}

TEST(SileroEngineScriptedTest, WithoutAModel) {
    // An engine around a null model can still be built. Empty input returns empty results without
    // needing the model; a real chunk gets the notInitialized error.
    VadManager engine(VadConfig::defaults(), std::shared_ptr<coreml::MLModel>());
    EXPECT_FALSE(engine.isAvailable());
    EXPECT_TRUE(engine.processAudioSamples({}).empty());
    EXPECT_TRUE(engine.segmentSpeech(std::span<const float>()).empty());
    try {
        engine.processChunk(std::vector<float>(4096, 0.0f));
        ADD_FAILURE();
    } catch (const VadError& error) {
        EXPECT_EQ(error.kind(), VadError::Kind::notInitialized);
    }
}

class SileroHubTest : public hubtest::HubTest {};

TEST_F(SileroHubTest, DownloadsOnceThenLoadsOffline) {
    const TemporaryDirectory source("silero-source");
    vadtest::writeSileroModel(source.path() / kModelFile);
    hubtest::publishFolder(hub, Repo(Repo::vad).remotePath(), source.path());

    const fs::path base = temp.path() / "base";
    {
        // Given a path instead of a model, the engine fetches through the hub and stores under
        // `base`. The inner scope destroys it before the offline engine is built, so that one has
        // to load for itself.
        VadManager engine(VadConfig::defaults(), base);
        EXPECT_TRUE(engine.isAvailable());
        EXPECT_TRUE(fs::exists(base / "Models" / "silero-vad" / kModelFile / "model.mil"));
        EXPECT_FLOAT_EQ(engine.processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f);
    }
    EXPECT_TRUE(logs.contains("VAD model loaded successfully"));
    EXPECT_TRUE(logs.contains("VAD system initialized in "));

    // Clearing the list makes the later check cover the offline engine alone. Offline mode comes
    // after the first load, which still needs the hub.
    hub.clearRequests();
    ModelHub::setOfflineMode(true);
    VadManager offline(VadConfig::defaults(), base);
    EXPECT_TRUE(offline.isAvailable());
    EXPECT_TRUE(hub.requests().empty());

    // Offline with nothing cached is the hub's failure.
    EXPECT_ANY_THROW(VadManager(VadConfig::defaults(), temp.path() / "empty"));
}

TEST_F(SileroHubTest, AHubWithoutTheModelIsNamed) {
    // The repo has a file to list, so the failure comes from the absent model and not from an
    // empty repo.
    hub.addFile(Repo(Repo::vad).remotePath(), "README.md", "no model here");
    const auto error = hubtest::thrown<DownloadError>([&] { VadManager(VadConfig::defaults(), temp.path() / "base"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), std::string("Model file not found: ") + kModelFile);
    EXPECT_TRUE(logs.contains(std::string("First load failed: Model file not found: ") + kModelFile));
}

}  // namespace
}  // namespace ostrelline
