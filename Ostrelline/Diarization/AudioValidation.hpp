#pragma once

#include <span>
#include <vector>

#include "Ostrelline/Diarization/DiarizerConfig.hpp"

namespace ostrelline {

/// The two checks around speaker diarization: whether samples are usable
/// audio and whether a speaker embedding is usable. Stateless; never throws.
struct AudioValidation {
    /// Samples taken as 16 kHz mono. Issues, in this order: "Audio too short
    /// (minimum 1 second)" under 16,000 samples, "No audio data" for none,
    /// "Audio too quiet or silent" for an RMS energy below 0.01.
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    /// Not empty, every value finite and an L2 norm above 0.1.
    bool validateEmbedding(const std::vector<float>& embedding) const;
};

}  // namespace ostrelline
