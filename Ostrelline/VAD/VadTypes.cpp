// The voice activity records: configuration, model state, results, segments and stream values.
#include "Ostrelline/VAD/VadTypes.hpp"

#include <cmath>
#include <limits>

#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

// Turns times into sample positions and supplies the starting values for the model state and for
// streams. Segments derive their sample counts from the same conversion, so NaN and overflow are
// handled in one place.
std::int64_t samplesForSeconds(double seconds, std::int64_t sampleRate) {
    const double product = seconds * static_cast<double>(sampleRate);
    if (std::isnan(product)) return 0;
    // 2^63 is the first double past the largest 64-bit integer.
    constexpr double limit = 9223372036854775808.0;
    // Casting a double outside the integer's range is undefined behaviour, so both limits are
    // handled before the cast.
    if (product >= limit) return std::numeric_limits<std::int64_t>::max();
    if (product <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(product);
}

const VadConfig& VadConfig::defaults() {
    static const VadConfig instance{};
    return instance;
}

VadState VadState::initial() {
    return VadState{std::vector<float>(stateSize, 0.0f), std::vector<float>(stateSize, 0.0f),
                    std::vector<float>(contextLength, 0.0f)};
}

std::int64_t VadSegment::sampleCount(std::int64_t sampleRate) const {
    // Each end is truncated before subtracting: 1.5 s to 2.0 s at 16000 Hz is 32000 - 24000 = 8000
    // samples.
    return platform::saturatingSubtract(endSample(sampleRate), startSample(sampleRate));
}

VadStreamState VadStreamState::initial() { return VadStreamState{VadState::initial(), false, std::nullopt, 0}; }

}  // namespace ostrelline
