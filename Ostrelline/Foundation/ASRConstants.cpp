// The framing arithmetic of the Parakeet TDT models.
#include "Ostrelline/Foundation/ASRConstants.hpp"

#include <cmath>

namespace ostrelline {

std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t samples) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) / 1280.0));
}

std::int64_t ASRConstants::minimumRequiredSamples(std::int64_t sampleRate) {
    return static_cast<std::int64_t>(static_cast<double>(sampleRate) * 0.3);
}

}  // namespace ostrelline
