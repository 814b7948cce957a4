#pragma once

#include <cstdint>
#include <vector>

namespace ostrelline {

/// The segmentation of a whole recording, window by window.
struct SegmentationOutput {
    /// [window][frame][class]: natural-log class probabilities.
    std::vector<std::vector<std::vector<float>>> logProbs{};
    /// [window][frame][local speaker]: 1 when the local speaker belongs to
    /// the frame's decoded class, else 0.
    std::vector<std::vector<std::vector<float>>> speakerWeights{};
    std::int64_t numChunks = 0;
    /// Frames per window.
    std::int64_t numFrames = 0;
    /// Local speakers per window (3).
    std::int64_t numSpeakers = 0;
    /// Start of each window in seconds.
    std::vector<double> chunkOffsets{};
    /// Seconds per frame: window duration ÷ frames per window.
    double frameDuration = 0;
};

/// One window of the segmentation as the segmentation stage streams it to
/// the embedding stage.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    /// [frame][class].
    std::vector<std::vector<float>> logProbs{};
    /// [frame][local speaker].
    std::vector<std::vector<float>> speakerWeights{};
};

/// The answer of the receiver of a chunk.
enum class SegmentationChunkContinuation {
    /// The chunk was taken; keep sending.
    proceed,
    /// The receiver is gone; send no further chunks.
    stop,
};

}  // namespace ostrelline
