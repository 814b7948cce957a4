#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// A model of the end-of-utterance decoder that did not give an output it must.
class RnntDecoderError : public platform::Error {
public:
    enum class Kind { missingOutput };

    static RnntDecoderError missingOutput(std::string featureName);

    Kind kind() const { return kind_; }
    /// The name of the missing feature.
    const std::string& featureName() const { return featureName_; }
    /// "RNNT decoder missing expected output: <name>".
    std::string description() const override;

private:
    RnntDecoderError(Kind kind, std::string featureName) : kind_(kind), featureName_(std::move(featureName)) {}

    Kind kind_;
    std::string featureName_;
};

}  // namespace ostrelline
