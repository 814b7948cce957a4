// Whole offline runs through the real runtime on the written small-window models: two speakers in turn, progress,
// prepare then cluster, the stages' errors and the file form's temporary file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace ostrelline;
using namespace ostrelline::offlinetest;
namespace fs = std::filesystem;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;

namespace {

constexpr float kLevel = 0.9f;
constexpr std::size_t kRate = 70;  // samples per second of the small windows

/// One 0.1 s frame (7 samples) whose logits, and FBANK features, favour
/// `cls`: 0 silence, 1 local speaker 0 alone, 2 local speaker 1 alone.
void appendFrames(std::vector<float>& audio, int cls, double seconds) {
    // Adding 0.5 before the truncating cast rounds to the nearest frame: 5.0 s gives 50.5 and so
    // 50 frames, which is 350 samples.
    const auto frames = static_cast<std::size_t>(seconds * 10 + 0.5);
    for (std::size_t f = 0; f < frames; ++f) {
        // The position of the one loud sample within its seven names the class, so the audio
        // itself decides what the models answer.
        for (int k = 0; k < 7; ++k) audio.push_back(k == cls ? kLevel : 0.0f);
    }
}

/// Speaker A for 5 s, then speaker B for 5 s: 700 samples, 50 windows.
std::vector<float> offlineDiarizationRunTwoSpeakers() {
    std::vector<float> audio;
    // The change at 5 s falls on a frame boundary. The 50 windows over 10 s mean a step of 0.2 s,
    // or 14 samples.
    appendFrames(audio, 1, 5.0);
    appendFrames(audio, 2, 5.0);
    return audio;
}

// Holds the four models behind recording wrappers. `set()` hands out the same shared objects on
// each call, so a test can plan failures through these pointers and count predictions after the
// run.
struct ModelSet {
    // Declared first, so the directory is removed only after the models loaded from it are gone.
    testsupport::TemporaryDirectory tmp{"offline-run"};
    std::shared_ptr<RecordingModel> segmentation, fbank, embedding, plda;
    ModelSet() {
        writeOfflineModelSet(tmp.path());
        const auto load = [&](const char* name, const char* input) {
            // The input name comes back in the wrapper's error text, "refused audio" or "refused
            // weights", which tells the tests which stage's error reached the caller.
            return std::make_shared<RecordingModel>(coreml::MLModel::load(tmp.path() / name), input);
        };
        segmentation = load("Segmentation.mlmodelc", "audio");
        fbank = load("FBank.mlmodelc", "audio");
        embedding = load("Embedding.mlmodelc", "weights");
        plda = load("PldaRho.mlmodelc", "embedding");
    }
    OfflineDiarizerModels set() const {
        return OfflineDiarizerModels(segmentation, fbank, embedding, plda, std::vector<double>(128, 1.0), 0.25);
    }
};

// Collects the progress calls of one run. The callback keeps a pointer to this object, which must
// therefore outlive the run.
struct Progress {
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    OfflineDiarizerManager::ProgressCallback callback() {
        return [this](std::int64_t done, std::int64_t expected) {
            // The stages run on threads of their own, so the callback locks. The tests read
            // `calls` without the lock, but only after the run has returned or thrown.
            std::lock_guard lock(mutex);
            calls.emplace_back(done, expected);
        };
    }
};

/// Speaker, start and end of every segment, to compare runs.
std::vector<std::tuple<std::string, float, float>> turns(const DiarizationResult& result) {
    // Times are kept as exact floats, so two runs compare equal only if they agree to the last
    // bit.
    std::vector<std::tuple<std::string, float, float>> out;
    for (const auto& s : result.segments) out.emplace_back(s.speakerId, s.startTimeSeconds, s.endTimeSeconds);
    return out;
}

class OfflineRunTest : public ::testing::Test {
protected:
    // Plan a model's failures before or after this call: the manager works on the shared recording
    // models, not on separate ones.
    OfflineDiarizerManager managerWith(OfflineDiarizerConfig config = smallWindows()) {
        OfflineDiarizerManager manager(std::move(config));
        manager.initialize(models.set());
        return manager;
    }
    ModelSet models;
    LogCapture logs;
};

}  // namespace

