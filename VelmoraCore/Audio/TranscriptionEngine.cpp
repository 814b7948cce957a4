// The transcription engine the application offers, its raw value and names.
#include "VelmoraCore/Audio/TranscriptionEngine.hpp"

namespace velmora {

std::string rawValue(TranscriptionEngine) { return "parakeet"; }

std::optional<TranscriptionEngine> parseTranscriptionEngine(std::string_view raw) {
    if (raw == "parakeet") return TranscriptionEngine::parakeet;
    return std::nullopt;
}

std::string displayName(TranscriptionEngine) { return "Parakeet"; }
std::string helperName(TranscriptionEngine) { return "VelmoraParakeetBridge"; }
std::string modelID(TranscriptionEngine) { return "nvidia/parakeet"; }

}  // namespace velmora
