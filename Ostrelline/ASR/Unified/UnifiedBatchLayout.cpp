// The window plan of the offline Unified recognizer.
#include "Ostrelline/ASR/Unified/UnifiedBatchLayout.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/foundation/Precondition.hpp"

namespace ostrelline {

// Plans overlapping windows in whole encoder frames: window and overlap are rounded down to frame
// multiples, and their difference is the step between starts.
int UnifiedBatchLayout::windowSamples() const {
    VELMORA_PRECONDITION(config.frameSamples > 0, "UnifiedBatchLayout needs a positive frame size");
    const std::int64_t fifteenSeconds = std::int64_t{15} * config.sampleRate;
    return static_cast<int>(config.frameSamples * (fifteenSeconds / config.frameSamples));
}

int UnifiedBatchLayout::overlapSamples() const {
    const std::int64_t twoSeconds = std::int64_t{2} * config.sampleRate;
    // Capping at half the window keeps the stride positive whenever a window holds at least one
    // frame.
    const std::int64_t overlap = std::min<std::int64_t>(windowSamples() / 2, twoSeconds);
    return static_cast<int>(config.frameSamples * (overlap / config.frameSamples));
}

int UnifiedBatchLayout::strideSamples() const { return windowSamples() - overlapSamples(); }

std::vector<int> UnifiedBatchLayout::chunkStarts(int totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<int> starts{0};
    const std::int64_t stride = strideSamples();
    const std::int64_t overlap = overlapSamples();
    VELMORA_PRECONDITION(stride > 0, "UnifiedBatchLayout needs a positive stride");
    for (std::int64_t s = stride; s < totalSamples; s += stride) {
        // A start is kept only if audio remains beyond the previous window's end: at 16 kHz,
        // 239,360 samples need one window, and one more sample adds a start at 207,360.
        if (s + overlap < totalSamples) starts.push_back(static_cast<int>(s));
    }
    return starts;
}

}  // namespace ostrelline
