#pragma once

#include <optional>

namespace ostrelline {

/// The parameters of speech segmentation and streaming voice activity.
/// The constructor checks the ranges and throws `std::invalid_argument`
/// naming the field (not a number fails every check).
struct VadSegmentationConfig {
    /// Shortest speech segment kept, s (>= 0).
    double minSpeechDuration = 0.15;
    /// Silence inside speech that ends the segment, s (>= 0).
    double minSilenceDuration = 0.75;
    /// Longest segment before it is cut, s (> 0; infinity: no limit).
    double maxSpeechDuration = 14.0;
    /// Padding in front of and behind each segment, s (>= 0).
    double speechPadding = 0.1;
    /// A silence is a preferred cut point when its lowest probability is at
    /// or below this (0 ... 1).
    float silenceThresholdForSplit = 0.3f;
    /// Probability below which a chunk counts as silence (0 ... 1); when
    /// present the speech threshold derives from it.
    std::optional<float> negativeThreshold;
    /// Distance between the speech and the silence threshold (>= 0).
    float negativeThresholdOffset = 0.15f;
    /// A silence must be longer than this to become a cut candidate, s (>= 0).
    double minSilenceAtMaxSpeech = 0.098;
    /// Without a candidate at or below the split threshold: cut at the
    /// longest candidate (true) or at the most recent one (false).
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    explicit VadSegmentationConfig(double minSpeechDuration = 0.15, double minSilenceDuration = 0.75,
                                   double maxSpeechDuration = 14.0, double speechPadding = 0.1,
                                   float silenceThresholdForSplit = 0.3f,
                                   std::optional<float> negativeThreshold = std::nullopt,
                                   float negativeThresholdOffset = 0.15f, double minSilenceAtMaxSpeech = 0.098,
                                   bool useMaxPossibleSilenceAtMaxSpeech = true);

    static const VadSegmentationConfig& defaults();

    /// The speech threshold: `defaultThreshold` without a negative threshold,
    /// else min(negativeThreshold + offset, 1).
    float speechThreshold(float defaultThreshold) const;
    /// The silence threshold for a speech threshold `baseThreshold`: the
    /// negative threshold when present, else base − offset (0.01 when that
    /// is 0.01 or less).
    float effectiveNegativeThreshold(float baseThreshold) const;

    bool operator==(const VadSegmentationConfig&) const = default;
};

}  // namespace ostrelline
