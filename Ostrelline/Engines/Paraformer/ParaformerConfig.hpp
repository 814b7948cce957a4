#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

/// The constants of the large Mandarin Paraformer model set and its recognizer.
struct ParaformerConfig {
    ParaformerConfig() = delete;

    static constexpr int sampleRate = 16000;
    /// Every sample is multiplied by this before the preprocessor.
    static constexpr float waveformScale = 32768;
    static constexpr int featureDim = 560;
    static constexpr int encoderDim = 512;
    /// The padded encoder input lengths in frames, ascending.
    static constexpr std::array<int, 5> encoderBuckets{128, 256, 512, 1024, 1800};
    /// Encoder frames the decoder takes: the most one transcription uses.
    static constexpr int decoderEncFrames = 512;
    /// Token positions the decoder takes: the most one transcription yields.
    static constexpr int decoderMaxTokens = 128;
    static constexpr int blankId = 0;
    static constexpr int sosId = 1;
    static constexpr int eosId = 2;
    static constexpr float cifThreshold = 1.0f;
    /// Weight of the virtual frame after the last encoder frame.
    static constexpr float cifTailThreshold = 0.45f;

    /// The first bucket holding `frames`, else the largest.
    static constexpr int pickEncoderBucket(std::int64_t frames) {
        for (const int bucket : encoderBuckets) {
            if (frames <= bucket) return bucket;
        }
        return encoderBuckets.back();
    }
};

/// The precision of the encoder and decoder bundles.
enum class ParaformerPrecision { fp16, int8 };

inline constexpr platform::RawValueTable<ParaformerPrecision, 2> paraformerPrecisionRawValues{{
    {ParaformerPrecision::fp16, "fp16"},
    {ParaformerPrecision::int8, "int8"},
}};

inline std::string_view rawValue(ParaformerPrecision precision) {
    return platform::nameOfCase(paraformerPrecisionRawValues, precision);
}

/// Exact match of "fp16" or "int8".
inline std::optional<ParaformerPrecision> parseParaformerPrecision(std::string_view raw) {
    return platform::caseNamed(paraformerPrecisionRawValues, raw);
}

}  // namespace ostrelline
