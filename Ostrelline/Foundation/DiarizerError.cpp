// The diarizers' error descriptions.
#include "Ostrelline/Foundation/DiarizerError.hpp"

namespace ostrelline {

// Only processingFailed puts message_ into its text; a message given with another kind stays
// readable through message() but is not shown here.
std::string DiarizerError::description() const {
    switch (kind_) {
        case Kind::processingFailed: return "Processing failed: " + message_;
        case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
        case Kind::modelDownloadFailed: return "Failed to download required models.";
        case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
        case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
        case Kind::invalidAudioData: return "Invalid audio data provided.";
        case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
        case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    // Reached only if kind_ holds a value outside the enumerators; having no default case lets
    // compilers warn when a new kind lacks its text.
    return "Diarizer error";
}

}  // namespace ostrelline
