#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Turns up to 10 s of 24 kHz mono speech into a PocketTTS voice prompt
/// through the Mimi encoder, and saves and loads such voices as raw float
/// files (frames × 1024 little-endian floats, no header). Stateless.
struct PocketTtsVoiceCloner {
    static constexpr int sampleRate = 24000;
    static constexpr int frameSize = 1920;
    static constexpr int encoderInputSamples = 240000;
    static constexpr int maxVoiceFrames = 125;
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 10.0;

    /// Re-projection of encoder conditioning into the flow model's speaker
    /// space: two 1024 × 32 row-major matrices (32768 values each).
    struct SpeakerProjection {
        std::vector<float> encoderRecoverPinv;
        std::vector<float> targetProj;
    };

    /// Reads the file (mono, 24 kHz), then clones.
    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& url, coreml::MLModel& encoder,
                                         const std::optional<SpeakerProjection>& projection);
    /// At least 1 s of mono 24 kHz samples; more than 10 s is cut.
    static PocketTtsVoiceData cloneVoice(std::span<const float> samples, coreml::MLModel& encoder,
                                         const std::optional<SpeakerProjection>& projection);
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url);
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& url);

    /// The first `frames` rows of a [1, F, D] array, frame-major, through its strides.
    static std::vector<float> extractConditioning(const coreml::MLMultiArray& array, int frames, int embDim);
    /// (C × P) × Tᵀ for frames × 1024 conditioning C.
    static std::vector<float> reproject(std::span<const float> conditioning, int frames,
                                        const SpeakerProjection& projection);
};

}  // namespace ostrelline
