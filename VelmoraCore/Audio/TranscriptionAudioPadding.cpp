// The trailing silence appended before transcription.
#include "VelmoraCore/Audio/TranscriptionAudioPadding.hpp"

#include <cmath>
#include <cstdint>

namespace velmora {

std::vector<float> TranscriptionAudioPadding::appendingTrailingSilence(const std::vector<float>& samples,
                                                                       int sampleRate, double seconds) {
    // `!(seconds > 0)` also catches NaN.
    if (samples.empty() || sampleRate < 1 || !(seconds > 0)) return samples;
    const double count = std::round(static_cast<double>(sampleRate) * seconds);
    // Counts beyond what memory could hold are outside what callers pass; refuse
    // them rather than overflow the size computation.
    if (!(count >= 1) || count > static_cast<double>(INT32_MAX)) return samples;
    std::vector<float> padded;
    padded.reserve(samples.size() + static_cast<std::size_t>(count));
    padded.assign(samples.begin(), samples.end());
    padded.resize(samples.size() + static_cast<std::size_t>(count), 0.0f);
    return padded;
}

}  // namespace velmora
