// Speech ranges from chunk probabilities, and the streaming step's boundary decisions.
#include "Ostrelline/VAD/SpeechSegmentation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

namespace {

// Samples covered by one probability, 256 ms at 16 kHz. Window i is taken to begin at sample i *
// 4096, so the engine's chunk size must stay equal to this.
constexpr std::int64_t kWindow = 4096;
constexpr std::int64_t kRate = 16000;

using platform::saturatingAdd;

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) { return platform::saturatingSubtract(a, b); }

// The silence now running inside a triggered segment: where its first window began and the lowest
// probability met so far. It either grows long enough to end the segment or, when speech returns,
// may become a cut candidate.
struct PendingSilence {
    std::int64_t start = 0;
    float minProbability = 0;
};

/// The candidate an over-long segment is cut at, if any.
std::optional<CandidateSilence> chooseCut(const std::vector<CandidateSilence>& candidates,
                                          const VadSegmentationConfig& config) {
    const auto longest = [](auto first, auto last) {
        // The first of equal durations wins.
        return std::max_element(first, last, [](const CandidateSilence& a, const CandidateSilence& b) {
            return a.duration < b.duration;
        });
    };
    std::optional<CandidateSilence> best;
    for (const CandidateSilence& candidate : candidates) {
        // First choice is the longest silence that also dipped to the split threshold. The strict
        // comparison keeps the earlier of two equal ones.
        if (candidate.minProbability <= config.silenceThresholdForSplit &&
            (!best || candidate.duration > best->duration)) {
            best = candidate;
        }
    }
    // With no clear silence, the fallbacks below need at least one candidate: max_element on an
    // empty list would give an iterator that must not be read.
    if (best || candidates.empty()) return best;
    if (config.useMaxPossibleSilenceAtMaxSpeech) return *longest(candidates.begin(), candidates.end());
    return candidates.back();
}

}  // namespace

void padSpeechSampleRanges(std::vector<SpeechSampleRange>& ranges, std::int64_t padding, std::int64_t length) {
    if (ranges.empty()) return;
    const auto later = [length](std::int64_t end, std::int64_t by) { return std::min(saturatingAdd(end, by), length); };
    const auto earlier = [](std::int64_t start, std::int64_t by) {
        return std::max<std::int64_t>(saturatingSub(start, by), 0);
    };
    ranges.front().start = earlier(ranges.front().start, padding);
    for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
        // Step k changes only the end of range k and the start of range k+1, so each gap is still
        // measured between edges that have not been padded.
        const std::int64_t gap = saturatingSub(ranges[k + 1].start, ranges[k].end);
        // With padding 800, a gap of 1000 is under 1600, so both sides move 500 and meet; a gap of
        // 2000 lets both take the full 800 and leaves 400 between them.
        const std::int64_t shift = gap < saturatingAdd(padding, padding) ? gap / 2 : padding;
        ranges[k].end = later(ranges[k].end, shift);
        ranges[k + 1].start = earlier(ranges[k + 1].start, shift);
    }
    ranges.back().end = later(ranges.back().end, padding);
}

