#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "Ostrelline/EndToEndDiarization/Diarizer.hpp"
#include "Ostrelline/EndToEndDiarization/DiarizerTimelineConfig.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDFeatureProvider.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDModel.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

/// The streaming end-to-end diarizer over the LS-EEND model: audio goes into
/// the feature provider, every complete chunk runs through the model, and its
/// probabilities (all final, none tentative) are appended to the timeline.
/// Errors are `LSEENDError` unless passed on.
///
/// One member mutex serialises the operations. The properties (availability,
/// sample rate, frame rate, slots, frames fed, timeline configuration, the
/// provider) sit under a second, inner mutex that nothing else is done under,
/// and `timeline()` and `numFramesProcessed()` take neither: all of them stay
/// readable while processing runs, from the progress callback too. Lock
/// order: this diarizer, its properties; or this diarizer, the provider or
/// the model, the timeline, a speaker. The progress callback runs with the
/// operation mutex held and must not call the diarizer's operations.
///
/// Attaching a model makes a new timeline object (a reference to the old one
/// receives nothing more); `cleanup()` leaves the timeline alone; audio added
/// after `finalizeSession()` is still accepted and processed. A chunk that
/// fails ends the call with its error after the chunks run before it in that
/// call have reached the timeline.
class LSEENDDiarizer final : public Diarizer {
public:
    /// Without a configuration: thresholds 0.5, no pads or minima, 1 slot of
    /// 0.1 s until a model is attached; attaching sets slots and frame
    /// duration from the model, keeping the caller's other fields.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    /// Attaches `model`; a provider that cannot be made fails the construction.
    LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    /// Loads a variant from the default cache, CPU only.
    static std::unique_ptr<LSEENDDiarizer> load(ModelNames::LSEEND::Variant variant,
                                                ModelNames::LSEEND::StepSize stepSize,
                                                std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(const LSEENDDiarizer&) = delete;
    LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

    /// Attaches a model and starts a fresh stream; on failure nothing changes.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
                    const DownloadProgressHandler& progressHandler = {});

    bool isAvailable() const override;
    /// The timeline's finalized frames.
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_.load(); }
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_.store(std::move(timeline)); }
    /// Output frames of recorded chunks since the stream began, warm-up included.
    std::int64_t framesFedToModel() const;
    DiarizerTimelineConfig timelineConfig() const;
    /// The feature provider of the attached model, or null.
    const LSEENDFeatureProvider* session() const;

    /// Empty audio does nothing, even without a model.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    /// `keepingEnrolledSpeakers` absent: keep them exactly when the timeline
    /// has no segments yet. Progress in whole chunks of samples at the model's
    /// rate, the total fixed before the first chunk.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    /// The file is read before anything changes.
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;
    /// Lets the model hear the speaker and names the slot that answers (the
    /// highest-scoring free slot; among equal scores the lowest). A refusal,
    /// and any failure, restores provider, model state, timeline and frame
    /// count exactly.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    void reset() override;
    void cleanup() override;

private:
    void attachLocked(std::shared_ptr<LSEENDModel> model);
    std::optional<DiarizerTimelineUpdate> flushLocked(bool recordFrames, const ProgressCallback& progressCallback);
    void requireModelLocked() const;

    mutable std::mutex lock_;
    std::shared_ptr<LSEENDModel> model_;
    std::atomic<std::shared_ptr<DiarizerTimeline>> timeline_;
    // Written with both mutexes held, read under either.
    mutable std::mutex propertiesLock_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    DiarizerTimelineConfig timelineConfig_;
    std::atomic<std::int64_t> framesFedToModel_ = 0;
    bool finalized_ = false;
    AppLogger logger_;
};

}  // namespace ostrelline
