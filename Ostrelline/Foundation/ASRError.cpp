// The recognizers' error and its descriptions.
#include "Ostrelline/Foundation/ASRError.hpp"

namespace ostrelline {

// Private, so errors are made through the factories below. Each factory fills just the parts its
// kind carries and leaves the rest at their defaults.
ASRError::ASRError(Kind kind, std::string message, std::exception_ptr underlying, std::filesystem::path file)
    : kind_(kind), message_(std::move(message)), underlying_(std::move(underlying)), file_(std::move(file)) {}

ASRError ASRError::processingFailed(std::string message) { return ASRError(Kind::processingFailed, std::move(message)); }

ASRError ASRError::unsupportedPlatform(std::string message) {
    return ASRError(Kind::unsupportedPlatform, std::move(message));
}

// The empty message only fills the position before the underlying error; description() does not
// read it for this kind.
ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    return ASRError(Kind::streamingConversionFailed, {}, std::move(underlying));
}

ASRError ASRError::fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying) {
    return ASRError(Kind::fileAccessFailed, {}, std::move(underlying), std::move(file));
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    return ASRError(Kind::encoderInstantiationFailed, std::move(message));
}

ASRError ASRError::notInitialized() { return ASRError(Kind::notInitialized); }
ASRError ASRError::invalidAudioData() { return ASRError(Kind::invalidAudioData); }
ASRError ASRError::modelLoadFailed() { return ASRError(Kind::modelLoadFailed); }
ASRError ASRError::modelCompilationFailed() { return ASRError(Kind::modelCompilationFailed); }

// Builds the text on each call from the kind and the parts its factory stored. A new kind needs a
// case here and a factory that fills whatever that case reads.
std::string ASRError::description() const {
    switch (kind_) {
        case Kind::processingFailed: return "ASR processing failed: " + message_;
        // Returned without a prefix, so the caller of the factory must supply a complete sentence.
        case Kind::unsupportedPlatform: return message_;
        case Kind::streamingConversionFailed:
            return "Streaming audio conversion failed: " + platform::describe(underlying_);
        // Path and cause are both needed here: a file /tmp/in.wav gives "Failed to access audio
        // file at /tmp/in.wav: " followed by the described cause.
        case Kind::fileAccessFailed:
            return "Failed to access audio file at " + file_.string() + ": " + platform::describe(underlying_);
        case Kind::encoderInstantiationFailed: return "Encoder ANE program failed to instantiate: " + message_;
        case Kind::notInitialized: return "AsrManager not initialized. Call initialize() first.";
        // Fixed text: 300 ms at 16 kHz is 4800 samples, which is what
        // ASRConstants::minimumRequiredSamples(16000) returns.
        case Kind::invalidAudioData: return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
        case Kind::modelLoadFailed: return "Failed to load Parakeet CoreML models.";
        case Kind::modelCompilationFailed: return "CoreML model compilation failed after recovery attempts.";
    }
    // Reached only if kind_ holds a value outside the enumerators, since each named case returns.
    return "ASR error";
}

}  // namespace ostrelline
