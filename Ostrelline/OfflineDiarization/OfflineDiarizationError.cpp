// The error every stage of offline diarization throws.
#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"

namespace ostrelline {

// No default label is needed: a switch that names every enumerator lets compilers warn when a new
// Kind lacks its text.
std::string OfflineDiarizationError::description() const {
    switch (kind_) {
        case Kind::modelNotLoaded: return "Model not loaded: " + detail_;
        case Kind::invalidConfiguration: return "Invalid configuration: " + detail_;
        case Kind::invalidBatchSize: return "Invalid batch size: " + detail_;
        case Kind::processingFailed: return "Processing failed: " + detail_;
        case Kind::exportFailed: return "Failed to export data: " + detail_;
        // The noSpeechDetected factory sets no detail, so nothing is appended here.
        case Kind::noSpeechDetected: return "No speech detected in audio";
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return "Offline diarization error";
}

}  // namespace ostrelline
