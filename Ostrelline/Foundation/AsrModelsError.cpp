// The model-set error and its descriptions.
#include "Ostrelline/Foundation/AsrModelsError.hpp"

namespace ostrelline {

// The file name is stored in message_, the slot the other kinds use for their text; only this kind
// fills locationPath_.
AsrModelsError AsrModelsError::modelNotFound(std::string fileName, std::string locationPath) {
    return AsrModelsError(Kind::modelNotFound, std::move(fileName), std::move(locationPath));
}
AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    return AsrModelsError(Kind::downloadFailed, std::move(message));
}
AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    return AsrModelsError(Kind::loadingFailed, std::move(message));
}
AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    return AsrModelsError(Kind::modelCompilationFailed, std::move(message));
}

// Combines the stored parts on each call; a missing "a.bin" in /models reads "ASR model 'a.bin'
// not found at: /models".
std::string AsrModelsError::description() const {
    switch (kind_) {
        case Kind::modelNotFound:
            return "ASR model '" + message_ + "' not found at: " + locationPath_;
        case Kind::downloadFailed: return "Failed to download ASR models: " + message_;
        case Kind::loadingFailed: return "Failed to load ASR models: " + message_;
        case Kind::modelCompilationFailed:
            // The advice follows the message directly after a period, so a message should not end
            // with one itself.
            return "Failed to compile ASR models: " + message_ +
                   ". Try deleting the models and re-downloading.";
    }
    // Reached only for a kind outside the enumerators; the bare message is returned.
    return message_;
}

}  // namespace ostrelline
