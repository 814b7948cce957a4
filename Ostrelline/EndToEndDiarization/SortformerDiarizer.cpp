// The streaming Sortformer diarizer: incremental mel frames, chunking, inference with the streaming memory, sessions.
#include "Ostrelline/EndToEndDiarization/SortformerDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerFeatureLoader.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

// Audio is buffered, turned into the log-mel frames it completes, and cut into overlapping chunks.
// Each chunk runs through the model together with the speaker cache and FIFO in `state_`, and the
// resulting probabilities go to the timeline. Methods ending in Locked expect the caller to hold
// `lock_`, which is not recursive. Streaming and enrolment share the mel buffers and one chunk
// loop, while `processComplete` takes its frames from a separate loader; all three update the same
// `state_`. Models must be installed before a chunk can run.
constexpr std::int64_t N = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr std::int64_t F = SortformerConfig::melFeatures;
constexpr std::int64_t S = SortformerConfig::subsamplingFactor;
// Half of this length is padded at each end of the stream, so the frame counts, the initial buffer
// and the end pad all depend on it.
constexpr std::int64_t nFFT = 512;

// A signed size lets the frame arithmetic below go negative instead of wrapping round.
std::int64_t ssize(const std::vector<float>& values) { return static_cast<std::int64_t>(values.size()); }

// The caller's slot count is overridden because the chunk results are cut into rows of N values,
// and the timeline has to agree on that width.
DiarizerTimelineConfig withSlots(DiarizerTimelineConfig config) {
    config.numSpeakers = SortformerConfig::numSpeakers;
    return config;
}

/// "named 'x'" or "(no name)", as the enrolment messages name the speaker.
std::string enrolmentName(const std::optional<std::string>& name) {
    return name ? "named '" + *name + "'" : "(no name)";
}

std::string geometry(std::int64_t chunkLen, std::int64_t left, std::int64_t right, std::int64_t fifo,
                     std::int64_t cache) {
    return "(chunkLen=" + std::to_string(chunkLen) + ", leftCtx=" + std::to_string(left) +
           ", rightCtx=" + std::to_string(right) + ", fifoLen=" + std::to_string(fifo) +
           ", spkcacheLen=" + std::to_string(cache) + ")";
}

/// One inference and state update over a chunk's mel frames; the state is
/// changed only by the update.
StreamingUpdateResult runChunk(const SortformerModels& models, const SortformerStateUpdater& updater,
                               SortformerStreamingState& state, const SortformerConfig& config,
                               const std::vector<float>& features, std::int64_t melLength, std::int64_t leftContext,
                               std::int64_t rightContext) {
    const auto out = models.runMainModel(features, melLength, state.spkcache, state.spkcacheLength, state.fifo,
                                         state.fifoLength, config);
    // The reported length is held between zero and what the buffer really contains, because
    // `first()` on a span requires a count within its size.
    const std::int64_t embeddings = std::min(D * std::max<std::int64_t>(out.chunkLength, 0), ssize(out.chunkEmbeddings));
    return updater.streamingUpdate(state, std::span(out.chunkEmbeddings).first(static_cast<std::size_t>(embeddings)),
                                   out.predictions, leftContext, rightContext);
}

}  // namespace

// Members are built in the order the header declares them, where `state_` comes before `config_`.
// It must therefore read the parameter `config`; `config_` does not exist yet at that point.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSlots(timelineConfig))),
      state_(config),
      config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config),
      melSpectrogram_(16000, 128, nFFT, 160, 400, 0.97f, 1, 5.9604645e-08f, AudioMelSpectrogram::LogFloorMode::additive,
                      false) {
    // Puts the leading half window into the audio buffer. No lock is needed, as no other thread
    // can reach the object during construction.
    resetMelStreamLocked();
}

// MARK: models

