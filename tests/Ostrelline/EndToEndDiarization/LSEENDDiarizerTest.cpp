// The LS-EEND diarizer over a scripted model: warm-up frames, sessions without and with a model, whole recordings,
// enrolment with its refusals and failures restoring everything, and a written model streaming through the runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/LSEENDDiarizer.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDError.hpp"
#include "tests/Ostrelline/EndToEndDiarization/LSEENDTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using lseendtest::ScriptedLseend;
using lseendtest::smallMetadata;

std::vector<float> audio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.37f);
    return samples;
}

/// A speaker's example: 0.75 s of audio, then 0.375 s of silence in which its run ends.
std::vector<float> enrolment() {
    std::vector<float> samples = audio(6000);
    samples.resize(9000, 0.0f);
    return samples;
}

/// Slot `slot` at `level`, the others silent.
ScriptedLseend::Value active(const int& slot, float level = 0.9f) {
    return [&slot, level](int, std::int64_t, std::int64_t s) { return s == slot ? level : 0.05f; };
}

/// Everything an enrolment must leave as it found it.
struct Fingerprint {
    std::vector<float> audio, mel, cmn, state;
    std::int64_t audioHead = 0, melHead = 0, cmnCount = 0, maskEnd = 0, framesFed = 0, frames = 0;
    std::vector<float> predictions;
    std::map<std::int64_t, std::pair<std::optional<std::string>, std::int64_t>> speakers;
    bool operator==(const Fingerprint&) const = default;

    explicit Fingerprint(const LSEENDDiarizer& diarizer) {
        const auto snapshot = diarizer.session()->takeSnapshot();
        audio = snapshot.audioQueue.buffer;
        audioHead = snapshot.audioQueue.head;
        mel = snapshot.melQueue.buffer;
        melHead = snapshot.melQueue.head;
        cmn = snapshot.cmnMean;
        cmnCount = snapshot.cmnCount;
        maskEnd = snapshot.decoderMaskEnd;
        for (const auto* array : {&snapshot.state.encRetKv, &snapshot.state.decRetKv, &snapshot.state.cnnWindow}) {
            const auto v = (*array)->toFloats();
            state.insert(state.end(), v.begin(), v.end());
        }
        framesFed = diarizer.framesFedToModel();
        const auto timeline = diarizer.timeline();
        frames = timeline->numFinalizedFrames();
        predictions = timeline->finalizedPredictions();
        for (const auto& [slot, speaker] : timeline->speakers())
            speakers[slot] = {speaker->name(), speaker->finalizedSegmentCount()};
    }
};

/// The slot-0 values of the timeline's finalized frames.
std::vector<float> slotZero(const DiarizerTimeline& timeline) {
    const auto all = timeline.finalizedPredictions();
    std::vector<float> values;
    for (std::size_t i = 0; i < all.size(); i += 4) values.push_back(all[i]);
    return values;
}

}  // namespace

TEST(LSEENDDiarizer, WarmUpFramesAreDroppedOnce) {
    struct Row {
        std::int64_t convDelay;
        std::size_t piece;
    };
    for (const Row& row : std::vector<Row>{{2, 700}, {2, 5000}, {12, 1300}, {0, 1600}}) {
        LSEENDMetadata m = smallMetadata();
        m.convDelay = row.convDelay;
        // Slot 0 carries the frame's number in the stream of model outputs.
        auto scripted = std::make_shared<ScriptedLseend>(
            m, [](int call, std::int64_t frame, std::int64_t s) { return s == 0 ? static_cast<float>(call * 10 + frame) : 0.0f; });
        LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(scripted));
        for (int round = 0; round < 2; ++round) {
            const int first = scripted->calls();
            const std::vector<float> samples = audio(12000);
            for (std::size_t at = 0; at < samples.size(); at += row.piece)
                diarizer.process(std::span(samples).subspan(at, std::min(row.piece, samples.size() - at)), std::nullopt);
            const std::vector<float> got = slotZero(*diarizer.timeline());
            const int calls = scripted->calls() - first;
            ASSERT_GT(calls, 1);
            ASSERT_EQ(static_cast<std::int64_t>(got.size()), calls * 10 - row.convDelay) << row.piece;
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], static_cast<float>(first * 10 + row.convDelay + static_cast<std::int64_t>(i)));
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
    EXPECT_EQ(diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.1f));

    // Less than a chunk: nothing. Then a stream, finalised twice.
    EXPECT_FALSE(diarizer.process(audio(1000), std::nullopt).has_value());
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    ASSERT_TRUE(diarizer.process(audio(5000), 8000.0).has_value());
    const auto last = diarizer.finalizeSession();
    ASSERT_TRUE(last.has_value());
    const std::int64_t frames = diarizer.numFramesProcessed();
    EXPECT_FALSE(diarizer.finalizeSession().has_value());
    EXPECT_EQ(diarizer.numFramesProcessed(), frames);
    // Audio after finalising is still taken.
    EXPECT_TRUE(diarizer.process(audio(6000), std::nullopt).has_value());

    // Attaching a model makes a new timeline; cleanup leaves it.
    const auto old = diarizer.timeline();
    diarizer.initialize(std::make_shared<LSEENDModel>(scripted));
    EXPECT_NE(diarizer.timeline(), old);
    const std::int64_t oldFrames = old->numFrames();
    diarizer.process(audio(6000), std::nullopt);
    EXPECT_EQ(old->numFrames(), oldFrames);
    EXPECT_GT(diarizer.numFramesProcessed(), 0);
    const auto current = diarizer.timeline();
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.targetSampleRate().has_value());
    EXPECT_EQ(diarizer.timeline(), current);
    EXPECT_THROW(diarizer.process(), LSEENDError);
}

