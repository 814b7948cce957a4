#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/dsp/FFT.hpp"

namespace ostrelline {

/// The configurable log-mel feature extractor: frames the (optionally
/// pre-emphasised and zero-padded) signal, applies a Hann window, takes the
/// power spectrum of a complex DFT, projects it onto a Slaney-scale mel
/// filterbank with Slaney area normalisation and takes the natural logarithm
/// with a floor. Not safe for overlapping calls of the flat computations
/// (they reuse the instance's scratch arrays); `compute(audio:)` is.
class AudioMelSpectrogram {
public:
    enum class PaddingMode {
        center,     // ⌊nFFT/2⌋ zeros on each side of the audio before framing
        prePadded,  // the caller has padded already
    };
    enum class LogFloorMode {
        additive,  // ln(m + ε)
        clamped,   // ln(max(m, ε))
    };

    struct FlatResult {
        std::vector<float> mel;
        std::int64_t melLength = 0;  // frames computed
        std::int64_t numFrames = 0;  // frames in `mel`, a multiple of padTo
    };
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;  // mel[0][band][frame]
        std::int64_t melLength = 0;
    };

    /// Requires hopLength ≥ 1, 1 ≤ nFFT, 0 ≤ winLength ≤ nFFT, nMels ≥ 0 and a
    /// positive sample rate; a symmetric window needs a length other than 1.
    AudioMelSpectrogram(std::int64_t sampleRate, std::int64_t nMels, std::int64_t nFFT, std::int64_t hopLength,
                        std::int64_t winLength, float preemph, std::int64_t padTo, float logFloor,
                        LogFloorMode logFloorMode, bool windowPeriodic);

    std::int64_t nFFT() const { return nFFT_; }

    /// `nMels` rows of nFFT/2 + 1 weights.
    std::vector<std::vector<float>> getFilterbank() const;
    const std::vector<float>& getHannWindow() const { return hannWindow_; }

    /// Frame-major: value of band b in frame t at t × nMels + b.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                     std::optional<std::int64_t> expectedFrameCount);
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample);
    /// Band-major: value of band b in frame t at b × numFrames + t.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
    /// Without padding or pre-emphasis, the window at each frame's start.
    NestedResult compute(std::span<const float> audio) const;

private:
    FlatResult computeFlatImpl(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                               std::optional<std::int64_t> expectedFrameCount, bool transposed);
    // Power spectrum of `frame` (nFFT values, overwritten) into `power`.
    void powerSpectrum(std::complex<float>* frame, float* power) const;
    float bandEnergy(std::int64_t band, const float* power) const;
    float logOf(float m) const;

    std::int64_t sampleRate_;
    std::int64_t nFFT_;
    std::int64_t hopLength_;
    std::int64_t winLength_;
    float fMin_;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    std::int64_t nMels_;
    std::int64_t padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;  // nMels × (nFFT/2 + 1), row-major
    // Each band's non-zero weights lie in [bandStart_, bandEnd_).
    std::vector<std::int64_t> bandStart_;
    std::vector<std::int64_t> bandEnd_;
    std::optional<platform::dsp::ComplexFFTFloat> fftSetup_;
    std::vector<std::complex<float>> frame_;  // windowed frame, then its DFT
    std::vector<float> powerSpec_;
};

}  // namespace ostrelline