void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    // Without an embedded configuration there is nothing to compare, so the models are accepted
    // silently. A mismatch is only logged as well: installation goes ahead in both cases.
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig mine{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                                                config_.fifoLen, config_.spkcacheLen};
    if (*embedded == mine) return;
    logger_.error("Sortformer config mismatch — diarizer config does not match the loaded model. This produces "
                  "incorrect and much slower diarization. diarizer" +
                  geometry(mine.chunkLen, mine.chunkLeftContext, mine.chunkRightContext, mine.fifoLen,
                           mine.spkcacheLen) +
                  " vs model" +
                  geometry(embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext,
                           embedded->fifoLen, embedded->spkcacheLen) +
                  ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

// Replaces the models and starts from empty memory, so cached speaker data never crosses from one
// model to another. Audio buffered earlier, even before there were models, is discarded, and the
// timeline loses its speakers.
void SortformerDiarizer::installModelsLocked(SortformerModels models) {
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
}

// Loading and checking happen before the mutex is taken, so a slow compilation does not hold up
// other calls. The duration is read first because the models are moved away afterwards.
void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<coreml::MLComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
    validateConfigMatch(models);
    const double duration = models.compilationDuration();
    std::lock_guard guard(lock_);
    installModelsLocked(std::move(models));
    logger_.info("Sortformer initialized in " + sortformer::secondsText(duration) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    validateConfigMatch(models);
    std::lock_guard guard(lock_);
    installModelsLocked(std::move(models));
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

std::optional<double> SortformerDiarizer::modelFrameHz() const {
    // `config_` is const after construction, so this needs no lock.
    return 1.0 / static_cast<double>(config_.frameDurationSeconds());
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard guard(lock_);
    return timeline_;
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::int64_t SortformerDiarizer::melFramesEmitted() const {
    std::lock_guard guard(lock_);
    return melFramesEmitted_;
}

// MARK: the mel stream

void SortformerDiarizer::resetMelStreamLocked() {
    featureBuffer_.clear();
    featureHead_ = 0;
    // Emptied before the resize further down, which then fills the whole half window with zeros;
    // without this, old samples would stay at the front.
    audioBuffer_.clear();
    startFeat_ = 0;
    lastAudioSample_ = 0;
    melFramesEmitted_ = 0;
    realSamplesReceived_ = 0;
    melInputExhausted_ = false;
    warnedDroppedAudio_ = false;
    audioBuffer_.resize(static_cast<std::size_t>(nFFT / 2), 0.0f);  // centres frame k on real sample k × hop
}

// Restarts the buffers, counters and timeline but leaves `state_` alone. Callers that want the
// model to forget its speakers replace `state_` themselves, and `processComplete` relies on this
// to carry enrolled speakers over.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    // Only saves reallocations; the buffer still grows when more frames arrive than are used up.
    featureBuffer_.reserve(static_cast<std::size_t>((config_.chunkMelFrames() + config_.coreFrames()) * F));
}

bool SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    if (melInputExhausted_) {
        if (!warnedDroppedAudio_) {
            logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
            warnedDroppedAudio_ = true;
        }
        return false;
    }
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    // Counts caller samples only, not the leading zeros, because the frame formulas work on real
    // sample positions.
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    preprocessAudioToFeaturesLocked();
    return true;
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
    const std::int64_t halfWindow = config_.melWindow / 2;
    if (realSamplesReceived_ < halfWindow) return;
    // Frame k is centred on real sample k × stride and needs half a window after it. With a window
    // of 400 and a stride of 160, 200 samples give (200 − 200) / 160 + 1 = 1 frame, 359 still give
    // 1, and 360 give 2. The early return above keeps the numerator from going negative.
    const std::int64_t available = (realSamplesReceived_ - halfWindow) / config_.melStride + 1;
    const std::int64_t fresh = available - melFramesEmitted_;
    if (fresh >= 1) emitMelFramesLocked(fresh);
}

// Computes `count` frames from the front of the buffer, then removes one stride per frame. The
// samples left over overlap the next frame's window and must stay; the buffer always begins where
// the next frame begins.
void SortformerDiarizer::emitMelFramesLocked(std::int64_t count) {
    const auto mel = melSpectrogram_.computeFlatTransposed(audioBuffer_, lastAudioSample_,
                                                           AudioMelSpectrogram::PaddingMode::prePadded, count);
    featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin(), mel.mel.begin() + count * F);
    const std::int64_t consumed = std::min(count * config_.melStride, ssize(audioBuffer_));
    // The last removed sample is the predecessor of the new first one. The next call passes it on
    // so that pre-emphasis runs across the cut as if the audio were continuous. It must be read
    // before the erase.
    if (consumed > 0) lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
    melFramesEmitted_ += count;
}

