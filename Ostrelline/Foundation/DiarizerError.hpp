/*
 * Represents a diarizer failure as a kind plus a text that may be empty. Callers branch on the
 * kind, while description() builds the readable sentence from both.
 */
#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Failures of the speaker diarizers (and of the buffers they hold).
class DiarizerError : public platform::Error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    explicit DiarizerError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
    // Shares its name with the enumerator, which therefore has to be written with Kind:: in front.
    static DiarizerError processingFailed(std::string message) { return DiarizerError(Kind::processingFailed, std::move(message)); }

    Kind kind() const { return kind_; }
    /// The payload of `processingFailed`.
    const std::string& message() const { return message_; }
    std::string description() const override;
    // Two processingFailed errors with different messages are unequal.
    bool operator==(const DiarizerError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

private:
    Kind kind_;
    std::string message_;
};

}  // namespace ostrelline
