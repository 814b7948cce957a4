// The streaming Sortformer diarizer: mel framing and chunking, sessions, whole recordings, enrolment, failures, and a
// written model streaming a two-speaker recording through the runtime.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/SortformerDiarizer.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerFeatureLoader.hpp"
#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"
#include "tests/Ostrelline/EndToEndDiarization/MelBands.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/MilPackageWriter.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using velmora::testsupport::LogCapture;

/// The streaming contract with scripted values: every one of the 242 output frames (cache, FIFO, chunk) holds
/// `values(call)`, the chunk length is the mel length divided by 8 (rounded up), the embeddings are zero. It
/// records each call's lengths and chunk features; `beforeCall` may throw or cancel.
struct StreamModel {
    using Values = std::function<std::array<float, 4>(int call)>;
    // Guards the three record vectors while the handler appends to them and calls() counts them.
    std::mutex mutex;
    // One entry per call in call order, including calls that beforeCall makes fail, because
    // recording comes first. A retried chunk therefore appears twice.
    std::vector<std::int64_t> chunkLengths, fifoLengths;
    // The whole fixed-size input of each call, 112 x 128 = 14336 values, zero padding included.
    std::vector<std::vector<float>> chunks;
    // May be replaced between calls; it gets the zero-based index of the call just recorded.
    std::function<void(int call)> beforeCall;
    std::shared_ptr<velmora::testsupport::ScriptedModel> model;

    // The handler keeps a pointer to this object, so a StreamModel must outlive every diarizer
    // that can still run its model; the tests declare it first for that reason. Metadata defaults
    // to none and matters only to the check of the model's lengths against the configuration.
    explicit StreamModel(Values values = [](int) { return std::array<float, 4>{0.9f, 0.1f, 0.1f, 0.1f}; },
                         std::map<std::string, std::string> metadata = {}) {
        coreml::MLModelDescription description;
        description.metadata.creatorDefined = std::move(metadata);
        model = std::make_shared<velmora::testsupport::ScriptedModel>(
            description, [this, values](const coreml::MLFeatureProvider& inputs) {
                int call = 0;
                {
                    std::lock_guard lock(mutex);
                    // The size before appending is the index of this call, so the first call gets
                    // 0.
                    call = static_cast<int>(chunkLengths.size());
                    chunkLengths.push_back(inputs.multiArrayValue("chunk_lengths")->intValue(0));
                    fifoLengths.push_back(inputs.multiArrayValue("fifo_lengths")->intValue(0));
                    chunks.push_back(inputs.multiArrayValue("chunk")->toFloats());
                }
                // Runs after the lock is released, so the hook may itself use calls() without
                // deadlocking on the non-recursive mutex. Throwing here leaves the call recorded
                // but without output.
                if (beforeCall) beforeCall(call);
                const auto frame = values(call);
                std::vector<float> preds;
                // 242 is 188 cache + 40 FIFO + 14 chunk frames. With all of them equal, the result
                // does not depend on where the chunk's frames start as cache and FIFO fill up.
                for (int f = 0; f < 242; ++f) preds.insert(preds.end(), frame.begin(), frame.end());
                // Rounding up gives (104 + 7) / 8 = 13 output frames for a first chunk without
                // left context and (112 + 7) / 8 = 14 for a full one.
                const std::int64_t length = (chunkLengths.back() + 7) / 8;
                auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
                out->set("speaker_preds", MLMultiArray::fromValues({1, 242, 4}, MLMultiArrayDataType::float32, preds));
                out->set("chunk_pre_encoder_lengths",
                         MLMultiArray::fromValues({1}, MLMultiArrayDataType::int32, {static_cast<float>(length)}));
                // Always 14 rows, the capacity of a full chunk, even when the reported length is
                // 13.
                out->set("chunk_pre_encoder_embs", MLMultiArray::fromValues({1, 14, 512}, MLMultiArrayDataType::float32,
                                                                            std::vector<float>(14 * 512, 0.0f)));
                return out;
            });
    }
    int calls() {
        std::lock_guard lock(mutex);
        return static_cast<int>(chunkLengths.size());
    }
};

// The same configuration goes to the diarizer and to the models, so only the model's metadata can
// disagree with it. The stream is held by reference from the model's handler and has to stay alive
// as long as the result is used.
std::unique_ptr<SortformerDiarizer> readyDiarizer(StreamModel& stream,
                                                  SortformerConfig config = SortformerConfig::fastV2_1()) {
    auto diarizer = std::make_unique<SortformerDiarizer>(config);
    diarizer->initialize(SortformerModels(config, stream.model, 0.0));
    return diarizer;
}