void SortformerDiarizer::padAndEmitRemainingMelLocked() {
    if (melInputExhausted_) return;
    // Set before any work, so a second call cannot pad twice and later audio is refused, even if
    // the chunks that follow fail.
    melInputExhausted_ = true;
    if (realSamplesReceived_ == 0) return;
    // Counts the frames of the stream with both half-window pads in place. For 16000 samples,
    // window 400 and stride 160 this is (16000 + 512 − 400) / 160 + 1 = 101; streaming had already
    // emitted (16000 − 200) / 160 + 1 = 99, so 2 remain.
    const std::int64_t total = (realSamplesReceived_ + nFFT - config_.melWindow) / config_.melStride + 1;
    const std::int64_t remaining = total - melFramesEmitted_;
    if (remaining < 1) return;
    // Must equal the coefficient given to `melSpectrogram_` in the constructor. After a last
    // sample of 0.5 the pad starts at 0.485, and 0.485 − 0.97 × 0.5 is 0.
    constexpr float preemph = 0.97f;
    // Decaying from the last sample, the pad is silent after pre-emphasis.
    float pad = audioBuffer_.empty() ? 0.0f : audioBuffer_.back();
    for (std::int64_t i = 0; i < nFFT / 2; ++i) {
        pad *= preemph;
        audioBuffer_.push_back(pad);
    }
    emitMelFramesLocked(remaining);
}

std::int64_t SortformerDiarizer::featureFramesHeld() const { return ssize(featureBuffer_) / F - featureHead_; }

// `r` is the end of the core. When the core is incomplete, `r` equals `held`, so any right context
// above zero makes the second test fail. With a core of 48 frames and a right context of 56, the
// first chunk needs 104 frames; the 101 frames of one second are not enough.
bool SortformerDiarizer::chunkReadyLocked() const {
    const std::int64_t held = featureFramesHeld();
    const std::int64_t r = std::min(held, startFeat_ + config_.coreFrames());
    return startFeat_ < r && held >= r + config_.chunkRightContext * S;
}

std::vector<float> SortformerDiarizer::nextChunkFeaturesLocked() const {
    const std::int64_t left = config_.chunkLeftContext * S;
    const std::int64_t right = config_.chunkRightContext * S;
    const std::int64_t r = std::min(featureFramesHeld(), startFeat_ + config_.coreFrames());
    // Limits the left context to the frames that exist. At the start of the stream `startFeat_` is
    // 0 and the chunk has none. Call this only when `chunkReadyLocked()` holds, or the copy would
    // run past the buffer.
    const std::int64_t s = startFeat_ - std::min(startFeat_, left);
    const auto first = featureBuffer_.begin() + (featureHead_ + s) * F;
    return std::vector<float>(first, first + (r + right - s) * F);
}

// Recomputes the same core end as `nextChunkFeaturesLocked()`, so no frames may be added between
// the two. With a core of 48 and a left context of 8, the first chunk gives r = 48 and drop = 40:
// the head moves to 40 and `startFeat_` becomes 8, leaving exactly the left context before the
// next core.
void SortformerDiarizer::advancePastChunkLocked() {
    const std::int64_t left = config_.chunkLeftContext * S;
    const std::int64_t r = std::min(featureFramesHeld(), startFeat_ + config_.coreFrames());
    startFeat_ = r;
    const std::int64_t drop = r - left;
    // While the core end has not passed one left context, all frames are still needed and only
    // `startFeat_` moves.
    if (drop < 1) return;
    featureHead_ += drop;
    startFeat_ = r - drop;
    // Dropped frames leave the buffer in one go once they are the larger part.
    if (featureHead_ * F * 2 >= ssize(featureBuffer_)) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + featureHead_ * F);
        featureHead_ = 0;
    }
}

// MARK: chunks

SortformerDiarizer::ChunkRun SortformerDiarizer::makeStreamingChunkLocked() {
    if (!models_) throw SortformerError::notInitialized();
    ChunkRun run;
    std::vector<float> finalized;
    std::vector<float> tentative;
    std::int64_t frames = 0;
    try {
        // A chunk's frames are let go only once it ran, so a cancelled or
        // failed chunk runs again on the next call.
        while (chunkReadyLocked()) {
            platform::checkCancellation();
            const std::vector<float> features = nextChunkFeaturesLocked();
            StreamingUpdateResult result =
                runChunk(*models_, stateUpdater_, state_, config_, features, ssize(features) / F,
                         diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext, config_.chunkRightContext);
            advancePastChunkLocked();
            finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
            frames += result.confirmedFrameCount();
            // Replaced rather than appended: the next chunk's core covers the start of the
            // previous right context, so only the newest tentative frames are still valid.
            tentative = std::move(result.tentative);
            ++diarizerChunkIndex_;
        }
    } catch (...) {
        run.error = std::current_exception();
    }
    if (!finalized.empty()) {
        const std::int64_t tentativeFrames = ssize(tentative) / N;
        run.result = DiarizerChunkResult(numFramesProcessed_, std::move(finalized), frames, std::move(tentative),
                                         tentativeFrames);
    }
    return run;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    ChunkRun run = makeStreamingChunkLocked();
    std::optional<DiarizerTimelineUpdate> update;
    if (run.result) {
        // The result already holds its own start frame, so the counter can move on before the
        // timeline is updated. The stored error is rethrown last.
        numFramesProcessed_ += run.result->finalizedFrameCount;
        update = timeline_->addChunk(*run.result);
    }
    if (run.error) std::rethrow_exception(run.error);
    return update;
}

