#pragma once

#include <vector>

namespace ostrelline {

/// Clean-up filters for synthesized speech, in place on mono float samples,
/// single precision, no state between calls; callable from any thread, each
/// call on its own buffer.
struct AudioPostProcessor {
    /// Rumble removal at 80 Hz; the 6 kHz de-esser when `deEssAmount` < 0
    /// (0, above or NaN skips it); the 10 kHz smoothing when asked.
    static void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing);
    /// Second-order high shelf (Audio EQ Cookbook): `reductionDb` below 0 lowers
    /// the band above `cutoffHz`. Fewer than 3 samples stay as they are.
    static void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);
    /// First-order RC low-pass; the first sample is kept.
    static void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);
    /// First-order RC high-pass; the first sample is kept.
    static void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);

    /// 2π as every filter writes it.
    static constexpr float twoPi = 6.283185f;
};

}  // namespace ostrelline
