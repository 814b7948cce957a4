// The diarizer timeline fed chunk by chunk: the segmenter's thresholds, pads, minima, horizon and trailing segments,
// storage limits, finalization, rebuilds, resets, snapshots, speaker slots and lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "Ostrelline/EndToEndDiarization/DiarizerTimeline.hpp"
#include "Ostrelline/EndToEndDiarization/DiarizerTimelineError.hpp"

using namespace ostrelline;
using Values = std::vector<float>;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// (slot, start, end) of each segment.
using Spans = std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>;

// Ids, activity and the finalized flag are dropped, so comparisons through this helper cover only
// slot and bounds. The end frame is exclusive: speech in frames 1 and 2 gives (slot, 1, 3).
Spans spans(const std::vector<DiarizerSegment>& segments) {
    Spans out;
    for (const auto& s : segments) out.emplace_back(s.speakerIndex, s.startFrame, s.endFrame);
    return out;
}

DiarizerTimelineConfig oneSlot() { return DiarizerTimelineConfig::defaults(1, 0.08f); }

DiarizerTimelineError timelineError(const std::function<void()>& run) {
    try {
        run();
    } catch (const DiarizerTimelineError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return DiarizerTimelineError::invalidConfiguration("none");
}

}  // namespace

TEST(DiarizerTimelineSegmenter, ExamplesChunkByChunk) {
    // One call to addPredictions: the two inputs and the segments expected back from that call
    // alone, not the running total.
    struct Chunk {
        Values finalized;
        Values tentative;
        Spans finalizedOut;
        Spans tentativeOut;
    };
    struct Case {
        const char* name;
        DiarizerTimelineConfig config;
        std::vector<Chunk> chunks;
        std::vector<float> activities;  // of every finalized segment emitted, in order
    };
    auto with = [](auto change) {
        auto config = DiarizerTimelineConfig::defaults(1, 0.08f);
        change(config);
        return config;
    };
    // Enough quiet frames to end a gap or pad wait in the cases below, which turns their pending
    // segment into a finalized one.
    const Values six(6, 0.1f);
    // In the first case frames 1 and 2 are closed by frame 3, giving [1, 3), while the run from
    // frame 5 continues through tentative frames 8 and 9 and stays open as [5, 10). In the merging
    // case the two-frame gap is bridged into [0, 5), yet the activity stays 0.9: only the three
    // speech frames are averaged, as counting the gap would give 0.62.
    const Case cases[] = {
        {"finalized and tentative",
         oneSlot(),
         {{{0.1f, 0.9f, 0.9f, 0.2f, 0.1f, 0.8f, 0.8f, 0.8f}, {0.9f, 0.9f}, {{0, 1, 3}}, {{0, 5, 10}}}},
         {0.9f}},
        {"minFramesOn 2 drops a one-frame run",
         with([](auto& c) { c.minFramesOn = 2; }),
         {{{0.9f, 0.2f, 0.9f, 0.9f, 0.2f, 0.1f}, {}, {{0, 2, 4}}, {}}},
         {0.9f}},
        {"minFramesOff 2 merges across the gap",
         with([](auto& c) { c.minFramesOff = 2; }),
         {{{0.9f, 0.9f, 0.2f, 0.2f, 0.9f, 0.2f}, {}, {}, {{0, 0, 5}}}, {six, {}, {{0, 0, 5}}, {}}},
         {0.9f}},
        {"pads",
         with([](auto& c) {
             // The run covers frames 2 and 3, so the pads widen [2, 4) to [2 - 1, 4 + 2) = [1, 6).
             // It stays tentative until the quiet chunk arrives, and its bounds do not change
             // then.
             c.onsetPadFrames = 1;
             c.offsetPadFrames = 2;
         }),
         {{{0.1f, 0.1f, 0.9f, 0.9f}, {}, {}, {{0, 1, 6}}}, {six, {}, {{0, 1, 6}}, {}}},
         {0.9f}},
        {"minFramesOff 3 holds the segment back until the horizon passes",
         with([](auto& c) { c.minFramesOff = 3; }),
         {{{0.9f, 0.9f, 0.1f, 0.1f}, {}, {}, {{0, 0, 2}}}, {{0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 2}}, {}}},
         {0.9f}},
        {"hysteresis: equal to offset goes on, equal to onset does not start",
         with([](auto& c) {
             // Only 0.7 at frame 1 exceeds the onset. The values 0.5 and 0.45 stay above the
             // offset, and 0.3 ends the run as [1, 4) with activity (0.7 + 0.5 + 0.45) / 3 = 0.55.
             // In the second chunk 0.6 merely equals the onset, so nothing starts.
             c.onsetThreshold = 0.6f;
             c.offsetThreshold = 0.4f;
         }),
         {{{0.5f, 0.7f, 0.5f, 0.45f, 0.3f, 0.5f}, {}, {{0, 1, 4}}, {}},
          {{0.6f, 0.4f, 0.6f, 0.1f}, {}, {}, {}}},
         {0.55f}},
        {"an empty chunk repeats the tentative segment",
         oneSlot(),
         {{{0.9f, 0.9f}, {}, {}, {{0, 0, 2}}}, {{}, {}, {}, {{0, 0, 2}}}},
         {}},
        {"NaN ends a run and never starts one",
         oneSlot(),
         {{{0.9f, kNaN, kNaN, 0.9f, 0.9f, 0.1f}, {}, {{0, 0, 1}, {0, 3, 5}}, {}}},
         {0.9f, 0.9f}},
        {"logits",
         with([](auto& c) { c.activityType = DiarizerActivityType::logits; }),
         {{{0.9f, 0.9f, 0.1f}, {}, {{0, 0, 2}}, {}}},
         {2.1972f}},
        {"two slots, slot order",
         DiarizerTimelineConfig::defaults(2, 0.08f),
         {{{0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {0.9f, 0.9f}, {{0, 0, 1}, {1, 1, 2}}, {{0, 3, 4}, {1, 3, 4}}}},
         {0.9f, 0.9f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets one timeline for all its chunks, so open runs and pending gaps carry over
        // from one chunk to the next.
        DiarizerTimeline timeline(c.config);
        std::vector<float> activities;
        for (std::size_t k = 0; k < c.chunks.size(); ++k) {
            SCOPED_TRACE("chunk " + std::to_string(k));
            const auto& chunk = c.chunks[k];
            const auto update = timeline.addPredictions(chunk.finalized, chunk.tentative);
            EXPECT_EQ(spans(update.finalizedSegments), chunk.finalizedOut);
            EXPECT_EQ(spans(update.tentativeSegments), chunk.tentativeOut);
            for (const auto& s : update.finalizedSegments) {
                EXPECT_TRUE(s.isFinalized);
                activities.push_back(s.activity);
            }
            for (const auto& s : update.tentativeSegments) EXPECT_FALSE(s.isFinalized);
        }
        // The sizes must match before the loop indexes both vectors, hence the fatal assertion.
        // For the logits case the expected activity is ln(0.9 / 0.1) = 2.1972, although the input
        // is still given as probabilities.
        ASSERT_EQ(activities.size(), c.activities.size());
        for (std::size_t i = 0; i < activities.size(); ++i) EXPECT_NEAR(activities[i], c.activities[i], 1e-4f);
    }
}

TEST(DiarizerTimeline, ChunkFinalizeAndCounts) {
    DiarizerTimeline timeline(oneSlot());
    const auto update = timeline.addPredictions({0.1f, 0.9f, 0.9f, 0.2f, 0.1f, 0.8f, 0.8f, 0.8f}, {0.9f, 0.9f});
    ASSERT_EQ(update.tentativeSegments.size(), 1u);
    // The open run averages its finalized and tentative frames together: (3 × 0.8 + 2 × 0.9) / 5 =
    // 0.84.
    EXPECT_NEAR(update.tentativeSegments[0].activity, 0.84f, 1e-5f);
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 8);
    EXPECT_EQ(update.chunkResult.tentativeFrameCount, 2);
    EXPECT_EQ(timeline.numFinalizedFrames(), 8);
    EXPECT_EQ(timeline.numTentativeFrames(), 2);
    EXPECT_EQ(timeline.numFrames(), 10);
    // Duration counts tentative frames as well: 10 frames of 0.08 s.
    EXPECT_FLOAT_EQ(timeline.duration(), 0.8f);
    EXPECT_TRUE(timeline.hasSegments());
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->finalizedSegmentCount(), 1);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 1);
    // Finalizing moves the open segment to the speaker's finalized list and the two tentative
    // frames into the finalized store, so the cursor advances from 8 to 10.
    timeline.finalize();
    EXPECT_EQ(speaker->finalizedSegmentCount(), 2);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    EXPECT_FALSE(speaker->finalizedSegments().back().isFinalized) << "finalize keeps the flags";
    EXPECT_EQ(timeline.numFinalizedFrames(), 10);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.finalizedPredictions().size(), 10u);
    // A chunk after finalize starts every slot afresh at the advanced cursor: the run finalized as [5, 10) is not
    // emitted again.
    const auto later = timeline.addPredictions({0.1f, 0.9f, 0.1f}, {});
    EXPECT_EQ(spans(later.finalizedSegments), (Spans{{0, 11, 12}}));
    EXPECT_EQ(later.chunkResult.startFrame, 10);
    EXPECT_EQ(spans(speaker->finalizedSegments()), (Spans{{0, 1, 3}, {0, 5, 10}, {0, 11, 12}}));
}