/// A slowly varying test signal of `count` samples.
std::vector<float> signal(std::size_t count, std::size_t offset = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = 0.3f * std::sin(static_cast<float>(i + offset) * 0.05f) +
                     0.05f * std::sin(static_cast<float>(i + offset) * 1.3f);
    return samples;
}

/// Feeds `samples` in pieces of 997 without processing.
void feed(SortformerDiarizer& diarizer, const std::vector<float>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 997)
        diarizer.addAudio(std::span(samples).subspan(at, std::min<std::size_t>(997, samples.size() - at)));
}

// One slot at `level`, the other three at 0.1. The slot must be 0 to 3, as it indexes the array
// unchecked.
std::array<float, 4> active(int slot, float level = 0.9f) {
    std::array<float, 4> values{0.1f, 0.1f, 0.1f, 0.1f};
    values[static_cast<std::size_t>(slot)] = level;
    return values;
}

}  // namespace

// The number of streamed frames after n >= 200 samples is 1 + (n - 200) / 160, rounded down. The
// first chunk needs (6 + 7) x 8 = 104 frames, having no left context, so 200 + 103 x 160 = 16680
// samples. Each later chunk needs 48 more frames, 7680 samples.
TEST(SortformerDiarizer, MelFramesAndChunks) {
    // 199 samples make no frame, 200 the first, each further 160 one more (also without models).
    SortformerDiarizer plain;
    const std::vector<float> samples = signal(16680 + 7680);
    struct Step {
        std::size_t add;
        std::int64_t frames;
    };
    std::size_t fed = 0;
    // The running totals are 199, 200, 359, 360 and 520 samples, which puts a check on either side
    // of the first two frame boundaries.
    for (const Step& step : std::vector<Step>{{199, 0}, {1, 1}, {159, 1}, {1, 2}, {160, 3}}) {
        plain.addAudio(std::span(samples).subspan(fed, step.add));
        fed += step.add;
        EXPECT_EQ(plain.melFramesEmitted(), step.frames) << fed;
    }

    StreamModel stream;
    const auto diarizer = readyDiarizer(stream);
    // One sample short of the first chunk: 103 frames are ready, so process() has nothing to run.
    // The single sample added next completes frame 104.
    feed(*diarizer, std::vector<float>(samples.begin(), samples.begin() + 16679));
    EXPECT_FALSE(diarizer->process().has_value());
    const auto first = diarizer->process(std::span(samples).subspan(16679, 1), std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    // Of the 13 output frames, the 6 of the core are final; the 7 of the right context are
    // tentative because the next chunk predicts them again.
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);
    // While streaming, only finalized frames count as processed.
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);

    feed(*diarizer, std::vector<float>(samples.begin() + 16680, samples.end()));
    const auto second = diarizer->process();
    ASSERT_TRUE(second.has_value());
    // The second chunk starts where the finalized frames ended, so it replaces the 7 tentative
    // ones instead of following them.
    EXPECT_EQ(second->chunkResult.startFrame, 6);
    // The second length is 8 left + 48 core + 56 right = 112 mel frames.
    EXPECT_EQ(stream.chunkLengths, (std::vector<std::int64_t>{104, 112}));
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 12);

    // The streamed frames are those of the whole recording with centred framing, bit for bit: the first chunk
    // has frames 0–103, the second 40–151 (8 frames of left context).
    const SortformerFeatureLoader whole(SortformerConfig::fastV2_1(), samples);
    // The centred count for 24360 samples is 1 + 24360 / 160 = 153, enough for the second chunk's
    // end at 152. The check also keeps the iterators below inside featSeq.
    ASSERT_GE(whole.featLength, 152);
    // Half-open range of frames, 128 mel values each, stored frame after frame.
    const auto frames = [&](std::int64_t from, std::int64_t to) {
        return std::vector<float>(whole.featSeq.begin() + from * 128, whole.featSeq.begin() + to * 128);
    };
    EXPECT_EQ(std::vector<float>(stream.chunks[0].begin(), stream.chunks[0].begin() + 104 * 128), frames(0, 104));
    // The model input has a fixed 112 frames, so the 8 that the first chunk lacks must be zeros at
    // the end, not at the front.
    EXPECT_EQ(std::vector<float>(stream.chunks[0].begin() + 104 * 128, stream.chunks[0].end()),
              std::vector<float>(8 * 128, 0.0f));
    // The core of the second chunk starts at frame 48; less 8 frames of left context, that is 40.
    EXPECT_EQ(stream.chunks[1], frames(40, 152));
}

