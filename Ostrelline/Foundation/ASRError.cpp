#include "Ostrelline/Foundation/ASRError.hpp"

namespace ostrelline {

ASRError ASRError::processingFailed(std::string message) {
    ASRError e(Kind::processingFailed);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    ASRError e(Kind::unsupportedPlatform);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    ASRError e(Kind::streamingConversionFailed);
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying) {
    ASRError e(Kind::fileAccessFailed);
    e.file_ = std::move(file);
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    ASRError e(Kind::encoderInstantiationFailed);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::notInitialized() { return ASRError(Kind::notInitialized); }
ASRError ASRError::invalidAudioData() { return ASRError(Kind::invalidAudioData); }
ASRError ASRError::modelLoadFailed() { return ASRError(Kind::modelLoadFailed); }
ASRError ASRError::modelCompilationFailed() { return ASRError(Kind::modelCompilationFailed); }

std::string ASRError::description() const {
    switch (kind_) {
        case Kind::processingFailed: return "ASR processing failed: " + message_;
        case Kind::unsupportedPlatform: return message_;
        case Kind::streamingConversionFailed:
            return "Streaming audio conversion failed: " + platform::describe(underlying_);
        case Kind::fileAccessFailed:
            return "Failed to access audio file at " + file_.string() + ": " + platform::describe(underlying_);
        case Kind::encoderInstantiationFailed: return "Encoder ANE program failed to instantiate: " + message_;
        case Kind::notInitialized: return "AsrManager not initialized. Call initialize() first.";
        case Kind::invalidAudioData: return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
        case Kind::modelLoadFailed: return "Failed to load Parakeet CoreML models.";
        case Kind::modelCompilationFailed: return "CoreML model compilation failed after recovery attempts.";
    }
    return "ASR error";
}

}  // namespace ostrelline
