// The LS-EEND diarizer over a scripted model: warm-up frames, sessions without and with a model, whole recordings,
// enrolment with its refusals and failures restoring everything, and a written model streaming through the runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/LSEENDDiarizer.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDError.hpp"
#include "tests/Ostrelline/EndToEndDiarization/LSEENDTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using lseendtest::ScriptedLseend;
using lseendtest::smallMetadata;

// Runs the diarizer on scripted models whose output depends on call, frame and slot, so that frame
// numbers and the chosen speaker can be worked out by hand. Audio is queued, cut into chunks and
// passed to the model; the first convDelay output frames of a stream are dropped and the rest go
// to the timeline, where the tests read them. A stream's last frames arrive when it is finalized,
// and a reset or a new model starts another. Several tests change a local slot variable between
// calls to make the same model hear a different speaker.
std::vector<float> audio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.37f);
    return samples;
}

/// A speaker's example: 0.75 s of audio, then 0.375 s of silence in which its run ends.
std::vector<float> enrolment() {
    // The lengths assume the small model's 8000 Hz: 6000 / 8000 = 0.75 s of tone, and the resize
    // adds 3000 zeros.
    std::vector<float> samples = audio(6000);
    samples.resize(9000, 0.0f);
    return samples;
}

/// Slot `slot` at `level`, the others silent.
ScriptedLseend::Value active(const int& slot, float level = 0.9f) {
    // The slot is captured by reference so that a test can redirect the model later; pass a named
    // variable that outlives the model, since a literal would leave the reference dangling. The
    // level is copied. A slot of -1 matches none, which makes the whole output silent.
    return [&slot, level](int, std::int64_t, std::int64_t s) { return s == slot ? level : 0.05f; };
}

/// Everything an enrolment must leave as it found it.
struct Fingerprint {
    // The queued audio and mel frames, the running mean and the model's state, kept as plain
    // copies so that later work on the diarizer cannot alter a fingerprint already taken.
    std::vector<float> audio, mel, cmn, state;
    std::int64_t audioHead = 0, melHead = 0, cmnCount = 0, maskEnd = 0, framesFed = 0, frames = 0;
    std::vector<float> predictions;
    std::map<std::int64_t, std::pair<std::optional<std::string>, std::int64_t>> speakers;
    // Compares member by member, so a field added to the struct joins the check by itself. The
    // floats must match exactly, which is right for a restore that puts back the old values
    // instead of recomputing them.
    bool operator==(const Fingerprint&) const = default;

    // Goes through the session's pointer without a check, so the diarizer needs a model attached.
    explicit Fingerprint(const LSEENDDiarizer& diarizer) {
        const auto snapshot = diarizer.session()->takeSnapshot();
        audio = snapshot.audioQueue.buffer;
        audioHead = snapshot.audioQueue.head;
        mel = snapshot.melQueue.buffer;
        melHead = snapshot.melQueue.head;
        cmn = snapshot.cmnMean;
        cmnCount = snapshot.cmnCount;
        maskEnd = snapshot.decoderMaskEnd;
        // Three arrays of the recurrent state are joined into one vector in a fixed order; a
        // difference in one of them makes the fingerprints unequal.
        for (const auto* array : {&snapshot.state.encRetKv, &snapshot.state.decRetKv, &snapshot.state.cnnWindow}) {
            const auto v = (*array)->toFloats();
            state.insert(state.end(), v.begin(), v.end());
        }
        framesFed = diarizer.framesFedToModel();
        const auto timeline = diarizer.timeline();
        frames = timeline->numFinalizedFrames();
        predictions = timeline->finalizedPredictions();
        // Names are recorded beside the segment counts, because an enrolment that fails late could
        // leave a name behind with the segments intact.
        for (const auto& [slot, speaker] : timeline->speakers())
            speakers[slot] = {speaker->name(), speaker->finalizedSegmentCount()};
    }
};

/// The slot-0 values of the timeline's finalized frames.
std::vector<float> slotZero(const DiarizerTimeline& timeline) {
    const auto all = timeline.finalizedPredictions();
    std::vector<float> values;
    // The predictions lie frame by frame with four values each, so indices 0, 4, 8 and so on are
    // slot 0. The step has to equal the model's slot count.
    for (std::size_t i = 0; i < all.size(); i += 4) values.push_back(all[i]);
    return values;
}

}  // namespace

