#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The failures of the streaming and offline Sortformer diarizers, their
/// models and their streaming state.
class SortformerError : public platform::Error {
public:
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(std::string m) { return {Kind::modelLoadFailed, std::move(m)}; }
    static SortformerError preprocessorFailed(std::string m) { return {Kind::preprocessorFailed, std::move(m)}; }
    static SortformerError inferenceFailed(std::string m) { return {Kind::inferenceFailed, std::move(m)}; }
    static SortformerError invalidState(std::string m) { return {Kind::invalidState, std::move(m)}; }
    static SortformerError configurationError(std::string m) { return {Kind::configurationError, std::move(m)}; }
    static SortformerError insufficientChunkLength(std::string m) {
        return {Kind::insufficientChunkLength, std::move(m)};
    }
    static SortformerError insufficientPredsLength(std::string m) {
        return {Kind::insufficientPredsLength, std::move(m)};
    }
    static SortformerError notInitialized() { return {Kind::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Kind::invalidAudioData, {}}; }

    Kind kind() const { return kind_; }
    /// The payload (empty for the two cases without one).
    const std::string& message() const { return message_; }

    /// The case's prefix ("Inference failed: ", ...) followed by the payload
    /// unchanged; the two cases without payload have fixed texts.
    std::string description() const override;
    std::string errorDescription() const { return description(); }

    bool operator==(const SortformerError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

private:
    SortformerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace ostrelline
