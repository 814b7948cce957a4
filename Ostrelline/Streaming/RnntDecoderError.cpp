// The error of the end-of-utterance decoder: a model output it needs is missing.
#include "Ostrelline/Streaming/RnntDecoderError.hpp"

namespace ostrelline {

RnntDecoderError RnntDecoderError::missingOutput(std::string featureName) {
    return RnntDecoderError(Kind::missingOutput, std::move(featureName));
}

std::string RnntDecoderError::description() const { return "RNNT decoder missing expected output: " + featureName_; }

}  // namespace ostrelline
