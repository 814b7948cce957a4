// The configuration of the chunked speaker diarizer, its model locations and audio validation.
#include "Ostrelline/Diarization/DiarizerConfig.hpp"

namespace ostrelline {

const DiarizerConfig& DiarizerConfig::defaults() {
    static const DiarizerConfig value{};
    return value;
}

}  // namespace ostrelline
