// The StyleTTS2 reference mel: padding, window, real DFT, HTK filterbank and normalised log.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

#include "platform/dsp/VectorOps.hpp"
#include "platform/foundation/Precondition.hpp"

namespace ostrelline {

namespace {

// Turns audio samples into a normalised log-mel matrix. The constructor checks the sizes, then
// builds the window, the triangle weights and the DFT setup once; `compute` only reads them. Each
// call pads the signal by half a DFT length on both sides, steps through it by the hop, and takes
// every frame through window, DFT, power and band sums. The window has the full DFT length and the
// weights are flat rows of nFFT/2 + 1 bins, so both must come from the same nFFT that `compute`
// uses.
float hertzToMel(float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); }
float melToHertz(float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); }

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(nFFT),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      nFreqBins_(nFFT / 2 + 1) {
    VELMORA_PRECONDITION(nFFT >= 1, "StyleTTS2 mel: the DFT length must be at least 1");
    // A longer window would make the offset in `hannWindowPadded` negative and write outside the
    // buffer.
    VELMORA_PRECONDITION(winLength >= 0 && winLength <= nFFT, "StyleTTS2 mel: the window must fit the DFT length");
    VELMORA_PRECONDITION(hopLength >= 1, "StyleTTS2 mel: the hop length must be at least 1");
    VELMORA_PRECONDITION(nMels >= 0, "StyleTTS2 mel: the band count cannot be negative");
    window_ = hannWindowPadded(winLength, nFFT);
    melFilterbankFlat_ =
        htkMelFilterbank(nMels, nFFT, filterSampleRate, 0.0f, static_cast<float>(filterSampleRate) * 0.5f);
    fftSetup_ = platform::dsp::RealFFTFloat::make(static_cast<std::size_t>(nFFT));
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<std::size_t>(nFFT), 0.0f);
    // Rounds down, so an odd difference leaves the extra zero on the right. With winLength 4 and
    // nFFT 8 the offset is 2 and the result is 0, 0, 0, 0.5, 1, 0.5, 0, 0.
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i) {
        // Dividing by winLength rather than winLength - 1 makes the window periodic. A winLength
        // of 0 never gets here, so there is no division by zero.
        window[static_cast<std::size_t>(offset + i)] =
            0.5f * (1.0f - std::cos(static_cast<float>(i) * 6.283185f / static_cast<float>(winLength)));
    }
    return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin,
                                                           float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> weights(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(bins), 0.0f);
    const float binHertz = static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    const float melMin = hertzToMel(fMin);
    const float melMax = hertzToMel(fMax);
    // The edges are evenly spaced in mel, not in hertz. Band k uses points k, k + 1 and k + 2, so
    // nMels bands need nMels + 2 points and each band starts at the centre of the one before it.
    std::vector<float> points(static_cast<std::size_t>(nMels) + 2);
    for (int i = 0; i < nMels + 2; ++i) {
        const float fraction = static_cast<float>(i) / static_cast<float>(nMels + 1);
        points[static_cast<std::size_t>(i)] = melToHertz(melMin + (melMax - melMin) * fraction);
    }
    for (int k = 0; k < nMels; ++k) {
        const float lower = points[static_cast<std::size_t>(k)];
        const float centre = points[static_cast<std::size_t>(k) + 1];
        const float upper = points[static_cast<std::size_t>(k) + 2];
        float* row = weights.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(bins);
        for (int b = 0; b < bins; ++b) {
            const float v = static_cast<float>(b) * binHertz;
            if (v < lower || v > upper) continue;
            float w = 0.0f;
            // With edges 100, 200 and 400 Hz, a bin at 150 Hz gets 50/100 = 0.5 and one at 300 Hz
            // gets 100/200 = 0.5. The width checks keep a triangle side of zero width from
            // dividing by zero.
            if (v <= centre) {
                if (centre - lower > 0) w = (v - lower) / (centre - lower);
            } else if (upper - centre > 0) {
                w = (upper - v) / (upper - centre);
            }
            row[b] = std::max(w, 0.0f);
        }
    }
    return weights;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> x, int pad) {
    if (pad <= 0) return std::vector<float>(x.begin(), x.end());
    const auto p = static_cast<std::size_t>(pad);
    const std::size_t n = x.size();
    if (n == 0) return std::vector<float>(2 * p, 0.0f);
    std::vector<float> out(n + 2 * p);
    // For 1, 2, 3, 4 and pad 2 the result is 3, 2, 1, 2, 3, 4, 3, 2. When the pad outruns the
    // signal the index sticks at the far end: 1, 2 with pad 3 gives 2, 2, 2, 1, 2, 1, 1, 1.
    for (std::size_t k = 0; k < p; ++k) out[k] = x[std::min(n - 1, p - k)];
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(p));
    for (std::size_t i = 0; i < p; ++i) {
        // max(n - 2 - i, 0) without going below zero in unsigned arithmetic.
        out[p + n + i] = x[n >= 2 + i ? n - 2 - i : 0];
    }
    return out;
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    const auto length = static_cast<std::size_t>(nFFT_);
    Mel result;
    if (padded.size() < length) return result;
    // Counts only frames that fit whole. With nFFT 2048, hop 300 and 24000 samples, the padded
    // length is 26048 and the count is 24000 / 300 + 1 = 81.
    const std::size_t frames = (padded.size() - length) / static_cast<std::size_t>(hopLength_) + 1;
    result.frames = static_cast<int>(frames);
    result.mel.assign(static_cast<std::size_t>(nMels_) * frames, 0.0f);

    const auto bins = static_cast<std::size_t>(nFreqBins_);
    std::vector<float> frame(length);
    std::vector<std::complex<float>> spectrum(bins);
    std::vector<float> power(bins, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* start = padded.data() + f * static_cast<std::size_t>(hopLength_);
        for (std::size_t t = 0; t < length; ++t) frame[t] = start[t] * window_[t];
        // Without a DFT setup the power stays at zero, so every output value becomes (ln(eps) -
        // mean) / std.
        if (fftSetup_) {
            fftSetup_->forward(frame.data(), spectrum.data());
            for (std::size_t b = 0; b < bins; ++b) {
                const float re = spectrum[b].real();
                const float im = spectrum[b].imag();
                power[b] = re * re + im * im;
            }
        }
        for (std::size_t m = 0; m < static_cast<std::size_t>(nMels_); ++m) {
            const float energy = platform::dsp::dot(melFilterbankFlat_.data() + m * bins, power.data(), bins);
            // Frames are computed one by one but stored band by band, hence the stride of
            // `frames`. The epsilon is added before the logarithm so that a silent band with a
            // positive epsilon stays finite.
            result.mel[m * frames + f] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return result;
}

}  // namespace ostrelline
