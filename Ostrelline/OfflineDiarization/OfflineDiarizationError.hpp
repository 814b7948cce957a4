/*
 * Pairs a failure category with the text that explains it, so a handler can branch on the kind
 * while a log prints a full sentence. Errors are normally built through the named factories, which
 * move their text in; description() later puts the prefix for the kind in front, so
 * modelNotLoaded("offline-diarizer") reads "Model not loaded: offline-diarizer".
 */
#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The error every stage of offline diarization throws.
class OfflineDiarizationError : public platform::Error {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
    };

    // Not explicit, because the factories return brace lists, which could not call an explicit
    // constructor.
    OfflineDiarizationError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    static OfflineDiarizationError modelNotLoaded(std::string detail) { return {Kind::modelNotLoaded, std::move(detail)}; }
    static OfflineDiarizationError invalidConfiguration(std::string detail) {
        return {Kind::invalidConfiguration, std::move(detail)};
    }
    static OfflineDiarizationError invalidBatchSize(std::string detail) { return {Kind::invalidBatchSize, std::move(detail)}; }
    static OfflineDiarizationError processingFailed(std::string detail) { return {Kind::processingFailed, std::move(detail)}; }
    static OfflineDiarizationError exportFailed(std::string detail) { return {Kind::exportFailed, std::move(detail)}; }
    // The single-element list falls back on the default argument, which leaves detail_ empty.
    static OfflineDiarizationError noSpeechDetected() { return {Kind::noSpeechDetected}; }

    Kind kind() const { return kind_; }
    /// The text the case carries ("" for noSpeechDetected).
    const std::string& detail() const { return detail_; }

    /// "Invalid configuration: " followed by the detail, and so on.
    std::string description() const override;
    std::string errorDescription() const { return description(); }

    bool operator==(const OfflineDiarizationError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace ostrelline
