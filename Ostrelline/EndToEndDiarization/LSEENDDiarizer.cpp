// The LS-EEND diarizer: streaming chunks into the timeline, whole recordings, finalising and speaker enrolment.
#include "Ostrelline/EndToEndDiarization/LSEENDDiarizer.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "Ostrelline/EndToEndDiarization/LSEENDError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"

namespace ostrelline {

// Feeds audio through the feature provider and the model into a timeline. Streaming calls queue
// samples and let flushLocked() run every chunk that is ready; finalizeSession() first adds
// silence so that the last real frames come out, and processComplete() does the same over a reset
// stream. enrollSpeaker() uses that loop on a sample of one voice, then either rolls everything
// back or keeps the provider's state and restarts the timeline. The finalized_ flag links these
// calls: new audio clears it, and a completed finalization sets it.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : DiarizerTimelineConfig::defaults(1, 0.1f)),
      logger_("LSEENDDiarizer") {
    timeline_.store(std::make_shared<DiarizerTimeline>(timelineConfig_));
}

// The delegated constructor has already made a timeline, which attachLocked() replaces. The frame
// count and the finalized flag still hold their initial values here, so unlike in initialize()
// they need no reset.
LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(timelineConfig) {
    std::lock_guard guard(lock_);
    attachLocked(std::move(model));
}

std::unique_ptr<LSEENDDiarizer> LSEENDDiarizer::load(ModelNames::LSEEND::Variant variant,
                                                     ModelNames::LSEEND::StepSize stepSize,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig) {
    return std::make_unique<LSEENDDiarizer>(
        LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, coreml::MLComputeUnits::cpuOnly),
        timelineConfig);
}

// Expects lock_ to be held. The provider and the timeline, whose construction can throw, are built
// before the first member is assigned; moving that work below the assignments could leave a new
// model beside an old provider.
void LSEENDDiarizer::attachLocked(std::shared_ptr<LSEENDModel> model) {
    if (!model) throw LSEENDError::initializationFailed("No LS-EEND model was given");
    const LSEENDMetadata& metadata = model->metadata();
    auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
    DiarizerTimelineConfig config = timelineConfig_;
    config.numSpeakers = metadata.maxSpeakers;
    config.frameDurationSeconds = metadata.frameDurationSeconds;
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    std::lock_guard properties(propertiesLock_);
    session_ = std::move(session);
    // Only the pointer moves; the model object stays where it is, so the metadata reference taken
    // from it remains valid below.
    model_ = std::move(model);
    timelineConfig_ = config;
    timeline_.store(std::move(timeline));
    targetSampleRate_ = metadata.sampleRate;
    // The inverse of the frame duration: 0.1 s per frame gives about 10 frames per second.
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    isAvailable_ = true;
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    std::lock_guard guard(lock_);
    attachLocked(std::move(model));
    session_->reset();
    // The count belongs to the previous stream. Left as it was, it would shorten or skip the
    // warm-up of the new one.
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    // Loading finishes before the other overload takes the lock, so a slow download doesn't block
    // running operations, and a failed one leaves the attached model in place.
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

bool LSEENDDiarizer::isAvailable() const {
    std::lock_guard guard(propertiesLock_);
    return isAvailable_;
}

std::int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline()->numFinalizedFrames(); }

std::optional<std::int64_t> LSEENDDiarizer::targetSampleRate() const {
    std::lock_guard guard(propertiesLock_);
    return targetSampleRate_;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
    std::lock_guard guard(propertiesLock_);
    return modelFrameHz_;
}

std::optional<std::int64_t> LSEENDDiarizer::numSpeakers() const {
    std::lock_guard guard(propertiesLock_);
    return numSpeakers_;
}

std::int64_t LSEENDDiarizer::framesFedToModel() const { return framesFedToModel_.load(); }

DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
    std::lock_guard guard(propertiesLock_);
    return timelineConfig_;
}

// The provider stays owned by the diarizer: the pointer is good only until the next attach or
// cleanup() destroys the object. The mutex covers reading the pointer, not its later use.
const LSEENDFeatureProvider* LSEENDDiarizer::session() const {
    std::lock_guard guard(propertiesLock_);
    return session_.get();
}

