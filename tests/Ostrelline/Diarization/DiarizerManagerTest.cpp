// The chunked diarizer through written models: chunk plan, progress, identities, segments, timings and states.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/DiarizerManager.hpp"
#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "tests/Ostrelline/Diarization/DiarizerTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using namespace diarizertest;
using hubtest::thrown;

// Taken from the manager itself, so that the expected times below follow the same frame grid as
// the segments.
constexpr double step = DiarizerManager::frameStep;

/// The written segmentation model and an embedding model of small values
/// (norms below 10, so the quality score shows the norm factor).
struct WrittenModels {
    // Members are built in the order of declaration and destroyed in reverse. The directory must
    // stay first: both models are written into it and loaded from it.
    testsupport::TemporaryDirectory dir{"diarizer-manager"};
    std::shared_ptr<coreml::MLModel> segmentation =
        coreml::MLModel::load(writeSegmentation(dir.path() / "pyannote_segmentation.mlmodelc"));
    std::shared_ptr<coreml::MLModel> embedding =
        coreml::MLModel::load(writeEmbedding(dir.path() / "wespeaker_v2.mlmodelc", frames, 0.05));
};

const WrittenModels& written() {
    // Built on first use and then shared by the tests of this process, since writing and loading
    // the models need not be repeated.
    static const WrittenModels models;
    return models;
}

// The segmentation model can be replaced by a counting or scripted one, while the embedding model
// stays the same. The 0.75 is the compilation time, which the debug timings must later show
// unchanged.
DiarizerModels modelSet(std::shared_ptr<coreml::MLModel> segmentation = written().segmentation) {
    return DiarizerModels(std::move(segmentation), written().embedding, 0.75);
}

DiarizerManager readyManager(DiarizerConfig config = {}) {
    DiarizerManager manager(config);
    manager.initialize(modelSet());
    return manager;
}

// The buffer is silent at 16,000 samples per second, so 25 seconds are 400,000 zeros. Tests add
// speech to it afterwards.
std::vector<float> seconds(double length) { return std::vector<float>(static_cast<std::size_t>(length * 16000), 0.0f); }

// The sum is formed in double and rounded to float once at the end. The tests compare times for
// exact equality, so rounding the parts earlier could break them.
float frameTime(double offset, std::size_t frame) { return static_cast<float>(offset + static_cast<double>(frame) * step); }

TEST(DiarizerManagerTest, KnownSpeakersGoToItsSpeakerDatabaseOnce) {
    // Forwarded to the speaker database in the skipping mode: a known identifier keeps its first record.
    velmora::testsupport::LogCapture logs;
    // No models are loaded here: known speakers can be registered before initialize() is called.
    DiarizerManager manager;
    // Vectors along different axes are orthogonal, so none of these voices can pass for another.
    const auto along = [](std::size_t axis) {
        std::vector<float> v(256, 0.0f);
        v[axis] = 1.0f;
        return v;
    };
    manager.initializeKnownSpeakers({Speaker("1", "Alice", along(0), 5.0f), Speaker("7", "Bob", along(1), 5.0f)});
    EXPECT_EQ(manager.speakerManager().speakerCount(), 2u);
    // New speakers are numbered after the known ones.
    const auto next = manager.speakerManager().assignSpeaker(along(3), 5.0f);
    ASSERT_TRUE(next);
    // Numbering goes on from the highest known number, 7, and not from the count of speakers,
    // which would give 3 and could later run into an existing identifier.
    EXPECT_EQ(next->id, "8");
    manager.initializeKnownSpeakers({Speaker("1", "Carol", along(2), 5.0f)});
    EXPECT_TRUE(logs.contains("Speaker 1 is already initialized. Skipping new speaker."));
    EXPECT_EQ(manager.speakerManager().getSpeaker("1")->name, "Alice");
    // Alice, Bob and the new speaker 8 make three. Carol is dropped together with her embedding.
    EXPECT_EQ(manager.speakerManager().speakerCount(), 3u);
}

