// The descriptions of the Sortformer errors.
#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"

namespace ostrelline {

// Turns an error's kind and payload into one line of text. Seven kinds put a fixed prefix before
// the payload, while notInitialized and invalidAudioData return fixed texts and leave message_
// out.
std::string SortformerError::description() const {
    switch (kind_) {
        case Kind::modelLoadFailed: return "Failed to load Sortformer model: " + message_;
        case Kind::preprocessorFailed: return "Preprocessor failed: " + message_;
        case Kind::inferenceFailed: return "Inference failed: " + message_;
        case Kind::invalidState: return "Invalid state: " + message_;
        case Kind::configurationError: return "Configuration error: " + message_;
        case Kind::insufficientChunkLength: return "Insufficient chunk length: " + message_;
        case Kind::insufficientPredsLength: return "Insufficient preds length: " + message_;
        case Kind::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
        case Kind::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached only if kind_ holds a value outside the enumerators, since each case above returns.
    return {};
}

}  // namespace ostrelline
