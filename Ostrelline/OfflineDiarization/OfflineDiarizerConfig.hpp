#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrelline {

/// Every tunable of whole-recording diarization, grouped by stage. A plain
/// value; `validate()` is run by the manager before each run.
struct OfflineDiarizerConfig {
    /// Whether an embedding may be reused for a similar mask.
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity, none };

        /// Reuse a local speaker's cached embedding when the cosine
        /// similarity of its new mask and its cached mask is at least `threshold`.
        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        /// Always compute.
        static EmbeddingSkipStrategy none() { return {Kind::none, 0}; }

        Kind kind = Kind::none;
        /// The payload of maskSimilarity.
        float threshold = 0;

        bool operator==(const EmbeddingSkipStrategy&) const = default;
    };

    struct Segmentation {
        double windowDurationSeconds = 10.0;
        std::int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        /// Hop between window starts as a fraction of the window length.
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;

        static const Segmentation& community();
        bool operator==(const Segmentation&) const = default;
    };

    struct Embedding {
        /// At most 32, the batch limit of the PLDA model.
        std::int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

        static const Embedding& community();
        bool operator==(const Embedding&) const = default;
    };

    struct Clustering {
        /// Distance threshold of the agglomerative clustering, within (0, 2].
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<std::int64_t> minSpeakers{};
        std::optional<std::int64_t> maxSpeakers{};
        /// Overrides the bounds when present.
        std::optional<std::int64_t> numSpeakers{};
        bool constrainedAssignment = true;

        static const Clustering& community();
        bool operator==(const Clustering&) const = default;
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 1e-4;

        static const VBx& community();
        bool operator==(const VBx&) const = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;

        static const PostProcessing& community();
        bool operator==(const PostProcessing&) const = default;
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;

        static const ZeroVoteReembed& disabled();
        bool operator==(const ZeroVoteReembed&) const = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath{};

        static const Export& none();
        bool operator==(const Export&) const = default;
    };

    Segmentation segmentation{};
    Embedding embedding{};
    Clustering clustering{};
    VBx vbx{};
    PostProcessing postProcessing{};
    ZeroVoteReembed zeroVoteReembed{};
    Export exportOptions{};
    bool exposeChunkEmbeddings = false;

    /// The default configuration.
    OfflineDiarizerConfig() = default;
    OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                          PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed, Export exportOptions,
                          bool exposeChunkEmbeddings);
    /// Flat form: each argument goes to the nested field of the same flat
    /// name; speaker counts absent, constrained assignment on, zero-vote
    /// re-embedding disabled, chunk embeddings not exposed.
    OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration, std::int64_t sampleRate,
                          double segmentationStepRatio, std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                          EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
                          bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
                          double segmentationMinDurationOn, double segmentationMinDurationOff,
                          std::int64_t maxVBxIterations, double convergenceTolerance,
                          std::optional<std::string> embeddingExportPath);

    static const OfflineDiarizerConfig& defaults();

    // Flat accessors, each an alias of one nested field.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return exportOptions.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return exportOptions.embeddingsPath; }

    /// windowDurationSeconds × sampleRate, truncated toward zero. Throws
    /// OfflineDiarizationError (invalidConfiguration) when the product is not
    /// finite or not below 2^31.
    std::int64_t samplesPerWindow() const;
    /// max(1, stepRatio × samplesPerWindow truncated toward zero); the same
    /// refusal for a product out of range.
    std::int64_t samplesPerStep() const;

    /// Throws OfflineDiarizationError for the first rule that fails.
    void validate() const;

    /// A copy with the bounds set and the exact count cleared.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    /// A copy with the exact count set and both bounds cleared.
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace ostrelline
