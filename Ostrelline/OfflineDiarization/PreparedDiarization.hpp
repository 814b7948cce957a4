#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "Ostrelline/OfflineDiarization/SegmentationOutput.hpp"
#include "Ostrelline/OfflineDiarization/TimedEmbedding.hpp"

namespace ostrelline {

/// The first half of an offline run (segmentation and embeddings), the input
/// of the clustering stage. Copies share the sample source.
struct PreparedDiarization {
    /// The samples the run read, kept so that spans can be embedded again.
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation{};
    /// One per (window, local speaker) embedding, in the extractor's order.
    std::vector<TimedEmbedding> timedEmbeddings{};
    /// 0 for samples given in memory.
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double prepareWallSeconds = 0;

    std::int64_t embeddingCount() const { return static_cast<std::int64_t>(timedEmbeddings.size()); }
    std::int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

}  // namespace ostrelline