TEST_F(OfflineRunTest, TwoSpeakersInTurn) {
    auto manager = managerWith();
    Progress progress;
    const DiarizationResult result = manager.process(offlineDiarizationRunTwoSpeakers(), progress.callback());

    ASSERT_GE(result.segments.size(), 2u);
    EXPECT_EQ(result.segments.front().speakerId, "S1");
    EXPECT_EQ(result.segments.back().speakerId, "S2");
    // The margin of 0.15 s allows for one frame of 0.1 s and some rounding.
    EXPECT_NEAR(result.segments.front().startTimeSeconds, 0.0, 0.15);
    EXPECT_NEAR(result.segments.back().endTimeSeconds, 10.0, 0.15);
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        const auto& s = result.segments[i];
        const bool first = s.speakerId == "S1";
        EXPECT_TRUE(first || s.speakerId == "S2") << s.speakerId;
        // Every turn lies on its speaker's side of the change at 5 s.
        if (first) {
            // The same margin is applied on both sides of the change, so the turns need not meet
            // exactly at 5 s.
            EXPECT_LE(s.endTimeSeconds, 5.15f) << i;
        } else {
            EXPECT_GE(s.startTimeSeconds, 4.85f) << i;
        }
        if (i > 0) {
            // With exclusive segments a turn may start where the one before ended but not earlier;
            // this also proves the list to be in time order.
            EXPECT_GE(s.startTimeSeconds, result.segments[i - 1].endTimeSeconds) << "exclusive segments";
        }
    }
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    EXPECT_TRUE(result.speakerDatabase->count("S1") && result.speakerDatabase->count("S2"));
    // The masked embedding holds each speaker's own frames: A in bin 1, B in bin 2.
    EXPECT_GT(result.speakerDatabase->at("S1")[1], result.speakerDatabase->at("S1")[2]);
    EXPECT_GT(result.speakerDatabase->at("S2")[2], result.speakerDatabase->at("S2")[1]);
    // The chunk embeddings appear only when the configuration asks for them, and this one does
    // not.
    EXPECT_FALSE(result.chunkEmbeddings);

    ASSERT_TRUE(result.timings);
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
    // The samples are passed in directly, so there is no file to load and the time is exactly 0.
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_GT(result.timings->segmentationSeconds, 0.0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0.0);
    EXPECT_GE(result.timings->postProcessingSeconds, 0.0);

    // One call for each window, not for each batch, counting from 1 to 50 with the total known
    // from the first call on.
    ASSERT_EQ(progress.calls.size(), 50u);
    for (std::size_t i = 0; i < progress.calls.size(); ++i) {
        EXPECT_EQ(progress.calls[i], std::make_pair(std::int64_t(i + 1), std::int64_t{50}));
    }
    EXPECT_TRUE(logs.contains("Segmentation completed in "));
    EXPECT_TRUE(logs.contains("s (async)"));
    EXPECT_TRUE(logs.contains("Embedding extraction produced "));
    EXPECT_TRUE(logs.contains("Clustering completed in "));
}

TEST_F(OfflineRunTest, PrepareThenClusterGivesTheSameTurns) {
    auto manager = managerWith();
    const auto audio = offlineDiarizationRunTwoSpeakers();
    const PreparedDiarization prepared = manager.prepare(audio);
    EXPECT_EQ(prepared.segmentationChunkCount(), 50);
    EXPECT_EQ(prepared.segmentation.numChunks, 50);
    EXPECT_GT(prepared.embeddingCount(), 0);
    EXPECT_EQ(prepared.embeddingCount(), static_cast<std::int64_t>(prepared.timedEmbeddings.size()));
    EXPECT_EQ(prepared.audioLoadingSeconds, 0.0);
    // The record carries its audio with it, all 700 samples, because the clustering may have to
    // embed spans afresh.
    EXPECT_EQ(prepared.audioSource->sampleCount(), 700);
    EXPECT_GE(prepared.prepareWallSeconds, 0.0);
    // `process` must be the same as `prepare` followed by `cluster`, and the manager must carry
    // nothing over from one run to the next.
    EXPECT_EQ(turns(manager.cluster(prepared)), turns(manager.process(audio)));
}

TEST_F(OfflineRunTest, CallerCancellationDoesNotStopARun) {
    auto manager = managerWith();
    const platform::CancellationToken caller;
    // The token is cancelled before its scope is entered, so a run that heeded the caller's token
    // would stop at its first check.
    caller.cancel();
    const platform::CancellationScope scope(caller);
    EXPECT_FALSE(manager.process(offlineDiarizationRunTwoSpeakers()).segments.empty());
}