// Callers hold lock_, so the model and provider can't disappear between this check and their use.
void LSEENDDiarizer::requireModelLocked() const {
    if (!model_ || !session_) throw LSEENDError::notInitialized();
}

// MARK: the chunk loop

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flushLocked(bool recordFrames,
                                                                  const ProgressCallback& progressCallback) {
    requireModelLocked();
    const LSEENDMetadata& m = model_->metadata();
    // Samples at the model's rate behind one chunk, used for progress. A hop of 100, subsampling
    // 10 and chunk size 5 make 5000.
    const std::int64_t chunkSamples = m.hopLength * m.subsampling * m.chunkSize;
    const std::int64_t ready = session_->readyChunks();
    const std::int64_t total = ready * chunkSamples;
    std::vector<float> predictions;
    predictions.reserve(static_cast<std::size_t>(std::max<std::int64_t>(ready, 0) * m.maxSpeakers * m.chunkSize));
    std::exception_ptr error;
    try {
        std::int64_t chunks = 0;
        // The provider hands out the same input object each time, so a chunk must be through the
        // model before the next one is requested.
        while (LSEENDInput* input = session_->emitNextChunk()) {
            if (recordFrames) {
                // Marks the output frames that the model's delay makes unusable, clamped to one
                // chunk. With a delay of 9 and chunks of 5 the counts are 5, 4 and then 0. Without
                // recording, the value set by the provider stands.
                input->setWarmupFrames(std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_.load())));
                framesFedToModel_ += m.chunkSize;
            }
            const std::vector<float> probs = model_->predict(*input);
            predictions.insert(predictions.end(), probs.begin(), probs.end());
            ++chunks;
            // The callback runs inside the try block, so an exception it throws is also held until
            // the finished predictions are stored.
            if (progressCallback) progressCallback(chunks * chunkSamples, total, chunks);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The chunks that ran reach the timeline, also when a later one failed.
    std::optional<DiarizerTimelineUpdate> update;
    // If no chunk yielded any values the timeline isn't touched and the caller gets no update.
    if (!predictions.empty()) update = timeline()->addPredictions(std::move(predictions), {});
    if (error) std::rethrow_exception(error);
    return update;
}