TEST(LSEENDDiarizer, WarmUpFramesAreDroppedOnce) {
    struct Row {
        std::int64_t convDelay;
        std::size_t piece;
    };
    // A chunk takes 1600 samples. The rows cover pieces smaller than a chunk, larger than one and
    // exactly one, a delay of 12 that outlasts the first call's 10 frames, and a delay of 0 that
    // drops nothing.
    for (const Row& row : std::vector<Row>{{2, 700}, {2, 5000}, {12, 1300}, {0, 1600}}) {
        LSEENDMetadata m = smallMetadata();
        m.convDelay = row.convDelay;
        // Slot 0 carries the frame's number in the stream of model outputs.
        auto scripted = std::make_shared<ScriptedLseend>(
            m, [](int call, std::int64_t frame, std::int64_t s) { return s == 0 ? static_cast<float>(call * 10 + frame) : 0.0f; });
        LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(scripted));
        // The second round runs after a reset and must drop its warm-up frames again.
        for (int round = 0; round < 2; ++round) {
            // The script's call counter runs on across resets, so each round measures from where
            // it began.
            const int first = scripted->calls();
            const std::vector<float> samples = audio(12000);
            // The last piece is whatever remains: with 700 samples a piece, 17 pieces cover 11900
            // and the last holds 100.
            for (std::size_t at = 0; at < samples.size(); at += row.piece)
                diarizer.process(std::span(samples).subspan(at, std::min(row.piece, samples.size() - at)), std::nullopt);
            const std::vector<float> got = slotZero(*diarizer.timeline());
            const int calls = scripted->calls() - first;
            // More than one call is needed for the delay of 12, since a single call gives 10
            // frames and nothing would be left to compare.
            ASSERT_GT(calls, 1);
            ASSERT_EQ(static_cast<std::int64_t>(got.size()), calls * 10 - row.convDelay) << row.piece;
            // Each value names its own place in the output, so a lost, repeated or reordered frame
            // shows up. With a delay of 12 the first value kept in round one is 12, which is frame
            // 2 of call 1.
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], static_cast<float>(first * 10 + row.convDelay + static_cast<std::int64_t>(i)));
            // The two counters differ by the delay: one counts frames that reached the timeline,
            // the other those the model produced.
            EXPECT_EQ(diarizer.numFramesProcessed(), calls * 10 - row.convDelay);
            EXPECT_EQ(diarizer.framesFedToModel(), calls * 10);
            diarizer.reset();
        }
    }
}

TEST(LSEENDDiarizer, SessionsWithAndWithoutAModel) {
    LSEENDDiarizer empty;
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_FALSE(empty.numSpeakers().has_value());
    EXPECT_EQ(empty.timeline()->config().frameDurationSeconds, 0.1f);
    // Empty audio is accepted without a model, while a single sample is refused, as the next call
    // shows.
    EXPECT_NO_THROW(empty.addAudio({}, std::nullopt));
    const std::vector<float> one{0.5f};
    const auto error = hubtest::thrown<LSEENDError>([&] { empty.addAudio(one, std::nullopt); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LSEENDError::Kind::notInitialized);
    EXPECT_THROW(empty.process(), LSEENDError);
    EXPECT_THROW(empty.finalizeSession(), LSEENDError);
    EXPECT_THROW(empty.enrollSpeaker(one, std::nullopt, "a", false), LSEENDError);
    EXPECT_THROW(empty.processComplete(one, std::nullopt, std::nullopt, true, {}), LSEENDError);
    EXPECT_NO_THROW(empty.reset());

    // The model's slots and frame duration override the caller's; the other fields stay.
    LSEENDMetadata two = smallMetadata();
    two.maxSpeakers = 2;
    two.frameDurationSeconds = 0.1f;
    int slot = 0;
    auto scripted = std::make_shared<ScriptedLseend>(two, active(slot));
    DiarizerTimelineConfig config = DiarizerTimelineConfig::defaults(4, 0.08f);
    config.onsetThreshold = 0.7f;
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(scripted), config);
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 2);
    EXPECT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_EQ(diarizer.timeline()->config().onsetThreshold, 0.7f);
    EXPECT_EQ(diarizer.targetSampleRate(), 8000);
    // The expected value is computed from the float 0.1f because that is not exactly 0.1;
    // comparing with 10.0 would fail.
    EXPECT_EQ(diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.1f));

    // Less than a chunk: nothing. Then a stream, finalised twice.
    EXPECT_FALSE(diarizer.process(audio(1000), std::nullopt).has_value());
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    // The 1000 samples from before are still queued, so these 5000 continue the same stream.
    ASSERT_TRUE(diarizer.process(audio(5000), 8000.0).has_value());
    const auto last = diarizer.finalizeSession();
    ASSERT_TRUE(last.has_value());
    const std::int64_t frames = diarizer.numFramesProcessed();
    // With nothing new since the last finalize there is nothing to flush: the call returns empty
    // and adds no frames.
    EXPECT_FALSE(diarizer.finalizeSession().has_value());
    EXPECT_EQ(diarizer.numFramesProcessed(), frames);
    // Audio after finalising is still taken, and the next finalize ends it.
    EXPECT_TRUE(diarizer.process(audio(6000), std::nullopt).has_value());
    ASSERT_TRUE(diarizer.finalizeSession().has_value());
    EXPECT_GT(diarizer.numFramesProcessed(), frames);
    EXPECT_EQ(diarizer.timeline()->numTentativeFrames(), 0);
    // Frames of the resumed audio must follow those of the first stream, so no segment may start
    // before the one ahead of it ends.
    const auto segments = diarizer.timeline()->speakers().at(0)->finalizedSegments();
    for (std::size_t i = 1; i < segments.size(); ++i) EXPECT_GE(segments[i].startFrame, segments[i - 1].endFrame) << i;

    // Attaching a model makes a new timeline; cleanup leaves it.
    const auto old = diarizer.timeline();
    // A caller still holding the old timeline keeps it as it was; audio processed from now on goes
    // to the new one.
    diarizer.initialize(std::make_shared<LSEENDModel>(scripted));
    EXPECT_NE(diarizer.timeline(), old);
    const std::int64_t oldFrames = old->numFrames();
    diarizer.process(audio(6000), std::nullopt);
    EXPECT_EQ(old->numFrames(), oldFrames);
    EXPECT_GT(diarizer.numFramesProcessed(), 0);
    const auto current = diarizer.timeline();
    // Cleanup drops the model but not the results, so the timeline stays readable while processing
    // throws.
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.targetSampleRate().has_value());
    EXPECT_EQ(diarizer.timeline(), current);
    EXPECT_THROW(diarizer.process(), LSEENDError);
}

