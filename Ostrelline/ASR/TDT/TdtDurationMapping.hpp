#pragma once

#include <vector>

namespace ostrelline {

/// Turns the joint network's duration class into a number of encoder frames.
namespace TdtDurationMapping {

/// `durationBins[index]`; throws `ASRError.processingFailed` ("Duration bin
/// index out of range: <index>") outside the list.
int mapDurationBin(int index, const std::vector<int>& durationBins);

}  // namespace TdtDurationMapping

}  // namespace ostrelline