TEST(DiarizerTimeline, AStreamContinuedAfterFinalizeRepeatsNothing) {
    // Chunks of finalized predictions, `{}` standing for a finalize() between
    // them. A finalize ends every run; the slot's later segments start after
    // the ones it made final.
    struct Case {
        const char* label;
        std::int64_t minFramesOff;
        // Pads may push a start below zero: with a pad of 2, a run from frame 0 is reported from
        // -2.
        std::int64_t pad;  // onset and offset
        std::int64_t minFramesOn;
        std::vector<Values> chunks;
        Spans expected;
    };
    const Values five(5, 0.9f);
    // A finalize stops merging across it: in "a pending segment, then speech" the gap from frame 1
    // to frame 3 is shorter than minFramesOff, yet [0, 1) and [3, 4) stay separate. It also sets a
    // floor for later pads: in "pads across a finalize" the second run [5, 8) would pad to [3,
    // 10), but its start is held at 7, where the first segment ended. With six quiet frames
    // between, speech at frame 11 pads back to 9 and the floor has no effect.
    const Case cases[] = {
        {"a run still open at finalize", 0, 0, 0, {{0.9f, 0.9f}, {}, {0.9f, 0.1f, 0.1f}, {}}, {{0, 0, 2}, {0, 2, 3}}},
        {"a pending segment awaiting its gap", 3, 0, 0, {{0.9f, 0.1f}, {}, {0.1f, 0.1f, 0.1f, 0.1f}, {}}, {{0, 0, 1}}},
        {"a pending segment, then speech", 3, 0, 0, {{0.9f, 0.1f}, {}, {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}},
         {{0, 0, 1}, {0, 3, 4}}},
        {"finalize twice", 0, 0, 0, {{0.9f, 0.9f}, {}, {}, {0.1f}}, {{0, 0, 2}}},
        // Unbroken, the stream would give [-2, 10); the onset pad never reaches back over [-2, 7).
        {"pads across a finalize", 0, 2, 0, {five, {}, {0.9f, 0.9f, 0.9f, 0.1f}, {}}, {{0, -2, 7}, {0, 7, 10}}},
        {"a pad that does not reach the finalized end", 0, 2, 0, {five, {}, Values(4, 0.1f), {0.9f, 0.1f}, {}},
         {{0, -2, 7}, {0, 7, 12}}},
        {"a later gap keeps its own pads", 0, 2, 0, {five, {}, Values(6, 0.1f), {0.9f, 0.1f}, {}},
         {{0, -2, 7}, {0, 9, 14}}},
        // The run before the finalize is judged alone: two frames, under the minimum, then one after it.
        {"a short run on each side", 0, 0, 3, {{0.9f, 0.9f}, {}, {0.9f, 0.1f, 0.1f}, {}}, {}},
        {"a long enough run after it", 0, 0, 3, {{0.9f, 0.9f}, {}, {0.9f, 0.9f, 0.9f, 0.1f}, {}}, {{0, 2, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DiarizerTimelineConfig config = oneSlot();
        config.minFramesOff = c.minFramesOff;
        config.onsetPadFrames = config.offsetPadFrames = c.pad;
        config.minFramesOn = c.minFramesOn;
        DiarizerTimeline timeline(config);
        for (const Values& chunk : c.chunks) {
            if (chunk.empty()) {
                timeline.finalize();
            } else {
                timeline.addPredictions(chunk, {});
            }
        }
        const auto speakers = timeline.speakers();
        const auto slot = speakers.find(0);
        // A slot without any kept segment may have no speaker at all, as when both runs are under
        // minFramesOn. A missing entry therefore counts as an empty list, where at(0) would throw.
        EXPECT_EQ(slot == speakers.end() ? Spans{} : spans(slot->second->finalizedSegments()), c.expected);
        if (slot != speakers.end()) {
            EXPECT_EQ(slot->second->tentativeSegmentCount(), 0);
        }
    }
}

TEST(DiarizerTimeline, SlotChangesAfterFinalizeKeepItsFloor) {
    // Pads of 2 over a finalize, as above, with the slot's speaker changed or
    // removed between the streams: the segment after it still starts at the
    // finalized end, whoever holds the slot then.
    enum class Change { none, installed, installedWithSegment, removedWithSegment, removed };
    struct Case {
        const char* label;
        Change change;
    };
    const Case cases[] = {
        {"nothing changed", Change::none},
        {"a speaker installed afresh", Change::installed},
        {"a speaker installed taking the segment", Change::installedWithSegment},
        {"the speaker removed with its segment", Change::removedWithSegment},
        {"the speaker removed", Change::removed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DiarizerTimelineConfig config = oneSlot();
        config.onsetPadFrames = config.offsetPadFrames = 2;
        DiarizerTimeline timeline(config);
        // Five speech frames padded by 2 on both sides become [-2, 7), which ends two frames past
        // the finalized cursor at 5. That overhang is what the next stream's onset pad could run
        // into.
        timeline.addPredictions(Values(5, 0.9f), {});
        timeline.finalize();
        const auto first = timeline.speakers().at(0);
        const auto next = std::make_shared<DiarizerSpeaker>(0, "Next");
        switch (c.change) {
            case Change::none: break;
            case Change::installed: timeline.upsertSpeaker(next, 0, false); break;
            case Change::installedWithSegment: timeline.upsertSpeaker(next, 0, true); break;
            case Change::removedWithSegment: timeline.removeSpeaker(0, true); break;
            case Change::removed: timeline.removeSpeaker(0, false); break;
        }
        // Speech in frames 5 to 7 would pad to [3, 10). The floor at 7 must outlive the change of
        // speaker, or the new segment would overlap the earlier one.
        timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.1f}, {});
        timeline.finalize();
        // Segments of the original speaker and of the slot's present holder are pooled, so the
        // check does not depend on which of them has the earlier segment. The comparison below
        // avoids counting them twice when the holder is unchanged.
        Spans all = spans(first->finalizedSegments());
        const auto holder = timeline.speakers().at(0);
        if (holder != first) {
            const Spans later = spans(holder->finalizedSegments());
            all.insert(all.end(), later.begin(), later.end());
        }
        EXPECT_EQ(all, (Spans{{0, -2, 7}, {0, 7, 10}}));
    }
}

TEST(DiarizerTimeline, MisalignedChunksChangeNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(4, 0.08f));
    // With four slots this is two finalized frames and one tentative frame, which gives the
    // refused calls some state they could damage.
    timeline.addPredictions(Values(8, 0.9f), Values(4, 0.9f));
    const auto before = timeline.takeSnapshot();
    const auto finalizedError = timelineError([&] { timeline.addPredictions(Values(7, 0.9f), {}); });
    EXPECT_EQ(finalizedError, DiarizerTimelineError::misalignedFinalizedPredictions(7, 4));
    EXPECT_EQ(finalizedError.description(),
              "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    // The finalized half of this chunk is valid and only the tentative half is not, since 6 is no
    // multiple of 4. Both halves must be checked before either is stored, or the frame count would
    // already have moved.
    EXPECT_EQ(timelineError([&] { timeline.addChunk(DiarizerChunkResult(0, Values(4), 1, Values(6), 1)); }),
              DiarizerTimelineError::misalignedTentativePredictions(6, 4));
    EXPECT_EQ(timelineError([&] { timeline.rebuild(Values(3), {}, true, true); }).kind(),
              DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
    EXPECT_THROW(DiarizerTimeline(Values(5), DiarizerTimelineConfig::defaults(2, 0.08f), true), DiarizerTimelineError);
    // Equal scratches show that the segmenter's running state was untouched too, not just the
    // stored predictions.
    const auto after = timeline.takeSnapshot();
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(after.speakers.at(0).tentativeSegments, before.speakers.at(0).tentativeSegments);
}

TEST(DiarizerTimeline, ConfigurationsItCannotRunWithAreRefused) {
    struct Case {
        const char* name;
        DiarizerTimelineConfig config;
        const char* text;
    };
    auto with = [](auto change) {
        auto config = DiarizerTimelineConfig::defaults(2, 0.08f);
        change(config);
        return config;
    };
    const Case cases[] = {
        {"no slots", with([](auto& c) { c.numSpeakers = 0; }), "numSpeakers must be at least 1, got 0"},
        {"zero frames", with([](auto& c) { c.frameDurationSeconds = 0; }),
         "frameDurationSeconds must be positive and finite, got 0.0"},
        {"NaN frames", with([](auto& c) { c.frameDurationSeconds = kNaN; }),
         "frameDurationSeconds must be positive and finite, got nan"},
        {"negative storage", with([](auto& c) { c.maxStoredFrames = -1; }), "maxStoredFrames must not be negative, got -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor itself must throw, so a timeline with an unusable configuration never
        // comes into being.
        const auto error = timelineError([&] { DiarizerTimeline timeline(c.config); });
        EXPECT_EQ(error.kind(), DiarizerTimelineError::Kind::invalidConfiguration);
        EXPECT_EQ(error.description(), std::string("Invalid diarizer timeline configuration: ") + c.text);
    }
    // Snapshots that do not fit the configuration.
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(2, 0.08f));
    auto snapshot = timeline.takeSnapshot();
    // A snapshot carries one scratch per slot. Dropping one leaves a single scratch for two slots,
    // which both the restoring constructor and rollback() must refuse.
    snapshot.scratches.pop_back();
    EXPECT_EQ(timelineError([&] { DiarizerTimeline restored(snapshot, timeline.config()); }).kind(),
              DiarizerTimelineError::Kind::invalidConfiguration);
    EXPECT_EQ(timelineError([&] { timeline.rollback(snapshot, false); }).kind(),
              DiarizerTimelineError::Kind::invalidConfiguration);
    // A fresh snapshot makes the tentative predictions the only fault: one value cannot fill a
    // frame of two slots. The refused rollback must also leave the timeline's own tentative
    // predictions empty, as checked last.
    snapshot = timeline.takeSnapshot();
    snapshot.tentativePredictions = {0.5f};
    EXPECT_EQ(timelineError([&] { timeline.rollback(snapshot, false); }).kind(),
              DiarizerTimelineError::Kind::invalidConfiguration);
    EXPECT_TRUE(timeline.tentativePredictions().empty());
}

TEST(DiarizerTimeline, StorageLimitsAndLookups) {
    auto none = DiarizerTimelineConfig::defaults(1, 0.08f);
    // A limit of zero stores no predictions, but segments are still found because the segmenter
    // works on the incoming chunk. Lookups then give NaN for every frame tried.
    none.maxStoredFrames = 0;
    DiarizerTimeline forgetful(none);
    const auto update = forgetful.addPredictions({0.9f, 0.9f, 0.1f}, {});
    EXPECT_EQ(spans(update.finalizedSegments), (Spans{{0, 0, 2}}));
    EXPECT_TRUE(forgetful.finalizedPredictions().empty());
    for (std::int64_t f = -1; f < 4; ++f) EXPECT_TRUE(std::isnan(forgetful.probability(0, f))) << f;

    auto two = DiarizerTimelineConfig::defaults(2, 0.08f);
    two.maxStoredFrames = 2;
    DiarizerTimeline timeline(two);
    timeline.addPredictions({0.0f, 0.01f, 0.1f, 0.11f, 0.2f, 0.21f}, {});
    // The limit counts frames, not values. Frames 3 and 4 push out what was left of the first
    // chunk, and the tentative frames 5 and 6 are held apart from the limit.
    timeline.addPredictions({0.3f, 0.31f, 0.4f, 0.41f}, {0.5f, 0.51f, 0.6f, 0.61f});
    EXPECT_EQ(timeline.finalizedPredictions(), (Values{0.3f, 0.31f, 0.4f, 0.41f}));
    // The stored window starts at frame 3, so frame 3 of slot 0 is its first value, and frame 4 of
    // slot 1 is at (4 - 3) × 2 + 1 = 3, which is 0.41.
    EXPECT_EQ(timeline.probability(0, 3), 0.3f);
    EXPECT_EQ(timeline.probability(1, 4), 0.41f);
    // Frames 0 to 2 have been dropped and frame 5 is only tentative, so a finalized lookup answers
    // NaN for them.
    for (std::int64_t f : {0, 1, 2, 5}) EXPECT_TRUE(std::isnan(timeline.probability(0, f))) << f;
    EXPECT_TRUE(std::isnan(timeline.probability(2, 3)));
    EXPECT_TRUE(std::isnan(timeline.probability(-1, 3)));
    // Subtracting the window's start from the smallest 64-bit value would overflow, so this frame
    // tests the range check at its limit.
    EXPECT_TRUE(std::isnan(timeline.probability(0, std::numeric_limits<std::int64_t>::min())));
    // Tentative frames are numbered on from the finalized ones, so valid frames here are 5 and 6.
    // Frame 4 is already finalized and 7 is past the end.
    EXPECT_EQ(timeline.tentativeProbability(0, 5), 0.5f);
    EXPECT_EQ(timeline.tentativeProbability(1, 6), 0.61f);
    for (std::int64_t f : {4, 7}) EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, f))) << f;
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(-1, 5)));
    // The two tentative frames become finalized and the limit applies again, so frames 3 and 4
    // give way to 5 and 6.
    timeline.finalize();
    EXPECT_EQ(timeline.finalizedPredictions(), (Values{0.5f, 0.51f, 0.6f, 0.61f}));
}

