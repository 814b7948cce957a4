/*
 * Ties audio samples to encoder frames by compile-time constants, with two helpers for rounding a
 * sample count to frames and for the shortest accepted input. The helpers carry 1280.0 and 0.3 as
 * literals in their own bodies, so a change to the matching constants has to be made there too.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrelline {

/// Fixed framing numbers of the Parakeet TDT models and a few thresholds.
struct ASRConstants {
    // Not meant to be instantiated: all members are static.
    ASRConstants() = delete;

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr double maxDurationSeconds = 15.0;
    // 15.0 s × 16000 samples per second; calculateEncoderFrames turns this into 188 frames, since
    // 240000 / 1280 is 187.5.
    static constexpr std::int64_t maxModelSamples = 240000;
    static constexpr double minimumAudioDurationSeconds = 0.3;
    static constexpr std::int64_t melHopSize = 160;
    static constexpr std::int64_t encoderSubsampling = 8;
    // melHopSize × encoderSubsampling, 160 × 8; the three must change together.
    static constexpr std::int64_t samplesPerEncoderFrame = 1280;
    // samplesPerEncoderFrame / sampleRate, 1280 / 16000, so 25 frames span 2 seconds.
    static constexpr double secondsPerEncoderFrame = 0.08;
    static constexpr std::int64_t encoderHiddenSize = 1024;
    static constexpr std::int64_t decoderHiddenSize = 640;
    static constexpr std::int64_t standardOverlapFrames = 25;
    static constexpr std::int64_t duplicateFrameTolerance = 25;
    static constexpr double highWERThreshold = 0.15;
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;
    /// The word-start mark of the SentencePiece vocabulary, U+2581.
    static constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";
    static constexpr std::array<std::int64_t, 3> punctuationTokens{7883, 7952, 7948};

    /// ceil(samples / 1280.0): 0 → 0, 1 → 1, 1280 → 1, 1281 → 2.
    static std::int64_t calculateEncoderFrames(std::int64_t samples);
    /// sampleRate × 0.3 truncated toward zero: 16000 → 4800, 44100 → 13230.
    static std::int64_t minimumRequiredSamples(std::int64_t sampleRate);
};

}  // namespace ostrelline
