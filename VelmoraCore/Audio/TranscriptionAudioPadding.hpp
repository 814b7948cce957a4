#pragma once

#include <vector>

namespace velmora {

/// Trailing silence appended to audio before it is transcribed, so that the
/// recogniser sees the end of the last word.
struct TranscriptionAudioPadding {
    static constexpr double defaultTrailingSilence = 0.5;  // seconds

    /// The samples followed by round(sampleRate * seconds) zeros (halves away
    /// from zero). Empty input, a sample rate below 1, a duration that is not
    /// positive, or a count that rounds below 1 give the input unchanged.
    static std::vector<float> appendingTrailingSilence(const std::vector<float>& samples, int sampleRate,
                                                       double seconds);
};

}  // namespace velmora
