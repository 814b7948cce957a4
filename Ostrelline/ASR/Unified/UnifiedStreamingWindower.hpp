#pragma once

#include <cstdint>
#include <optional>

#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"

namespace ostrelline {

/// Decides, from the number of stream samples received so far, whether the
/// next streaming window can be encoded and which slice of the stream it
/// covers, and plans one last window when the stream ends.
struct UnifiedStreamingWindower {
    /// One window: global samples [startSample, endSample), its first global
    /// encoder frame, and how many trailing frames to hold back as look-ahead.
    struct WindowPlan {
        std::int64_t startSample = 0;
        std::int64_t endSample = 0;
        int startFrame = 0;
        int rightContextFrames = 0;
        bool operator==(const WindowPlan&) const = default;
    };

    explicit UnifiedStreamingWindower(UnifiedConfig config) : config(config) {}

    UnifiedConfig config;
    /// Stream position at which the last planned window ended.
    std::int64_t consumedSamples = 0;
    /// Global index of the next frame to decode (advanced by the recognizer).
    int decodedFrames = 0;
    /// Set once the final window has been planned.
    bool finalFlushEmitted = false;

    /// The next window, or none when it is not ready (or the final one is past).
    std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);

    /// Back to the start of a stream.
    void reset() {
        consumedSamples = 0;
        decodedFrames = 0;
        finalFlushEmitted = false;
    }
};

}  // namespace ostrelline
