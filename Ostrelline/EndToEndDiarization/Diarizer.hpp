#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/DiarizerSpeaker.hpp"
#include "Ostrelline/EndToEndDiarization/DiarizerTimeline.hpp"

namespace ostrelline {

/// The interface of the streaming end-to-end diarizers: feed live audio and
/// collect timeline updates, diarize a whole recording, enrol known speakers,
/// finish a session, start over. Loading models is each conformer's own
/// business; until then it is unavailable and its operations fail with its
/// "not initialized" error. Every operation runs to completion on the
/// caller's thread; each conformer documents how it serialises calls.
///
/// Audio is mono 32-bit float samples at `sourceSampleRate` (absent, or equal
/// to `targetSampleRate()`: used as they are; otherwise converted first).
class Diarizer {
public:
    /// (samples processed so far, total samples, chunks processed so far).
    using ProgressCallback = std::function<void(std::int64_t processed, std::int64_t total, std::int64_t chunks)>;

    virtual ~Diarizer() = default;

    /// Models loaded and audio can be processed.
    virtual bool isAvailable() const = 0;
    /// Model output frames of the current session delivered as results.
    virtual std::int64_t numFramesProcessed() const = 0;
    /// The rate audio is converted to; absent while it cannot tell yet.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    /// Model output frames per second; absent while it cannot tell yet.
    virtual std::optional<double> modelFrameHz() const = 0;
    /// Speaker slots of the model; absent while it cannot tell yet.
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    /// The diarizer's timeline; resets and whole recordings clear it in place.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    /// Appends audio and prepares its features; no inference.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    /// Runs the model over the buffered audio that can be processed now;
    /// absent when no new frame could be produced.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    /// `addAudio` then `process()` as one step.
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    /// One complete recording as a fresh session; `keepingEnrolledSpeakers`
    /// absent lets the conformer decide; the progress callback is called after
    /// each processed chunk.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    /// The same for an audio file, read and converted to the target rate.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    /// A new session with the same models. Never fails.
    virtual void reset() = 0;
    /// Releases the models. Never fails.
    virtual void cleanup() = 0;
    /// Runs one known speaker's audio through the model so that it takes a
    /// slot, names it and returns the timeline's speaker; nothing when no
    /// slot can be assigned.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> named,
                                                           bool overwritingAssignedSpeakerName) = 0;
    /// Processes what is buffered (end padded), finalizes the timeline and
    /// returns the update of the frames this call added; absent when none.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

/// The samples at `targetRate`: copied as they are when `sourceSampleRate`
/// is absent or equal to it, else converted (empty stays empty; conversion
/// errors are passed on).
std::vector<float> samplesAtTargetRate(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                       std::int64_t targetRate);

}  // namespace ostrelline