// MARK: streaming

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
    return samplesAtTargetRate(samples, sourceSampleRate, config_.sampleRate);
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    std::lock_guard guard(lock_);
    appendAudioLocked(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    const std::vector<float> converted = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    appendAudioLocked(converted);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    const std::vector<float> converted = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    // Audio refused after the end of the stream returns here, before the models are checked.
    if (!appendAudioLocked(converted)) return std::nullopt;
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    if (finalized_) return std::nullopt;
    // If a chunk fails below, `finalized_` stays false. A repeated call then skips the padding and
    // retries from the chunk that failed.
    padAndEmitRemainingMelLocked();
    ChunkRun run = makeStreamingChunkLocked();
    if (run.error) {
        // The chunks run before the failure still reach the timeline.
        if (run.result) {
            numFramesProcessed_ += run.result->finalizedFrameCount;
            timeline_->addChunk(*run.result);
        }
        std::rethrow_exception(run.error);
    }
    std::vector<float> all;
    std::vector<float> last;
    if (run.result) {
        all = std::move(run.result->finalizedPredictions);
        numFramesProcessed_ += run.result->finalizedFrameCount;
        last = std::move(run.result->tentativePredictions);
    } else {
        // No new chunk ran, so the tentative frames from earlier calls are still the newest ones,
        // and they are taken from the timeline.
        last = timeline_->tentativePredictions();
    }
    // No later audio can revise the tentative frames, so they are appended to the confirmed ones
    // and counted as processed. The empty second argument below leaves nothing tentative.
    all.insert(all.end(), last.begin(), last.end());
    numFramesProcessed_ += ssize(last) / N;
    std::optional<DiarizerTimelineUpdate> update;
    if (!all.empty()) update = timeline_->addPredictions(std::move(all), {});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    models_.reset();
    // The streaming memory goes together with the models. Audio can still be added afterwards, but
    // processing throws until `initialize` is called, which empties the buffers again.
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

// MARK: whole recordings

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> input,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    const std::vector<float> samples = normalizeSamples(input, sourceSampleRate);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    // `enrollSpeaker` sets both counters back to zero, so a recording that directly follows an
    // enrolment keeps the enrolled speakers and the memory that recognises them.
    const bool keep = keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    SortformerFeatureLoader loader(config_, samples);
    const std::int64_t total = ssize(samples);
    const std::int64_t samplesPerChunk = config_.coreFrames() * config_.melStride;
    std::vector<float> all;
    std::vector<float> last;
    std::int64_t chunks = 0;
    while (auto chunk = loader.next()) {
        platform::checkCancellation();
        StreamingUpdateResult result =
            runChunk(*models_, stateUpdater_, state_, config_, chunk->chunkFeatures, chunk->chunkLength,
                     (chunk->leftOffset + S / 2) / S, (chunk->rightOffset + S - 1) / S);
        all.insert(all.end(), result.confirmed.begin(), result.confirmed.end());
        last = std::move(result.tentative);
        ++chunks;
        ++diarizerChunkIndex_;
        // The index was reset above and counts this recording's chunks. The limit matters for a
        // short last chunk: with 7680 samples per chunk and 20000 in total, the third step would
        // report 23040.
        if (progressCallback) progressCallback(std::min(total, diarizerChunkIndex_ * samplesPerChunk), total, chunks);
    }
    numFramesProcessed_ = (ssize(all) + ssize(last)) / N;
    if (config_.debugMode) {
        std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%lld, totalFrames=%lld\n",
                    static_cast<long long>(diarizerChunkIndex_), static_cast<long long>(ssize(all) + ssize(last)),
                    static_cast<long long>(numFramesProcessed_));
        std::fflush(stdout);
    }
    // The timeline receives everything in one go after the loop, so a failure midway never leaves
    // part of a recording in it.
    timeline_->rebuild(all, last, keep, finalizeOnCompletion);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(config_.sampleRate), false).resampleAudioFile(audioFileURL);
    // The samples already have the model's rate, so no source rate is passed on.
    return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

