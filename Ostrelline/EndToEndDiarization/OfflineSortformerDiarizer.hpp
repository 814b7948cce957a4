#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Ostrelline/EndToEndDiarization/DiarizerTimeline.hpp"
#include "Ostrelline/EndToEndDiarization/DiarizerTimelineConfig.hpp"
#include "Ostrelline/EndToEndDiarization/OfflineSortformerConfig.hpp"
#include "Ostrelline/EndToEndDiarization/OfflineSortformerModels.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"

namespace ostrelline {

/// Diarizes a complete recording with the offline Sortformer model: the
/// log-mel features of the whole recording, overlapping windows of 384
/// output frames, each window's speakers aligned with what earlier windows
/// produced and averaged pairwise into one sequence of probabilities, then a
/// finalised timeline. One mutex serialises whole recordings; loading runs
/// outside it and only the swap of the model set happens under it.
class OfflineSortformerDiarizer final {
public:
    /// No timeline configuration: the defaults for 4 speakers of 0.08 s frames.
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
    OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

    const OfflineSortformerConfig& config() const { return config_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    bool isAvailable() const;

    /// Loads a local model; on failure the earlier set stays.
    void initialize(const std::filesystem::path& modelPath,
                    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
    /// Loads through the hub's default cache.
    void initializeFromHuggingFace(coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                   const DownloadProgressHandler& progressHandler = {});
    void initialize(OfflineSortformerModels models);

    /// Diarizes mono samples at `sourceSampleRate` (absent: already at 16 kHz).
    /// `SortformerError` notInitialized without a model set; empty audio is an
    /// empty timeline without a model run; model, resampling and timeline
    /// errors are passed on.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    /// Reads, downmixes and resamples a file (before taking the lock), then diarizes it.
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL);

private:
    std::shared_ptr<DiarizerTimeline> processSamples(std::span<const float> samples,
                                                     std::optional<double> sourceSampleRate);

    AppLogger logger_;
    OfflineSortformerConfig config_;
    DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace ostrelline
