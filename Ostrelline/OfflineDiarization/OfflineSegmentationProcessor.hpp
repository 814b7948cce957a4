// Whole-recording segmentation: overlapping windows through the powerset segmentation model in batches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "Ostrelline/OfflineDiarization/SegmentationOutput.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// Walks a recording in overlapping windows, runs the segmentation model
/// ("audio" [B, 1, W] in, per-frame powerset logits out) on batches of up
/// to 32 windows and decodes every window into class log probabilities and
/// a 0/1 mask of three local speakers.
struct OfflineSegmentationProcessor {
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    AppLogger logger{"OfflineSegmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    /// Class k: exactly these local speakers talk (class 0 is silence).
    std::vector<std::vector<std::int64_t>> powerset = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};

    static constexpr std::int64_t maxBatchSize = 32;

    /// The whole segmentation; `chunkHandler`, when given, receives every
    /// decoded window in order until it answers `stop`. Blocks the caller.
    /// Throws OfflineDiarizationError (noSpeechDetected for an empty source,
    /// processingFailed for an unusable model output); source, buffer and
    /// prediction errors and cancellation pass through unchanged.
    SegmentationOutput process(const AudioSampleSource& audioSource, coreml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {}) const;

    /// The windows per prediction: 32 when the model's "audio" input allows
    /// [32, 1, windowSamples] (or is not described), else 1.
    static std::int64_t batchSize(const coreml::MLModel& segmentationModel, std::int64_t windowSamples);
    /// Whether the model's "audio" input allows [count, 1, windowSamples]
    /// (an input that is not described allows every batch).
    static bool admitsBatch(const coreml::MLModel& segmentationModel, std::int64_t count, std::int64_t windowSamples);
};

}  // namespace ostrelline
