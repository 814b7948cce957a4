#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrelline {

/// The pure arithmetic of LuxTTS flow matching: the duration estimate, the
/// time schedule, the frame-to-token alignment and the anchor Euler update.
namespace LuxTtsSolver {

/// promptFrames + ceil((promptFrames / promptTokenCount) × textTokenCount / speed) in
/// double precision, before any conversion to an integer.
double featuresLengthValue(int64_t promptFrames, int64_t promptTokenCount, int64_t textTokenCount, double speed);
/// The same as an integer; none when it is not finite or does not fit 64 bits.
std::optional<int64_t> featuresLength(int64_t promptFrames, int64_t promptTokenCount, int64_t textTokenCount,
                                      double speed);
/// numSteps + 1 times τ·s / ((s − 1)·τ + 1) for τ = i / numSteps.
std::vector<double> timeSteps(int64_t numSteps, double tShift);
/// Frame i belongs to token i / a with a = featuresLength / tokensCount; the
/// frames past a × tokensCount to the pad slot tokensCount. a < 1 is
/// `degenerateDuration`.
std::vector<int64_t> tokensIndex(int64_t tokensCount, int64_t featuresLength);
/// The data anchor x + (1 − tCur)·v on the last step, else
/// (1 − tNext)·(x − tCur·v) + (x + (1 − tCur)·v)·tNext.
std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v, double tCur,
                                      double tNext, bool isLast);

}  // namespace LuxTtsSolver

}  // namespace ostrelline