// MARK: enrolment

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string who = enrolmentName(named);
    if (audio.empty()) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        return nullptr;
    }
    const std::vector<float> samples = normalizeSamples(audio, sourceSampleRate);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();

    if (timeline_->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    timeline_->reset(true);
    // Remembers which slots were occupied before the run. Speakers that the enrolment audio
    // creates in other slots are removed again afterwards.
    std::set<std::int64_t> kept;
    for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(slot);
    // Captures `kept` by reference, so a slot added after a successful enrolment survives the
    // later call.
    const auto keepOnlyKept = [&] {
        timeline_->resetKeepingSpeakersWhere([&](const DiarizerSpeaker& s) { return kept.count(s.index()) > 0; });
    };
    // `state_` is deliberately left out: it holds what the model learned about the speaker from
    // this audio.
    const auto restartStream = [&] {
        resetMelStreamLocked();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
    };

    std::shared_ptr<DiarizerSpeaker> enrolled;
    try {
        resetMelStreamLocked();
        diarizerChunkIndex_ = 0;
        // The samples bypass `appendAudioLocked()`, so all frames, including those from the end
        // pad, are computed in one pass.
        realSamplesReceived_ = ssize(samples);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        padAndEmitRemainingMelLocked();

        std::map<std::int64_t, std::int64_t> counts;
        std::optional<DiarizerTimelineUpdate> last;
        ChunkRun run = makeStreamingChunkLocked();
        if (run.result) {
            numFramesProcessed_ += run.result->finalizedFrameCount;
            last = timeline_->addChunk(*run.result);
            for (const auto& segment : last->finalizedSegments) counts[segment.speakerIndex] += segment.length();
        }
        // Thrown inside the try block, so the handler below removes the segments that were just
        // added.
        if (run.error) std::rethrow_exception(run.error);

        if (!last) {
            // Length of one model frame times core plus right context. With S = 8, a stride of 160
            // at 16000 Hz and 6 + 7 frames, this is 0.08 × 13 = 1.04 seconds.
            const float seconds = static_cast<float>(S) * static_cast<float>(config_.melStride) /
                                  static_cast<float>(config_.sampleRate) *
                                  static_cast<float>(config_.chunkLen + config_.chunkRightContext);
            logger_.warning("Failed to enroll speaker " + who + ": not enough audio was provided. " +
                            "Please provide at least " + platform::numbers::format("%.2f", seconds) +
                            " seconds of speech.");
            // No chunk reached the timeline, so there are no segments to remove here.
            restartStream();
            return nullptr;
        }
        for (const auto& segment : last->tentativeSegments) counts[segment.speakerIndex] += segment.length();
        std::optional<std::int64_t> slot;
        std::int64_t best = 0;
        for (const auto& [index, frames] : counts) {
            // The map runs in ascending slot order and only a strictly larger count replaces the
            // best. Counts of 12, 30 and 30 for slots 0, 2 and 3 therefore choose slot 2.
            if (!slot || frames > best) {
                slot = index;
                best = frames;
            }
        }
        if (!slot || best < 1) {
            logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        } else {
            const auto speakers = timeline_->speakers();
            const auto found = speakers.find(*slot);
            // A slot without a speaker and a speaker without a name both give no old name, and
            // either can be taken without permission to overwrite.
            const std::optional<std::string> oldName =
                found != speakers.end() ? found->second->name() : std::optional<std::string>();
            if (oldName && !overwritingAssignedSpeakerName) {
                logger_.warning("Failed to enroll speaker " + who + ": diarizer matched existing speaker '" + *oldName +
                                "' " + "at index " + std::to_string(*slot) +
                                " and overwritingAssignedSpeakerName=false");
                keepOnlyKept();
                restartStream();
                return nullptr;
            }
            if (oldName)
                logger_.warning("Newly-enrolled speaker " + who + " will overwrite the old one named " + *oldName +
                                " at index " + std::to_string(*slot));
            enrolled = timeline_->upsertSpeaker(named, *slot);
            // Must come before `keepOnlyKept()`, which would otherwise remove the speaker just
            // enrolled.
            if (enrolled) kept.insert(*slot);
        }
        keepOnlyKept();
        logger_.info("Enrolled speaker " + who + " with " + std::to_string(samples.size()) + " samples (" +
                     platform::numbers::format("%.1f", static_cast<double>(static_cast<float>(samples.size()) /
                                                                           static_cast<float>(config_.sampleRate))) +
                     "s), " + "spkcache=" + std::to_string(state_.spkcacheLength) +
                     ", fifo=" + std::to_string(state_.fifoLength));
    } catch (...) {
        // No enrolment segments are left behind, whatever failed.
        keepOnlyKept();
        restartStream();
        throw;
    }
    restartStream();
    return enrolled;
}

}  // namespace ostrelline
