#pragma once

#include <optional>
#include <span>
#include <vector>

#include "platform/dsp/FFT.hpp"

namespace ostrelline {

/// The normalised log-mel of a reference recording that the StyleTTS2
/// reference encoder takes: mirror-padded frames under a periodic Hann window
/// centred in the DFT, the power spectrum, an HTK-scale triangular filterbank
/// without area normalisation (laid out for the filter sample rate, not the
/// audio's) and (ln(eps + e) − mean) / std. Immutable after construction;
/// `compute` may run on several threads.
class StyleTTS2MelExtractor {
public:
    struct Mel {
        /// nMels rows of `frames` values (band-major).
        std::vector<float> mel;
        int frames = 0;
    };

    /// Requires nFFT ≥ 1, 0 ≤ winLength ≤ nFFT, hopLength ≥ 1 and nMels ≥ 0.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                          float std, float logEpsilon);

    /// A signal too short for one frame gives no values and 0 frames.
    Mel compute(std::span<const float> audio) const;

    int nFreqBins() const { return nFreqBins_; }
    const std::vector<float>& window() const { return window_; }
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

    /// nFFT values: zeros around a periodic Hann window of winLength
    /// (0.5 · (1 − cos(i · 6.283185 / winLength))) placed in the middle.
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    /// Band-major nMels × (nFFT/2 + 1) triangle weights, peaks 1.
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin, float fMax);
    /// Mirror padding without repeating the edge sample, the mirrored index
    /// clamped to the signal; an empty signal pads with zeros.
    static std::vector<float> reflectPad(std::span<const float> x, int pad);

private:
    int nFFT_;
    int winLength_;
    int hopLength_;
    int nMels_;
    float mean_;
    float std_;
    float logEps_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    int nFreqBins_;
    std::optional<platform::dsp::RealFFTFloat> fftSetup_;
};

}  // namespace ostrelline