TEST(DiarizerManagerTest, ChunksProgressAndPadding) {
    DiarizerManager manager = readyManager();
    // Speaker 0 talks in frames 0–99 of the first chunk, 400–499 of the
    // second and through the whole third chunk, which holds only 5 s of
    // audio: its frames from 297 on see zeros (not the second chunk's speech).
    std::vector<float> audio = seconds(25);
    // The arguments are the chunk's first sample, the range of frames and the class. Frames are
    // counted from the start of that chunk, so 160000 and 320000 below put the speech on the grids
    // of the second and third chunk.
    addSpeech(audio, 0, 0, 100, 1);
    addSpeech(audio, 160000, 400, 500, 1);
    addSpeech(audio, 320000, 0, frames, 1);
    std::vector<double> progress;
    const auto result = manager.performCompleteDiarization(audio, 16000, 0, [&](double p) { progress.push_back(p); });
    // Progress after a chunk is the start of the next one over the total length: 10 / 25 = 0.4, 20
    // / 25 = 0.8, and 30 / 25 is limited to 1. The last 1.0 is the separate call at the end.
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
    ASSERT_EQ(result.segments.size(), 3u);
    const float starts[] = {0, frameTime(10, 400), 20};
    // The third end is frame 297 because that frame would begin at sample 297 × 270 + 1 = 80,191,
    // beyond the 80,000 samples the last chunk really holds.
    const float ends[] = {frameTime(0, 100), frameTime(10, 500), frameTime(20, 297)};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.segments[i].startTimeSeconds, starts[i]);
        EXPECT_EQ(result.segments[i].endTimeSeconds, ends[i]);
        EXPECT_FALSE(result.segments[i].speakerId.empty());
    }
    EXPECT_FALSE(result.speakerDatabase || result.chunkEmbeddings || result.timings);

    progress.clear();
    EXPECT_TRUE(manager.performCompleteDiarization({}, 16000, 0, [&](double p) { progress.push_back(p); }).segments.empty());
    // Without audio there is no chunk to report, but the closing call still comes, so a caller
    // waiting for 1.0 is not left hanging.
    EXPECT_EQ(progress, std::vector<double>{1.0});
}

TEST(DiarizerManagerTest, TimesFollowAtTimeAndOverlap) {
    DiarizerManager manager = readyManager();
    std::vector<float> first = seconds(10);
    addSpeech(first, 0, 0, 119, 1);  // two seconds from the first frame
    const auto placed = manager.performCompleteDiarization(first, 16000, 100);
    ASSERT_EQ(placed.segments.size(), 1u);
    EXPECT_EQ(placed.segments[0].startTimeSeconds, 100.0f);
    EXPECT_EQ(placed.segments[0].endTimeSeconds, frameTime(100, 119));

    DiarizerConfig overlapping;
    // Chunks stay 10 seconds long and start every 10 − 5 = 5 seconds, so the second one begins at
    // sample 80,000.
    overlapping.chunkOverlap = 5;
    DiarizerManager shared = readyManager(overlapping);
    // Speech from 6 s on, marked on both chunks' frame grids (chunks start every 5 s).
    std::vector<float> audio = seconds(15);
    addSpeech(audio, 0, 356, 456, 1);
    addSpeech(audio, 80000, 60, 160, 1);
    std::vector<double> progress;
    const auto result = shared.performCompleteDiarization(audio, 16000, 0, [&](double p) { progress.push_back(p); });
    // Steps of 5 seconds over 15 give 5 / 15, 10 / 15 and 15 / 15, followed by the closing call.
    // Counting to the end of each chunk would give 2 / 3 for the first.
    EXPECT_EQ(progress, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0, 1.0}));
    // Both chunks cover the same stretch of speech and each reports it, so one utterance yields
    // two segments. The third chunk starts at 10 seconds, after the speech has ended.
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].startTimeSeconds, frameTime(0, 356));
    EXPECT_EQ(result.segments[1].startTimeSeconds, frameTime(5, 60));
}

