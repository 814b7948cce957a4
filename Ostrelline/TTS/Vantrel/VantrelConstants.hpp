#pragma once

#include <array>

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelVariant.hpp"

namespace ostrelline {

/// The fixed numbers of the Vantrel engine.
struct VantrelConstants {
    /// Largest total frame count of one chunk (the largest bucket).
    static constexpr int maxFrames = 2048;
    /// Hz of the output.
    static constexpr int sampleRate = 24000;
    /// Audio samples per frame.
    static constexpr int hopLength = 256;
    /// Fixed input length of the encoder.
    static constexpr int encoderTokens = 512;
    /// Frame lengths of the synthesizer models, ascending (the catalogue's buckets).
    static constexpr std::array<int, 8> frameBuckets = ModelNames::Vantrel::frameBuckets;
    /// Longest phoneme chunk the manager hands on.
    static constexpr int maxPhonemeChunkChars = 240;
    static constexpr float defaultNoiseScale = 0.667f;
    static constexpr float defaultSpeed = 1.0f;
    /// Length of the fade at both ends of a chunk (120 samples).
    static constexpr double edgeFadeMs = 5.0;
    /// Latent channels C: 192 for micro, 128 for nano.
    static constexpr int interChannels(VantrelVariant variant) { return variant == VantrelVariant::micro ? 192 : 128; }
};

}  // namespace ostrelline