TEST(LSEENDDiarizer, WholeRecordings) {
    int slot = 2;
    auto scripted = std::make_shared<ScriptedLseend>(smallMetadata(), active(slot));
    // The script is told to tie its output to speech in the input, so that enrolment audio and its
    // closing silence can differ.
    scripted->gateOnSpeech = true;
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(scripted));
    std::vector<std::array<std::int64_t, 3>> progress;
    const auto timeline = diarizer.processComplete(
        audio(16000), std::nullopt, std::nullopt, true,
        [&](std::int64_t done, std::int64_t total, std::int64_t chunks) { progress.push_back({done, total, chunks}); });
    EXPECT_EQ(timeline, diarizer.timeline());
    ASSERT_GE(progress.size(), 10u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // Progress counts input samples in whole chunks of 1600, and the total is already final at
        // the first callback. It includes the silence added to flush the stream, so the last
        // callback reports done equal to total.
        EXPECT_EQ(progress[i][0], static_cast<std::int64_t>(i + 1) * 1600);
        EXPECT_EQ(progress[i][1], static_cast<std::int64_t>(progress.size()) * 1600);
        EXPECT_EQ(progress[i][2], static_cast<std::int64_t>(i + 1));
    }
    EXPECT_FALSE(diarizer.finalizeSession().has_value());  // already finalised
    // Each chunk gives 10 frames, and the 2 warm-up frames are dropped once for the whole
    // recording.
    EXPECT_EQ(timeline->numFinalizedFrames(), static_cast<std::int64_t>(progress.size()) * 10 - 2);

    // Speakers enrolled before a run survive it; those of an earlier run do not.
    slot = 1;
    ASSERT_TRUE(diarizer.enrollSpeaker(enrolment(), std::nullopt, "alice", false));
    slot = 2;
    // This run directly follows the enrolment and keeps alice; the next one follows a run and
    // loses her. The timeline pointer from the first run is still valid for these checks because
    // runs clear the timeline in place instead of replacing it.
    diarizer.processComplete(audio(8000), std::nullopt, std::nullopt, false, {});
    ASSERT_TRUE(timeline->speakers().count(1));
    EXPECT_EQ(timeline->speakers().at(1)->name(), "alice");
    diarizer.processComplete(audio(8000), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(timeline->speakers().count(1), 0u);
    EXPECT_TRUE(timeline->speakers().count(2));
    EXPECT_ANY_THROW(diarizer.processComplete(std::filesystem::path("/nonexistent.wav"), std::nullopt, true, {}));
    EXPECT_TRUE(timeline->speakers().count(2));  // a file that cannot be read changes nothing
}

