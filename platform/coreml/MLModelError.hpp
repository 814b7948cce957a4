#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace coreml {

/// Every failure of the model runtime: loading, validating and predicting.
class MLModelError : public platform::Error {
public:
    enum class Kind {
        invalidModel,            ///< malformed model directory, program or weights
        unreadableModel,         ///< a file of the model cannot be opened or read
        unsupportedModelType,    ///< not an ML Program (neural network, pipeline, package not compiled, ...)
        unsupportedOperation,    ///< an op (or op form) the runtime does not implement
        missingInput,            ///< a required input is absent
        wrongInputType,          ///< an input of another feature or element type than declared
        wrongInputShape,         ///< an input shape outside the declared shape or its constraint
        predictionFailed,        ///< an op failed at prediction time (bad indices, bad state, ...)
        invalidArgument,         ///< a bad argument to an array or provider operation
    };

    MLModelError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static MLModelError invalidModel(const std::string& message);
    static MLModelError unreadableModel(const std::string& message);
    static MLModelError unsupportedModelType(const std::string& what);
    /// "unsupported operation: <op>" with an optional place ("in function main, line 12").
    static MLModelError unsupportedOperation(const std::string& op, const std::string& where = {});
    /// "missing input: '<name>'", with an optional reason in parentheses.
    static MLModelError missingInput(const std::string& name, const std::string& reason = {});
    static MLModelError wrongInputType(const std::string& name, const std::string& expected,
                                       const std::string& actual);
    static MLModelError wrongInputShape(const std::string& name, const std::string& expected,
                                        const std::string& actual);
    static MLModelError predictionFailed(const std::string& message);
    static MLModelError invalidArgument(const std::string& message);

    Kind kind() const { return kind_; }
    /// The message without the kind prefix.
    const std::string& message() const { return message_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string message_;
    std::string reason_;
};

}  // namespace coreml
