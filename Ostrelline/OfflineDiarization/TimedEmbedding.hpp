#pragma once

#include <cstdint>
#include <vector>

namespace ostrelline {

/// One speaker embedding of one window with its place in time.
struct TimedEmbedding {
    /// The window it was taken from.
    std::int64_t chunkIndex = 0;
    /// The local speaker, 0 … 2.
    std::int64_t speakerIndex = 0;
    /// First frame where the used mask is above 0.001 (0 when none).
    std::int64_t startFrame = 0;
    /// Last such frame, inclusive (startFrame when none).
    std::int64_t endFrame = 0;
    /// The mask used for the embedding, one value per frame of the window.
    std::vector<float> frameWeights{};
    /// Seconds: chunk offset + startFrame × frame duration.
    double startTime = 0;
    /// Seconds: chunk offset + (endFrame + 1) × frame duration.
    double endTime = 0;
    std::vector<float> embedding256{};
    /// The embedding projected by PLDA.
    std::vector<double> rho128{};
};

}  // namespace ostrelline
