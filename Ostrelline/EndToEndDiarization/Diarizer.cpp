// The sample-rate rule every end-to-end diarizer applies to its input.
#include "Ostrelline/EndToEndDiarization/Diarizer.hpp"

#include "Ostrelline/Foundation/AudioConverter.hpp"

namespace ostrelline {

// Brings input audio to the rate a model expects, building a converter for the single call only
// when a known source rate differs.
std::vector<float> samplesAtTargetRate(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                       std::int64_t targetRate) {
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(targetRate))
        return {samples.begin(), samples.end()};
    // Checked after the rate test, so no converter is built when there is nothing to convert.
    if (samples.empty()) return {};
    return AudioConverter(static_cast<double>(targetRate), false).resample(samples, *sourceSampleRate);
}

}  // namespace ostrelline