TEST(SortformerDiarizer, RatesAndUnready) {
    SortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    // Compared exactly, so the expectation has to widen the float 0.08f first; 1.0 / 0.08 in
    // double gives a slightly different number.
    EXPECT_EQ(*diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.08f));

    const auto error = hubtest::thrown<SortformerError>([&] { diarizer.process(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Sortformer diarizer not initialized. Call initialize() first.");
    // Each of these calls passes some audio or needs none, so the missing models are the reason
    // for the refusal. Empty audio is answered earlier in enrollSpeaker.
    EXPECT_THROW(diarizer.finalizeSession(), SortformerError);
    EXPECT_THROW(diarizer.processComplete(signal(100), std::nullopt, std::nullopt, true, {}), SortformerError);
    EXPECT_THROW(diarizer.enrollSpeaker(signal(100), std::nullopt, "a", false), SortformerError);
    // process(samples:) buffers before it fails.
    EXPECT_THROW(diarizer.process(signal(360), std::nullopt), SortformerError);
    // 1 + (360 - 200) / 160 = 2. The two signals of 100 samples given to the refused calls above
    // were not buffered: with them the stream would hold 560 samples and 3 frames.
    EXPECT_EQ(diarizer.melFramesEmitted(), 2);

    struct Row {
        std::optional<double> rate;
        std::size_t count;
        std::int64_t frames;
    };
    // No rate means the target rate. One second gives 1 + (16000 - 200) / 160 = 99 frames, rounded
    // down, and 48000 samples at 48 kHz must be resampled to the same count.
    for (const Row& row : std::vector<Row>{{std::nullopt, 16000, 99}, {16000.0, 16000, 99}, {48000.0, 48000, 99}}) {
        // Without it the samples of the previous row would add to the count.
        diarizer.reset();
        diarizer.addAudio(signal(row.count), row.rate);
        EXPECT_EQ(diarizer.melFramesEmitted(), row.frames) << row.count;
    }
}

// One diarizer goes through several sessions separated by reset(). The model's call count and the
// captured log run on across them, so later checks are relative or cumulative.
TEST(SortformerDiarizer, EndingASession) {
    LogCapture logs;
    StreamModel stream;
    const auto diarizer = readyDiarizer(stream);

    // After a process() that ran every chunk, the tentative frames become finalized.
    feed(*diarizer, signal(16680));
    ASSERT_TRUE(diarizer->process().has_value());
    const auto update = diarizer->finalizeSession();
    ASSERT_TRUE(update.has_value());
    // The update holds only the frames that were still tentative; the 6 finalized before are not
    // reported again, giving 6 + 7 = 13 in all.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 13);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 13);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    // A second call has nothing left to finalize and returns no update instead of failing.
    EXPECT_FALSE(diarizer->finalizeSession().has_value());

    // Audio afterwards is dropped with one warning per stream, until reset().
    diarizer->addAudio(signal(5000));
    EXPECT_FALSE(diarizer->process(signal(5000), std::nullopt).has_value());
    EXPECT_EQ(logs.count("Audio added after finalizeSession is ignored; call reset() to start a new session"), 1u);
    // Finalizing needed no further inference, and the audio dropped afterwards started none.
    EXPECT_EQ(stream.calls(), 1);
    diarizer->reset();
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    diarizer->addAudio(signal(5000));
    // Counted from an empty buffer: 1 + (5000 - 200) / 160 = 31, so neither the old session nor
    // the dropped audio contributes.
    EXPECT_EQ(diarizer->melFramesEmitted(), 31);

    // No audio at all: no update, but the session is finalized.
    diarizer->reset();
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
    diarizer->addAudio(signal(500));
    // One warning from the first session plus one from this one, which shows that reset() re-arms
    // the warning.
    EXPECT_EQ(logs.count("Audio added after finalizeSession is ignored"), 2u);

    // A stream of 1 s yields no probabilities, also after finalizing.
    diarizer->reset();
    // 99 frames are 5 short of the first chunk's 104, and the end padding does not close that gap.
    EXPECT_FALSE(diarizer->process(signal(16000), std::nullopt).has_value());
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);

    // The end padding completes a chunk whose right context was still open.
    diarizer->reset();
    const int before = stream.calls();
    // 16520 samples give 103 frames, one short of the first chunk, so the inference happens only
    // in finalizeSession().
    diarizer->addAudio(signal(16680 - 160));
    EXPECT_FALSE(diarizer->process().has_value());
    const auto padded = diarizer->finalizeSession();
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(stream.calls(), before + 1);
    // The chunk ran during finalizing, so this update carries its 6 core frames and the 7
    // right-context frames together.
    EXPECT_EQ(padded->chunkResult.finalizedFrameCount, 13);
}

// A mismatch is reported, not refused: the diarizer still becomes available. The model's side of
// the comparison comes from its metadata, where only the FIFO, 188 against 40, differs in the
// first half.
TEST(SortformerDiarizer, ConfigMismatchIsLogged) {
    LogCapture logs;
    StreamModel mismatched([](int) { return active(0); },
                           {{"chunk_len", "6"}, {"chunk_left_context", "1"}, {"chunk_right_context", "7"},
                            {"fifo_len", "188"}, {"spkcache_len", "188"}});
    const auto diarizer = readyDiarizer(mismatched);
    EXPECT_TRUE(diarizer->isAvailable());
    const auto records = logs.records();
    // The record itself is looked up because its level is checked too, not just its text.
    const auto found = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.message.find("Sortformer config mismatch") != std::string::npos;
    });
    ASSERT_NE(found, records.end());
    EXPECT_EQ(found->level, platform::os::LogLevel::error);
    EXPECT_EQ(found->message,
              "Sortformer config mismatch — diarizer config does not match the loaded model. This produces incorrect "
              "and much slower diarization. diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188) "
              "vs model(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=188, spkcacheLen=188). Construct "
              "SortformerDiarizer with the SortformerConfig matching the model variant.");
    EXPECT_TRUE(logs.contains("Sortformer initialized with pre-loaded models"));

    logs.clear();
    StreamModel matching([](int) { return active(0); },
                         {{"chunk_len", "6"}, {"chunk_left_context", "1"}, {"chunk_right_context", "7"},
                          {"fifo_len", "40"}, {"spkcache_len", "188"}});
    // Initialising is all that is needed for the log, so the diarizer is discarded at once.
    readyDiarizer(matching);
    EXPECT_FALSE(logs.contains("Sortformer config mismatch"));
}

