// The joint network's duration class as a number of encoder frames.
#include "Ostrelline/ASR/TDT/TdtDurationMapping.hpp"

#include <string>

#include "Ostrelline/ASR/TDT/TdtErrors.hpp"

namespace ostrelline::TdtDurationMapping {

std::int64_t mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& durationBins) {
    if (index < 0 || static_cast<std::size_t>(index) >= durationBins.size()) {
        throwProcessingFailed("Duration bin index out of range: " + std::to_string(index));
    }
    return durationBins[static_cast<std::size_t>(index)];
}

}  // namespace ostrelline::TdtDurationMapping
