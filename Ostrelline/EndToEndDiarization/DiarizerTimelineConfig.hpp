#pragma once

#include <cstdint>
#include <optional>

namespace ostrelline {

/// How a prediction value enters a segment's mean activity.
enum class DiarizerActivityType {
    /// The value itself.
    sigmoids,
    /// The logit of the value, clamped to [0.000001, 0.999999] first (NaN to the lower end).
    logits,
};

/// The function mapping one prediction value to its activity contribution.
using DiarizerActivityFunction = float (*)(float);
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

/// How a diarizer timeline turns frame probabilities into segments. Build it
/// with designated members; the defaults are one slot of 0.08 s frames,
/// thresholds 0.5, no pads or minima, every prediction kept, activity as the
/// mean value, segments stored.
struct DiarizerTimelineConfig {
    /// Speaker slots: values per frame.
    std::int64_t numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    /// A silent slot starts speaking when its value is strictly greater.
    float onsetThreshold = 0.5f;
    /// A speaking slot stops when its value is strictly smaller.
    float offsetThreshold = 0.5f;
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    /// Runs shorter than this (pads not counted) are dropped.
    std::int64_t minFramesOn = 0;
    /// A run whose padded start lies at most this far after the previous
    /// segment's end is merged into it.
    std::int64_t minFramesOff = 0;
    /// Absent: keep every finalized prediction; 0: none; k: the last k frames.
    std::optional<std::int64_t> maxStoredFrames{};
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    /// False: segments are only returned in updates, no speaker is filled.
    bool storeSegments = true;

    /// The same settings with the four durations in seconds.
    struct Seconds {
        std::optional<std::int64_t> numSpeakers{};
        std::optional<float> frameDurationSeconds{};
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        float onsetPadSeconds = 0;
        float offsetPadSeconds = 0;
        float minDurationOn = 0;
        float minDurationOff = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames{};
        bool storeSegments = true;
    };
    /// Absent counts become 1 slot and 0.08 s frames; each duration is then
    /// divided by the frame duration and rounded, halves away from zero.
    static DiarizerTimelineConfig fromSeconds(const Seconds& seconds);

    /// 4 slots of 0.08 s.
    static const DiarizerTimelineConfig& sortformerDefault();
    /// The defaults with these slots and frames.
    static DiarizerTimelineConfig defaults(std::int64_t numSpeakers, float frameDurationSeconds);

    // Seconds views of the frame fields: frames × frame duration when read;
    // seconds ÷ frame duration, rounded halves away from zero, when written
    // (saturating at the 64-bit range, NaN giving 0).
    float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    void setOnsetPadSeconds(float seconds) { onsetPadFrames = framesOf(seconds, frameDurationSeconds); }
    float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    void setOffsetPadSeconds(float seconds) { offsetPadFrames = framesOf(seconds, frameDurationSeconds); }
    float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    void setMinDurationOn(float seconds) { minFramesOn = framesOf(seconds, frameDurationSeconds); }
    float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    void setMinDurationOff(float seconds) { minFramesOff = framesOf(seconds, frameDurationSeconds); }

    /// seconds ÷ frame duration rounded halves away from zero, saturated; NaN gives 0.
    static std::int64_t framesOf(float seconds, float frameDurationSeconds);

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

}  // namespace ostrelline
