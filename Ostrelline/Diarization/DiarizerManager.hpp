#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/AudioValidation.hpp"
#include "Ostrelline/Diarization/DiarizationResult.hpp"
#include "Ostrelline/Diarization/DiarizerConfig.hpp"
#include "Ostrelline/Diarization/DiarizerModels.hpp"
#include "Ostrelline/Diarization/EmbeddingExtractor.hpp"
#include "Ostrelline/Diarization/SegmentationProcessor.hpp"
#include "Ostrelline/Diarization/Speaker.hpp"
#include "Ostrelline/Diarization/SpeakerManager.hpp"
#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

/// The chunked speaker diarizer: cuts audio into chunks, segments each into
/// three local speakers, embeds every sufficiently active one and gives it a
/// global identity from the speaker database, which lives across calls (so
/// consecutive calls on one stream keep their speakers).
///
/// A plain object without a lock: calls on one instance must not overlap.
/// Every operation runs on the caller's thread, the progress callback too.
class DiarizerManager {
public:
    using ProgressHandler = std::function<void(double)>;

    /// Samples the segmentation model takes, whatever the chunk length.
    static constexpr std::int64_t modelSamples = 160000;
    /// Seconds between the starts of two segmentation frames.
    static constexpr double frameStep = 0.016875;
    static constexpr double frameDuration = 0.0619375;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaults());

    const DiarizerConfig& config() const { return config_; }
    /// True between `initialize` and `cleanup`.
    bool isAvailable() const { return models_.has_value(); }
    std::shared_ptr<coreml::MLModel> segmentationModel() const;
    const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
    const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
        embeddingExtractor_ = std::move(extractor);
    }
    SpeakerManager& speakerManager() { return speakerManager_; }
    const SpeakerManager& speakerManager() const { return speakerManager_; }
    void setSpeakerManager(SpeakerManager manager) { speakerManager_ = std::move(manager); }

    /// Takes a loaded set and a new embedding extractor on its embedding model.
    void initialize(DiarizerModels models);
    /// Drops the models; the extractor and the speakers stay.
    void cleanup();

    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return audioValidation_.validateAudio(samples);
    }
    bool validateEmbedding(const std::vector<float>& embedding) const {
        return audioValidation_.validateEmbedding(embedding);
    }
    /// Seeds the database (present ids skipped, permanent ones kept).
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    /// One embedding of single-speaker audio: the whole segmentation frame
    /// range as the mask (the first 160,000 samples; shorter audio repeated).
    /// `notInitialized` without models or extractor, `processingFailed` when
    /// the segmentation model declares no frame count, `embeddingExtractionFailed`
    /// when nothing comes back.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    /// Diarizes 16 kHz mono samples in chunks of the configuration's whole
    /// seconds, placing every time at `atTime` plus the chunk's offset.
    /// `notInitialized` without models; a chunk plan the models cannot run
    /// (a chunk of no samples or above 160,000, a step of none, a rate of
    /// none, durations that are not finite) is `processingFailed` naming the
    /// values, before any model runs. Segmentation and embedding errors end
    /// the call; the database keeps what earlier chunks changed.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = 16000,
                                                 double atTime = 0, const ProgressHandler& progressHandler = {});

private:
    struct ChunkTimings {
        double segmentation = 0;
        double embedding = 0;
        double clustering = 0;
    };
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        ChunkTimings timings;
    };
    struct ChunkPlan {
        std::int64_t chunkSize;
        std::int64_t step;
    };

    ChunkPlan planChunks(std::int64_t sampleRate) const;
    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                const DiarizerModels& models, std::int64_t processSize,
                                                std::vector<float>& processBuffer);
    std::vector<TimedSpeakerSegment> createTimedSegments(const std::vector<std::vector<float>>& binarizedSegments,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& speakerActivities) const;
    static std::vector<float> calculateSpeakerActivities(const std::vector<std::vector<float>>& frames);

    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    SpeakerManager speakerManager_;
};

}  // namespace ostrelline