TEST(LSEENDDiarizer, EnrolmentRestoresEverythingUnlessItSucceeds) {
    velmora::testsupport::LogCapture logs;
    int slot = 1;
    auto scripted = std::make_shared<ScriptedLseend>(smallMetadata(), active(slot));
    scripted->gateOnSpeech = true;
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(scripted));
    const auto alice = diarizer.enrollSpeaker(enrolment(), std::nullopt, "alice", false);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->index(), 1);
    // The enrolment audio leaves a named speaker behind but no segments and no fed frames, so the
    // stream that follows starts at frame 0.
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    EXPECT_EQ(diarizer.framesFedToModel(), 0);

    // The next stream drops its warm-up frames again.
    slot = 0;
    diarizer.process(audio(8000), std::nullopt);
    EXPECT_EQ(diarizer.numFramesProcessed(), diarizer.framesFedToModel() - 2);
    ASSERT_TRUE(diarizer.timeline()->hasSegments());

    // A named speaker answering only in slots that carry names is refused without overwriting.
    const Fingerprint before(diarizer);
    // Slot 1 already belongs to alice, and without overwriting bob cannot have it.
    slot = 1;
    EXPECT_EQ(diarizer.enrollSpeaker(enrolment(), std::nullopt, "bob", false), nullptr);
    EXPECT_TRUE(logs.contains("Enrolling speaker mid session. The timeline will be reset if successful."));
    EXPECT_TRUE(Fingerprint(diarizer) == before);
    // No speech at all, and a model failing half-way: the same.
    slot = -1;
    EXPECT_EQ(diarizer.enrollSpeaker(enrolment(), std::nullopt, "bob", false), nullptr);
    EXPECT_TRUE(Fingerprint(diarizer) == before);
    // Slot 3 carries no name, so this enrolment would not be turned away for a taken slot and the
    // thrown error is what ends it.
    slot = 3;
    // Counted from the calls already made, because the counter does not restart for an enrolment.
    // The comparison with >= keeps later calls failing as well.
    const int failAt = scripted->calls() + 1;
    scripted->beforeCall = [&](int call) {
        if (call >= failAt) throw LSEENDError::inferenceFailed("scripted");
    };
    EXPECT_THROW(diarizer.enrollSpeaker(enrolment(), std::nullopt, "carol", false), LSEENDError);
    EXPECT_TRUE(Fingerprint(diarizer) == before);
    // The hook has to go, or the enrolments below would throw too.
    scripted->beforeCall = {};

    // With overwriting, the slot takes the new name.
    slot = 1;
    // Overwriting renames the slot that answered; bob does not move to a free one.
    const auto bob = diarizer.enrollSpeaker(enrolment(), std::nullopt, "bob", true);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->index(), 1);
    EXPECT_EQ(bob->name(), "bob");
    // The stream from before had segments, so an empty timeline shows that a successful enrolment
    // resets it in mid session.
    EXPECT_FALSE(diarizer.timeline()->hasSegments());

    // Unnamed: the highest-scoring free slot; equal scores: the lowest.
    scripted->setValue([](int, std::int64_t, std::int64_t s) { return s == 1 ? 0.95f : (s >= 2 ? 0.9f : 0.05f); });
    const auto free = diarizer.enrollSpeaker(enrolment(), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(free);
    EXPECT_EQ(free->index(), 2);
}

TEST(LSEENDDiarizer, WrittenModelStreamsThroughTheRuntime) {
    velmora::testsupport::TemporaryDirectory tmp;
    const LSEENDMetadata m = smallMetadata();
    testsupport::ModelBuilder builder;
    lseendtest::buildLseendModel(builder, m);
    const auto model = std::make_shared<LSEENDModel>(builder.write(tmp.path() / "ls_eend.mlmodelc"),
                                                     coreml::MLComputeUnits::cpuOnly);
    // Both diarizers share one model, so the recurrent state must live in each diarizer; state
    // kept in the model would carry over from the first run into the second.
    LSEENDDiarizer streamed(model);
    LSEENDDiarizer whole(model);
    const std::vector<float> samples = audio(20000);
    // 1234 does not divide a chunk, so chunk borders fall inside pieces. The last piece has 20000
    // - 16 × 1234 = 256 samples.
    for (std::size_t at = 0; at < samples.size(); at += 1234)
        streamed.process(std::span(samples).subspan(at, std::min<std::size_t>(1234, samples.size() - at)), std::nullopt);
    streamed.finalizeSession();
    whole.processComplete(samples, std::nullopt, std::nullopt, true, {});
    EXPECT_GT(streamed.numFramesProcessed(), 100);
    // Exact equality is intended: how the audio was cut up must not change a single value.
    EXPECT_EQ(streamed.timeline()->finalizedPredictions(), whole.timeline()->finalizedPredictions());
}

}  // namespace ostrelline

