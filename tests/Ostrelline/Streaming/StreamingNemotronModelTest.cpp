// The English Nemotron engine through the model runtime on written model
// directories: tone slots become words, chunks carry the encoder's caches,
// the geometry follows metadata.json, the load-time probe, and the hub road.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/Streaming/StreamingNemotronAsrManager.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Ostrelline/Streaming/NemotronTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using namespace ostrelline::testing;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TemporaryDirectory;

/// Two encoder frames (2560 samples) per chunk, labelled 1120 ms.
NemotronTestGeometry small() {
    // The label is independent of the chunk's real length: 2560 samples last 0.16 s at 16 kHz. A
    // display name with 1120ms therefore has to come from the written metadata, not from a sum
    // over samples.
    NemotronTestGeometry geometry;
    geometry.chunkMs = 1120;
    return geometry;
}

// The three shared directories are written once for the suite, and the tests only load from them.
// A test that needs a damaged or different set writes its own temporary directory, so the order of
// the tests doesn't matter.
class StreamingNemotronModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to come first: path() dereferences root, so it works only between here and
        // TearDownTestSuite.
        root = new TemporaryDirectory("nemotron-models");
        writeNemotronModelDirectory(path("plain"), small());
        writeNemotronModelDirectory(path("fused"), small(), {.fused = true, .silentJoint = true});
        // Differs from "fused" only in lacking the fused model, so a difference in text between
        // the two sets comes down to that model.
        writeNemotronModelDirectory(path("silent"), small(), {.silentJoint = true});
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    static fs::path path(const std::string& name) { return root->path() / name; }

    // Runs the three stages in order: appendAudio only queues samples, processBufferedAudio
    // decodes the whole chunks, and finish decodes what is left and returns the text of all
    // chunks, including those decoded before it.
    static std::string transcribe(StreamingNemotronAsrManager& engine, const std::vector<float>& audio) {
        engine.appendAudio(monoBuffer(audio));
        engine.processBufferedAudio();
        return engine.finish();
    }

    static inline TemporaryDirectory* root = nullptr;
};

TEST_F(StreamingNemotronModelTest, TheGeometryAndDisplayNameFollowMetadata) {
    StreamingNemotronAsrManager engine;
    // Before a load the engine reports its built-in geometry: 35840 samples at 16 kHz are 2240 ms.
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(engine.configuration()->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(engine.configuration()->allowLowPrecisionAccumulationOnGPU);
    LogCapture logs;
    engine.loadModelsFrom(path("plain"));
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (1120ms)");
    EXPECT_EQ(engine.config().chunkSamples(), 2560);
    EXPECT_EQ(engine.config().encoderDim, 4);
    EXPECT_FALSE(engine.hasFusedDecoderJoint());
    EXPECT_TRUE(logs.contains("Loaded config: 1120ms chunks, 16 mel frames"));
    EXPECT_TRUE(logs.contains("Nemotron models loaded successfully (1120ms chunks)."));
    // One word per chunk: the cache length picks it.
    EXPECT_EQ(transcribe(engine, nemotronToneAudio(8, {1, 2, 4, 6})), "hello world this is");
}

// With no metadata.json the load keeps the default configuration. Its chunk is 28 encoder frames
// of 1280 samples, which gives the 35840 checked below.
TEST_F(StreamingNemotronModelTest, WithoutMetadataTheBuiltInGeometryDecodesAChunkAndAHalf) {
    TemporaryDirectory directory("nemotron-builtin");
    writeNemotronModelDirectory(directory.path(), NemotronTestGeometry::builtIn(), {.metadata = false});
    StreamingNemotronAsrManager engine;
    engine.loadModelsFrom(directory.path());
    EXPECT_EQ(engine.config(), NemotronStreamingConfig());
    EXPECT_EQ(engine.config().chunkSamples(), 35840);

    std::vector<std::string> partials;
    engine.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // 1.5 chunks of 28 encoder frames: a word in slot 1 and one in slot 30.
    engine.appendAudio(monoBuffer(nemotronToneAudio(42, {1, 30})));
    engine.processBufferedAudio();
    EXPECT_EQ(engine.processedChunks(), 1);
    // 42 frames are 53760 samples; one chunk takes 35840 and leaves 17920, or 14 frames. A partial
    // chunk waits in the buffer until more audio or a finish arrives.
    EXPECT_EQ(engine.bufferedSampleCount(), 17920u);
    EXPECT_EQ(partials, (std::vector<std::string>{"hello"}));

    // Finish pads the 14 waiting frames to a full chunk and decodes it, which brings the count to
    // 2 and empties the buffer.
    const auto [text, timings] = engine.finishWithTokenTimings();
    EXPECT_EQ(text, "hello world");
    EXPECT_EQ(engine.processedChunks(), 2);
    EXPECT_EQ(engine.bufferedSampleCount(), 0u);
    // Stops the test on a wrong count, because the lines below index into the vector.
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, "\xE2\x96\x81hello");
    EXPECT_EQ(timings[0].tokenId, 101);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.08);
    // Times count from the start of the stream, not of the chunk: slot 30 is frame 2 of the second
    // chunk, (28 + 2) * 0.08 = 2.4 s. A token lasts one frame.
    EXPECT_DOUBLE_EQ(timings[1].startTime, 30 * 0.08);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 31 * 0.08);
    EXPECT_EQ(timings[1].confidence, 1.0f);
}