// Enrolled speakers survive into a whole recording by default only if no audio has been streamed
// since; an explicit choice overrides that either way. Two signs are read: the FIFO length of the
// recording's first inference, and the name on the speaker's slot.
TEST(SortformerDiarizer, WholeRecordingKeepRules) {
    StreamModel stream([](int) { return active(2); });
    const auto diarizer = readyDiarizer(stream);
    const std::vector<float> recording = signal(3 * 16000);
    // Returns the slot with this name or -1, which no real slot uses.
    const auto named = [&](const std::string& name) {
        for (const auto& [slot, speaker] : diarizer->timeline()->speakers())
            if (speaker->name() == name) return slot;
        return std::int64_t{-1};
    };
    struct Row {
        bool streamFirst;
        std::optional<bool> keep;
        bool kept;
    };
    for (const Row& row : std::vector<Row>{{false, std::nullopt, true}, {true, std::nullopt, false},
                                           {true, true, true}, {false, false, false}}) {
        diarizer->reset();
        ASSERT_TRUE(diarizer->enrollSpeaker(signal(32000), std::nullopt, "alice", false));
        // Buffered audio alone counts as a started stream; 1000 samples are far too few for a
        // chunk.
        if (row.streamFirst) diarizer->addAudio(signal(1000));
        // Taken after enrolment, so it is the index of the recording's first inference in the
        // recorded lengths.
        const int first = stream.calls();
        diarizer->processComplete(recording, std::nullopt, row.keep, true, {});
        EXPECT_EQ(stream.fifoLengths.at(static_cast<std::size_t>(first)) > 0, row.kept) << row.streamFirst;
        EXPECT_EQ(named("alice"), row.kept ? 2 : -1) << row.streamFirst;
        // One speaker in either case, as the recording itself activates slot 2: either it is still
        // alice, or a new one without her name.
        EXPECT_EQ(diarizer->timeline()->speakers().size(), 1u);
    }

    // The tail stays tentative unless the recording is finalized on completion.
    const auto open = diarizer->processComplete(recording, std::nullopt, false, false, {});
    EXPECT_EQ(open, diarizer->timeline());
    EXPECT_EQ(open->numTentativeFrames(), 7);
    // For a whole recording the processed count includes the tentative tail, unlike in streaming,
    // and finalizing later changes the state of the 7 frames but not the total.
    const std::int64_t total = open->numFrames();
    EXPECT_EQ(diarizer->numFramesProcessed(), total);
    const auto closed = diarizer->processComplete(recording, std::nullopt, false, true, {});
    EXPECT_EQ(closed->numTentativeFrames(), 0);
    EXPECT_EQ(closed->numFinalizedFrames(), total);
}

