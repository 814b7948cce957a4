// The descriptions of the LS-EEND errors.
#include "Ostrelline/EndToEndDiarization/LSEENDError.hpp"

namespace ostrelline {

std::string LSEENDError::description() const {
    if (kind_ == Kind::notInitialized) return "LS-EEND diarizer not initialized. Attach a model first.";
    return message_;
}

}  // namespace ostrelline
