#pragma once

#include <array>
#include <cstdint>

namespace ostrelline {

/// The fixed numbers of the LuxTTS engine.
namespace LuxTtsConstants {

inline constexpr int64_t melSampleRate = 24000;
inline constexpr int64_t outputSampleRate = 48000;
inline constexpr int64_t nFFT = 1024;
inline constexpr int64_t hopLength = 256;
inline constexpr int64_t nMels = 100;
inline constexpr float logMelFloor = 1e-7f;
inline constexpr float featScale = 0.1f;
/// Token positions of the text encoder, pad slot included.
inline constexpr int64_t maxTokens = 256;
/// Frame positions of the flow-matching decoder.
inline constexpr int64_t maxFrames = 1024;
inline constexpr int64_t featDim = 100;
inline constexpr int64_t numSteps = 4;
inline constexpr double tShift = 0.5;
inline constexpr float guidanceScale = 3.0f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr float targetRms = 0.1f;
inline constexpr double maxPromptSeconds = 5.0;
/// Frame lengths of the two vocoder models, ascending.
inline constexpr std::array<int64_t, 2> vocoderBuckets{282, 555};
/// Output samples per frame at 48 kHz.
inline constexpr int64_t hop48k = 512;
inline constexpr uint64_t defaultSeed = 42;

}  // namespace LuxTtsConstants

}  // namespace ostrelline
