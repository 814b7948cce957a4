// The timeline configuration: activity functions, presets and the conversions between seconds and frames.
#include "Ostrelline/EndToEndDiarization/DiarizerTimelineConfig.hpp"

#include <cmath>

#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

namespace {

float identity(float value) { return value; }

float logit(float value) {
    float x = value;
    // Both clamps keep the ratio finite and above zero: 1 would divide by zero and 0 would give
    // log(0). The result stays within about ±13.8.
    if (x > 0.999999f) x = 0.999999f;
    // The negated test is also true for NaN, which `x <= 0.000001f` would let through.
    if (!(x > 0.000001f)) x = 0.000001f;
    return std::log(x / (1.0f - x));
}

}  // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
    return type == DiarizerActivityType::logits ? &logit : &identity;
}

std::int64_t DiarizerTimelineConfig::framesOf(float seconds, float frameDurationSeconds) {
    // Rounding comes before the cast, which would otherwise truncate. 0.25 s at 0.08 s per frame
    // is 3.125, so 3 frames, and reads back as 0.24 s.
    return platform::saturatingCast<std::int64_t>(static_cast<double>(std::round(seconds / frameDurationSeconds)));
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(const Seconds& s) {
    DiarizerTimelineConfig config;
    config.numSpeakers = s.numSpeakers.value_or(1);
    // Must be set before the four setters below, which divide by it: 0.5 s is 5 frames of 0.1 s,
    // but 6 at the default 0.08 s.
    config.frameDurationSeconds = s.frameDurationSeconds.value_or(0.08f);
    config.onsetThreshold = s.onsetThreshold;
    config.offsetThreshold = s.offsetThreshold;
    config.setOnsetPadSeconds(s.onsetPadSeconds);
    config.setOffsetPadSeconds(s.offsetPadSeconds);
    config.setMinDurationOn(s.minDurationOn);
    config.setMinDurationOff(s.minDurationOff);
    config.activityType = s.activityType;
    config.maxStoredFrames = s.maxStoredFrames;
    config.storeSegments = s.storeSegments;
    return config;
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    // Built once, on the first call; callers share this one constant object.
    static const DiarizerTimelineConfig config = defaults(4, 0.08f);
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaults(std::int64_t numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
}

}  // namespace ostrelline