namespace ostrelline {

TEST(LSEENDDiarizer, ANullModelIsRefused) {
    // Gives an empty optional when nothing is thrown, which compares unequal to a kind and so
    // fails the expectation.
    const auto kindOf = [](const std::function<void()>& run) {
        const auto error = hubtest::thrown<LSEENDError>(run);
        return error ? std::optional(error->kind()) : std::nullopt;
    };
    EXPECT_EQ(kindOf([] { LSEENDModel(std::shared_ptr<coreml::MLModel>()); }), LSEENDError::Kind::initializationFailed);
    EXPECT_EQ(kindOf([] { LSEENDDiarizer(std::shared_ptr<LSEENDModel>()); }), LSEENDError::Kind::initializationFailed);
    int slot = 0;
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(std::make_shared<ScriptedLseend>(smallMetadata(), active(slot))));
    // The null pointer has to be refused before the current model is let go, because the diarizer
    // must go on working with it.
    EXPECT_EQ(kindOf([&] { diarizer.initialize(std::shared_ptr<LSEENDModel>()); }), LSEENDError::Kind::initializationFailed);
    EXPECT_TRUE(diarizer.isAvailable());  // nothing changed
    EXPECT_TRUE(diarizer.process(audio(6000), std::nullopt).has_value());
}

