// The sliding-window configuration: presets, derived sizes and its check.
#include "Ostrelline/Streaming/SlidingWindowAsrConfig.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "Ostrelline/Streaming/SlidingWindowAsrError.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

namespace {

constexpr double kSampleRate = 16000;

std::int64_t samplesOf(double seconds) { return SlidingWindowAsrConfig::sampleCount(seconds); }

void refuse(const std::string& message) { throw SlidingWindowAsrError::invalidConfiguration(message); }

}  // namespace

// Truncates toward zero before the range tests: 11 s gives 176000, and 0.00005 s is 0.8 of a
// sample and gives 0.
std::int64_t SlidingWindowAsrConfig::sampleCount(double seconds) {
    const double product = std::trunc(seconds * kSampleRate);
    // NaN fails both range comparisons below, so without this test it would reach the integer
    // cast, which is undefined for it.
    if (std::isnan(product)) return 0;
    // The largest int64 has no exact double, so the upper test uses 2^63 itself with >=. The lower
    // limit, -2^63, is exact and may be cast, hence the strict <.
    if (product >= 0x1.0p63) return std::numeric_limits<std::int64_t>::max();
    if (product < -0x1.0p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(product);
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaults() {
    static const SlidingWindowAsrConfig config;
    return config;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
    static const SlidingWindowAsrConfig config = [] {
        SlidingWindowAsrConfig value;
        value.hypothesisChunkSeconds = 1.0;
        value.confirmationThreshold = 0.8;
        return value;
    }();
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    SlidingWindowAsrConfig config;
    config.chunkSeconds = chunkDuration;
    const double half = chunkDuration * 0.5;
    // `std::min` would return a NaN first argument unchanged, so NaN is handled apart. A chunk of
    // 1.2 s gives 0.6, one of 11 s gives 1.0.
    config.hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::min(half, 1.0);
    config.confirmationThreshold = confirmationThreshold;
    return config;
}

// Changes a copy, so the shared presets can be used as a starting point and calls can be chained.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applyingTdtConfig(const TdtConfig& config) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = config;
    return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applyingLanguage(std::optional<Language> hint) const {
    SlidingWindowAsrConfig copy = *this;
    copy.language = hint;
    return copy;
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    using platform::saturatingAdd;
    // Each part is truncated by itself before adding. The defaults give 32000 + 176000 + 32000 =
    // 240000, exactly `maxWindowSamples`.
    return saturatingAdd(saturatingAdd(samplesOf(leftContextSeconds), samplesOf(chunkSeconds)),
                         samplesOf(rightContextSeconds));
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config = ASRConfig::defaults();
    config.tdtConfig = tdtConfig.value_or(TdtConfig::defaults());
    return config;
}

void SlidingWindowAsrConfig::validate() const {
    using platform::numbers::describe;
    for (const auto& [name, value] : {std::pair<const char*, double>{"chunkSeconds", chunkSeconds},
                                      {"leftContextSeconds", leftContextSeconds},
                                      {"rightContextSeconds", rightContextSeconds},
                                      {"minContextForConfirmation", minContextForConfirmation}}) {
        // The finite test is needed beside the sign test because NaN < 0 is false. Zero passes
        // here, which allows a window without context.
        if (!std::isfinite(value) || value < 0)
            refuse(std::string(name) + " must be a finite duration of at least 0 seconds, got " + describe(value));
    }
    // Catches a chunk of zero and also a positive one too short to count, such as 0.00005 s.
    if (samplesOf(chunkSeconds) < 1)
        refuse("chunkSeconds must hold at least one sample at 16 kHz, got " + describe(chunkSeconds));
    const std::int64_t samples = windowSamples();
    // The limit is tested in samples, so 240000 passes and 240001 is refused. Huge finite
    // durations saturate in `windowSamples()` and are refused here instead of wrapping round.
    if (samples > maxWindowSamples) {
        refuse("leftContextSeconds + chunkSeconds + rightContextSeconds = " +
               describe(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" + std::to_string(samples) +
               " samples) exceeds the model's maximum input of " + describe(15.0) + "s (" +
               std::to_string(maxWindowSamples) + " samples at 16 kHz)");
    }
}

}  // namespace ostrelline