TEST(DiarizerTimeline, StoreSegmentsFalseFillsNoSpeaker) {
    auto config = oneSlot();
    // Turning storage off must not alter the segments returned by each update. It only keeps them
    // out of speakers, so no speaker is ever created.
    config.storeSegments = false;
    DiarizerTimeline bare(config);
    DiarizerTimeline stored(oneSlot());
    const Values finalized = {0.1f, 0.9f, 0.9f, 0.2f}, tentative = {0.9f};
    const auto a = bare.addPredictions(finalized, tentative);
    const auto b = stored.addPredictions(finalized, tentative);
    EXPECT_EQ(spans(a.finalizedSegments), spans(b.finalizedSegments));
    EXPECT_EQ(spans(a.tentativeSegments), spans(b.tentativeSegments));
    EXPECT_TRUE(bare.speakers().empty());
    EXPECT_FALSE(bare.hasSegments());
    EXPECT_EQ(stored.speakers().size(), 1u);
}

TEST(DiarizerTimeline, RebuildWithAndWithoutCompletion) {
    const Values finalized = {0.1f, 0.9f, 0.9f, 0.2f, 0.1f, 0.8f, 0.8f, 0.8f}, tentative = {0.9f, 0.9f};
    // Without completion the tentative frames remain tentative and the last run stays open. With
    // completion, as below, they are finalized and the run closes as [5, 10).
    DiarizerTimeline open(finalized, tentative, oneSlot(), false);
    EXPECT_EQ(open.numFinalizedFrames(), 8);
    EXPECT_EQ(open.numTentativeFrames(), 2);
    EXPECT_EQ(open.speakers().at(0)->tentativeSegmentCount(), 1);
    DiarizerTimeline complete(finalized, tentative, oneSlot(), true);
    EXPECT_EQ(complete.numFinalizedFrames(), 10);
    EXPECT_EQ(complete.numTentativeFrames(), 0);
    EXPECT_EQ(spans(complete.speakers().at(0)->finalizedSegments()), (Spans{{0, 1, 3}, {0, 5, 10}}));
    // This overload takes no tentative frames, so completion ends the last run at frame 8.
    DiarizerTimeline all(finalized, oneSlot(), true);
    EXPECT_EQ(spans(all.speakers().at(0)->finalizedSegments()), (Spans{{0, 1, 3}, {0, 5, 8}}));

    // Rebuilding keeps enrolled speakers (ids and names) when asked.
    const auto ada = open.upsertSpeaker("Ada", 0);
    // A rebuild starts again from frame 0 and drops earlier segments, so Ada keeps her identity
    // and name but holds only the new [0, 1).
    const auto update = open.rebuild({0.9f, 0.1f}, {}, true, true);
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 2);
    EXPECT_EQ(open.speakers().at(0), ada);
    EXPECT_EQ(ada->description(), "Ada");
    EXPECT_EQ(spans(ada->finalizedSegments()), (Spans{{0, 0, 1}}));
    // Without keeping speakers, the speech in slot 0 creates a new speaker object there.
    open.rebuild({0.9f, 0.1f}, {}, false, true);
    EXPECT_NE(open.speakers().at(0), ada);
}

