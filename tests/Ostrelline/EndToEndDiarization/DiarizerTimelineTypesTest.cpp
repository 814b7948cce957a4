// The timeline's value types and speaker: configuration and its seconds views, segments, the speaker's lists and
// names, chunk lookups, activity functions and error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/DiarizerSpeaker.hpp"
#include "Ostrelline/EndToEndDiarization/DiarizerTimeline.hpp"
#include "Ostrelline/EndToEndDiarization/DiarizerTimelineError.hpp"

using namespace ostrelline;

// Checks the timeline's building blocks one at a time, with no diarizer or model behind them.
// Times in seconds become whole frames through the frame duration, segments hold half-open frame
// ranges, and a speaker keeps finalized and tentative segments in two lists that can be
// snapshotted and rolled back. The speaker test is one long sequence on a single object, so each
// expectation depends on the appends and pops before it. Inputs are mostly small enough to check
// by hand, and the edge cases pin what happens on NaN, overflow, empty ranges and indices out of
// range.
TEST(DiarizerTimelineConfig, PresetsAndSecondsViews) {
    const DiarizerTimelineConfig plain{};
    EXPECT_EQ(plain.numSpeakers, 1);
    EXPECT_EQ(plain.frameDurationSeconds, 0.08f);
    const auto& sortformer = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(sortformer.numSpeakers, 4);
    EXPECT_EQ(sortformer, DiarizerTimelineConfig::defaults(4, 0.08f));
    EXPECT_EQ(sortformer.onsetThreshold, 0.5f);
    EXPECT_FALSE(sortformer.maxStoredFrames);
    EXPECT_TRUE(sortformer.storeSegments);

    DiarizerTimelineConfig config;
    config.setOnsetPadSeconds(0.2f);  // 2.5 frames round away from zero
    EXPECT_EQ(config.onsetPadFrames, 3);
    EXPECT_FLOAT_EQ(config.onsetPadSeconds(), 0.24f);
    // Negative pads are legal and round by magnitude: -0.2 / 0.08 = -2.5 becomes -3, the mirror
    // image of the positive case.
    config.setOffsetPadSeconds(-0.2f);
    EXPECT_EQ(config.offsetPadFrames, -3);
    // 0.33 / 0.08 = 4.125, so this one rounds down to 4.
    config.setMinDurationOn(0.33f);
    EXPECT_EQ(config.minFramesOn, 4);
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so the setter has
    // to map both before it casts: NaN to 0, a huge value to the largest count.
    config.setMinDurationOff(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(config.minFramesOff, 0);
    config.setMinDurationOff(1e30f);
    EXPECT_EQ(config.minFramesOff, std::numeric_limits<std::int64_t>::max());

    // The pads and minimums are divided by the 0.1 s given here, not by the default 0.08 s: 0.25 s
    // is 2.5 frames and gives 3, while 0.05 s is half a frame and gives 1.
    const auto fromSeconds = DiarizerTimelineConfig::fromSeconds({.frameDurationSeconds = 0.1f,
                                                                  .onsetPadSeconds = 0.25f,
                                                                  .offsetPadSeconds = 0.1f,
                                                                  .minDurationOn = 0.3f,
                                                                  .minDurationOff = 0.05f});
    EXPECT_EQ(fromSeconds.numSpeakers, 1);
    EXPECT_EQ(fromSeconds.onsetPadFrames, 3);
    EXPECT_EQ(fromSeconds.offsetPadFrames, 1);
    EXPECT_EQ(fromSeconds.minFramesOn, 3);
    EXPECT_EQ(fromSeconds.minFramesOff, 1);
    EXPECT_EQ(DiarizerTimelineConfig::fromSeconds({}).frameDurationSeconds, 0.08f);
}

TEST(DiarizerSegment, ViewsOverlapAbsorbAndOrder) {
    // Slot 2, frames 2 up to but not including 5, at 0.5 s a frame: 2 × 0.5 = 1.0 s to 5 × 0.5 =
    // 2.5 s. Halves are exact in binary, which is why plain equality works here.
    const DiarizerSegment a(2, 2, 5, true, 0.5f, 0.25f);
    EXPECT_EQ(a.startTime(), 1.0f);
    EXPECT_EQ(a.endTime(), 2.5f);
    EXPECT_EQ(a.duration(), 1.5f);
    EXPECT_EQ(a.length(), 3);
    EXPECT_EQ(a.speakerLabel(), "Speaker 2");
    EXPECT_TRUE(a.overlaps(DiarizerSegment(0, 5, 9, false, 0.5f)));  // touching counts
    EXPECT_FALSE(a.overlaps(DiarizerSegment(0, 6, 9, false, 0.5f)));

    DiarizerSegment first(0, 0, 4, true, 0.08f, 1.0f);
    // Activity is averaged by length: (1.0 × 4 + 0.0 × 2) / 6 = 0.6667.
    first.absorb(DiarizerSegment(0, 4, 6, true, 0.08f, 0.0f));
    EXPECT_EQ(first.startFrame, 0);
    EXPECT_EQ(first.endFrame, 6);
    EXPECT_NEAR(first.activity, 0.6667f, 1e-4f);
    DiarizerSegment empty(0, 3, 3, true, 0.08f, 1.0f);
    // Two empty segments have a total length of 0, so the weighted average would be 0 / 0; the
    // result is defined as 0 instead of NaN.
    empty.absorb(DiarizerSegment(0, 3, 3, true, 0.08f, 1.0f));
    EXPECT_EQ(empty.activity, 0.0f);
    // Extending can grow a segment but not shrink it: an end of 2 lies before 3 and a start of 4
    // lies after it, so both calls change nothing.
    empty.extendEnd(2);
    empty.extendStart(4);
    EXPECT_EQ(empty.startFrame, 3);
    EXPECT_EQ(empty.endFrame, 3);
    empty.extendEnd(7);
    // The start is not clamped at frame 0.
    empty.extendStart(-1);
    EXPECT_EQ(empty.startFrame, -1);
    EXPECT_EQ(empty.endFrame, 7);

    // Equality ignores id, flag, frame length and activity; order is (start, end, slot).
    const DiarizerSegment same(2, 2, 5, false, 0.1f, 0.9f);
    EXPECT_NE(same.id, a.id);
    EXPECT_EQ(same, a);
    // The end frame decides before the slot does: (2, 5) sorts ahead of (2, 6) although its slot
    // number is higher.
    EXPECT_LT(DiarizerSegment(3, 2, 5, true, 0.5f), DiarizerSegment(0, 2, 6, true, 0.5f));
    EXPECT_LT(a, DiarizerSegment(3, 2, 5, true, 0.5f));
    EXPECT_GE(a, same);

    // 0.2 / 0.08 = 2.5 rounds to 3 and 0.5 / 0.08 = 6.25 rounds to 6, the same rounding as the
    // configuration's.
    const auto timed = DiarizerSegment::fromTimes(1, 0.2f, 0.5f, true, 0.08f);
    EXPECT_EQ(timed.startFrame, 3);
    EXPECT_EQ(timed.endFrame, 6);
}

TEST(DiarizerSpeaker, NamesListsAndPops) {
    DiarizerSpeaker speaker(2);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.rename("Ada");
    EXPECT_EQ(speaker.description(), "Ada");
    speaker.rename(std::nullopt);
    EXPECT_EQ(speaker.description(), "Speaker 2");
    speaker.reassign(1);
    EXPECT_EQ(speaker.index(), 1);

    EXPECT_FALSE(speaker.popLast());
    EXPECT_FALSE(speaker.lastSegment());
    speaker.append(DiarizerSegment(1, 0, 4, true, 0.5f));
    EXPECT_EQ(speaker.popLast()->endFrame, 4) << "the finalized one when there is no tentative one";
    speaker.append(DiarizerSegment(1, 0, 4, true, 0.5f));
    // append picks the list by the segment's flag, whereas appendFinalized ignores it. The
    // finalized list now holds 0–4 and 10–11, the tentative one 6–8.
    speaker.append(DiarizerSegment(1, 6, 8, false, 0.5f));
    speaker.appendFinalized(DiarizerSegment(1, 10, 11, false, 0.5f));
    EXPECT_TRUE(speaker.hasSegments());
    EXPECT_EQ(speaker.segmentCount(), 3);
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
    // The last segment comes from the tentative list when that has one, even though the finalized
    // 10–11 starts later.
    EXPECT_EQ(speaker.lastSegment()->startFrame, 6);
    // 4 + 1 finalized frames and 2 tentative ones make 7, or 3.5 s at 0.5 s a frame.
    EXPECT_EQ(speaker.numSpeechFrames(), 7);
    EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 5);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 2);
    EXPECT_FLOAT_EQ(speaker.speechDuration(), 3.5f);
    EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 1.0f);

    // A refusing predicate removes nothing; a throwing one passes its error on.
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }));
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 3);
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 6; })->startFrame, 6);
    // With the tentative list now empty, the next one out is the finalized 10–11, which leaves
    // 0–4.
    EXPECT_EQ(speaker.popLast(true)->startFrame, 10);

    // The snapshot holds the segment 0–4 and no name; the lines below change both so that the
    // rollbacks have something to undo.
    const auto snapshot = speaker.takeSnapshot();
    speaker.appendTentative(DiarizerSegment(1, 20, 22, true, 0.5f));
    speaker.finalize();
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
    EXPECT_TRUE(speaker.finalizedSegments().back().isFinalized) << "moved segments keep their flag";
    speaker.rename("Bo");
    // The flag keeps the current name while the lists go back; with false the name goes back too.
    // One snapshot serves both calls.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.description(), "Bo");
    EXPECT_EQ(speaker.finalizedSegments(), snapshot.finalizedSegments);
    speaker.rollback(snapshot, false);
    EXPECT_FALSE(speaker.name());

    speaker.modifyTentativeSegments([](std::vector<DiarizerSegment>& list) { list.push_back({1, 1, 2, false, 0.5f}); });
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
    speaker.clearTentative(true);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());

    // A speaker built from a snapshot takes its name, slot and segments but gets an id of its own.
    const DiarizerSpeaker copy(DiarizerSpeaker::Snapshot{"Cy", 3, {DiarizerSegment(3, 0, 1, true, 0.1f)}, {}});
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.description(), "Cy");
    EXPECT_EQ(copy.finalizedSegmentCount(), 1);
}