TEST(DiarizerManagerTest, ActivityThresholdQualityAndChunkEnd) {
    DiarizerConfig config;
    // Eleven frames are far shorter than the default minimum of one second. Without this lower
    // limit the segment would be dropped for its length, and the activity threshold would not be
    // what is tested.
    config.minSpeechDuration = 0.1f;
    // The default threshold is 10 active frames and the activity must exceed it: exactly 10 gives
    // no segment and registers no speaker, 11 gives one of each.
    for (const std::size_t active : {10u, 11u}) {
        SCOPED_TRACE(active);
        DiarizerManager manager = readyManager(config);
        std::vector<float> audio = seconds(10);
        addSpeech(audio, 0, 0, active, 1);
        const auto result = manager.performCompleteDiarization(audio);
        EXPECT_EQ(result.segments.size(), active == 10 ? 0u : 1u);
        EXPECT_EQ(manager.speakerManager().speakerCount(), active == 10 ? 0u : 1u);
    }

    // Activity 200 in two stretches of 100 frames, the second closing at the chunk's end.
    DiarizerManager manager = readyManager();
    std::vector<float> audio = seconds(10);
    addSpeech(audio, 0, 0, 100, 1);
    // Frames 489 to 588 are the last 100 of the chunk. No silent frame follows to close the
    // stretch, so it has to be closed at the frame count itself, 589.
    addSpeech(audio, 0, 489, frames, 1);
    const auto result = manager.performCompleteDiarization(audio);
    ASSERT_EQ(result.segments.size(), 2u);
    const auto& embedding = result.segments[0].embedding;
    float squares = 0;
    for (const float v : embedding) squares += v * v;
    const float normFactor = std::sqrt(squares) / 10.0f;
    // The small embedding values keep the factor below 1. If it could reach 1, the score would no
    // longer show whether the norm was taken into account.
    ASSERT_LT(normFactor, 1.0f);
    // Both stretches carry the same score, since it rests on the speaker's activity of 200 frames
    // in the whole chunk and not on the 100 of each stretch.
    for (const auto& segment : result.segments) EXPECT_FLOAT_EQ(segment.qualityScore, 2.0f * normFactor);
    EXPECT_EQ(result.segments[1].startTimeSeconds, frameTime(0, 489));
    EXPECT_EQ(result.segments[1].endTimeSeconds, frameTime(0, frames));
}

TEST(DiarizerManagerTest, IdentitiesLastAcrossCalls) {
    DiarizerManager manager = readyManager();
    std::vector<float> first = seconds(10);
    addSpeech(first, 0, 0, 200, 1);  // local speaker 0
    ASSERT_EQ(manager.performCompleteDiarization(first).segments.at(0).speakerId, "1");

    // The same voice as local speaker 1, and a new one on disjoint frames.
    std::vector<float> second = seconds(10);
    // Class 2 moves the speech to local speaker 1, but the frames are those of the first call, and
    // the written model derives its embedding from them. The identity must follow the embedding
    // and not the local index.
    addSpeech(second, 0, 0, 200, 2);
    addSpeech(second, 0, 300, 500, 3);
    const auto result = manager.performCompleteDiarization(second, 16000, 10);
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].speakerId, "1");
    EXPECT_EQ(result.segments[0].startTimeSeconds, 10.0f);
    EXPECT_EQ(result.segments[1].speakerId, "2");
    // Two calls produced three segments but only two speakers: the database outlives a call and
    // recognises the earlier voice.
    EXPECT_EQ(manager.speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"}));
}

TEST(DiarizerManagerTest, DebugModeCarriesDatabaseAndTimings) {
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager manager = readyManager(config);
    std::vector<float> audio = seconds(10);
    addSpeech(audio, 0, 0, 200, 1);
    const auto result = manager.performCompleteDiarization(audio);
    ASSERT_TRUE(result.speakerDatabase && result.timings);
    // Chunk embeddings stay unset even in debug mode, which fills only the database and the
    // timings.
    EXPECT_FALSE(result.chunkEmbeddings);
    ASSERT_EQ(result.speakerDatabase->size(), 1u);
    EXPECT_EQ(result.speakerDatabase->at("1"), manager.speakerManager().getSpeaker("1")->currentEmbedding);
    const PipelineTimings& t = *result.timings;
    EXPECT_EQ(t.modelCompilationSeconds, 0.75);
    // The caller hands over samples already in memory, so no loading time arises here.
    EXPECT_EQ(t.audioLoadingSeconds, 0.0);
    EXPECT_GT(t.segmentationSeconds, 0.0);
    EXPECT_GT(t.embeddingExtractionSeconds, 0.0);
    EXPECT_EQ(t.totalInferenceSeconds, t.segmentationSeconds + t.embeddingExtractionSeconds + t.speakerClusteringSeconds);
}

