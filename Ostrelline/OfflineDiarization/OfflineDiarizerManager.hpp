#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Ostrelline/Diarization/DiarizationResult.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "Ostrelline/OfflineDiarization/PreparedDiarization.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// Whole-recording speaker diarization: holds one configuration for its life
/// and at most one model set. It has no lock: callers must not overlap calls
/// on one manager. A run's two stages work on their own threads and copies,
/// so they never touch the manager.
class OfflineDiarizerManager {
public:
    /// (chunks done, chunks expected); called from the segmentation thread,
    /// one call at a time.
    using ProgressCallback = std::function<void(std::int64_t done, std::int64_t expected)>;

    /// Loads nothing and validates nothing.
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config);

    const OfflineDiarizerConfig& config() const { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }

    /// Takes a model set (replacing any), without warming it up.
    void initialize(OfflineDiarizerModels models);

    /// Loads the model set unless one is held (or `forceRedownload`, which
    /// first removes the cached repository folder), then warms it up (warm-up
    /// failures are only logged). A failed load that may come from a corrupt
    /// cache is retried once after removing the cached folder; the second
    /// failure is thrown unchanged and the set held before stays. A failure
    /// after which the hub keeps its cache (offline mode, cancellation, a
    /// transient network error, a model the runtime cannot run) is thrown at
    /// once, the cache untouched.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                       bool forceRedownload = false);

    // Runs. Each validates the configuration first and loads the default
    // model set when none is held. Caller cancellation does not stop a run.

    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = {});
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {});
    /// Decodes the file into a temporary mapped file at the configuration's
    /// rate (removed after every attempt that made it), then prepares and
    /// clusters.
    DiarizationResult process(const std::filesystem::path& file, const ProgressCallback& progressCallback = {});

    /// Segmentation and embedding extraction on two threads joined by a chunk
    /// stream; both are joined before this returns, whatever happens. The
    /// segmentation error wins over the embedding error.
    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progressCallback = {});
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progressCallback = {});

    /// Clustering, assignment, reconstruction and the optional export of a
    /// prepared run, on the calling thread. Throws modelNotLoaded without a
    /// model set, noSpeechDetected without embeddings, and the export's
    /// errors unchanged.
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

private:
    void storeModels(OfflineDiarizerModels models);
    void purgeDiarizerRepo(const std::filesystem::path& base) const;
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(coreml::MLModel& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace ostrelline
