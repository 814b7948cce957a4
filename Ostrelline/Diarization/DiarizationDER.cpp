// The diarization error rate: frame grid, one-to-one label matching, collar and scoring.
#include "Ostrelline/Diarization/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <unordered_map>

#include "Ostrelline/Diarization/HungarianAssignment.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

// Scores a speaker diarization against a reference by laying both on a grid of frames and counting
// missed, added and confused speakers in each frame. compute checks its inputs, turns segments
// into activity flags per label, matches hypothesis labels to reference labels by their common
// frames, and then counts. The matching looks at the whole grid, while the counting skips frames
// inside the collar. Counts stay integers until the end, where they are multiplied by the frame
// step to give seconds.
constexpr double kMaxFrames = 1e8;

/// Labels in order of first appearance.
struct Labels {
    std::vector<std::string> names;
    std::unordered_map<std::string, std::size_t> index;

    explicit Labels(const std::vector<DERSpeakerSegment>& segments) {
        for (const auto& segment : segments) {
            // emplace leaves a known label alone, so only a new one gets an index, and that index
            // is its position in names.
            if (index.emplace(segment.speaker, names.size()).second) names.push_back(segment.speaker);
        }
    }
};

/// Per label, one flag per frame.
using Activity = std::vector<std::vector<bool>>;

/// `value` clamped to [0, frames] and converted.
std::int64_t frameIndex(double value, std::int64_t frames) {
    // Clamping has to come before the cast, because converting a double outside the integer's
    // range is undefined.
    return static_cast<std::int64_t>(std::clamp(value, 0.0, static_cast<double>(frames)));
}

/// `time` in frames, rounded to a millionth of a frame: a time written in
/// decimal that lies on a frame centre or edge (0.035 s at 10 ms) counts as
/// lying on it exactly, whichever way its quotient rounded. Times outside the
/// grid only need to stay outside it.
double gridPosition(double time, double frameStep, std::int64_t frames) {
    // The clamp also bounds the product below: with 1e8 frames it is about 1e14, where a double
    // still represents each whole number exactly.
    const double position = std::clamp(time / frameStep, -1.0, static_cast<double>(frames) + 1);
    return std::round(position * 1e6) / 1e6;
}

Activity activity(const std::vector<DERSpeakerSegment>& segments, const Labels& labels, std::int64_t frames,
                  double frameStep) {
    Activity active(labels.names.size(), std::vector<bool>(static_cast<std::size_t>(frames), false));
    for (const auto& segment : segments) {
        // Empty and reversed segments mark no frames, though their label still has a row.
        if (!(segment.start < segment.end)) continue;
        const std::int64_t first = frameIndex(std::ceil(gridPosition(segment.start, frameStep, frames) - 0.5), frames);
        const std::int64_t last = frameIndex(std::ceil(gridPosition(segment.end, frameStep, frames) - 0.5), frames);
        auto& flags = active[labels.index.at(segment.speaker)];
        // Overlapping segments of one label set the same flags, so that speaker counts once per
        // frame.
        for (std::int64_t f = first; f < last; ++f) flags[static_cast<std::size_t>(f)] = true;
    }
    return active;
}

/// The frames scored: all but those within collar / 2 of a reference boundary.
std::vector<bool> collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t numFrames, double frameStep,
                             double collar) {
    std::vector<bool> mask(static_cast<std::size_t>(numFrames), true);
    // Without this return, floor and ceil would still remove the frame around a boundary that
    // falls inside it.
    if (collar == 0) return mask;
    for (const auto& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (const double boundary : {segment.start, segment.end}) {
            // Frames that the collar touches only in part are removed too. At a step of 0.01 and a
            // collar of 0.05, a boundary at 0.1 gives the positions 7.5 and 12.5, so frames 7 to
            // 12 go unscored.
            const std::int64_t first =
                frameIndex(std::floor(gridPosition(boundary - collar / 2, frameStep, numFrames)), numFrames);
            const std::int64_t last =
                frameIndex(std::ceil(gridPosition(boundary + collar / 2, frameStep, numFrames)), numFrames);
            for (std::int64_t f = first; f < last; ++f) mask[static_cast<std::size_t>(f)] = false;
        }
    }
    return mask;
}

