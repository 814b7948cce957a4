#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Ostrelline/EndToEndDiarization/SortformerConfig.hpp"

namespace ostrelline {

/// Cuts a whole recording's log-mel features into the chunks (with left and
/// right context) the streaming model takes; a final core without its full
/// right context is not yielded. Lengths in mel frames. A plain value.
struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;  ///< frame-major, melFeatures values a frame
        std::int64_t chunkLength = 0;
        std::int64_t leftOffset = 0;
        std::int64_t rightOffset = 0;
    };

    std::int64_t numChunks = 0;
    std::int64_t lc = 0;
    std::int64_t rc = 0;
    std::int64_t chunkLen = 0;
    std::int64_t melFeatures = 0;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;
    std::int64_t endFeat = 0;

    /// `audio`: 16 kHz mono samples of the whole recording.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    /// The next chunk, or nothing once the features are used up.
    std::optional<Chunk> next();
};

}  // namespace ostrelline
