#pragma once

#include <string_view>

namespace ostrelline::TtsConstants {

/// The identifier of the recommended Kokoro voice.
inline constexpr std::string_view recommendedVoice = "af_heart";

/// The logging subsystem of the grapheme-to-phoneme models.
inline constexpr const char* logSubsystem = "com.velmora.ostrelline.tts";

}  // namespace ostrelline::TtsConstants
