#pragma once

#include <vector>

#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"

namespace ostrelline {

/// The window plan of the offline Unified recognizer: windows of a whole
/// number of encoder frames just under 15 s, overlapping by 2 s.
struct UnifiedBatchLayout {
    UnifiedConfig config;

    /// frameSamples × floor(15 × sampleRate / frameSamples): 239,360 at 16 kHz.
    int windowSamples() const;
    /// frameSamples × floor(min(window / 2, 2 × sampleRate) / frameSamples): 32,000.
    int overlapSamples() const;
    /// window − overlap: 207,360.
    int strideSamples() const;

    /// Window starts for a recording of `totalSamples` samples; each window
    /// runs to min(start + window, totalSamples). No samples, no windows.
    std::vector<int> chunkStarts(int totalSamples) const;
};

}  // namespace ostrelline
