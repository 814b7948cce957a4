// The segmentation parameters: range checks and the derived thresholds.
#include "Ostrelline/VAD/VadSegmentationConfig.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ostrelline {

namespace {

// Builds the segmentation parameters and derives the speech and silence thresholds from them. The
// constructor passes each numeric field through one check helper that throws with the field's
// name, so no object comes out of a failed construction. The two threshold methods then work on
// values already known to be in range, and both switch on whether a negative threshold is present.
void require(bool holds, const char* field, const char* range) {
    if (!holds) throw std::invalid_argument(std::string("VadSegmentationConfig.") + field + " must be " + range);
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
    // Written so that a NaN fails each comparison.
    require(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1, "silenceThresholdForSplit",
            "within 0 to 1");
    require(minSpeechDuration >= 0, "minSpeechDuration", "at least 0");
    require(minSilenceDuration >= 0, "minSilenceDuration", "at least 0");
    // Infinity passes this check and means no length limit, while zero is refused.
    require(maxSpeechDuration > 0, "maxSpeechDuration", "greater than 0");
    require(speechPadding >= 0, "speechPadding", "at least 0");
    require(negativeThresholdOffset >= 0, "negativeThresholdOffset", "at least 0");
    require(minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech", "at least 0");
    // An absent value is legal and selects the derived thresholds, so only a present one has a
    // range to check.
    if (negativeThreshold) {
        require(*negativeThreshold >= 0 && *negativeThreshold <= 1, "negativeThreshold", "within 0 to 1");
    }
}

// The instance is built on the first call, and initialization of a local static is thread-safe, so
// callers may keep the reference.
const VadSegmentationConfig& VadSegmentationConfig::defaults() {
    static const VadSegmentationConfig instance;
    return instance;
}

float VadSegmentationConfig::speechThreshold(float defaultThreshold) const {
    if (!negativeThreshold) return defaultThreshold;
    // The cap keeps the result a reachable probability: 0.3 + 0.15 gives 0.45, but 0.9 + 0.15
    // would give 1.05 and becomes 1.
    return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    // A base of 0.85 with offset 0.15 gives 0.70; a base of 0.1 gives -0.05, which is raised to
    // 0.01 because no probability could fall below a negative threshold.
    const float difference = baseThreshold - negativeThresholdOffset;
    return difference <= 0.01f ? 0.01f : difference;
}

}  // namespace ostrelline