// Ten seconds give 1 + 160000 / 160 = 1001 frames. Chunks fit while 104 + 48 x (k - 1) <= 1001, so
// k = 19, and the output is 19 x 6 + 7 = 121 frames with 4 probabilities each, 484 in all.
TEST(SortformerDiarizer, WholeRecordingProgressAndDebug) {
    StreamModel stream;
    SortformerConfig config = SortformerConfig::fastV2_1();
    config.debugMode = true;
    const auto diarizer = readyDiarizer(stream, config);
    std::vector<std::array<std::int64_t, 3>> progress;
    velmora::testsupport::StdoutCapture out;
    const auto timeline = diarizer->processComplete(
        signal(10 * 16000), std::nullopt, std::nullopt, true,
        [&](std::int64_t done, std::int64_t total, std::int64_t chunks) { progress.push_back({done, total, chunks}); });
    const std::string printed = out.finish();
    ASSERT_EQ(progress.size(), 19u);  // 1001 centred mel frames
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // Progress advances by one core, 48 x 160 = 7680 samples, per chunk. It ends at 19 x 7680
        // = 145920, so a caller must not wait for it to reach the total of 160000.
        EXPECT_EQ(progress[i][0], static_cast<std::int64_t>(i + 1) * 7680);
        EXPECT_EQ(progress[i][1], 160000);
        EXPECT_EQ(progress[i][2], static_cast<std::int64_t>(i + 1));
    }
    EXPECT_NE(printed.find("[DEBUG] Phase 2 complete: diarizerChunks=19, totalProbs=484, totalFrames=121\n"),
              std::string::npos);
    EXPECT_EQ(timeline->numFinalizedFrames(), 121);

    // Empty audio is an empty timeline; a file is read and converted first.
    EXPECT_EQ(diarizer->processComplete(std::vector<float>{}, std::nullopt, std::nullopt, true, {})->numFrames(), 0);
    EXPECT_ANY_THROW(diarizer->processComplete(fs::path("/nonexistent.wav"), std::nullopt, true, {}));
    velmora::testsupport::TemporaryDirectory tmp;
    const fs::path wav = tmp.path() / "recording.wav";
    velmora::testsupport::writeAudioFile(wav, {signal(10 * 16000)}, 16000);
    // The overload for files takes no rate, since the file states its own; the result must match
    // the one from samples.
    EXPECT_EQ(diarizer->processComplete(wav, std::nullopt, true, {})->numFinalizedFrames(), 121);
}

