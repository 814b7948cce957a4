#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Errors of the model-set operations.
class AsrModelsError : public platform::Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string fileName, std::string locationPath);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    Kind kind() const { return kind_; }
    /// The file name of `modelNotFound`, else the message.
    const std::string& message() const { return message_; }
    /// The location path of `modelNotFound`, else empty.
    const std::string& locationPath() const { return locationPath_; }
    std::string description() const override;

private:
    AsrModelsError(Kind kind, std::string message, std::string locationPath = {})
        : kind_(kind), message_(std::move(message)), locationPath_(std::move(locationPath)) {}

    Kind kind_;
    std::string message_;
    std::string locationPath_;
};

}  // namespace ostrelline
