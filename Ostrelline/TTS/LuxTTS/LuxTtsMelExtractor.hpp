#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dsp/FFT.hpp"

namespace ostrelline {

/// 24 kHz audio to the log-mel frames of the LuxTTS decoder: 1024-point
/// transform, hop 256, 100 HTK mel channels from 0 to 12 kHz without area
/// normalisation over the magnitude spectrum, natural log floored at 1e-7.
/// The window and filterbank are built once per process; each extractor owns
/// its transform. One extractor per call.
class LuxTtsMelExtractor {
public:
    LuxTtsMelExtractor();

    /// (sampleCount + 128) / 256.
    static int64_t frameCount(int64_t sampleCount);
    /// The frames of 100 values each; none below 128 samples.
    std::vector<std::vector<float>> extract(const std::vector<float>& audio) const;

    /// (1 - cos(i × 6.283185 / N)) × 0.5 in single precision.
    static std::vector<float> periodicHannWindow(int64_t length);
    /// nMels × (nFFT / 2 + 1) weights, row-major (row = mel channel).
    static std::vector<float> htkMelFilterbank(int64_t nFFT, int64_t nMels, int64_t sampleRate);

    const int64_t nFFT = 1024;
    const int64_t hop = 256;
    const int64_t nMels = 100;
    const int64_t sampleRate = 24000;

private:
    struct Tables {
        std::vector<float> hannWindow;
        std::vector<float> melFilterbankFlat;
    };
    static const Tables& sharedTables();

    const Tables& tables_;
    std::optional<platform::dsp::ComplexFFTFloat> fftSetup_;
};

}  // namespace ostrelline
