#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Ostrelline/VAD/VadSegmentationConfig.hpp"
#include "Ostrelline/VAD/VadTypes.hpp"

namespace ostrelline {

/// A silence inside speech that may serve as the cut point of an over-long segment.
struct CandidateSilence {
    std::int64_t start = 0;
    std::int64_t duration = 0;
    float minProbability = 0;
    bool operator==(const CandidateSilence&) const = default;
};

/// A range of samples, end exclusive.
struct SpeechSampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const SpeechSampleRange&) const = default;
};

/// Speech ranges of a recording of `audioLengthSamples` from one probability
/// per 4096-sample window: speech starts at a window at or above `threshold`,
/// ends after the minimum silence, is cut beyond the maximum (preferably in
/// the longest clear silence), short ranges are dropped and the rest padded.
std::vector<SpeechSampleRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                        std::int64_t audioLengthSamples, float threshold,
                                                        const VadSegmentationConfig& config);

/// Pads ranges in order by `padding` samples within 0 ... `length`; two
/// ranges closer than twice the padding share their gap half and half.
void padSpeechSampleRanges(std::vector<SpeechSampleRange>& ranges, std::int64_t padding, std::int64_t length);

/// One streaming step after the engine gave `probability` and `modelState`
/// for a chunk of `chunkLength` samples: the boundary event, if any, and the
/// next state.
VadStreamResult advanceStream(const VadStreamState& state, float probability, VadState modelState,
                              std::int64_t chunkLength, float defaultThreshold, const VadSegmentationConfig& config,
                              bool returnSeconds, int timeResolution);

}  // namespace ostrelline