TEST(SortformerDiarizer, EnrolmentLengthsAndNames) {
    LogCapture logs;
    // Without models, empty audio is refused before anything else.
    SortformerDiarizer unready;
    // Null with a log entry, where non-empty audio without models throws.
    EXPECT_EQ(unready.enrollSpeaker({}, std::nullopt, "x", false), nullptr);
    EXPECT_TRUE(logs.contains("Failed to enroll speaker named 'x' because no speech detected"));

    // The handler captures this by reference, so assigning it later changes which speaker the
    // model hears next.
    int slot = 1;
    StreamModel stream([&](int) { return active(slot); });
    const auto diarizer = readyDiarizer(stream);
    struct Row {
        std::size_t samples;
        int calls;
    };
    // The limit is exact to one sample: 16368 samples run one inference and enrol a speaker, 16367
    // run none and return null.
    for (const Row& row : std::vector<Row>{{16368, 1}, {16367, 0}, {8000, 0}}) {
        diarizer->reset();
        logs.clear();
        const int before = stream.calls();
        const auto speaker = diarizer->enrollSpeaker(signal(row.samples), std::nullopt, std::nullopt, false);
        EXPECT_EQ(stream.calls() - before, row.calls) << row.samples;
        EXPECT_EQ(speaker != nullptr, row.calls == 1) << row.samples;
        EXPECT_EQ(logs.contains("Failed to enroll speaker (no name): not enough audio was provided. Please provide at "
                                "least 1.04 seconds of speech."),
                  row.calls == 0);
    }

    // Alice takes slot 1; Bob matching the same slot is refused unless overwriting is allowed.
    diarizer->reset();
    // 20000 samples are enough for one chunk; its 6 finalized frames in slot 1 leave segments for
    // the enrolment to clear.
    feed(*diarizer, signal(20000));
    diarizer->process();
    ASSERT_TRUE(diarizer->timeline()->hasSegments());
    logs.clear();
    const auto alice = diarizer->enrollSpeaker(signal(32000), std::nullopt, "alice", false);
    ASSERT_TRUE(alice);
    EXPECT_TRUE(logs.contains("Trying to enroll a speaker while timeline has segments; timeline will be reset"));
    EXPECT_EQ(alice->index(), 1);
    // Enrolment audio is not part of the session, so time starts at 0 again although the model has
    // run.
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    // The check stops at the FIFO length on purpose, leaving that number open; the cache is still
    // empty after two seconds.
    EXPECT_TRUE(logs.contains("Enrolled speaker named 'alice' with 32000 samples (2.0s), spkcache=0, fifo="));

    EXPECT_EQ(diarizer->enrollSpeaker(signal(32000), std::nullopt, "bob", false), nullptr);
    EXPECT_TRUE(logs.contains("Failed to enroll speaker named 'bob': diarizer matched existing speaker 'alice' at "
                              "index 1 and overwritingAssignedSpeakerName=false"));
    // The refusal must leave the existing name untouched.
    EXPECT_EQ(alice->name(), "alice");
    const auto bob = diarizer->enrollSpeaker(signal(32000), std::nullopt, "bob", true);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->name(), "bob");
    EXPECT_TRUE(logs.contains("Newly-enrolled speaker named 'bob' will overwrite the old one named alice at index 1"));

    // A second speaker in another slot joins; the timeline keeps exactly the enrolled speakers, no segments.
    slot = 3;
    const auto carol = diarizer->enrollSpeaker(signal(32000), std::nullopt, "carol", false);
    ASSERT_TRUE(carol);
    EXPECT_EQ(carol->index(), 3);
    const auto speakers = diarizer->timeline()->speakers();
    EXPECT_EQ(speakers.size(), 2u);
    // Slot 1 kept the overwriting name, and neither the refused attempt nor the overwriting added
    // an entry.
    EXPECT_EQ(speakers.at(1)->name(), "bob");
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);

    // No slot above the threshold: no speech; equal slots: the lowest wins.
    StreamModel silent([](int) { return std::array<float, 4>{0.1f, 0.1f, 0.1f, 0.1f}; });
    logs.clear();
    EXPECT_EQ(readyDiarizer(silent)->enrollSpeaker(signal(32000), std::nullopt, "d", false), nullptr);
    EXPECT_TRUE(logs.contains("Failed to enroll speaker named 'd' because no speech detected"));
    StreamModel tie([](int) { return std::array<float, 4>{0.1f, 0.1f, 0.9f, 0.9f}; });
    // The diarizer is a temporary that ends with this statement, so the returned speaker has to
    // remain valid without it.
    const auto tied = readyDiarizer(tie)->enrollSpeaker(signal(32000), std::nullopt, "e", false);
    ASSERT_TRUE(tied);
    EXPECT_EQ(tied->index(), 2);
}

// Progress is kept chunk by chunk in streaming, whereas a whole recording or an enrolment is
// dropped as a unit. The input of 16680 + 2 x 7680 = 32040 samples gives 200 mel frames, exactly
// three chunks.
TEST(SortformerDiarizer, FailuresKeepEarlierChunks) {
    // Three chunks are ready; the third inference fails: the first two reach the timeline, and the failed chunk
    // runs again on the next call.
    bool failing = true;
    StreamModel stream;
    stream.beforeCall = [&](int call) {
        if (call == 2 && failing) throw SortformerError::inferenceFailed("scripted");
    };
    const auto diarizer = readyDiarizer(stream);
    feed(*diarizer, signal(16680 + 2 * 7680));
    EXPECT_THROW(diarizer->process(), SortformerError);
    // Two chunks of 6 finalized frames, plus the second chunk's 7 tentative ones, which stay
    // visible despite the exception.
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 12);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 12);
    failing = false;
    const auto retried = diarizer->process();
    ASSERT_TRUE(retried.has_value());
    EXPECT_EQ(retried->chunkResult.startFrame, 12);
    EXPECT_EQ(diarizer->numFramesProcessed(), 18);
    // The third entry is the failed call and the fourth its repetition, with the same length
    // because the mel frames were not consumed.
    EXPECT_EQ(stream.chunkLengths, (std::vector<std::int64_t>{104, 112, 112, 112}));

    // Cancelled after the second inference: two chunks delivered, the third waits for the next call.
    platform::CancellationToken token;
    StreamModel cancelling;
    cancelling.beforeCall = [&](int call) {
        // The second inference still returns normally; the cancellation is noticed before a third
        // one starts.
        if (call == 1) token.cancel();
    };
    const auto cancelled = readyDiarizer(cancelling);
    feed(*cancelled, signal(16680 + 2 * 7680));
    {
        // The token applies only inside this block, so the later process() call runs although the
        // token stays cancelled.
        platform::CancellationScope scope(token);
        EXPECT_THROW(cancelled->process(), platform::CancellationError);
    }
    EXPECT_EQ(cancelling.calls(), 2);
    EXPECT_EQ(cancelled->numFramesProcessed(), 12);
    EXPECT_EQ(cancelled->process()->chunkResult.startFrame, 12);

    // A failing whole recording leaves the timeline reset, without its earlier frames.
    failing = true;
    diarizer->reset();
    stream.beforeCall = [&](int call) {
        // Calls 0 to 3 are used up above and call 4 is the streamed chunk below, so the failure
        // hits the recording's first inference.
        if (call >= 5 && failing) throw SortformerError::inferenceFailed("scripted");
    };
    feed(*diarizer, signal(16680));
    diarizer->process();
    // Makes sure there are frames to lose; otherwise the empty timeline below would prove nothing.
    ASSERT_GT(diarizer->timeline()->numFrames(), 0);
    EXPECT_THROW(diarizer->processComplete(signal(48000), std::nullopt, std::nullopt, true, {}), SortformerError);
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);

    // A failing enrolment leaves no segments and the earlier speakers.
    failing = false;
    diarizer->reset();
    ASSERT_TRUE(diarizer->enrollSpeaker(signal(32000), std::nullopt, "alice", false));
    // The hook from the previous part is still installed and the index is past 5, so the next
    // inference fails.
    failing = true;
    EXPECT_THROW(diarizer->enrollSpeaker(signal(32000), std::nullopt, "bob", false), SortformerError);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    ASSERT_EQ(diarizer->timeline()->speakers().size(), 1u);
    EXPECT_EQ(diarizer->timeline()->speakers().begin()->second->name(), "alice");
}

