// Clean-up filters for synthesized speech: rumble high-pass, de-essing
// high shelf and high-frequency smoothing.
#include "Ostrelline/TTS/PocketTTS/AudioPostProcessor.hpp"

#include <cmath>

namespace ostrelline {

// Cleans a mono buffer by running up to three recursive filters over it in place, each reading
// what the one before it wrote. The high-pass always runs, the shelf only for a negative gain, the
// low-pass only on request. Each filter derives its coefficients from the sample rate on entry and
// keeps its memory in locals, so a signal split over two calls starts afresh in the second.
void AudioPostProcessor::applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount,
                                                bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    if (deEssAmount < 0) deEss(samples, sampleRate, 6000.0f, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

void AudioPostProcessor::deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // Dividing by 40 rather than 20 gives the square root of the shelf gain: at -6 dB, a is about
    // 0.708 and the band above the cutoff settles at a * a, about 0.5.
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float w0 = cutoffHz * twoPi / sampleRate;
    const float c = std::cos(w0);
    const float s = std::sin(w0);
    const float k = (s / 1.414f) * (2.0f * std::sqrt(a));
    float b0 = a * ((a + 1) + (a - 1) * c + k);
    float b1 = -2 * a * ((a - 1) + (a + 1) * c);
    float b2 = a * ((a + 1) + (a - 1) * c - k);
    const float a0 = (a + 1) - (a - 1) * c + k;
    float a1 = 2 * ((a - 1) - (a + 1) * c);
    float a2 = (a + 1) - (a - 1) * c - k;
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;
    // Two delay cells suffice because z1 takes the old z2 before z2 is overwritten; swapping those
    // two updates would change the filter.
    float z1 = 0, z2 = 0;
    for (float& x : samples) {
        const float in = x;
        const float y = b0 * in + z1;
        z1 = (b1 * in - a1 * y) + z2;
        z2 = b2 * in - a2 * y;
        x = y;
    }
}

void AudioPostProcessor::smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoffHz * twoPi);
    const float dt = 1.0f / sampleRate;
    // At 24000 Hz and a 10000 Hz cutoff alpha is about 0.72, so each output is 72% new sample and
    // 28% previous output.
    const float alpha = dt / (dt + rc);
    float y = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        y = (1 - alpha) * y + alpha * samples[i];
        samples[i] = y;
    }
}

void AudioPostProcessor::removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoffHz * twoPi);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (dt + rc);
    float previous = samples[0];
    // Starting from zero with the first input as reference, a constant signal yields zeros from
    // the second sample on.
    float y = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        y = alpha * ((y + x) - previous);
        // The raw input is saved before its slot is overwritten, since the next step needs the
        // input difference, not the filtered value.
        previous = x;
        samples[i] = y;
    }
}

}  // namespace ostrelline