// MARK: streaming

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    if (samples.empty()) return;
    std::lock_guard guard(lock_);
    requireModelLocked();
    // Eager preprocessing computes the mel features now, so that readyChunks(), which sees only
    // the mel queue, counts this audio at the next flush.
    session_->enqueueAudio(samples, sourceSampleRate, true);
    finalized_ = false;  // the next finalizeSession() owes this audio its end
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
    std::lock_guard guard(lock_);
    return flushLocked(true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    requireModelLocked();
    // Empty samples still flush what earlier calls queued, but they don't reopen a finalized
    // session.
    if (!samples.empty()) {
        session_->enqueueAudio(samples, sourceSampleRate, true);
        finalized_ = false;
    }
    return flushLocked(true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    // A repeated call ends here, before more silence is added to the stream.
    if (finalized_) return std::nullopt;
    requireModelLocked();
    // The order matters: silence pushes out the frames still waiting for right context, the flush
    // stores them, and only then may the timeline be closed.
    session_->drainRightContextWithSilence(true);
    auto update = flushLocked(true, {});
    timeline()->finalize();
    // Set last, so that a call which threw on the way isn't taken for a finished one.
    finalized_ = true;
    return update;
}

// MARK: whole recordings

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    std::lock_guard guard(lock_);
    requireModelLocked();
    const auto timeline = this->timeline();
    // Decided before the timeline is reset, because the default depends on the segments it holds
    // at this point.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline->hasSegments());
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline->reset(keep);
    if (!samples.empty()) session_->enqueueAudio(samples, sourceSampleRate, true);
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    flushLocked(true, progressCallback);
    // Without finalization the tail stays queued and the flag stays false, so later audio or
    // finalizeSession() can carry on from here.
    if (finalizeOnCompletion) {
        timeline->finalize();
        finalized_ = true;
    }
    return timeline;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    std::optional<std::int64_t> rate;
    {
        // The scope releases the mutex before the other overload locks it again; std::mutex isn't
        // recursive, so holding it across that call would break.
        std::lock_guard guard(lock_);
        requireModelLocked();
        // Holds a value whenever the check above passes, since attaching sets the rate together
        // with the model and cleanup() clears both.
        rate = targetSampleRate_;
    }
    // The file is read without the lock. The samples carry the rate they were
    // read at: a model attached meanwhile gets them resampled to its own rate,
    // and after a cleanup the call fails as not initialised.
    const auto readRate = static_cast<double>(*rate);
    const std::vector<float> samples = AudioConverter(readRate, false).resampleAudioFile(audioFileURL);
    return processComplete(samples, readRate, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

// MARK: enrolment

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
    std::lock_guard guard(lock_);
    requireModelLocked();
    const auto timeline = this->timeline();
    // Both snapshots come before the first drain, so a rollback also removes the silence added
    // below.
    auto providerSnapshot = session_->takeSnapshot();
    const DiarizerTimeline::Snapshot timelineSnapshot = timeline->takeSnapshot();
    const std::int64_t savedFrames = framesFedToModel_;
    // Moves the provider's snapshot out, so it can serve once; each refusal returns right after
    // calling it.
    const auto undo = [&] {
        session_->rollback(std::move(providerSnapshot), false);
        timeline->rollback(timelineSnapshot, false);
        framesFedToModel_ = savedFrames;
    };
    try {
        if (timeline->hasSegments())
            logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
        // Audio still pending from the running stream is settled first. Otherwise its segments
        // would land in the enrolment's update and count towards the wrong voice.
        session_->drainRightContextWithSilence(true);
        flushLocked(true, {});

        // With a name given, only slots whose speaker already has a name count as occupied;
        // without one, each slot that has a speaker does.
        std::set<std::int64_t> occupied;
        for (const auto& [slot, speaker] : timeline->speakers())
            if (!named || speaker->name()) occupied.insert(slot);

        session_->enqueueAudio(audio, sourceSampleRate, false);
        session_->drainRightContextWithSilence(true);
        // Enrolment chunks aren't recorded, so they leave the frame count alone.
        const auto update = flushLocked(false, {});
        if (!update || update->finalizedSegments.empty()) {
            undo();
            return nullptr;
        }

        // A slot scores its activity times its length, summed over segments: 0.8 over 50 frames
        // gives 40 and beats 0.9 over 30, which gives 27.
        std::map<std::int64_t, float> scores;
        for (const auto* segments : {&update->finalizedSegments, &update->tentativeSegments})
            for (const auto& segment : *segments)
                scores[segment.speakerIndex] += segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
        // The map can't be empty here, as at least one finalized segment was found above.
        std::int64_t best = scores.begin()->first;
        // A free slot beats any occupied one, whatever the scores. With slot 0 occupied at 40,
        // slot 1 free at 10 and slot 2 free at 12, the choice moves from 0 to 1 to 2. An occupied
        // slot wins only if no scored slot is free.
        for (const auto& [slot, score] : scores) {
            const bool bestOccupied = occupied.count(best) > 0;
            const bool slotOccupied = occupied.count(slot) > 0;
            if ((!slotOccupied && (bestOccupied || score > scores[best])) ||
                (slotOccupied && bestOccupied && score > scores[best]))
                best = slot;
        }
        if (named && !overwritingAssignedSpeakerName && occupied.count(best) > 0) {
            undo();
            return nullptr;
        }
        const auto speaker = timeline->upsertSpeaker(named, best);
        if (!speaker) {
            undo();
            return nullptr;
        }
        // The provider is deliberately not reset: its model state has heard the speaker and must
        // carry that into the stream. The zero count makes the next recorded chunks go through
        // warm-up again.
        timeline->reset(true);
        framesFedToModel_ = 0;
        return speaker;
    } catch (...) {
        // A failure leaves the diarizer as it was before the call.
        undo();
        throw;
    }
}

// MARK: sessions

void LSEENDDiarizer::reset() {
    std::lock_guard guard(lock_);
    // Without a model there is no provider, yet the counters and the timeline are still reset.
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline()->reset(false);
}

// Afterwards operations that need a model throw until another is attached. timelineConfig_
// survives, so the caller's thresholds and pads apply to the next model too.
void LSEENDDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    std::lock_guard properties(propertiesLock_);
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

}  // namespace ostrelline