namespace {


/// The fastV2_1 contract with outputs independent of the frame's position: every output frame of speaker 0 is
/// sigmoid(mean over mel frames 8–55 of the chunk of (band a − band b) − 2), speaker 1 the same with the bands
/// swapped, speakers 2 and 3 never active; embeddings are a projection of each group of 8 mel frames.
void sortformerDiarizerBuildStreamingModel(testsupport::ModelBuilder& model, std::int64_t bandA, std::int64_t bandB) {
    using testsupport::lit::boolean;
    using testsupport::lit::i32;
    using testsupport::lit::ints;
    // The cache and FIFO inputs are declared because the diarizer passes them, but no operation
    // reads them. The probabilities depend on the current chunk alone, which makes the expected
    // segments predictable.
    auto& f = model.function();
    auto chunk = f.input("chunk", "fp32", {1, 112, 128});
    auto lengths = f.input("chunk_lengths", "int32", {1});
    f.input("spkcache", "fp32", {1, 188, 512});
    f.input("spkcache_lengths", "int32", {1});
    f.input("fifo", "fp32", {1, 40, 512});
    f.input("fifo_lengths", "int32", {1});
    // Frames 8 to 55 are the 6 core output frames of a full chunk. Without left context in the
    // first chunk, the window lies 8 frames later than the core.
    auto core = f.op("slice_by_index", {{"x", chunk}, {"begin", ints({0, 8, 0})}, {"end", ints({1, 56, 128})}}, "fp32",
                     {1, 48, 128});
    auto mean = f.op("reduce_mean", {{"x", core}, {"axes", ints({1})}, {"keep_dims", boolean(true)}}, "fp32",
                     {1, 1, 128});
    // Weights are stored row by row, 128 per speaker, so speaker 1 starts at 128. The two bands
    // must differ, or the second assignment would overwrite the first. Rows 2 and 3 stay zero.
    std::vector<double> w(4 * 128, 0.0);
    w[static_cast<std::size_t>(bandA)] = 1.0;
    w[static_cast<std::size_t>(bandB)] = -1.0;
    w[static_cast<std::size_t>(128 + bandB)] = 1.0;
    w[static_cast<std::size_t>(128 + bandA)] = -1.0;
    // With equal bands, as in silence, speakers 0 and 1 get sigmoid(-2), about 0.12, which is
    // inactive. Speakers 2 and 3 get sigmoid(-8), about 0.0003, whatever the input.
    auto logits = f.op("linear",
                       {{"x", mean},
                        {"weight", f.constant("fp32", {4, 128}, w)},
                        {"bias", f.constant("fp32", {4}, {-2, -2, -8, -8})}},
                       "fp32", {1, 1, 4});
    auto probs = f.op("sigmoid", {{"x", logits}}, "fp32", {1, 1, 4});
    // Adding zeros only serves to broadcast the single frame to all 242 output frames.
    f.output(f.op("add", {{"x", probs}, {"y", f.constant("fp32", {1, 242, 4}, std::vector<double>(242 * 4, 0.0))}},
                  "fp32", {1, 242, 4}, "speaker_preds"));
    auto rounded = f.op("add", {{"x", lengths}, {"y", i32(7)}}, "int32", {1});
    f.output(f.op("floor_div", {{"x", rounded}, {"y", i32(8)}}, "int32", {1}, "chunk_pre_encoder_lengths"));
    // 112 x 128 values regroup as 14 x 1024, one row for each 8 mel frames.
    auto groups = f.op("reshape", {{"x", chunk}, {"shape", ints({1, 14, 1024})}}, "fp32", {1, 14, 1024});
    std::vector<double> projection(512 * 1024);
    // A fixed pattern between -0.006 and 0.006, so the embeddings are non-zero and the same in
    // every run.
    for (std::size_t i = 0; i < projection.size(); ++i) projection[i] = ((i * 7919) % 13) * 1e-3 - 6e-3;
    f.output(f.op("linear", {{"x", groups}, {"weight", f.constant("fp32", {512, 1024}, projection)}}, "fp32",
                  {1, 14, 512}, "chunk_pre_encoder_embs"));
    // The values of the default configuration, so that loading reports no mismatch.
    model.setUserDefined("chunk_len", "6");
    model.setUserDefined("chunk_left_context", "1");
    model.setUserDefined("chunk_right_context", "7");
    model.setUserDefined("fifo_len", "40");
    model.setUserDefined("spkcache_len", "188");
}

}  // namespace