TEST(LSEENDDiarizer, TheProgressCallbackReadsTheProperties) {
    int slot = 0;
    auto diarizer = std::make_shared<LSEENDDiarizer>(
        std::make_shared<LSEENDModel>(std::make_shared<ScriptedLseend>(smallMetadata(), active(slot))));
    auto done = std::make_shared<std::promise<std::vector<std::int64_t>>>();
    auto result = done->get_future();
    // On a thread of its own, so that a deadlock fails the test instead of hanging it.
    std::thread([diarizer, done] {
        std::vector<std::int64_t> seen;
        diarizer->processComplete(audio(8000), std::nullopt, std::nullopt, true,
                                  [&](std::int64_t, std::int64_t, std::int64_t) {
                                      // Each read happens on the thread that is inside
                                      // processComplete, so a lock held during the callback and
                                      // taken again by one of these properties would block
                                      // forever.
                                      seen.push_back(*diarizer->numSpeakers());
                                      seen.push_back(*diarizer->targetSampleRate());
                                      seen.push_back(diarizer->isAvailable() ? 1 : 0);
                                      seen.push_back(diarizer->framesFedToModel());
                                      seen.push_back(diarizer->timelineConfig().numSpeakers);
                                      seen.push_back(diarizer->session() != nullptr ? 1 : 0);
                                      seen.push_back(static_cast<std::int64_t>(*diarizer->modelFrameHz()));
                                  });
        done->set_value(seen);
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the callback deadlocked";
    const std::vector<std::int64_t> seen = result.get();
    // One callback pushes seven values, so this makes sure at least one ran before the first seven
    // are compared.
    ASSERT_GE(seen.size(), 7u);
    // The fourth value, 10, shows that the first chunk's frames are already counted when its
    // callback runs. The last is the frame rate cut to a whole number: 50 frames a second, or 160
    // samples each at 8000 Hz.
    EXPECT_EQ((std::vector<std::int64_t>(seen.begin(), seen.begin() + 7)), (std::vector<std::int64_t>{4, 8000, 1, 10, 4, 1, 50}));
}

TEST(LSEENDDiarizer, TheEndOfAStreamDeliversEveryRealFrame) {
    // With a mel right context (contextSize − subsampling + 1) that the last block of audio cannot hold, the
    // flush must still bring every output frame that holds real audio out of the model.
    struct Geometry {
        std::int64_t chunkSize, subsampling, contextSize, convDelay;
    };
    // The right contexts come to 4, 4, 4, 1 and 8 mel frames. The third row's delay drops as many
    // frames as a chunk holds, and in the last row the context of 8 is longer than the chunk's own
    // 3 × 2 = 6 mel frames.
    for (const Geometry& g : std::vector<Geometry>{{5, 4, 7, 0}, {5, 4, 7, 2}, {5, 4, 7, 5}, {10, 2, 2, 2}, {3, 2, 9, 1}}) {
        LSEENDMetadata m = smallMetadata();
        m.chunkSize = g.chunkSize;
        m.subsampling = g.subsampling;
        m.contextSize = g.contextSize;
        m.convDelay = g.convDelay;
        auto scripted = std::make_shared<ScriptedLseend>(m, [](int, std::int64_t, std::int64_t) { return 0.0f; });
        LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(scripted));
        // A step of 97 shares no factor with the hop of 80, so the lengths end at many different
        // places within a hop.
        for (std::size_t count = 700; count < 6000; count += 97) {
            SCOPED_TRACE("chunk " + std::to_string(g.chunkSize) + ", subsampling " + std::to_string(g.subsampling) +
                         ", context " + std::to_string(g.contextSize) + ", delay " + std::to_string(g.convDelay) +
                         ", samples " + std::to_string(count));
            // One diarizer serves all the lengths, so each has to start from a clean stream.
            diarizer.reset();
            diarizer.process(audio(count), std::nullopt);
            diarizer.finalizeSession();
            // One mel frame per hop (frames are centred on samples 0, 80, …), subsampling of them per output frame.
            const auto melFrames = static_cast<std::int64_t>((count + 79) / 80);
            const std::int64_t realFrames = (melFrames + g.subsampling - 1) / g.subsampling;
            ASSERT_GE(diarizer.numFramesProcessed(), realFrames);
            // And not a whole chunk of silence more than the flush needs.
            ASSERT_LE(diarizer.numFramesProcessed(), realFrames + g.convDelay + (g.contextSize + g.subsampling) / g.subsampling + g.chunkSize);
        }
    }
}

TEST(LSEENDDiarizer, AFileReadWhileAnotherModelIsAttachedReachesItAtItsRate) {
    // The file is read without the lock: once it is open (seen among the process's descriptors), a 16 kHz model
    // replaces the 8 kHz one. Two minutes at 48 kHz take long enough to read that the replacement comes first.
    velmora::testsupport::TemporaryDirectory tmp;
    const auto wav = tmp.path() / "speech.wav";
    velmora::testsupport::writeAudioFile(wav, {audio(120 * 48000)}, 48000);
    LSEENDMetadata wide = smallMetadata();
    // Nothing but the rate differs from the small model, so a wrong rate shows directly in the
    // number of frames.
    wide.sampleRate = 16000;
    int slot = 0;
    const auto wideModel = std::make_shared<LSEENDModel>(std::make_shared<ScriptedLseend>(wide, active(slot)));
    // Reads the same file with the 16 kHz model attached from the start, which gives the result
    // the switched run has to reach.
    LSEENDDiarizer reference(wideModel);
    reference.processComplete(wav, std::nullopt, true, {});

    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(std::make_shared<ScriptedLseend>(smallMetadata(), active(slot))));
    const auto isOpen = [&] {
        std::error_code ec;
        // Each entry in this Linux directory is a link to what the descriptor refers to.
        // Descriptors can close between the listing and the read, so a link that cannot be read is
        // skipped through its error code instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(entry.path(), linkError) == wav) return true;
        }
        return false;
    };
    // The launch policy matters: a deferred task would not start until get, so the file would
    // never open and the loop below would not end.
    auto run = std::async(std::launch::async, [&] { return diarizer.processComplete(wav, std::nullopt, true, {}); });
    // The second condition ends the wait when the run finishes before the open file was noticed.
    while (!isOpen() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    }
    diarizer.initialize(wideModel);
    const auto timeline = run.get();
    // A run that ended before the switch wrote to the old model's timeline. That says nothing
    // about the case under test, so it is skipped, not failed.
    if (timeline != diarizer.timeline()) GTEST_SKIP() << "the file was read before the model changed";
    // The samples must be resampled for the model attached when they are queued. Audio brought to
    // 8 kHz but fed to the 16 kHz model would give about half the frames; the scripted values
    // barely depend on the audio, so this count is the telling check.
    EXPECT_EQ(timeline->numFinalizedFrames(), reference.numFramesProcessed());
    EXPECT_EQ(timeline->finalizedPredictions(), reference.timeline()->finalizedPredictions());
}

}  // namespace ostrelline