TEST_F(StreamingNemotronModelTest, TheFusedModelDecodesAndAReloadWithoutItDropsIt) {
    LogCapture logs;
    StreamingNemotronAsrManager engine;
    engine.loadModelsFrom(path("fused"));
    EXPECT_TRUE(engine.hasFusedDecoderJoint());
    EXPECT_TRUE(logs.contains("Loaded fused decoder_joint (B1) \xE2\x80\x94 merged inner-loop path enabled"));
    // The separate joint of this set never emits: the words come from the fused model.
    EXPECT_EQ(transcribe(engine, nemotronToneAudio(4, {0, 3})), "hello world");

    // Same engine, same audio. If the fused model survived the reload, the words would appear
    // again; the empty text shows that the silent separate joint is now in use.
    engine.loadModelsFrom(path("silent"));
    EXPECT_FALSE(engine.hasFusedDecoderJoint());
    EXPECT_EQ(transcribe(engine, nemotronToneAudio(4, {0, 3})), "");
}

TEST_F(StreamingNemotronModelTest, FinishDecodesEveryBufferedChunkThenThePaddedRest) {
    StreamingNemotronAsrManager engine;
    engine.loadModelsFrom(path("plain"));
    std::vector<std::string> partials;
    engine.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // Seven frames make three full chunks and one with a single frame. Slots 0, 2, 5 and 6 put one
    // tone in each, so finish alone has to run four decodes and report four partials.
    engine.appendAudio(monoBuffer(nemotronToneAudio(7, {0, 2, 5, 6})));
    EXPECT_EQ(engine.processedChunks(), 0);
    EXPECT_EQ(engine.finish(), "hello world this is");
    EXPECT_EQ(engine.processedChunks(), 4);
    EXPECT_EQ(partials.back(), "hello world this is");
    EXPECT_EQ(partials.size(), 4u);
}

