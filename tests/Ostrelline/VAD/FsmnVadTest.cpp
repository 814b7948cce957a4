// The FSMN engine: the speech decision, chunked scoring through written models, refused model output, and the hub.
#include <gtest/gtest.h>

#include <atomic>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/VAD/FsmnVadManager.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/VAD/VadTestModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using Segments = std::vector<FsmnVadSegment>;
using velmora::testsupport::ScriptedModel;
using velmora::testsupport::TemporaryDirectory;

/// Audio whose 160-sample frames hold the given values.
std::vector<float> framedAudio(const std::vector<float>& frameValues) {
    // At 16 kHz, 160 samples last 10 ms, so one value here stands for 10 ms of audio and frame
    // indexes turn into milliseconds by a factor of ten.
    std::vector<float> audio;
    audio.reserve(frameValues.size() * 160);
    for (const float v : frameValues) audio.insert(audio.end(), 160, v);
    return audio;
}

// decide() works on silence probabilities alone, so the rules are tested without a model. Segments
// are pairs of start and end in milliseconds, and a frame counts as speech when its silence
// probability is at most 0.2.
TEST(FsmnVadDecisionTest, SegmentsOfTheTable) {
    std::vector<float> halfSpeech(400, 0.9f);
    // Speech in frames 0 to 199 and silence after. The non-speech decision lags the audio: it
    // starts at frame 204, the 80th in a row comes at 283, and the segment ends 70 frames before
    // that, at 213, which is 2130 ms.
    std::fill(halfSpeech.begin(), halfSpeech.begin() + 200, 0.1f);
    struct Case {
        const char* name;
        std::vector<float> silence;
        Segments expected;
    };
    // In the forced close row, 70 s of unbroken speech is cut at 60 s. The next segment starts at
    // 59,660 ms, so neighbouring segments can overlap, here by 340 ms. Fourteen speech frames are
    // too few to open a segment.
    const Case cases[] = {
        {"all speech", std::vector<float>(100, 0.1f), {{0, 1000}}},
        {"exactly the limit is speech", std::vector<float>(100, 0.2f), {{0, 1000}}},
        {"just above the limit", std::vector<float>(100, 0.2001f), {}},
        {"speech then silence", halfSpeech, {{0, 2130}}},
        {"forced close", std::vector<float>(7000, 0.0f), {{0, 60000}, {59660, 70000}}},
        {"too few votes", std::vector<float>(14, 0.0f), {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(FsmnVadManager::decide(c.silence), c.expected) << c.name;
}

TEST(FsmnVadDecisionTest, HangoverIsBridgedBySpeech) {
    // 30 frames of silence inside speech: the hangover resumes speech.
    std::vector<float> silence(300, 0.0f);
    // Thirty silent frames are far short of the 80 non-speech decisions that close a segment, so
    // one segment runs through to the end at 3000 ms.
    std::fill(silence.begin() + 100, silence.begin() + 130, 1.0f);
    EXPECT_EQ(FsmnVadManager::decide(silence), (Segments{{0, 3000}}));
}

class FsmnWrittenModelsTest : public ::testing::Test {
protected:
    // Each test gets its own folder with freshly written models, so nothing a test adds to it
    // reaches the next one.
    void SetUp() override { vadtest::writeFsmnModels(temp.path()); }
    TemporaryDirectory temp{"fsmn"};
};

TEST_F(FsmnWrittenModelsTest, LongAudioIsSplitWithATwoFrameOverlap) {
    FsmnVadManager engine(FsmnVadModels::load(temp.path()));
    // 3152 frames: the first chunk (488,320 samples) gives 3052, the second
    // starts at 3050 × 160 and adds its frames from the third on.
    std::vector<float> values(3152);
    // Neighbouring values differ by 0.0001, ten times the tolerance below, so a frame lost,
    // doubled or shifted where the chunks meet is noticed. The added half keeps every value off
    // the limit itself: frame 1999 holds 0.19995 and frame 2000 holds 0.20005.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = (static_cast<float>(i) + 0.5f) / 10000.0f;
    std::vector<float> audio = framedAudio(values);
    audio.resize(audio.size() + 100, 1.0f);  // a partial frame at the end is dropped
    const std::vector<float> silence = engine.silenceProbabilities(audio);
    // The second chunk has 102 frames and gives up its first two, so 3052 + 100 makes 3152. The
    // length must match before the loop indexes both lists.
    ASSERT_EQ(silence.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_NEAR(silence[i], values[i], 1e-5) << i;

    // Frames 0 ... 1999 are speech (at most 0.2): the first non-speech
    // decision is at frame 2004, the 80th at 2083, so the segment ends at frame 2013.
    EXPECT_EQ(engine.detect(audio), (Segments{{0, 20130}}));
}

TEST_F(FsmnWrittenModelsTest, AudioFileAndShortInput) {
    FsmnVadManager engine(FsmnVadModels::load(temp.path()));
    std::vector<float> frames(100, 0.0f);
    // The first hundred frames stay 0 and the added two hundred get 0.5, which is above the limit.
    // By the rule of the decision tests the 80th non-speech decision falls at frame 183, and the
    // segment ends at 113, or 1130 ms.
    frames.resize(300, 0.5f);
    const fs::path file = temp.path() / "speech.wav";
    velmora::testsupport::writeAudioFile(file, {framedAudio(frames)}, 16000);
    EXPECT_EQ(engine.detect(file), (Segments{{0, 1130}}));
    // A single frame already gives a probability, but one frame cannot open a segment, so detect()
    // returns nothing for the same audio.
    EXPECT_EQ(engine.silenceProbabilities(std::vector<float>(160, 0.0f)), std::vector<float>{0.0f});
    EXPECT_TRUE(engine.detect(std::vector<float>(160, 0.0f)).empty());
    EXPECT_TRUE(engine.detect(std::span<const float>()).empty());
}

TEST(FsmnModelFolderTest, PackagesAreCompiledAndMissingModelsNamed) {
    const TemporaryDirectory temp("fsmn-packages");
    vadtest::writeFsmnModels(temp.path(), /*packages=*/true);
    // Uncompiled packages do not count as present models, yet load() on the same folder works.
    EXPECT_FALSE(FsmnVadModels::modelsExist(temp.path()));
    FsmnVadManager engine(FsmnVadModels::load(temp.path()));
    // The two models are loaded for different hardware: the preprocessor stays on the CPU, and the
    // scorer may use the Neural Engine as well.
    EXPECT_EQ(engine.models().preprocessor->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(engine.models().scorer->configuration()->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(engine.detect(framedAudio(std::vector<float>(100, 0.1f))), (Segments{{0, 1000}}));

    const TemporaryDirectory empty("fsmn-empty");
    try {
        // Both models are missing, and the error names the preprocessor.
        FsmnVadModels::load(empty.path());
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor");
    }
}

/// A preprocessor giving `frames` frames of the given shape, and a scorer
/// giving scores of `scoreShape` (-1: the bucket).
FsmnVadModels scriptedModels(std::vector<int64_t> featureShape, std::vector<int64_t> scoreShape,
                             std::atomic<int>* calls = nullptr, bool withFeatures = true, bool withScores = true) {
    // The lambda copies its captures, so the shapes live on in the model, but the counter is
    // copied as a pointer. The caller's counter has to outlive the models.
    auto preprocessor = std::make_shared<ScriptedModel>([=](const coreml::MLFeatureProvider&) {
        if (calls) ++*calls;
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        if (withFeatures) out->set("features", coreml::MLMultiArray::make(featureShape, coreml::MLMultiArrayDataType::float32));
        return out;
    });
    auto scorer = std::make_shared<ScriptedModel>([=](const coreml::MLFeatureProvider& inputs) {
        std::vector<int64_t> shape = scoreShape;
        for (auto& d : shape) {
            // A negative size is replaced by the frame count of the scorer's input, which lets a
            // script answer with one score row per input frame whatever size the engine chose.
            if (d < 0) d = inputs.multiArrayValue("feats")->shape()[1];
        }
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        if (withScores) out->set("scores", coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32));
        return out;
    });
    return FsmnVadModels(preprocessor, scorer);
}

// Each case breaks one assumption about the model output and must end in a processingFailed error,
// not in wrong segments.
TEST(FsmnRefusedOutputTest, ChunksTheEngineCannotRun) {
    struct Case {
        const char* name;
        FsmnVadModels models;
        std::size_t samples;
        std::string message;
    };
    // The 1600 samples are ten frames of audio. The "[1, 512, 0]" text shows that the engine hands
    // ten frames to the scorer as an input of 512. In the last row the audio needs more than one
    // chunk, but chunks overlap by two frames, so a chunk yielding one frame would not move the
    // position forward.
    const Case cases[] = {
        {"no features", scriptedModels({1, 10, 400}, {1, -1, 2}, nullptr, false), 1600,
         "FSMN-VAD preprocessor produced no `features`"},
        {"no scores", scriptedModels({1, 10, 400}, {1, -1, 2}, nullptr, true, false), 1600,
         "FSMN-VAD scorer produced no `scores`"},
        {"feature width", scriptedModels({1, 10, 399}, {1, -1, 2}), 1600, "[1, 10, 399]"},
        {"too many frames", scriptedModels({1, 3073, 400}, {1, -1, 2}), 1600, "3073 frames"},
        {"scores too short", scriptedModels({1, 10, 400}, {1, 9, 2}), 1600, "[1, 9, 2]"},
        {"no class", scriptedModels({1, 10, 400}, {1, -1, 0}), 1600, "[1, 512, 0]"},
        {"no advance", scriptedModels({1, 1, 400}, {1, -1, 2}), 600'000, "too few to advance"},
    };
    for (const Case& c : cases) {
        FsmnVadManager engine(c.models);
        try {
            engine.detect(std::vector<float>(c.samples, 0.0f));
            ADD_FAILURE() << c.name;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed) << c.name;
            // The cases hold just the telling part of a message, such as the refused shape, so a
            // search is used instead of full equality.
            EXPECT_NE(error.message().find(c.message), std::string::npos) << c.name << ": " << error.message();
        }
    }
}

TEST(FsmnRefusedOutputTest, NoSamplesNoModelCall) {
    std::atomic<int> calls{0};
    // The counter is incremented in the scripted preprocessor, the first model in the chain, so a
    // count of 0 means that no inference was started.
    FsmnVadManager engine(scriptedModels({1, 10, 400}, {1, -1, 2}, &calls));
    EXPECT_TRUE(engine.silenceProbabilities({}).empty());
    EXPECT_EQ(calls.load(), 0);
    // No frames from a chunk: nothing.
    FsmnVadManager none(scriptedModels({1, 0, 400}, {1, -1, 2}));
    // Long audio with no frames at all ends quietly with no segments, unlike the one-frame case
    // above, which is an error.
    EXPECT_TRUE(none.detect(std::vector<float>(600'000, 0.0f)).empty());
}

// Publishes written models on the test hub under the repo's remote path, so downloading runs in
// full without the real service.
class FsmnHubTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        hubtest::HubTest::SetUp();
        // A local folder that is deleted when SetUp returns, so publishFolder must have taken the
        // contents by then.
        const TemporaryDirectory source("fsmn-source");
        vadtest::writeFsmnModels(source.path());
        hubtest::publishFolder(hub, Repo(Repo::fsmnVad).remotePath(), source.path());
    }
    // Initialised after the base class, whose temp folder it uses, and before SetUp runs.
    // Downloads therefore land in the temporary folder and not in the user's data folder.
    hubtest::ScopedEnv dataHome{"XDG_DATA_HOME", (temp.path() / "data").string()};
};

TEST_F(FsmnHubTest, DownloadsWhenMissingOrForced) {
    const fs::path expected = temp.path() / "data" / "Ostrelline" / "Models" / "fsmn-vad";
    EXPECT_EQ(FsmnVadModels::download(false), expected);
    EXPECT_TRUE(FsmnVadModels::modelsExist(expected));
    EXPECT_TRUE(logs.contains("Downloading FSMN-VAD models from HuggingFace..."));

    // Forgets the requests of the first download, so the check after load() sees just what load()
    // itself asked for.
    hub.clearRequests();
    FsmnVadManager engine = FsmnVadManager::load();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("FSMN-VAD models already present at: " + expected.string()));
    EXPECT_TRUE(logs.contains("Loaded FSMN-VAD models"));
    EXPECT_EQ(engine.detect(framedAudio(std::vector<float>(100, 0.1f))), (Segments{{0, 1000}}));

    // A file the hub does not have. A forced download must clear the old folder and not merely
    // write over it, so this file has to be gone afterwards.
    std::ofstream(expected / "stale.bin") << "old";
    EXPECT_EQ(FsmnVadModels::download(true), expected);
    EXPECT_FALSE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(expected / "stale.bin"));
    EXPECT_TRUE(FsmnVadModels::modelsExist(expected));
}

TEST_F(FsmnHubTest, DownloadAndLoadFetchesOnceThenLoads) {
    const FsmnVadModels models = FsmnVadModels::downloadAndLoad();
    ASSERT_TRUE(models.preprocessor && models.scorer);
    EXPECT_TRUE(logs.contains("Loaded FSMN-VAD models"));
    EXPECT_TRUE(models.scorer->modelDescription().input("feats"));
    // From here on any request would mean that models already on disk were fetched again.
    hub.clearRequests();
    EXPECT_TRUE(FsmnVadModels::downloadAndLoad().preprocessor);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace ostrelline