TEST(DiarizerTimeline, Resets) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(3, 0.08f));
    // Slot 2 is quiet in both finalized frames and speaks only in the tentative one, which is
    // enough to give it a speaker.
    timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {0.9f, 0.9f, 0.9f});
    const auto ada = timeline.upsertSpeaker("Ada", 0);
    const auto unnamed = timeline.speakers().at(1);
    timeline.reset(true);
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
    EXPECT_EQ(timeline.speakers().size(), 3u);
    EXPECT_EQ(timeline.speakers().at(0)->id(), ada->id());
    EXPECT_EQ(ada->description(), "Ada");
    EXPECT_FALSE(ada->hasSegments());
    // Every slot must return to a default scratch, or a run open before the reset would leak into
    // the next stream.
    EXPECT_EQ(timeline.takeSnapshot().scratches, std::vector<DiarizerTimeline::SegmentScratch>(3));

    timeline.addPredictions({0.9f, 0.9f, 0.9f}, {});
    // Only speakers for which the predicate is true stay, here the named one. They lose their
    // segments all the same, and the held pointer to the unnamed speaker remains usable because
    // ownership is shared.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name().has_value(); });
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_EQ(timeline.speakers().at(0), ada);
    EXPECT_FALSE(ada->hasSegments());
    EXPECT_FALSE(unnamed->name());

    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimeline, SnapshotsAndRollback) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(2, 0.08f));
    // Slot 1 never speaks here, so the snapshot has no speaker for it, while slot 0 has a run
    // still open at the end.
    timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.1f});
    const auto first = timeline.speakers().at(0);
    first->rename("Ada");
    const auto snapshot = timeline.takeSnapshot();
    EXPECT_EQ(snapshot.numFinalizedFrames, 2);
    EXPECT_EQ(*snapshot.speakers.at(0).name, "Ada");

    timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.9f}, {});
    first->rename("Bo");
    const auto late = timeline.upsertSpeaker("Cy", 1);
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);

    // Passing true restores frames and segments but keeps the present names and speakers. The same
    // snapshot serves again below, where false also brings back the old name.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(timeline.tentativePredictions(), (Values{0.9f, 0.1f}));
    EXPECT_EQ(first->description(), "Bo") << "names kept";
    EXPECT_EQ(first->finalizedSegments(), snapshot.speakers.at(0).finalizedSegments);
    EXPECT_EQ(timeline.speakers().at(1), late) << "kept although the snapshot has no such slot";

    timeline.rollback(snapshot, false);
    EXPECT_EQ(first->description(), "Ada");
    EXPECT_FALSE(timeline.speakers().count(1)) << "a speaker enrolled after the snapshot is removed";

    // A restored timeline resumes the segmenter where the snapshot stood.
    DiarizerTimeline restored(DiarizerTimeline::ConfiguredSnapshot{timeline.config(), snapshot});
    // Restoring from a snapshot builds new speaker objects with ids of their own, and the names
    // carry over.
    EXPECT_NE(restored.speakers().at(0)->id(), first->id());
    EXPECT_EQ(restored.speakers().at(0)->description(), "Ada");
    // The open run covers finalized frames 0 and 1. The quiet frame 2 replaces the earlier
    // tentative speech and closes it as [0, 2), in the restored timeline and the rolled-back one
    // alike.
    const auto a = restored.addPredictions({0.1f, 0.1f}, {});
    const auto b = timeline.addPredictions({0.1f, 0.1f}, {});
    EXPECT_EQ(spans(a.finalizedSegments), spans(b.finalizedSegments));
    EXPECT_EQ(spans(a.finalizedSegments), (Spans{{0, 0, 2}}));
    auto quiet = timeline.config();
    quiet.storeSegments = false;
    EXPECT_TRUE(DiarizerTimeline(snapshot, quiet).speakers().empty());
}