TEST_F(StreamingNemotronModelTest, ProcessReturnsNothingWhileTheCallbackGetsTheTranscript) {
    StreamingNemotronAsrManager engine;
    engine.loadModelsFrom(path("plain"));
    std::vector<std::string> partials;
    engine.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // Three frames hold one whole chunk, which yields the word, and 1280 samples that stay
    // buffered. The empty return value thus doesn't mean that nothing was decoded.
    EXPECT_EQ(engine.process(monoBuffer(nemotronToneAudio(3, {1}))), "");
    EXPECT_EQ(partials, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(engine.getPartialTranscript(), "hello");
    EXPECT_EQ(engine.bufferedSampleCount(), 1280u);
}

// Holds the first callback open while a second operation runs to its end. This demands two things
// of the engine: process must not wait for a callback in progress, and the later partial must
// still arrive after the earlier one.
TEST_F(StreamingNemotronModelTest, PartialsFollowTheOrderOfTheOperationsWhenTwoThreadsFeed) {
    StreamingNemotronAsrManager engine;
    engine.loadModelsFrom(path("plain"));
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    std::vector<std::string> partials;
    // The first callback waits until the second operation has returned.
    engine.setPartialCallback([&](const std::string& text) {
        std::unique_lock lock(mutex);
        // Only the first call blocks. The flag stays set, so the delivery of the second partial
        // passes straight through.
        if (!entered) {
            entered = true;
            changed.notify_all();
            // Waiting gives up the mutex, which lets the main thread see the flag and later set
            // released.
            changed.wait(lock, [&] { return released; });
        }
        partials.push_back(text);
    });
    std::thread first([&] { engine.process(monoBuffer(nemotronToneAudio(2, {1}))); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    // Must return while the first callback is still blocked. If it waited for that callback,
    // released would never be set and the test would hang. If it delivered its own partial at
    // once, "hello world" would be recorded before "hello".
    engine.process(monoBuffer(nemotronToneAudio(2, {1})));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // Both partials have to be delivered by the time this thread ends; the vector is read without
    // the mutex afterwards.
    first.join();
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));
}

TEST_F(StreamingNemotronModelTest, TimingsContinueAfterFinishAndRestartAfterReset) {
    StreamingNemotronAsrManager engine;
    engine.loadModelsFrom(path("plain"));
    // Finishing with no audio decodes no padded chunk, as the first word below still starts at
    // 0.08 s.
    EXPECT_EQ(engine.finish(), "");
    EXPECT_TRUE(engine.lastFinishTokenTimings().empty());

    engine.process(monoBuffer(nemotronToneAudio(4, {1})));
    EXPECT_EQ(engine.getTokenTimings().size(), 1u);
    // The four frames were already used up as two chunks, so finish has nothing to pad. It hands
    // over the text and timings and clears the running ones, while lastFinishTokenTimings keeps a
    // copy.
    const auto [text, timings] = engine.finishWithTokenTimings();
    EXPECT_EQ(text, "hello");
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.08);
    EXPECT_EQ(engine.lastFinishTokenTimings(), timings);
    EXPECT_EQ(engine.getPartialTranscript(), "");
    EXPECT_TRUE(engine.getTokenTimings().empty());

    // The stream goes on: two chunks decoded, so frame 1 of the next is frame 5.
    engine.process(monoBuffer(nemotronToneAudio(2, {1})));
    ASSERT_EQ(engine.getTokenTimings().size(), 1u);
    EXPECT_DOUBLE_EQ(engine.getTokenTimings()[0].startTime, 5 * 0.08);
    // Finish keeps the encoder caches: the silent second chunk also moved the cache on, so the
    // third chunk gives the third word, "this", rather than "hello".
    EXPECT_EQ(engine.getPartialTranscript(), "this");

    // Unlike finish, reset also takes the caches and the chunk count back to the start, so the
    // same audio gives "hello" at 0.08 s again.
    engine.reset();
    EXPECT_EQ(engine.cacheLength(), 1);
    EXPECT_EQ(engine.processedChunks(), 0);
    EXPECT_TRUE(engine.getTokenTimings().empty());
    engine.process(monoBuffer(nemotronToneAudio(2, {1})));
    ASSERT_EQ(engine.getTokenTimings().size(), 1u);
    EXPECT_DOUBLE_EQ(engine.getTokenTimings()[0].startTime, 0.08);
    EXPECT_EQ(engine.getPartialTranscript(), "hello");
}

