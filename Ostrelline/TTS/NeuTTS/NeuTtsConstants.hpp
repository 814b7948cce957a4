#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrelline {

/// The fixed numbers of the NeuTTS engine and its emotion list. The speakers
/// are those whose reference files the repository holds (`NeuTtsModels::speakers`).
namespace NeuTtsConstants {

inline constexpr int sampleRate = 24000;
/// Audio samples per codec code (50 codes per second).
inline constexpr int hopLength = 480;
/// Codec codes; speech token c is "<|speech_0|>" + c.
inline constexpr int64_t codebookSize = 65536;
/// The prefill model's prompt window: the longest prompt.
inline constexpr int prefillLength = 768;
/// Key/value cache length of the decoder; the last position fed is maxContext - 1.
inline constexpr int maxContext = 2048;
/// Codes handed to the codec at most; later ones are dropped.
inline constexpr int maxCodecCodes = 2000;
inline constexpr float temperature = 1.0f;
inline constexpr int topK = 50;
/// The stop token cannot be drawn before this many tokens exist.
inline constexpr int minNewTokens = 50;
inline constexpr std::array<std::string_view, 7> emotions{"angry",   "disgusted", "fearful", "happy",
                                                          "neutral", "sad",       "surprised"};
inline constexpr std::string_view defaultEmotion = "neutral";
inline constexpr int layerCount = 28;
inline constexpr int kvHeads = 4;
inline constexpr int headDim = 128;
/// Elements of one layer's key (or value) cache: kvHeads x maxContext x headDim.
inline constexpr int64_t kvElementsPerLayer = int64_t{kvHeads} * maxContext * headDim;

}  // namespace NeuTtsConstants

}  // namespace ostrelline
