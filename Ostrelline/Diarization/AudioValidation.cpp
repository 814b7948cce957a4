// The audio and embedding checks of the chunked diarizer.
#include "Ostrelline/Diarization/AudioValidation.hpp"

#include <cmath>

#include "Ostrelline/Diarization/SpeakerUtilities.hpp"

namespace ostrelline {

namespace {

// Checks samples for length and loudness, reporting what it finds as messages in the result, and
// passes embeddings on to SpeakerUtilities together with a minimum norm.
constexpr float kSampleRate = 16000.0f;
constexpr float kMinEnergy = 0.01f;
constexpr float kMinEmbeddingNorm = 0.1f;

/// √(mean of the squared samples); 0 for none.
float calculateRMSEnergy(std::span<const float> samples) {
    if (samples.empty()) return 0;
    // Summed in double, so that adding many small squares to a growing total loses little
    // precision.
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / kSampleRate;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    // The negated comparison also catches a NaN energy, which a plain less-than would let through.
    // Empty input has energy 0 and so collects all three messages.
    if (!(calculateRMSEnergy(samples) >= kMinEnergy)) {
        result.issues.emplace_back("Audio too quiet or silent");
        result.isValid = false;
        return result;
    }
    // Loud audio can still fail here: 15999 samples last just under one second and carry the
    // length message.
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) const {
    return SpeakerUtilities::validateEmbedding(embedding, kMinEmbeddingNorm);
}

}  // namespace ostrelline