TEST(DiarizerTimeline, SpeakerSlots) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(2, 0.08f));
    EXPECT_EQ(timeline.speakerCapacity(), 2);
    // Without a slot given, the lowest free one is taken: 0, then 1. The next request returns null
    // because both are occupied.
    const auto ada = timeline.upsertSpeaker("Ada", std::nullopt);
    ASSERT_TRUE(ada);
    EXPECT_EQ(ada->index(), 0);
    EXPECT_EQ(timeline.upsertSpeaker("Bo", std::nullopt)->index(), 1);
    EXPECT_FALSE(timeline.upsertSpeaker("Cy", std::nullopt)) << "a full timeline";
    EXPECT_FALSE(timeline.upsertSpeaker("Cy", 2));
    EXPECT_FALSE(timeline.upsertSpeaker("Cy", -1));
    // Upserting into an occupied slot changes the speaker already there, and passing no name
    // removes its name.
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 0), ada);
    EXPECT_FALSE(ada->name());
    EXPECT_EQ(timeline.speakers().size(), 2u);

    // Slot 0 speaks from frame 1 on; a new speaker takes over its running segment.
    timeline.addPredictions({0.1f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.1f});
    EXPECT_EQ(ada->tentativeSegmentCount(), 1);
    // The index 5 lies outside this timeline on purpose: installing the speaker in slot 0
    // overwrites it.
    const auto dee = std::make_shared<DiarizerSpeaker>(5, "Dee");
    EXPECT_EQ(timeline.upsertSpeaker(dee, 0, true), dee);
    EXPECT_EQ(dee->index(), 0);
    EXPECT_EQ(spans(dee->tentativeSegments()), (Spans{{0, 1, 3}}));
    EXPECT_EQ(ada->tentativeSegmentCount(), 0);
    EXPECT_EQ(timeline.speakers().at(0), dee);
    // Without the transfer, the slot's running state starts afresh.
    const auto eve = std::make_shared<DiarizerSpeaker>(0, "Eve");
    timeline.upsertSpeaker(eve, 0, false);
    EXPECT_EQ(timeline.takeSnapshot().scratches[0], DiarizerTimeline::SegmentScratch{});
    EXPECT_FALSE(timeline.upsertSpeaker(nullptr, 0, true));

    // Removal returns the removed speaker, or null if the slot is out of range or already empty.
    EXPECT_FALSE(timeline.removeSpeaker(2, true));
    EXPECT_FALSE(timeline.removeSpeaker(-1, true));
    EXPECT_EQ(timeline.removeSpeaker(0, true), eve);
    EXPECT_FALSE(timeline.removeSpeaker(0, true));
    EXPECT_EQ(timeline.speakers().size(), 1u);
}