// Each case writes an encoder that loads but fails the trial run made during the load, and checks
// both the error kind and its exact text.
TEST_F(StreamingNemotronModelTest, TheProbeRefusesAnEncoderThatGivesZerosOrNothing) {
    struct Case {
        NemotronDirectoryOptions options;
        ASRError::Kind kind;
        std::string description;
    };
    const std::vector<Case> cases{
        {{.zeroEncoder = true},
         ASRError::Kind::encoderInstantiationFailed,
         "Encoder ANE program failed to instantiate: Nemotron int8 encoder returned all-zero output on a load-time "
         "probe \xE2\x80\x94 the ANE program did not instantiate (see CoreML ANEProgramProcessRequestDirect "
         "status=0x12). This is the known iPadOS cold-start failure; re-download or update the encoder model."},
        {{.encoderWithoutEncoded = true},
         ASRError::Kind::processingFailed,
         "ASR processing failed: Encoder probe produced no `encoded` output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        TemporaryDirectory directory("nemotron-probe");
        writeNemotronModelDirectory(directory.path(), small(), c.options);
        StreamingNemotronAsrManager engine;
        try {
            engine.loadModelsFrom(directory.path());
            ADD_FAILURE() << "loaded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.description);
        }
        // The models stay assigned with fresh state.
        EXPECT_EQ(engine.cacheLength(), 1);
        // An engine without models throws notInitialized here, so the absence of an exception
        // shows that the models were kept despite the failed probe.
        EXPECT_NO_THROW(engine.processBufferedAudio());
    }
}

// The new metadata is readable and only the encoder is broken, so the load fails after the new
// geometry is known. Configuration and models must change together or not at all; otherwise old
// models would be fed chunks of the new size.
TEST_F(StreamingNemotronModelTest, AReloadThatFailsAfterReadingMetadataKeepsTheLoadedSetWhole) {
    StreamingNemotronAsrManager engine;
    engine.loadModelsFrom(path("plain"));
    // Another geometry whose encoder is damaged.
    NemotronTestGeometry other = small();
    other.chunkMelFrames = 32;
    other.chunkMs = 320;
    other.encoderDim = 8;
    other.cacheChannelShape = {1, 3, 3, 4};
    TemporaryDirectory directory("nemotron-damaged");
    writeNemotronModelDirectory(directory.path(), other);
    // Overwrites the valid program. The temporary stream closes at the end of this statement, so
    // the text is on disk before the load reads it.
    std::ofstream(directory.path() / "encoder" / "encoder_int8.mlmodelc" / "model.mil") << "program(1.3) { broken";
    EXPECT_ANY_THROW(engine.loadModelsFrom(directory.path()));
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (1120ms)");
    EXPECT_EQ(engine.config().chunkSamples(), 2560);
    // Decoding proves more than the name does: the old models, tokenizer and chunk size still fit
    // each other.
    EXPECT_EQ(transcribe(engine, nemotronToneAudio(4, {1, 2})), "hello world");
}

TEST_F(StreamingNemotronModelTest, MissingFilesFailTheLoadAndUnloadedEnginesRefuseToDecode) {
    TemporaryDirectory directory("nemotron-missing");
    writeNemotronModelDirectory(directory.path(), small(), {.withoutTokenizer = true});
    StreamingNemotronAsrManager engine;
    EXPECT_THROW(engine.loadModelsFrom(directory.path()), platform::PlatformError);
    // The tokenizer is still missing, yet the error is now the model's, so the joint is loaded
    // before the tokenizer is read.
    fs::remove_all(directory.path() / "joint.mlmodelc");
    EXPECT_THROW(engine.loadModelsFrom(directory.path()), coreml::MLModelError);

    StreamingNemotronAsrManager unloaded;
    const auto audio = monoBuffer(nemotronToneAudio(3, {1}));
    for (const auto& call : std::vector<std::function<void()>>{[&] { unloaded.process(audio); },
                                                               [&] { unloaded.processBufferedAudio(); },
                                                               [&] { unloaded.finish(); }}) {
        try {
            call();
            ADD_FAILURE() << "decoded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
    }
    // The refused process call must not leave its audio behind, or a later load would decode
    // samples the caller was told had failed.
    EXPECT_EQ(unloaded.bufferedSampleCount(), 0u);
    // Queueing needs no models: 3 frames of 1280 samples are accepted.
    unloaded.appendAudio(audio);
    EXPECT_EQ(unloaded.bufferedSampleCount(), 3840u);
    unloaded.reset();
    EXPECT_EQ(unloaded.cacheLength(), 1);

    LogCapture logs;
    unloaded.cleanup();
    // Reset gives fresh state with length 1 even without models, whereas cleanup leaves no state
    // at all, hence no length.
    EXPECT_EQ(unloaded.cacheLength(), std::nullopt);
    EXPECT_TRUE(logs.contains("StreamingNemotronAsrManager resources cleaned up"));
}

TEST_F(StreamingNemotronModelTest, TheHubRoadLoadsTheRepositoryFolderOffline) {
    TemporaryDirectory home;
    const fs::path folder = home.path() / Repo(Repo::nemotronStreaming560).folderName();
    writeNemotronModelDirectory(folder, small());
    // Offline mode is global to the process. Both the normal path and the catch block switch it
    // off, since later tests would otherwise inherit it.
    ModelHub::setOfflineMode(true);
    StreamingNemotronAsrManager engine(nullptr, NemotronChunkSize::ms560);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    try {
        engine.loadModelsTo(home.path(), configuration, nullptr);
    } catch (...) {
        ModelHub::setOfflineMode(false);
        throw;
    }
    ModelHub::setOfflineMode(false);
    // Compares pointers: the engine must adopt the very object passed to the load.
    EXPECT_EQ(engine.configuration(), configuration);
    EXPECT_EQ(transcribe(engine, nemotronToneAudio(2, {0})), "hello");

    TemporaryDirectory dataHome;
    // Has to be set before loadModels, which gets no directory and finds its folder under this
    // variable.
    ScopedEnv xdg("XDG_DATA_HOME", dataHome.path().string());
    writeNemotronModelDirectory(dataHome.path() / "Ostrelline/Models/nemotron-streaming/2240ms", small());
    ModelHub::setOfflineMode(true);
    StreamingNemotronAsrManager byDefault;
    try {
        byDefault.loadModels();
    } catch (...) {
        ModelHub::setOfflineMode(false);
        throw;
    }
    ModelHub::setOfflineMode(false);
    // The folder is named for 2240 ms but its metadata says 1120, and the metadata wins.
    EXPECT_EQ(byDefault.displayName(), "Nemotron 0.6B (1120ms)");
}

}  // namespace
}  // namespace ostrelline