TEST(LSEENDDiarizer, WholeRecordings) {
    int slot = 2;
    auto scripted = std::make_shared<ScriptedLseend>(smallMetadata(), active(slot));
    scripted->gateOnSpeech = true;
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(scripted));
    std::vector<std::array<std::int64_t, 3>> progress;
    const auto timeline = diarizer.processComplete(
        audio(16000), std::nullopt, std::nullopt, true,
        [&](std::int64_t done, std::int64_t total, std::int64_t chunks) { progress.push_back({done, total, chunks}); });
    EXPECT_EQ(timeline, diarizer.timeline());
    ASSERT_GE(progress.size(), 10u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i][0], static_cast<std::int64_t>(i + 1) * 1600);
        EXPECT_EQ(progress[i][1], static_cast<std::int64_t>(progress.size()) * 1600);
        EXPECT_EQ(progress[i][2], static_cast<std::int64_t>(i + 1));
    }
    EXPECT_FALSE(diarizer.finalizeSession().has_value());  // already finalised
    EXPECT_EQ(timeline->numFinalizedFrames(), static_cast<std::int64_t>(progress.size()) * 10 - 2);

    // Speakers enrolled before a run survive it; those of an earlier run do not.
    slot = 1;
    ASSERT_TRUE(diarizer.enrollSpeaker(enrolment(), std::nullopt, "alice", false));
    slot = 2;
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
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    EXPECT_EQ(diarizer.framesFedToModel(), 0);

    // The next stream drops its warm-up frames again.
    slot = 0;
    diarizer.process(audio(8000), std::nullopt);
    EXPECT_EQ(diarizer.numFramesProcessed(), diarizer.framesFedToModel() - 2);
    ASSERT_TRUE(diarizer.timeline()->hasSegments());

    // A named speaker answering only in slots that carry names is refused without overwriting.
    const Fingerprint before(diarizer);
    slot = 1;
    EXPECT_EQ(diarizer.enrollSpeaker(enrolment(), std::nullopt, "bob", false), nullptr);
    EXPECT_TRUE(logs.contains("Enrolling speaker mid session. The timeline will be reset if successful."));
    EXPECT_TRUE(Fingerprint(diarizer) == before);
    // No speech at all, and a model failing half-way: the same.
    slot = -1;
    EXPECT_EQ(diarizer.enrollSpeaker(enrolment(), std::nullopt, "bob", false), nullptr);
    EXPECT_TRUE(Fingerprint(diarizer) == before);
    slot = 3;
    const int failAt = scripted->calls() + 1;
    scripted->beforeCall = [&](int call) {
        if (call >= failAt) throw LSEENDError::inferenceFailed("scripted");
    };
    EXPECT_THROW(diarizer.enrollSpeaker(enrolment(), std::nullopt, "carol", false), LSEENDError);
    EXPECT_TRUE(Fingerprint(diarizer) == before);
    scripted->beforeCall = {};

    // With overwriting, the slot takes the new name.
    slot = 1;
    const auto bob = diarizer.enrollSpeaker(enrolment(), std::nullopt, "bob", true);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->index(), 1);
    EXPECT_EQ(bob->name(), "bob");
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
    LSEENDDiarizer streamed(model);
    LSEENDDiarizer whole(model);
    const std::vector<float> samples = audio(20000);
    for (std::size_t at = 0; at < samples.size(); at += 1234)
        streamed.process(std::span(samples).subspan(at, std::min<std::size_t>(1234, samples.size() - at)), std::nullopt);
    streamed.finalizeSession();
    whole.processComplete(samples, std::nullopt, std::nullopt, true, {});
    EXPECT_GT(streamed.numFramesProcessed(), 100);
    EXPECT_EQ(streamed.timeline()->finalizedPredictions(), whole.timeline()->finalizedPredictions());
}

}  // namespace ostrelline
