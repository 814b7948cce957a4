// The error of sliding-window transcription and the names of audio sources.
#include "Ostrelline/Streaming/SlidingWindowAsrError.hpp"

namespace ostrelline {

std::string_view sourceName(AudioSource source) {
    switch (source) {
        case AudioSource::microphone: return "microphone";
        case AudioSource::system: return "system";
    }
    // Reached for a value that matches neither case, so the function still returns a valid name.
    return "microphone";
}

// The one factory that takes a source. The others fill the field with `microphone` because it has
// no empty value, so `source()` has meaning for this kind alone.
SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Kind::streamAlreadyExists, source, nullptr, {}};
}
// Keeps a pointer to the caught exception, not its text, so a caller can rethrow it and look at
// its type.
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr error) {
    return {Kind::audioBufferProcessingFailed, AudioSource::microphone, std::move(error), {}};
}
SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr error) {
    return {Kind::audioConversionFailed, AudioSource::microphone, std::move(error), {}};
}
SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr error) {
    return {Kind::modelProcessingFailed, AudioSource::microphone, std::move(error), {}};
}
// Pass the detail alone: `description()` puts "Invalid configuration: " before it.
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    return {Kind::invalidConfiguration, AudioSource::microphone, nullptr, std::move(message)};
}
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, AudioSource::microphone, nullptr, {}};
}
SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, AudioSource::microphone, nullptr, {}};
}

// Builds the text on demand from the field that belongs to the kind. The switch has no default, so
// compilers can warn when a new kind lacks a text.
std::string SlidingWindowAsrError::description() const {
    switch (kind_) {
        case Kind::streamAlreadyExists: return "A stream already exists for source: " + std::string(sourceName(source_));
        case Kind::audioBufferProcessingFailed:
            return "Audio buffer processing failed: " + platform::describe(underlying_);
        case Kind::audioConversionFailed: return "Audio conversion failed: " + platform::describe(underlying_);
        case Kind::modelProcessingFailed: return "Model processing failed: " + platform::describe(underlying_);
        case Kind::invalidConfiguration: return "Invalid configuration: " + message_;
        case Kind::modelsNotLoaded: return "ASR models have not been loaded";
        case Kind::bufferOverflow: return "Audio buffer overflow occurred";
    }
    // The factories set listed kinds, which all return above; this ends the function for a value
    // outside the enumeration.
    return {};
}

}  // namespace ostrelline