TEST(DiarizerChunkResult, Lookups) {
    const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
    // The tentative frames follow the finalized ones: 10 + 2 = 12.
    EXPECT_EQ(chunk.tentativeStartFrame(), 12);
    // Values are stored frame by frame, so speaker 1 in frame 1 of two slots sits at index 1 × 2 +
    // 1 = 3.
    EXPECT_EQ(chunk.probability(1, 1, 2), 0.4f);
    EXPECT_EQ(chunk.probability(0, 2, 2), 0.0f) << "just past the finalized frames";
    // The index alone would be valid here: 0 × 2 + 2 = 2 holds 0.3, which belongs to speaker 0 of
    // frame 1. The speaker therefore needs a range check of its own.
    EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f) << "a speaker equal to the slot count";
    EXPECT_EQ(chunk.probability(-1, 0, 2), 0.0f);
    EXPECT_EQ(chunk.probability(0, -1, 2), 0.0f);
    // Tentative lookups count frames from the start of the tentative part, not from the chunk's
    // start.
    EXPECT_EQ(chunk.tentativeProbability(1, 0, 2), 0.6f);
    EXPECT_EQ(chunk.tentativeProbability(0, 1, 2), 0.0f);
    // A frame count that claims more than the array holds reads nothing.
    const DiarizerChunkResult lying(0, {0.1f}, 5, {}, 0);
    EXPECT_EQ(lying.probability(0, 3, 1), 0.0f);
}