TEST_F(OfflineRunTest, InputWithoutSpeech) {
    auto manager = managerWith();
    Progress progress;
    // An empty source fails in segmentation before any model call or progress.
    const auto emptyError = errorOf([&] { manager.prepare(std::vector<float>{}, progress.callback()); });
    EXPECT_EQ(emptyError.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    EXPECT_TRUE(progress.calls.empty());
    // The count includes warm-up predictions, so 0 means that the model was not touched at all.
    EXPECT_EQ(models.segmentation->predictionCount(), 0);

    // Silence throughout: the preparation succeeds without embeddings, the run fails in clustering.
    std::vector<float> silence;
    // 3 s are 30 frames or 210 samples, and at 14 samples a step that makes the 15 windows
    // expected below.
    appendFrames(silence, 0, 3.0);
    const auto prepared = manager.prepare(silence);
    // Silence is no error for `prepare`: the caller gets a valid record with windows and no
    // embeddings, and `cluster` is what refuses it.
    EXPECT_EQ(prepared.embeddingCount(), 0);
    EXPECT_EQ(prepared.segmentationChunkCount(), 15);
    EXPECT_EQ(errorOf([&] { manager.process(silence); }).kind(), OfflineDiarizationError::Kind::noSpeechDetected);
}

TEST_F(OfflineRunTest, AnInvalidConfigurationFailsBeforeAnyLoad) {
    auto config = smallWindows();
    // 0 lies just outside the permitted range (0, 2].
    config.clustering.threshold = 0;
    // No models are set here, so `process` would have to load them; the configuration must be
    // checked first.
    OfflineDiarizerManager manager(config);
    EXPECT_EQ(errorOf([&] { manager.process(offlineDiarizationRunTwoSpeakers()); }).kind(),
              OfflineDiarizationError::Kind::invalidConfiguration);
    EXPECT_FALSE(logs.contains("Loading offline diarization models"));
    EXPECT_FALSE(manager.models());
}

TEST_F(OfflineRunTest, TheSegmentationErrorWins) {
    // Segmentation fails on its second batch (after its warm-up and 32 windows); the embedding model at once.
    models.segmentation->failFrom = 2;
    models.embedding->failFrom = 0;
    // The failing batch waits until the embedding stage has failed on a window (after its warm-up).
    models.segmentation->beforeAnswer = [&](int index) {
        // `index == 2` keeps the other calls from waiting. The wait ends after 500 rounds of 10
        // ms, about 5 s, so a run whose embedding stage never fails ends in a failed check instead
        // of hanging.
        for (int i = 0; index == 2 && i < 500 && models.embedding->predictionCount() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    auto manager = managerWith();
    try {
        manager.prepare(offlineDiarizationRunTwoSpeakers());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The embedding stage failed first in time, yet the segmentation's error is reported: the
        // choice goes by stage, not by who was earlier.
        EXPECT_STREQ(error.what(), "refused audio");
    }
    // The warm-up and both batches; nothing is asked of the model after its failure.
    EXPECT_EQ(models.segmentation->predictionCount(), 3);
    EXPECT_GE(models.embedding->predictionCount(), 2);
}

TEST_F(OfflineRunTest, AnEmbeddingFailureWaitsForTheSegmentationToEnd) {
    // Here the segmentation has no failure planned, so the embedding's error is the only one there
    // is to report.
    models.embedding->failFrom = 0;
    auto manager = managerWith();
    Progress progress;
    try {
        manager.prepare(offlineDiarizationRunTwoSpeakers(), progress.callback());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "refused weights");
    }
    // Both threads have ended: segmentation went through the whole recording (warm-up and two batches).
    EXPECT_EQ(models.segmentation->predictionCount(), 3);
    // Progress is counted by the segmentation, so it reaches all 50 windows although the embedding
    // stage has already failed.
    EXPECT_EQ(progress.calls.size(), 50u);
    const int embeddingCalls = models.embedding->predictionCount();
    EXPECT_GE(embeddingCalls, 1);
    EXPECT_EQ(models.embedding->predictionCount(), embeddingCalls);
}

TEST_F(OfflineRunTest, TheFileFormRemovesItsTemporaryFile) {
    const testsupport::TemporaryDirectory scratch("offline-file");
    // Points the temporary directory at the scratch folder, so that the raw file written during a
    // run lands where `leftovers` can count it.
    const ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    const fs::path wav = scratch.path() / "turns.wav";
    // 32-bit float samples at the windows' own rate come back unchanged, so the file form can be
    // held to exactly the same turns as the samples.
    velmora::testsupport::writeAudioFile(wav, {offlineDiarizationRunTwoSpeakers()}, kRate, velmora::testsupport::AudioCodec::pcmFloat32);
    const auto leftovers = [&] {
        std::size_t n = 0;
        // The comparison adds 1 for each ".raw" file, so the WAV file beside them is not counted.
        for (const auto& entry : fs::directory_iterator(scratch.path())) n += entry.path().extension() == ".raw";
        return n;
    };

    auto manager = managerWith();
    const auto result = manager.process(wav);
    EXPECT_EQ(turns(result), turns(manager.process(offlineDiarizationRunTwoSpeakers())));
    // Reading from a file takes measurable time, unlike the sample form, which reports exactly 0.
    EXPECT_GT(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_EQ(leftovers(), 0u);

    auto failing = smallWindows();
    // The export fails in the clustering stage, after the audio has been read, so this covers the
    // removal of the temporary file when an error passes through.
    failing.exportOptions.embeddingsPath = (scratch.path() / "missing" / "e.json").string();
    auto exporting = managerWith(failing);
    EXPECT_THROW(exporting.process(wav), platform::PlatformError);
    EXPECT_EQ(leftovers(), 0u);
    // A missing input is reported as an audio source error and is not turned into a diarization
    // error.
    EXPECT_THROW(manager.process(scratch.path() / "absent.wav"), AudioSourceError);
}
