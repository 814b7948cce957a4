#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/Diarizer.hpp"
#include "Ostrelline/EndToEndDiarization/DiarizerTimelineConfig.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerConfig.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerModels.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerStateUpdater.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerStreamingState.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"

namespace ostrelline {

/// The streaming end-to-end diarizer over the Sortformer model. Audio at any
/// rate is converted to 16 kHz, turned into log-mel frames incrementally and
/// cut into chunks (core plus left and right context); each chunk runs one
/// inference with the model's streaming memory (speaker cache and FIFO), and
/// its core frames reach the timeline as finalized, the newest chunk's right
/// context as tentative. Errors are `SortformerError` unless passed on.
///
/// One mutex serialises every operation, inference included; sample
/// conversion and file reading happen before it is taken. Lock order: this
/// diarizer, its timeline, a speaker. The progress callback of
/// `processComplete` runs with the mutex held: it must not call back into the
/// diarizer (a re-entrant call deadlocks).
///
/// Kept as the model's streaming contract has it:
/// - up to C − 1 mel frames (C = chunk core) after the last chunk that could
///   run get no probabilities, also after `finalizeSession()`; with the 6/1/7
///   presets a stream of 1 s yields none at all;
/// - audio added after `finalizeSession()` is dropped, with one warning per
///   stream, until `reset()`;
/// - `enrollSpeaker` resets a timeline that has segments (keeping its
///   speakers), even when the enrolment then fails.
///
/// A chunk that fails (model, state update, cancellation) ends the call with
/// its error, but the chunks already run in that call are delivered to the
/// timeline first, so the streaming state and the frames stay in step.
class SortformerDiarizer final : public Diarizer {
public:
    /// The timeline uses `timelineConfig` with its slots set to the model's.
    /// The configuration is checked by the state updater (`SortformerError`
    /// configurationError).
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaults(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());
    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    /// Compiles and loads a local model package, then starts a fresh session;
    /// a failed load leaves the diarizer as it was.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
    /// Makes the diarizer ready with models loaded elsewhere.
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    /// 1 / 0.08 with the quotient in single precision: 12.50000027939678.
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    /// The same object for the diarizer's whole life.
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    /// A copy of the streaming memory.
    SortformerStreamingState state() const;
    const SortformerConfig& config() const { return config_; }
    /// Mel frames computed from the stream since it was last restarted.
    std::int64_t melFramesEmitted() const;

    /// Appends 16 kHz samples as they are; never fails.
    void addAudio(std::span<const float> samples);
    /// Converts first when the rate differs; a conversion error changes nothing.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    /// `SortformerError` notInitialized without models, even with nothing ready.
    std::optional<DiarizerTimelineUpdate> process() override;
    /// Buffers the samples (also without models), then processes.
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    /// Pads the end of the stream, runs what can still run, finalizes the
    /// timeline; a second call returns nothing.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

    /// A whole recording as a fresh session. `keepingEnrolledSpeakers` absent:
    /// keep the speakers and the streaming state exactly when no audio was
    /// buffered and no chunk run since the diarizer became ready, was reset or
    /// enrolled a speaker. Progress: samples in steps of one chunk core,
    /// never above the total. On an error the timeline has been reset and
    /// receives nothing.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;

    /// Runs one speaker's audio through the model so that it takes the slot
    /// most active in it, names that slot and returns its speaker. Nothing
    /// for empty audio (checked before the models), audio shorter than one
    /// chunk, no speech, or a named slot without `overwritingAssignedSpeakerName`.
    /// Among slots equally active the lowest wins. Afterwards the timeline
    /// holds no segments (also after an error) and the streaming memory
    /// carries the speaker into the audio that follows.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;

    /// A new session with the same models; the timeline loses its speakers.
    void reset() override;
    /// Drops the models and empties every session state.
    void cleanup() override;

private:
    /// What one run over the ready chunks produced, and the error that ended it.
    struct ChunkRun {
        std::optional<DiarizerChunkResult> result;
        std::exception_ptr error;
    };

    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    void validateConfigMatch(const SortformerModels& models) const;
    void installModelsLocked(SortformerModels models);

    void resetMelStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    /// False when the audio was dropped after the end of the stream.
    bool appendAudioLocked(std::span<const float> samples);
    void preprocessAudioToFeaturesLocked();
    void emitMelFramesLocked(std::int64_t count);
    void padAndEmitRemainingMelLocked();
    /// A chunk's core and its whole right context are there.
    bool chunkReadyLocked() const;
    /// The ready chunk's frames: left context (none at the stream's start), core, right context.
    std::vector<float> nextChunkFeaturesLocked() const;
    /// Past the chunk's core, keeping only its left context for the next one.
    void advancePastChunkLocked();
    ChunkRun makeStreamingChunkLocked();
    std::optional<DiarizerTimelineUpdate> processLocked();
    std::int64_t featureFramesHeld() const;

    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    std::int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_;
    const SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    AudioMelSpectrogram melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    std::int64_t melFramesEmitted_ = 0;
    bool melInputExhausted_ = false;
    bool warnedDroppedAudio_ = false;
    /// Mel frames not yet used up by chunks; the first `featureHead_` frames
    /// are already dropped and wait to be removed in one go.
    std::vector<float> featureBuffer_;
    std::int64_t featureHead_ = 0;
    /// First frame (after the head) not yet used as a chunk core.
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace ostrelline