TEST(SortformerDiarizer, WrittenModelStreamsTwoSpeakers) {
    velmora::testsupport::TemporaryDirectory tmp;
    testsupport::ModelBuilder model;
    sortformerDiarizerBuildStreamingModel(model, diarizationtest::sortformerBandOf(32), diarizationtest::sortformerBandOf(96));  // 1000 Hz and 3000 Hz
    const fs::path package = testsupport::writePackage(model, tmp.path() / "Sortformer.mlpackage");

    // Speaker A (1 kHz) 0–8 s, silence to 10 s, speaker B (3 kHz) 10–20 s, fed in pieces of 0.25 s.
    std::vector<float> audio(20 * 16000, 0.0f);
    const double pi = 3.14159265358979;
    // Samples from 8 s up to 10 s match neither branch and keep the zeros they were created with.
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        if (t < 8.0) audio[i] = static_cast<float>(0.3 * std::sin(2 * pi * 1000 * t));
        else if (t >= 10.0) audio[i] = static_cast<float>(0.3 * std::sin(2 * pi * 3000 * t));
    }
    LogCapture logs;
    SortformerDiarizer diarizer;
    diarizer.initialize(package, coreml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(logs.contains("Sortformer config mismatch"));
    EXPECT_TRUE(logs.contains("Sortformer initialized in "));
    // 320000 samples divide evenly into 80 pieces, so the fixed subspan stays in range. A piece
    // adds only 25 mel frames where a chunk needs 48, so many calls yield no update; the timeline
    // collects the rest.
    for (std::size_t at = 0; at < audio.size(); at += 4000)
        diarizer.process(std::span(audio).subspan(at, 4000), 16000.0);
    diarizer.finalizeSession();

    // A void lambda, as ASSERT macros return without a value; a failed one leaves only the lambda.
    const auto check = [](const DiarizerTimeline& timeline) {
        const auto speakers = timeline.speakers();
        ASSERT_EQ(speakers.size(), 2u);
        const auto a = speakers.at(0)->finalizedSegments();
        const auto b = speakers.at(1)->finalizedSegments();
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_NEAR(a[0].startTime(), 0.0, 0.1);
        // The model averages a whole core, so a change of speaker is only resolved to about one
        // chunk, 6 x 0.08 = 0.48 s, hence the tolerance of 0.6.
        EXPECT_NEAR(a[0].endTime(), 8.0, 0.6);
        EXPECT_NEAR(b[0].startTime(), 10.0, 0.6);
        // The tail shorter than a chunk gives no output: 2001 frames make 40 chunks and 247 output
        // frames, ending near 19.8 s.
        EXPECT_GT(b[0].endTime(), 19.0);
    };
    check(*diarizer.timeline());
    // Read now, because the whole recording below replaces the session and its count.
    const std::int64_t streamed = diarizer.numFramesProcessed();
    // Twenty seconds produce far more than the 40 frames the FIFO holds, so older ones must have
    // moved into the cache.
    EXPECT_GT(diarizer.state().spkcacheLength, 0);

    // The whole recording at once finds the same two speakers.
    check(*diarizer.processComplete(audio, std::nullopt, false, true, {}));
    // Both ways may differ at the end by up to two output frames, 0.16 s.
    EXPECT_NEAR(static_cast<double>(diarizer.numFramesProcessed()), static_cast<double>(streamed), 2.0);
}

}  // namespace ostrelline
