#pragma once

#include <cstdint>
#include <vector>

namespace ostrelline {

/// Turns the joint network's duration class into a number of encoder frames.
namespace TdtDurationMapping {

/// `durationBins[index]`; throws `ASRError.processingFailed` ("Duration bin
/// index out of range: <index>") outside the list.
std::int64_t mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& durationBins);

}  // namespace TdtDurationMapping

}  // namespace ostrelline
