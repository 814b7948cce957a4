#pragma once

#include <memory>
#include <span>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

class AudioMelSpectrogram;

/// The log-mel front end of the Unified encoders: turns one fixed-length
/// sample window into the encoder's "mel" and "mel_length" inputs, with
/// per-band normalisation over the window's valid frames. Copies share the
/// spectrogram object, whose scratch buffers allow one caller at a time.
struct UnifiedMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    int nMels = 0;
    int hopLength = 160;
    int windowSamples = 0;
    /// windowSamples / hopLength + 1.
    int totalFrames = 0;

    /// The front end with its fixed spectrogram settings (16 kHz, FFT 512,
    /// hop 160, symmetric Hann window 400, pre-emphasis 0.97, additive log
    /// floor 2^-24, 0–8000 Hz) for windows of `windowSamples` samples.
    static UnifiedMelExtractor make(int nMels, int windowSamples);

    struct Features {
        std::shared_ptr<coreml::MLMultiArray> mel;     ///< float32 [1, nMels, totalFrames]
        std::shared_ptr<coreml::MLMultiArray> length;  ///< int32 [1]: valid frames
    };

    /// Features of `window` (windowSamples long, zero-padded after its first
    /// `validCount` real samples). Throws when an array cannot be made.
    Features features(std::span<const float> window, int validCount) const;

    /// min(totalFrames, validCount / hopLength); 0 for a negative count.
    int validFrames(int validCount) const;

    /// Normalises a frame-major log-mel matrix (frame f, band b at
    /// f × nMels + b) per band over its first `validFrames` frames and writes
    /// it band-major (b × totalFrames + f) into `out`; frames from
    /// `validFrames` on, and everything when no frame is valid, become 0.
    static void normalizeBandMajor(std::span<const float> frameMajor, int totalFrames, int nMels, int validFrames,
                                   std::span<float> out);
};

}  // namespace ostrelline
