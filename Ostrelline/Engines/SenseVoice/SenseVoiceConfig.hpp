#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

/// The constants of the SenseVoice small model set and its recognizer.
struct SenseVoiceConfig {
    SenseVoiceConfig() = delete;

    /// Width of one feature frame (the last dimension of "speech").
    static constexpr int featureDim = 560;
    /// The encoder input lengths in frames.
    static constexpr std::array<int, 5> buckets{128, 256, 512, 1024, 1800};
    /// Longer feature sequences are cut to this many frames.
    static constexpr int maxFrames = 1800;
    /// Logit frames the encoder adds for its query tokens.
    static constexpr int numQueryTokens = 4;
    static constexpr int blankId = 0;
    static constexpr std::int32_t defaultLanguage = 0;
    static constexpr std::int32_t defaultTextNorm = 15;
    static constexpr int sampleRate = 16000;
    /// Every sample is multiplied by this before the preprocessor.
    static constexpr float waveformScale = 32768;

    /// The first bucket holding `frames`, else `maxFrames`.
    static constexpr int pickBucket(std::int64_t frames) {
        for (const int bucket : buckets) {
            if (frames <= bucket) return bucket;
        }
        return maxFrames;
    }
};

/// The encoder variant: its bundle and its compute units.
enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

inline constexpr platform::RawValueTable<SenseVoiceEncoderPrecision, 3> senseVoiceEncoderPrecisionRawValues{{
    {SenseVoiceEncoderPrecision::fp16, "fp16"},
    {SenseVoiceEncoderPrecision::int8, "int8"},
    {SenseVoiceEncoderPrecision::fp32, "fp32"},
}};

inline std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
    return platform::nameOfCase(senseVoiceEncoderPrecisionRawValues, precision);
}

/// Exact match of "fp16", "int8" or "fp32".
inline std::optional<SenseVoiceEncoderPrecision> parseSenseVoiceEncoderPrecision(std::string_view raw) {
    return platform::caseNamed(senseVoiceEncoderPrecisionRawValues, raw);
}

}  // namespace ostrelline
