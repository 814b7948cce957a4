// The descriptions of the diarizer timeline's errors.
#include "Ostrelline/EndToEndDiarization/DiarizerTimelineError.hpp"

namespace ostrelline {

// Builds the error text on demand from the stored kind, counts and detail; the two misalignment
// kinds share one sentence and differ in a single word, while an invalid configuration only puts a
// prefix before its detail.
std::string DiarizerTimelineError::description() const {
    switch (kind_) {
        case Kind::misalignedFinalizedPredictions:
        case Kind::misalignedTentativePredictions:
            return std::string("The number of ") +
                   (kind_ == Kind::misalignedFinalizedPredictions ? "finalized" : "tentative") + " predictions (" +
                   std::to_string(valueCount_) + ") isn't a " + "multiple of the speaker count (" +
                   std::to_string(speakerCount_) + ").";
        case Kind::invalidConfiguration: return "Invalid diarizer timeline configuration: " + detail_;
    }
    return {};
}

}  // namespace ostrelline
