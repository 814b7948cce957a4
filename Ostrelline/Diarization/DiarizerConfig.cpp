#include "Ostrelline/Diarization/DiarizerConfig.hpp"

namespace ostrelline {

const DiarizerConfig& DiarizerConfig::defaults() {
    static const DiarizerConfig value{};
    return value;
}

}  // namespace ostrelline