// The later clamps and integer casts rely on these checks, since a NaN has no integer value.
void checkInputs(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                 double frameStep, double collar) {
    if (!(std::isfinite(frameStep) && frameStep > 0)) {
        throw std::invalid_argument("Frame step must be a positive finite number, got " +
                                    platform::numbers::describe(frameStep));
    }
    if (!(std::isfinite(collar) && collar >= 0)) {
        throw std::invalid_argument("Collar must be a finite number of at least 0, got " +
                                    platform::numbers::describe(collar));
    }
    for (const auto* list : {&ref, &hyp}) {
        for (const auto& segment : *list) {
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) {
                throw std::invalid_argument("Segment of " + segment.speaker + " has a non-finite time [" +
                                            platform::numbers::describe(segment.start) + ", " +
                                            platform::numbers::describe(segment.end) + "]");
            }
        }
    }
}

}  // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    checkInputs(ref, hyp, frameStep, collar);
    const Labels refLabels(ref);
    const Labels hypLabels(hyp);

    // Starting at 0 keeps the grid from shrinking below one frame when all segments end before
    // time 0. An end of 1 s at a step of 0.01 gives 100 + 1 frames.
    double end = 0;
    for (const auto* list : {&ref, &hyp}) {
        for (const auto& segment : *list) end = std::max(end, segment.end);
    }
    const double gridFrames = std::ceil(end / frameStep) + 1;
    // Checked before the cast and the allocations, as each label takes one flag per frame. An
    // infinite quotient from a tiny step is refused here too.
    if (!(gridFrames <= kMaxFrames)) {
        throw std::invalid_argument("Frame grid of " + platform::numbers::describe(gridFrames) +
                                    " frames exceeds the limit of 100000000");
    }
    const auto frames = static_cast<std::int64_t>(gridFrames);
    DERResult result;
    // Past this point one side may still have no labels, but S is at least 1.
    if (refLabels.names.empty() && hypLabels.names.empty()) return result;

    const std::size_t R = refLabels.names.size();
    const std::size_t H = hypLabels.names.size();
    const Activity refActive = activity(ref, refLabels, frames, frameStep);
    const Activity hypActive = activity(hyp, hypLabels, frames, frameStep);

    std::vector<std::vector<std::int64_t>> overlap(H, std::vector<std::int64_t>(R, 0));
    for (std::int64_t f = 0; f < frames; ++f) {
        const auto frame = static_cast<std::size_t>(f);
        for (std::size_t h = 0; h < H; ++h) {
            if (!hypActive[h][frame]) continue;
            for (std::size_t r = 0; r < R; ++r) overlap[h][r] += refActive[r][frame] ? 1 : 0;
        }
    }

    // One-to-one matching that maximises the common frames.
    const std::size_t S = std::max(H, R);
    // Subtracting each overlap from the largest turns the most common frames into the lowest cost,
    // with no cost below 0. Overlaps of 5 and 3 become costs of 0 and 2.
    std::int64_t most = 0;
    for (const auto& row : overlap) {
        for (const std::int64_t count : row) most = std::max(most, count);
    }
    // With unequal label counts the square matrix has padding cells, which cost as much as a pair
    // without a common frame.
    std::vector<std::int64_t> cost(S * S, most);
    for (std::size_t h = 0; h < H; ++h) {
        for (std::size_t r = 0; r < R; ++r) cost[h * S + r] = most - overlap[h][r];
    }
    const std::vector<std::int64_t> columns = HungarianAssignment::solve(cost, static_cast<std::int64_t>(S));
    std::vector<std::optional<std::size_t>> mapped(H);
    for (std::size_t h = 0; h < H && h < columns.size(); ++h) {
        const std::int64_t column = columns[h];
        // A column of R or more is padding, and a pair without common frames only completes the
        // matching. Both leave the label unmapped, so its frames never count as correct.
        if (column >= 0 && static_cast<std::size_t>(column) < R && overlap[h][static_cast<std::size_t>(column)] > 0) {
            mapped[h] = static_cast<std::size_t>(column);
            result.mapping[hypLabels.names[h]] = refLabels.names[static_cast<std::size_t>(column)];
        }
    }

    const std::vector<bool> mask = collarMask(ref, frames, frameStep, collar);
    std::int64_t missed = 0, falseAlarm = 0, confusion = 0, reference = 0;
    for (std::int64_t f = 0; f < frames; ++f) {
        const auto frame = static_cast<std::size_t>(f);
        if (!mask[frame]) continue;
        std::int64_t nRef = 0, nHyp = 0, nCorrect = 0;
        for (std::size_t r = 0; r < R; ++r) nRef += refActive[r][frame] ? 1 : 0;
        for (std::size_t h = 0; h < H; ++h) {
            if (!hypActive[h][frame]) continue;
            ++nHyp;
            // No two hypothesis labels map to the same reference label, so nCorrect cannot exceed
            // nRef or nHyp and the confusion below is never negative.
            if (mapped[h] && refActive[*mapped[h]][frame]) ++nCorrect;
        }
        // With 2 reference speakers, 3 hypothesis speakers and 1 correct, a frame adds 0 missed, 1
        // false alarm, 1 confusion and 2 reference.
        missed += std::max<std::int64_t>(nRef - nHyp, 0);
        falseAlarm += std::max<std::int64_t>(nHyp - nRef, 0);
        confusion += std::min(nRef, nHyp) - nCorrect;
        reference += nRef;
    }
    result.miss = static_cast<double>(missed) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(reference) * frameStep;
    // Without scored reference speech the rate is 0, even when falseAlarm is not. Otherwise it can
    // exceed 1, since false alarms are not limited by the amount of reference speech.
    result.der = result.totalRefSpeech > 0
                     ? (result.confusion + result.falseAlarm + result.miss) / result.totalRefSpeech
                     : 0;
    return result;
}

}  // namespace ostrelline
