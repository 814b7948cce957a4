#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora {

/// The transcription engine as the dictation application names it.
enum class TranscriptionEngine { parakeet };

struct TranscriptionEngineInfo {
    static constexpr std::array<TranscriptionEngine, 1> allCases{TranscriptionEngine::parakeet};
};

std::string rawValue(TranscriptionEngine engine);
/// Exact, case-sensitive match of the raw value.
std::optional<TranscriptionEngine> parseTranscriptionEngine(std::string_view raw);
std::string displayName(TranscriptionEngine engine);
/// The file name of the engine's helper executable.
std::string helperName(TranscriptionEngine engine);
std::string modelID(TranscriptionEngine engine);

/// The engine's JSON form: its raw value string.
nlohmann::ordered_json toJSON(TranscriptionEngine engine);
/// Reads the JSON form. Throws `platform::json::JsonError`: `typeMismatch`
/// for a value that is not a string, `dataCorrupted` for a string that is no
/// engine's raw value.
TranscriptionEngine transcriptionEngineFromJSON(const nlohmann::ordered_json& json);

}  // namespace velmora