TEST(DiarizerActivityType, EvaluationFunctions) {
    const auto logits = evaluationFunction(DiarizerActivityType::logits);
    const auto sigmoids = evaluationFunction(DiarizerActivityType::sigmoids);
    // The probability is clamped to 0.000001–0.999999 before log(p / (1 - p)), which keeps 0 and 1
    // from giving infinities. NaN ends up at the lower bound.
    EXPECT_FLOAT_EQ(logits(1.0f), std::log(0.999999f / (1.0f - 0.999999f)));
    EXPECT_FLOAT_EQ(logits(0.0f), std::log(0.000001f / (1.0f - 0.000001f)));
    EXPECT_FLOAT_EQ(logits(std::numeric_limits<float>::quiet_NaN()), logits(0.0f));
    // 0.9 / 0.1 = 9, and ln 9 = 2.1972.
    EXPECT_NEAR(logits(0.9f), 2.1972f, 1e-4f);
    // Sigmoid values pass through untouched, even 7.5, which is no probability.
    for (float v : {0.0f, 0.3f, 1.0f, 7.5f}) EXPECT_EQ(sigmoids(v), v);
}

TEST(DiarizerTimelineError, Descriptions) {
    EXPECT_EQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).description(),
              "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(3, 2).errorDescription(),
              "The number of tentative predictions (3) isn't a multiple of the speaker count (2).");
    EXPECT_STREQ(DiarizerTimelineError::misalignedTentativePredictions(3, 2).what(),
                 "The number of tentative predictions (3) isn't a multiple of the speaker count (2).");
}
