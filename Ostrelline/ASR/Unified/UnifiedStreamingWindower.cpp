// The streaming window planner: when the next window can be encoded and which samples it covers.
#include "Ostrelline/ASR/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace ostrelline {

// Plans overlapping windows over a growing sample stream. consumedSamples holds the end of the
// last window and sets when the next is due; the final window closes the planner through
// finalFlushEmitted.
std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples,
                                                                                         bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    std::int64_t need = config.chunkSamples();
    // Only the first window waits for the right context as well; later ends already include it and
    // advance by one chunk.
    if (consumedSamples == 0) need += config.rightSamples();
    std::int64_t end = consumedSamples + need;

    bool isFinalWindow = false;
    if (totalSamples < end) {
        if (!isFinal) return std::nullopt;
        // Equality is allowed once something is consumed, so the held-back right context still
        // gets a final window.
        if (consumedSamples > totalSamples || (consumedSamples == 0 && totalSamples == 0)) return std::nullopt;
        end = totalSamples;
        isFinalWindow = true;
    } else {
        isFinalWindow = isFinal && end == totalSamples;
    }
    if (isFinalWindow) finalFlushEmitted = true;

    const std::int64_t frameSamples = config.frameSamples;
    std::int64_t start = std::max<std::int64_t>(0, end - config.windowSamples());
    // Rounds up to a frame boundary so the frame index below is exact: with 1280-sample frames,
    // 2000 becomes 2560, frame 2.
    start = (start + frameSamples - 1) / frameSamples * frameSamples;
    consumedSamples = end;
    return WindowPlan{start, end, static_cast<int>(start / frameSamples), isFinalWindow ? 0 : config.rightFrames};
}

}  // namespace ostrelline
