// The timeline's segmenter: a streaming hysteresis binarizer per slot with pads, minimum runs, gap merging and a horizon.
#include "Ostrelline/EndToEndDiarization/DiarizerTimeline.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

#include <algorithm>

namespace ostrelline {

namespace {

using platform::saturatingAdd;
using platform::saturatingSubtract;

}  // namespace

// Turns per-frame slot probabilities into speaker segments. updateSegments() runs each slot
// through its scratch, which carries the open run and the last closed but still extendable segment
// from one call to the next. Whatever can no longer grow, or is only being previewed, goes through
// emit(), which trims it, averages its activity and hands it out. A finalized pass writes the
// scratch back; a tentative one works on a copy, so it can be repeated over the same cursor.
void DiarizerTimeline::emit(std::int64_t slot, std::int64_t start, std::int64_t end, bool finalized, float sum,
                            std::int64_t count, std::vector<DiarizerSegment>& finalizedOut,
                            std::vector<DiarizerSegment>& tentativeOut, bool storing) {
    // Never back over what an earlier finalize closed.
    start = std::max(start, scratches_[static_cast<std::size_t>(slot)].floorFrame);
    // A count of zero gives activity 0 instead of a division by zero.
    const float activity = count >= 1 ? sum / static_cast<float>(count) : 0.0f;
    DiarizerSegment segment(slot, start, end, finalized, config_.frameDurationSeconds, activity);
    // Storing needs both the caller's flag and the configuration; the output list gets the segment
    // either way.
    if (storing && config_.storeSegments) {
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(slot);
        speaker->append(segment);
    }
    (finalized ? finalizedOut : tentativeOut).push_back(std::move(segment));
}

void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      bool addTrailingTentative, std::vector<DiarizerSegment>& emittingFinalizedTo,
                                      std::vector<DiarizerSegment>& emittingTentativeTo, bool storing) {
    // Empty predictions still matter with a trailing tentative: N is then 0 and E equals the
    // cursor, so an open run can be shown as it stands.
    if (predictions.empty() && !addTrailingTentative) return;
    const std::int64_t n = config_.numSpeakers;
    const auto N = static_cast<std::int64_t>(predictions.size()) / n;
    const std::int64_t c = finalizedCursorFrame_;
    const std::int64_t E = saturatingAdd(c, N);
    const std::int64_t pads = saturatingAdd(config_.onsetPadFrames, config_.offsetPadFrames);
    // Lengths are compared with the pads included. With pads 1 and 2 and minFramesOn 3, P is 6:
    // active frames 10 to 12 give start 9 and end 15, which just passes, while two active frames
    // end at 14 and fail.
    const std::int64_t P = saturatingAdd(pads, config_.minFramesOn);
    // A segment ending before the horizon can't be joined by a later run. With E 100, minFramesOff
    // 5 and pads of 3 in total it is 92: a segment ending at 91 reaches 96 with the gap, and no
    // later run starts before 97.
    const std::int64_t horizon = saturatingSubtract(saturatingSubtract(E, config_.minFramesOff), pads);
    const DiarizerActivityFunction f = evaluationFunction(config_.activityType);
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;

    for (std::int64_t h = 0; h < n; ++h) {
        SegmentScratch s = scratches_[static_cast<std::size_t>(h)];
        for (std::int64_t i = 0; i < N; ++i) {
            const std::int64_t F = saturatingAdd(c, i);
            const float u = predictions[static_cast<std::size_t>(i * n + h)];
            if (s.speaking) {
                // Hysteresis: with onset 0.6 and offset 0.4, a value of 0.5 continues a run but
                // can't start one.
                if (u >= offset) {
                    // Kept apart from the segment's totals, so a run that proves too short is
                    // dropped without undoing anything.
                    ++s.unmergedActiveFrameCount;
                    s.unmergedActivitySum += f(u);
                    continue;
                }
                // Below the offset threshold, or NaN: the run ends.
                s.speaking = false;
                const std::int64_t e = saturatingAdd(F, config_.offsetPadFrames);
                if (e >= saturatingAdd(s.unmergedStartFrame, P)) {
                    s.activeFrameCount = saturatingAdd(s.activeFrameCount, s.unmergedActiveFrameCount);
                    s.activitySum += s.unmergedActivitySum;
                    s.endFrame = e;
                    s.hasSegment = true;
                } else {
                    // Too short: back to the segment the run continued, if any.
                    s.hasSegment = s.endFrame >= saturatingAdd(s.startFrame, P);
                }
            } else if (u > onset) {
                s.unmergedStartFrame = saturatingSubtract(F, config_.onsetPadFrames);
                s.unmergedActiveFrameCount = 1;
                s.unmergedActivitySum = f(u);
                s.speaking = true;
                // The comparison is strict, so a gap of exactly minFramesOff still merges: with an
                // end at 20 and a minimum of 5, a start at 25 continues the segment and 26 emits
                // it.
                if (s.hasSegment) {
                    if (saturatingAdd(s.endFrame, config_.minFramesOff) < s.unmergedStartFrame) {
                        emit(h, s.startFrame, s.endFrame, isFinalized, s.activitySum, s.activeFrameCount,
                             emittingFinalizedTo, emittingTentativeTo, storing);
                        s.activitySum = 0;
                        s.activeFrameCount = 0;
                        s.startFrame = s.unmergedStartFrame;
                    }
                } else {
                    s.startFrame = s.unmergedStartFrame;
                }
                // While a run is open the earlier segment is held back, because the run may yet
                // extend it.
                s.hasSegment = false;
            }
        }
        if (isFinalized) {
            if (s.hasSegment && s.endFrame < horizon) {
                emit(h, s.startFrame, s.endFrame, true, s.activitySum, s.activeFrameCount, emittingFinalizedTo,
                     emittingTentativeTo, storing);
                s.activitySum = 0;
                s.activeFrameCount = 0;
                s.hasSegment = false;
            }
            scratches_[static_cast<std::size_t>(h)] = s;
            continue;
        }
        // A tentative pass leaves the scratch as it was.
        if (s.hasSegment) {
            emit(h, s.startFrame, s.endFrame, false, s.activitySum, s.activeFrameCount, emittingFinalizedTo,
                 emittingTentativeTo, storing);
        }
        if (addTrailingTentative && s.speaking) {
            // The open run is treated as if it ended at E. If it is still too short by itself,
            // only the earlier segment it would continue is shown.
            const std::int64_t t = saturatingAdd(E, config_.offsetPadFrames);
            if (t >= saturatingAdd(s.startFrame, P)) {
                if (t >= saturatingAdd(s.unmergedStartFrame, P)) {
                    emit(h, s.startFrame, t, false, s.activitySum + s.unmergedActivitySum,
                         saturatingAdd(s.activeFrameCount, s.unmergedActiveFrameCount), emittingFinalizedTo,
                         emittingTentativeTo, storing);
                } else {
                    emit(h, s.startFrame, s.endFrame, false, s.activitySum, s.activeFrameCount, emittingFinalizedTo,
                         emittingTentativeTo, storing);
                }
            }
        }
    }
}

}  // namespace ostrelline
