#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The failures of the LS-EEND model, its feature pipeline and its diarizer.
/// The text travels in the payload; `description()` is the payload itself
/// (a fixed text for `notInitialized`).
class LSEENDError : public platform::Error {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string m) { return {Kind::initializationFailed, std::move(m)}; }
    static LSEENDError inferenceFailed(std::string m) { return {Kind::inferenceFailed, std::move(m)}; }
    static LSEENDError invalidInputSize(std::string m) { return {Kind::invalidInputSize, std::move(m)}; }
    static LSEENDError notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string description() const override;

    bool operator==(const LSEENDError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

private:
    LSEENDError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace ostrelline
