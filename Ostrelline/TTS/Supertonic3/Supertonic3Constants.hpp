#pragma once

#include <array>
#include <string_view>

namespace ostrelline {

/// The fixed numbers and language lists of the Supertonic3 engine.
namespace Supertonic3Constants {

inline constexpr int sampleRate = 44100;
inline constexpr int baseChunkSize = 512;
inline constexpr int chunkCompressFactor = 6;
inline constexpr int latentDim = 24;
inline constexpr int ttlStyleTokens = 50;
inline constexpr int ttlStyleDim = 256;
inline constexpr int dpStyleTokens = 8;
inline constexpr int dpStyleDim = 16;
inline constexpr int textEmbDim = 256;
/// Characters (Unicode scalars) of text fed to the models.
inline constexpr int textTFixed = 128;
inline constexpr int defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.05f;
inline constexpr int maxChunkLengthLatin = 70;
inline constexpr int maxChunkLengthCJK = 57;
/// The longest latent the synthesizer makes (about 140 s at the default rate).
inline constexpr int maxLatentLength = 2048;

/// The languages the text processor accepts, in this order.
inline constexpr std::array<std::string_view, 32> availableLanguages{
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};

/// The languages that use the shorter chunk limit.
inline constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};

/// Exact, case-sensitive membership.
constexpr bool isAvailableLanguage(std::string_view code) {
    for (std::string_view language : availableLanguages)
        if (language == code) return true;
    return false;
}
constexpr bool isCJKLanguage(std::string_view code) { return code == cjkLanguages[0] || code == cjkLanguages[1]; }

}  // namespace Supertonic3Constants

}  // namespace ostrelline
