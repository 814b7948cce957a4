#include "Ostrelline/ASR/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace ostrelline {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(int totalSamples,
                                                                                         bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    int need = config.chunkSamples();
    if (consumedSamples == 0) need += config.rightSamples();
    int end = consumedSamples + need;

    bool isFinalWindow = false;
    if (totalSamples < end) {
        if (!isFinal) return std::nullopt;
        if (consumedSamples > totalSamples || (consumedSamples == 0 && totalSamples == 0)) return std::nullopt;
        end = totalSamples;
        isFinalWindow = true;
    } else {
        isFinalWindow = isFinal && end == totalSamples;
    }
    if (isFinalWindow) finalFlushEmitted = true;

    const int frameSamples = config.frameSamples;
    int start = std::max(0, end - config.windowSamples());
    start = (start + frameSamples - 1) / frameSamples * frameSamples;
    consumedSamples = end;
    return WindowPlan{start, end, start / frameSamples, isFinalWindow ? 0 : config.rightFrames};
}

}  // namespace ostrelline
