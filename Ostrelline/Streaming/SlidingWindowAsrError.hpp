/*
 * Carries a failure of sliding-window transcription as one kind plus the data that kind needs.
 * Named factories build the error through a private constructor, and `description()` later picks
 * the text by kind. Callers should check `kind()` before reading the other accessors, since fields
 * a kind does not use hold filler values.
 */
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The case name of a source in texts: "microphone" or "system".
std::string_view sourceName(AudioSource source);

/// The error of sliding-window transcription. Copyable; the cases that wrap
/// an error keep it as an exception pointer.
class SlidingWindowAsrError : public platform::Error {
public:
    // A new kind needs a factory here and a case in `description()`.
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const { return kind_; }
    AudioSource source() const { return source_; }
    // Null except for the buffer, conversion and model processing kinds, which hold what their
    // factory was given.
    const std::exception_ptr& underlying() const { return underlying_; }
    // Empty unless the kind is `invalidConfiguration`.
    const std::string& message() const { return message_; }

    std::string description() const override;

private:
    // Private, so outside code must use a factory and cannot pair a kind with the wrong fields.
    SlidingWindowAsrError(Kind kind, AudioSource source, std::exception_ptr underlying, std::string message)
        : kind_(kind), source_(source), underlying_(std::move(underlying)), message_(std::move(message)) {}

    Kind kind_;
    AudioSource source_;
    std::exception_ptr underlying_;
    std::string message_;
};

}  // namespace ostrelline