TEST(DiarizerManagerTest, StatesAndRefusedPlans) {
    DiarizerManager manager;
    EXPECT_FALSE(manager.isAvailable());
    // The call has to throw before anything else happens, as there is no model to run yet.
    const auto before = thrown<DiarizerError>([&] { manager.performCompleteDiarization(seconds(1)); });
    ASSERT_TRUE(before);
    EXPECT_EQ(before->description(), "Diarization system not initialized. Call initialize() first.");
    EXPECT_TRUE(thrown<DiarizerError>([&] { manager.extractSpeakerEmbedding(seconds(1)); }));

    manager.initialize(modelSet());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.segmentationModel(), written().segmentation);
    // Cleanup takes the models out of use and makes diarization fail as it did before
    // initialize(), yet the embedding extractor can still be obtained.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    ASSERT_TRUE(manager.embeddingExtractor());
    const auto after = thrown<DiarizerError>([&] { manager.performCompleteDiarization(seconds(1)); });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind(), DiarizerError::Kind::notInitialized);

    struct Case {
        const char* name;
        float chunkDuration, chunkOverlap;
        std::int64_t sampleRate;
        std::string message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Durations are cut to whole seconds before becoming samples. A chunk of 10.4 turns into 10
    // seconds or 160,000 samples, and the step 10.4 − 9.6 = 0.8 turns into 0, which would never
    // advance. A negative overlap gives a step of 11 seconds for chunks of 10 and would leave
    // gaps.
    const Case cases[] = {
        {"zero step", 10.4f, 9.6f, 16000, "chunks of 160000.0 samples every 0.0"},
        {"overlap above the chunk", 10, 12, 16000, "every -32000.0"},
        {"negative overlap", 10, -1, 16000, "every 176000.0"},
        {"chunk above the model's input", 11, 0, 16000, "chunks of 176000.0"},
        {"chunk of no seconds", 0.4f, 0, 16000, "chunks of 0.0"},
        {"no rate", 10, 0, 0, "at 0 Hz"},
        {"NaN duration", nan, 0, 16000, "chunkDuration nan s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        // The wrapper counts predictions, so the check for 0 below proves that a bad plan is
        // refused before the model runs on any chunk.
        auto counted = std::make_shared<offlinetest::RecordingModel>(written().segmentation, "audio");
        DiarizerManager refused(config);
        refused.initialize(modelSet(counted));
        const auto error = thrown<DiarizerError>([&] { refused.performCompleteDiarization(seconds(20), c.sampleRate); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DiarizerError::Kind::processingFailed);
        EXPECT_NE(error->message().find(c.message), std::string::npos) << error->message();
        EXPECT_EQ(counted->predictionCount(), 0);
    }
}

TEST(DiarizerManagerTest, SingleSpeakerEmbedding) {
    DiarizerManager manager = readyManager();
    std::vector<float> audio(40000, 0.0f);
    audio[0] = 2.0f;
    // No segmentation runs for a single speaker's clip: the mask is 1 in all 589 frames.
    const std::vector<float> ones(frames, 1.0f);
    const std::vector<float> embedding = manager.extractSpeakerEmbedding(audio);
    // The 40,000 samples are a quarter of the window and are repeated to fill it, so the 2 at
    // sample 0 shows up again at sample 40,000. The 0.05 matches the scale the model was written
    // with.
    const std::vector<float> expected = expectedEmbedding(ones, {0, 2, 2, 0}, 0.05f);
    ASSERT_EQ(embedding.size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); ++j) EXPECT_NEAR(embedding[j], expected[j], 1e-5) << j;

    // A segmentation model that declares no frame count.
    auto undeclared = std::make_shared<velmora::testsupport::ScriptedModel>(
        [](const coreml::MLFeatureProvider&) { return std::make_shared<coreml::MLDictionaryFeatureProvider>(); });
    DiarizerManager blind;
    // The length of the mask comes from the segmentation model's declared output shape. With none
    // declared, the embedding cannot be computed although the embedding model itself is ready.
    blind.initialize(modelSet(undeclared));
    const auto error = thrown<DiarizerError>([&] { blind.extractSpeakerEmbedding(audio); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Processing failed: Cannot determine segmentation frame count from model output shape");
}

}  // namespace
}  // namespace ostrelline
