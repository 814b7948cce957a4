/*
 * Represents a failure as one of three kinds plus a detail text, made through named factories
 * because the constructor is private. Only modelProcessingFailed fills the detail, and
 * description() picks its wording by kind, so a new kind needs both a factory and a case there.
 * Equality compares kind and detail.
 */
#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The error of the Silero voice activity engine.
class VadError : public platform::Error {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(std::string detail) {
        return VadError(Kind::modelProcessingFailed, std::move(detail));
    }
    static VadError notInitialized() { return VadError(Kind::notInitialized); }
    static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed); }

    Kind kind() const { return kind_; }
    /// The payload of `modelProcessingFailed`, else "".
    const std::string& detail() const { return detail_; }
    std::string description() const override;
    bool operator==(const VadError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    explicit VadError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace ostrelline