std::vector<SpeechSampleRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                        std::int64_t audioLengthSamples, float threshold,
                                                        const VadSegmentationConfig& config) {
    if (probabilities.empty()) return {};
    const std::int64_t length = audioLengthSamples;
    // The lower of two thresholds in use. A window between them neither starts speech nor adds to
    // a silence, but it does not cancel a pending silence either, so that silence's duration keeps
    // running across it.
    const float silenceThreshold = config.effectiveNegativeThreshold(threshold);
    const std::int64_t minSpeech = samplesForSeconds(config.minSpeechDuration, kRate);
    const std::int64_t padding = samplesForSeconds(config.speechPadding, kRate);
    const bool maxLimited = !std::isinf(config.maxSpeechDuration);
    // One window and the padding of both sides are taken off beforehand, since they are added back
    // later. A limit of 14 s with 0.1 s padding gives 224000 - 4096 - 3200 = 216704 samples. Small
    // limits stop at 0.
    const std::int64_t maxSpeech = std::max<std::int64_t>(
        saturatingSub(saturatingSub(samplesForSeconds(config.maxSpeechDuration, kRate), kWindow),
                      saturatingAdd(padding, padding)),
        0);
    const std::int64_t minSilence = samplesForSeconds(config.minSilenceDuration, kRate);
    const std::int64_t minCutSilence = samplesForSeconds(config.minSilenceAtMaxSpeech, kRate);

    bool triggered = false;
    std::int64_t currentStart = 0;
    std::optional<PendingSilence> pending;
    std::vector<CandidateSilence> candidates;
    std::vector<SpeechSampleRange> ranges;
    // Reads `currentStart`, so it must run before that is moved. The minimum length is tested on
    // the unpadded range; padding cannot rescue a short one.
    const auto append = [&](std::int64_t end) {
        if (currentStart < end && end - currentStart >= minSpeech) {
            ranges.push_back({currentStart, std::min(end, length)});
        }
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const std::int64_t position = static_cast<std::int64_t>(i) * kWindow;
        const float probability = probabilities[i];
        if (probability >= threshold) {
            if (pending) {
                const std::int64_t duration = position - pending->start;
                // Speech has returned, so the silence is complete and its length known. It is
                // remembered only if longer than the minimum for a cut.
                if (duration > minCutSilence) candidates.push_back({pending->start, duration, pending->minProbability});
                pending.reset();
            }
            if (!triggered) {
                triggered = true;
                currentStart = position;
                continue;
            }
        } else if (!triggered) {
            continue;
        }

        if (maxLimited && position - currentStart > maxSpeech) {
            const std::optional<CandidateSilence> cut = chooseCut(candidates, config);
            append(cut ? cut->start : position);
            // Candidates and pending silence belong to the segment just cut; kept, they could cut
            // the next one before its own start.
            candidates.clear();
            pending.reset();
            if (cut && cut->start + cut->duration < position) {
                currentStart = cut->start + cut->duration;
                // The new segment starts where the chosen silence ended. A window that is itself
                // silent goes on, to open a pending silence in that segment.
                if (!(probability < silenceThreshold)) continue;
            } else {
                triggered = false;
                continue;
            }
        }

        if (probability < silenceThreshold) {
            if (!pending) {
                pending = PendingSilence{position, probability};
            } else {
                pending->minProbability = std::min(pending->minProbability, probability);
            }
            // With a minimum of 12000 samples, silent windows lie 0, 4096, 8192 and 12288 past the
            // silence's start, so the fourth ends the segment. The range closes at the start of
            // the silence, not here.
            if (position - pending->start < minSilence) continue;
            append(pending->start);
            triggered = false;
            pending.reset();
            candidates.clear();
        }
    }
    // Speech still open at the end runs to the last sample, including a closing silence too short
    // to have ended it.
    if (triggered && currentStart < length) append(length);

    padSpeechSampleRanges(ranges, padding, length);
    std::vector<SpeechSampleRange> clamped;
    for (const SpeechSampleRange& range : ranges) {
        // The upper bound is held at 0 or more because std::clamp requires its lower bound not to
        // exceed the upper, which a negative length would break.
        const std::int64_t start = std::clamp<std::int64_t>(range.start, 0, std::max<std::int64_t>(length, 0));
        const std::int64_t end = std::max(std::min(range.end, length), start);
        if (start < end) clamped.push_back({start, end});
    }
    return clamped;
}

VadStreamResult advanceStream(const VadStreamState& state, float probability, VadState modelState,
                              std::int64_t chunkLength, float defaultThreshold, const VadSegmentationConfig& config,
                              bool returnSeconds, int timeResolution) {
    const std::int64_t padding = samplesForSeconds(config.speechPadding, kRate);
    const std::int64_t minSilence = samplesForSeconds(config.minSilenceDuration, kRate);
    const float threshold = config.speechThreshold(defaultThreshold);
    const float silenceThreshold = config.effectiveNegativeThreshold(threshold);
    const std::int64_t after = saturatingAdd(state.processedSamples, chunkLength);

    // The caller's state is copied and stays unchanged; `next` refers to the copy inside `result`,
    // so the edits below are what is returned.
    VadStreamResult result{state, std::nullopt, probability};
    VadStreamState& next = result.state;
    const auto event = [&](VadStreamEvent::Kind kind, std::int64_t sampleIndex) {
        VadStreamEvent boundary{kind, sampleIndex, std::nullopt};
        if (returnSeconds) {
            const double scale = std::pow(10.0, timeResolution);
            // With a resolution of 1, sample 20000 is 1.25 s, scaled to 12.5, rounded to 13 and
            // returned as 1.3.
            boundary.time = std::round(static_cast<double>(sampleIndex) / kRate * scale) / scale;
        }
        result.event = boundary;
    };

    if (probability >= threshold) {
        next.tempEndSample.reset();
        if (!next.triggered) {
            next.triggered = true;
            // This is the start of the current chunk less the padding: after 8192 earlier samples,
            // a chunk of 4096 and padding of 1600 give 12288 - 1600 - 4096 = 6592.
            event(VadStreamEvent::Kind::speechStart,
                  std::max<std::int64_t>(saturatingSub(saturatingSub(after, padding), chunkLength), 0));
        }
    } else if (probability < silenceThreshold && next.triggered) {
        // Holds the end of the first silent chunk, not its start, which is why the chunk length is
        // subtracted for the event. That first chunk counts as zero silence: with 4096-sample
        // chunks and a minimum of 12000, the fourth silent one ends speech.
        const std::int64_t silenceStart = next.tempEndSample.value_or(after);
        if (saturatingSub(after, silenceStart) >= minSilence) {
            event(VadStreamEvent::Kind::speechEnd,
                  std::max<std::int64_t>(saturatingSub(saturatingAdd(silenceStart, padding), chunkLength), 0));
            next.triggered = false;
            next.tempEndSample.reset();
        } else {
            next.tempEndSample = silenceStart;
        }
    }
    // Model state and position advance on every step, with or without an event; otherwise the next
    // chunk would be scored and placed as if this one had not been heard.
    next.modelState = std::move(modelState);
    next.processedSamples = after;
    return result;
}

}  // namespace ostrelline
