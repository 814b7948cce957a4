// The LuxTTS solver: duration estimate, time schedule, token alignment and the anchor Euler update.
#include "Ostrelline/TTS/LuxTTS/LuxTtsSolver.hpp"

#include <cmath>

#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"

namespace ostrelline::LuxTtsSolver {

// Pure functions for the sampling loop: they size the output, space the times, map frames to
// tokens and advance the state. A prompt of 200 frames and 50 tokens with 30 text tokens at speed
// 1 gives 200 + 120 = 320 frames. Zero prompt tokens or zero speed gives infinity or NaN here,
// which featuresLength() turns into none.
double featuresLengthValue(int64_t promptFrames, int64_t promptTokenCount, int64_t textTokenCount, double speed) {
    const double rate = static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount);
    return static_cast<double>(promptFrames) + std::ceil(rate * static_cast<double>(textTokenCount) / speed);
}

std::optional<int64_t> featuresLength(int64_t promptFrames, int64_t promptTokenCount, int64_t textTokenCount,
                                      double speed) {
    const double value = featuresLengthValue(promptFrames, promptTokenCount, textTokenCount, speed);
    // The upper bound is 2^63 itself, which no int64_t holds, while -2^63 fits. Casting a value
    // outside this range is undefined.
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(value);
}

std::vector<double> timeSteps(int64_t numSteps, double tShift) {
    std::vector<double> times;
    for (int64_t i = 0; i <= numSteps; ++i) {
        const double tau = static_cast<double>(i) / static_cast<double>(numSteps);
        // The ends stay at 0 and 1 and tShift bends the middle: 0.5 moves tau 0.5 to 1/3.
        times.push_back(tau * tShift / ((tShift - 1.0) * tau + 1.0));
    }
    return times;
}

std::vector<int64_t> tokensIndex(int64_t tokensCount, int64_t featuresLength) {
    const int64_t share = tokensCount > 0 ? featuresLength / tokensCount : 0;
    // Also stops negative lengths before they size the vector.
    if (share < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<int64_t> index(static_cast<std::size_t>(featuresLength));
    for (int64_t i = 0; i < featuresLength; ++i) {
        // Ten frames over three tokens give 0 0 0 1 1 1 2 2 2 3.
        index[static_cast<std::size_t>(i)] = i < share * tokensCount ? i / share : tokensCount;
    }
    return index;
}

std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v, double tCur,
                                      double tNext, bool isLast) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double data = x[i] + (1.0 - tCur) * v[i];
        // Mixes the estimates at times 0 and 1 again at tNext, which equals x + (tNext - tCur) *
        // v. v needs at least as many values as x.
        out[i] = isLast ? data : (1.0 - tNext) * (x[i] - tCur * v[i]) + data * tNext;
    }
    return out;
}

}  // namespace ostrelline::LuxTtsSolver
