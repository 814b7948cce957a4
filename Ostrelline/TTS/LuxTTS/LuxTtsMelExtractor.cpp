// The LuxTTS prompt mel extractor: reflection padding, Hann window, magnitude spectrum and HTK mel log features.
#include "Ostrelline/TTS/LuxTTS/LuxTtsMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "platform/dsp/VectorOps.hpp"

namespace ostrelline {

// Turns a clip of samples into rows of log-mel values, one row per hop. The constructor binds the
// shared window and filterbank and makes the transform, and extract() then pads the clip, windows
// each frame, transforms it and weighs the magnitudes by mel channel. The tables are only read
// after they are built, while the work buffers are local to each extract() call. frameCount()
// fixes how many rows a clip gives.
std::vector<float> LuxTtsMelExtractor::periodicHannWindow(int64_t length) {
    std::vector<float> window(static_cast<std::size_t>(std::max<int64_t>(length, 0)));
    const float n = static_cast<float>(length);
    for (std::size_t i = 0; i < window.size(); ++i) {
        // Dividing by the length and not by length - 1 leaves out the closing zero: length 4 gives
        // 0, 0.5, 1, 0.5. A length of zero or less gives an empty window and never reaches this
        // division.
        window[i] = (1.0f - std::cos((static_cast<float>(i) * 6.283185f) / n)) * 0.5f;
    }
    return window;
}

std::vector<float> LuxTtsMelExtractor::htkMelFilterbank(int64_t nFFT, int64_t nMels, int64_t sampleRate) {
    const double nyquist = static_cast<double>(sampleRate) / 2.0;
    const double melMax = 2595.0 * std::log10(1.0 + nyquist / 700.0);
    // Two more edges than channels, evenly spaced in mel: row m rises from edge m to m + 1 and
    // falls to m + 2, so neighbouring triangles overlap.
    std::vector<double> edges(static_cast<std::size_t>(nMels + 2));
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const double mel = melMax * static_cast<double>(i) / static_cast<double>(nMels + 1);
        edges[i] = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    }
    const int64_t bins = nFFT / 2 + 1;
    std::vector<float> weights(static_cast<std::size_t>(nMels * bins), 0.0f);
    for (int64_t m = 0; m < nMels; ++m) {
        const double lower = edges[static_cast<std::size_t>(m)];
        const double centre = edges[static_cast<std::size_t>(m + 1)];
        const double upper = edges[static_cast<std::size_t>(m + 2)];
        for (int64_t k = 0; k < bins; ++k) {
            const double frequency = nyquist * static_cast<double>(k) / static_cast<double>(nFFT / 2);
            const double rising = (frequency - lower) / (centre - lower);
            const double falling = (upper - frequency) / (upper - centre);
            // The smaller slope is positive only between lower and upper, and the clamp zeroes the
            // bins outside.
            weights[static_cast<std::size_t>(m * bins + k)] = static_cast<float>(std::max(0.0, std::min(rising, falling)));
        }
    }
    return weights;
}

const LuxTtsMelExtractor::Tables& LuxTtsMelExtractor::sharedTables() {
    // These literals must agree with nFFT, nMels and sampleRate, since extract() steps through the
    // tables by those members.
    static const Tables tables{periodicHannWindow(1024), htkMelFilterbank(1024, 100, 24000)};
    return tables;
}

LuxTtsMelExtractor::LuxTtsMelExtractor()
    : tables_(sharedTables()), fftSetup_(platform::dsp::ComplexFFTFloat::make(static_cast<std::size_t>(nFFT))) {}

// Rounds to the nearest hop: 383 samples give 1 frame, 384 give 2.
int64_t LuxTtsMelExtractor::frameCount(int64_t sampleCount) { return (sampleCount + 128) / 256; }

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(const std::vector<float>& audio) const {
    const auto n = static_cast<int64_t>(audio.size());
    std::vector<std::vector<float>> frames;
    // Also keeps an empty clip from being indexed at n - 1 below.
    if (n < 128 || !fftSetup_) return frames;
    const int64_t half = nFFT / 2;

    std::vector<float> padded(static_cast<std::size_t>(n + nFFT));
    for (int64_t i = 0; i < half; ++i) {
        // Mirrors without repeating the edge sample: the left side runs from audio[512] down to
        // audio[1]. The clamps repeat the far end when the clip is too short to mirror.
        padded[static_cast<std::size_t>(i)] = audio[static_cast<std::size_t>(std::min(n - 1, half - i))];
        padded[static_cast<std::size_t>(n + half + i)] = audio[static_cast<std::size_t>(std::max<int64_t>(0, n - 2 - i))];
    }
    std::copy(audio.begin(), audio.end(), padded.begin() + half);

    const int64_t total = frameCount(n);
    // Window starts up to n stay inside the n + nFFT padded samples, which makes n / hop + 1 of
    // them.
    const int64_t computed = std::min(total, n / hop + 1);
    const int64_t bins = half + 1;
    std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(nFFT));
    std::vector<float> magnitude(static_cast<std::size_t>(bins));
    const float* window = tables_.hannWindow.data();
    const float* filterbank = tables_.melFilterbankFlat.data();
    for (int64_t t = 0; t < computed; ++t) {
        const float* frame = padded.data() + t * hop;
        for (int64_t j = 0; j < nFFT; ++j) spectrum[static_cast<std::size_t>(j)] = {frame[j] * window[j], 0.0f};
        fftSetup_->forward(spectrum.data(), spectrum.data());
        // Real input has a mirrored spectrum, so the first 513 bins hold all the magnitudes.
        for (int64_t k = 0; k < bins; ++k) {
            const std::complex<float> x = spectrum[static_cast<std::size_t>(k)];
            magnitude[static_cast<std::size_t>(k)] = std::sqrt(x.real() * x.real() + x.imag() * x.imag());
        }
        std::vector<float> mel(static_cast<std::size_t>(nMels));
        for (int64_t m = 0; m < nMels; ++m) {
            const float channel =
                platform::dsp::dot(filterbank + m * bins, magnitude.data(), static_cast<std::size_t>(bins));
            // The floor keeps silence finite, at about -16.1.
            mel[static_cast<std::size_t>(m)] = std::log(std::max(channel, 1e-7f));
        }
        frames.push_back(std::move(mel));
    }
    while (static_cast<int64_t>(frames.size()) < total && !frames.empty()) frames.push_back(frames.back());
    return frames;
}

}  // namespace ostrelline
