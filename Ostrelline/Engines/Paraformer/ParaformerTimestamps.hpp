#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// One timed piece of text: a vocabulary piece or a word joined from
/// continued pieces, without word marks or continuation markers.
struct TimestampedSegment {
    double startTime = 0;
    double endTime = 0;
    std::string text;
    bool operator==(const TimestampedSegment&) const = default;
};

/// Token times of the Paraformer decoder: the CIF weights integrated again
/// at a finer step place each token, the loud stretch of the audio's energy
/// envelope nearest to it gives its span, and pieces ending in "@@" join the
/// next piece.
namespace ParaformerTimestamps {

/// The segments of the first `tokenCount` decoder positions, with the CIF
/// weights of the valid encoder frames and the 16 kHz samples. Degenerate
/// input (no token, fewer than two fires) gives none.
std::vector<TimestampedSegment> decodeWithTimestamps(const coreml::MLMultiArray& logits, std::int64_t tokenCount,
                                                     const std::vector<float>& alphas, std::span<const float> audio,
                                                     const std::unordered_map<int, std::string>& vocabulary);

/// The indices at which a 32-bit running sum of the weights reaches
/// `threshold` (1.0 is taken off at each fire; at most one fire per index).
std::vector<int> cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold);
/// The RMS of each whole block of sampleRate x hopSec samples; none when
/// the audio is not longer than one block.
std::vector<float> energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec);
/// Centred moving mean over window / 2 values each side (fewer at the ends);
/// the values unchanged for a window below 2 or a list not longer than it.
std::vector<float> smooth(const std::vector<float>& values, int window);
/// The sorted values' element at (count - 1) x q, truncated; 0 for none.
float percentile(std::vector<float> values, float q);

}  // namespace ParaformerTimestamps

}  // namespace ostrelline
