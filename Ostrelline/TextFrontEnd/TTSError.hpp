/*
 * Carries a failure as a kind plus one string, which is a model name for the two model kinds and a
 * free detail text for the other two; the factories pair them, and the message is built from both
 * on each call rather than stored.
 */
#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The error shared by the speech synthesis engines.
class TTSError : public platform::Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    TTSError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    static TTSError downloadFailed(std::string detail) { return {Kind::downloadFailed, std::move(detail)}; }
    static TTSError corruptedModel(std::string name) { return {Kind::corruptedModel, std::move(name)}; }
    static TTSError modelNotFound(std::string name) { return {Kind::modelNotFound, std::move(name)}; }
    static TTSError processingFailed(std::string detail) { return {Kind::processingFailed, std::move(detail)}; }

    Kind kind() const { return kind_; }
    /// The detail text or model name.
    const std::string& detail() const { return detail_; }
    std::string errorDescription() const { return description(); }
    std::string description() const override;
    // Equal kinds are not enough: two missing models with different names compare unequal.
    bool operator==(const TTSError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace ostrelline
