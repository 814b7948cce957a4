// The transcription engine the application offers, its raw value, names and JSON form.
#include "VelmoraCore/Audio/TranscriptionEngine.hpp"

#include "VelmoraCore/RawValue.hpp"
#include "platform/foundation/Json.hpp"

namespace velmora {

namespace {
// Converts the engine to and from its raw string through one table, which both JSON directions
// also use, so a name written by toJSON can be read back.
constexpr RawValueTable<TranscriptionEngine, 1> engineNames{{
    {TranscriptionEngine::parakeet, "parakeet"},
}};
}  // namespace

std::string rawValue(TranscriptionEngine engine) { return std::string(nameOfCase(engineNames, engine)); }

std::optional<TranscriptionEngine> parseTranscriptionEngine(std::string_view raw) {
    return caseNamed(engineNames, raw);
}

// The argument is ignored here and in the two functions below because there is one engine; a
// second case would need a choice in each.
std::string displayName(TranscriptionEngine) { return "Parakeet"; }
std::string helperName(TranscriptionEngine) { return "VelmoraParakeetBridge"; }
std::string modelID(TranscriptionEngine) { return "nvidia/parakeet"; }

nlohmann::ordered_json toJSON(TranscriptionEngine engine) { return rawValue(engine); }

TranscriptionEngine transcriptionEngineFromJSON(const nlohmann::ordered_json& json) {
    // The type is checked first, so a number fails here and never reaches the name lookup.
    const std::string raw = platform::json::asString(json, "TranscriptionEngine");
    if (auto engine = parseTranscriptionEngine(raw)) return *engine;
    throw platform::json::JsonError(platform::json::JsonError::Kind::dataCorrupted,
                                    "dataCorrupted at 'TranscriptionEngine': unknown value \"" + raw + "\"");
}

}  // namespace velmora
