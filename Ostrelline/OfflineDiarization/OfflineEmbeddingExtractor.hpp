// The offline embedding models (FBANK and masked speaker embedding) and the streaming extraction of timed embeddings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "Ostrelline/OfflineDiarization/PLDATransform.hpp"
#include "Ostrelline/OfflineDiarization/SegmentationOutput.hpp"
#include "Ostrelline/OfflineDiarization/TimedEmbedding.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/foundation/Channel.hpp"

namespace ostrelline {

/// Owns the FBANK model (one window of audio to filter-bank features) and
/// the embedding model (features plus one weight per frame to a 256-value
/// speaker embedding), discovers their input shapes once, and turns the
/// streamed segmentation windows into timed, PLDA-projected embeddings.
/// Copies share the models and the buffer pool. Blocks its caller.
struct OfflineEmbeddingExtractor {
    std::shared_ptr<coreml::MLModel> fbankModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    PLDATransform pldaTransform;
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::string fbankInputName = "audio";
    std::string fbankOutputName = "fbank_features";
    std::string fbankFeatureName = "fbank_features";
    std::string weightInputName = "weights";
    std::vector<std::int64_t> fbankInputShape;
    std::vector<std::int64_t> weightInputShape;
    /// Samples one FBANK input holds, at least 1.
    std::int64_t audioSampleCount = 1;
    /// Frames of the weights input, at least 1.
    std::int64_t weightFrameCount = 1;
    /// Windows per FBANK batch and embeddings per PLDA batch, 1 … 32.
    std::int64_t modelBatchLimit = 1;
    std::string embeddingOutputName = "embedding";

    /// Throws OfflineDiarizationError (modelNotLoaded) naming the first
    /// feature a model lacks, after logging the same line at error level.
    OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel,
                              std::shared_ptr<coreml::MLModel> embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    /// The raw embedding (no PLDA) of the span from `startSeconds` to
    /// `endSeconds`, placed at the start of a silent window; a span longer
    /// than a window keeps its first window. Throws processingFailed for an
    /// empty span.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

    /// One timed embedding per (window, local speaker) with enough speech,
    /// in stream order and local-speaker order. Errors of the stream, the
    /// models and PLDA, and cancellation, end the run unchanged.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  platform::ThrowingChannel<SegmentationChunk>& segmentationStream) const;
    /// The same over samples in memory and a finished segmentation.
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                  const SegmentationOutput& segmentation) const;

    // Model runs (used by the extraction and the warm-up).

    /// A zero-filled FBANK input holding the first min(audioSampleCount, length) samples.
    std::shared_ptr<coreml::MLMultiArray> prepareFbankInput(const float* chunkPointer, std::int64_t length) const;
    std::shared_ptr<coreml::MLMultiArray> runFbankModel(const std::shared_ptr<coreml::MLMultiArray>& audioArray) const;
    /// One features array per input, in order, from one batch prediction.
    std::vector<std::shared_ptr<coreml::MLMultiArray>> runFbankBatch(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& audioArrays) const;
    std::shared_ptr<coreml::MLMultiArray> prepareWeightsInput(const std::vector<float>& weights) const;
    std::vector<float> runEmbeddingModel(const std::shared_ptr<coreml::MLMultiArray>& fbankFeatures,
                                         const std::shared_ptr<coreml::MLMultiArray>& weightsArray) const;
    /// One throw-away pass through both models; errors are thrown.
    void performEmbeddingWarmup() const;

    // Shape discovery over an array constraint.

    static std::int64_t resolveElementCount(const std::optional<coreml::MLMultiArrayConstraint>& constraint,
                                            std::int64_t fallback);
    static std::int64_t dimensionHint(const std::optional<coreml::MLMultiArrayConstraint>& constraint);
    static std::vector<std::int64_t> sanitizedShape(const std::vector<std::int64_t>& shape,
                                                    const std::vector<std::int64_t>& fallback);
    static std::vector<std::int64_t> sanitizedShape(const std::optional<coreml::MLMultiArrayConstraint>& constraint,
                                                    const std::vector<std::int64_t>& fallback);

    /// Writes "[Profiling] " + message + "\n" to standard error in one write.
    static void emitProfileLog(const std::string& message);

private:
    std::int64_t windowSampleCount() const;
};

}  // namespace ostrelline
