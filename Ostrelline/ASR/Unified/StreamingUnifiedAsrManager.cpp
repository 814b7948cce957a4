// The streaming Parakeet Unified recognizer: window-by-window encoding and decoding of live audio.
#include "Ostrelline/ASR/Unified/StreamingUnifiedAsrManager.hpp"

#include <algorithm>
#include <utility>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/ASR/Unified/UnifiedModels.hpp"
#include "Ostrelline/ASR/Unified/UnifiedRnntDecoder.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

using coreml::MLModelConfiguration;

// Transcribes live audio by buffering samples, cutting them into windows, encoding each window and
// decoding only the frames not decoded before. Models must be loaded before processBufferedAudio
// or finish, which otherwise throw. Positions are absolute sample counts: samples_ begins at
// samplesGlobalStart_, and the two move together as old audio is dropped. The mutex guards the
// stream state, while transcripts gathered during decoding reach the callback after it is
// released. Text collects in transcriptCache_, or in vocabSegments_ once vocabulary boosting is
// installed.
StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::shared_ptr<const MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : UnifiedAsrEngine(std::move(configuration), config, encoderPrecision, "UnifiedStreaming"),
      windower_(config),
      vocabSegments_(config.sampleRate, config.windowSamples()) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

std::string StreamingUnifiedAsrManager::encoderFile() const {
    return ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix());
}

std::optional<std::string> StreamingUnifiedAsrManager::hubVariant() const {
    return encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
}

void StreamingUnifiedAsrManager::loadModelsFromUnlocked(const std::filesystem::path& directory) {
    logger_.info("Loading Parakeet Unified CoreML models from " + directory.string() + "...");
    auto models = UnifiedModelSet::load(directory, encoderFile(), encoderPrecision_, mlConfiguration_, config_,
                                        config_.windowSamples(), logger_);
    // The new set replaces the old one only after loading has succeeded, so a load that throws
    // leaves models_ as it was.
    models_ = std::make_unique<UnifiedModelSet>(std::move(models));
    logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

// Only stores audio; decoding waits for processBufferedAudio or finish. Resampling runs before the
// lock is taken, so it does not hold up other callers.
void StreamingUnifiedAsrManager::appendAudio(const platform::audio::AudioPCMBuffer& buffer) {
    const auto converted = audioConverter_->resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), converted.begin(), converted.end());
    if (vocabularyBoosting_) vocabSegments_.appendAudio(converted);
}

void StreamingUnifiedAsrManager::vocabularyBoostingInstalledUnlocked() {
    // Segment audio starts at the absolute position of the next sample to arrive: with 16000
    // samples dropped and 8000 buffered, that is 24000. Text decoded so far moves over as fixed
    // text, because currentTranscript reads only vocabSegments_ from now on.
    vocabSegments_.restartAudioAt(samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size()));
    vocabSegments_.appendFixedText(std::exchange(transcriptCache_, {}));
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    Notifications notifications;
    PartialTranscriptCallback callback;
    {
        std::unique_lock lock(mutex_);
        if (!models_) throw ASRError::notInitialized();
        // The callback is copied under the lock and called after it is released, so it can call
        // methods that take mutex_, such as getPartialTranscript, without deadlock.
        callback = partialCallback_;
        try {
            drainWindows(false, notifications);
        } catch (...) {
            lock.unlock();
            // Windows decoded before the failure still reach the callback.
            notify(notifications, callback);
            throw;
        }
    }
    notify(notifications, callback);
}

std::string StreamingUnifiedAsrManager::finish() {
    Notifications notifications;
    PartialTranscriptCallback callback;
    std::string transcript;
    {
        std::unique_lock lock(mutex_);
        if (!models_) throw ASRError::notInitialized();
        callback = partialCallback_;
        try {
            drainWindows(true, notifications);
        } catch (...) {
            lock.unlock();
            notify(notifications, callback);
            throw;
        }
        // Read under the same lock as the final drain, so no other call can change the transcript
        // in between.
        transcript = currentTranscript();
    }
    notify(notifications, callback);
    return transcript;
}

void StreamingUnifiedAsrManager::drainWindows(bool isFinal, Notifications& notifications) {
    while (true) {
        // Dropped plus buffered samples give the stream length so far. Trimming moves samples from
        // one term to the other and leaves the sum unchanged.
        const std::int64_t total = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        const auto plan = windower_.nextWindow(total, isFinal);
        if (!plan) break;
        processWindow(*plan, notifications);
        trimSamples();
    }
    maybeRescoreSegment(isFinal, notifications);
}

// Does nothing without boosting. The final drain passes force as true, and a transcript is queued
// only when the segment text changed.
void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force, Notifications& notifications) {
    if (!vocabularyBoosting_) return;
    const auto& session = *vocabularyBoosting_;
    const bool changed = vocabSegments_.maybeRescoreSegment(
        force, [&session](const std::string& text, const std::vector<TokenTiming>& timings,
                          std::span<const float> audio) -> std::optional<std::string> {
            auto output = session.rescore(text, timings, audio);
            if (!output) return std::nullopt;
            return std::move(output->text);
        });
    if (changed) notifications.push_back(currentTranscript());
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::WindowPlan& plan,
                                               Notifications& notifications) {
    if (!models_) throw ASRError::notInitialized();
    // The plan uses absolute positions, so the start of the buffer is subtracted to index
    // samples_.
    const std::int64_t localStart = plan.startSample - samplesGlobalStart_;
    const std::int64_t localEnd = plan.endSample - samplesGlobalStart_;
    if (localStart < 0 || localEnd > static_cast<std::int64_t>(samples_.size()))
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");

    const int windowSamples = config_.windowSamples();
    // The window always has full length. A short last stretch is followed by zeros, and the count
    // of real samples is passed on with it.
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    const int copied = static_cast<int>(std::min<std::int64_t>(localEnd - localStart, windowSamples));
    std::copy_n(samples_.begin() + localStart, copied, window.begin());
    const auto output = runUnifiedEncoder(*models_->encoder, models_->mel.features(window, copied));

    // Frames of right context serve only as look-ahead and are not decoded in this window.
    const int validFrames = output.validFrames - plan.rightContextFrames;
    // Skips frames an earlier window already decoded. With startFrame 100, decodedFrames 120 and
    // 40 valid frames, decoding covers local frames 20 to 39 and decodedFrames becomes 140.
    const int first = windower_.decodedFrames - plan.startFrame;
    if (first < 0 || first >= validFrames) {
        ++processedChunks_;
        return;
    }
    windower_.decodedFrames = plan.startFrame + validFrames;
    const auto emissions = models_->rnntDecoder->decode(*output.encoded, first, validFrames, plan.startFrame);

    const double frameSeconds = static_cast<double>(config_.frameSamples) / config_.sampleRate;
    for (const auto& emission : emissions) {
        // The id is recorded even when the tokenizer has no piece for it; text and timing are then
        // skipped.
        accumulatedTokenIds_.push_back(emission.token);
        const auto piece = models_->tokenizer->piece(emission.token);
        if (!piece) continue;
        const std::string text = unifiedTokenText(*piece);
        const double start = emission.frame * frameSeconds;
        // Cuts the previous token short where this one starts, but never before its own start.
        // With 0.08 s frames, two tokens on frame 10 leave the first with a start and end of 0.80
        // s.
        if (!pendingTokenTimings_.empty() && pendingTokenTimings_.back().endTime > start)
            pendingTokenTimings_.back().endTime = std::max(start, pendingTokenTimings_.back().startTime);
        const TokenTiming timing{text, emission.token, start, start + frameSeconds, emission.prob};
        pendingTokenTimings_.push_back(timing);
        if (vocabularyBoosting_) {
            vocabSegments_.appendTiming(timing);
        } else {
            transcriptCache_ += text;
        }
    }
    ++processedChunks_;
    if (!emissions.empty()) notifications.push_back(currentTranscript());
}

void StreamingUnifiedAsrManager::trimSamples() {
    // Keeps one window length of audio behind the consumed position. With 100000 consumed, a
    // window of 90000 and a buffer starting at 4000, 6000 samples are dropped. Early in a stream
    // keepFrom is negative and nothing is.
    const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    if (samplesGlobalStart_ >= keepFrom) return;
    const std::int64_t drop = keepFrom - samplesGlobalStart_;
    if (drop < 1 || drop > static_cast<std::int64_t>(samples_.size())) return;
    samples_.erase(samples_.begin(), samples_.begin() + drop);
    samplesGlobalStart_ = keepFrom;
}

// Takes no lock, since callers already hold mutex_.
std::string StreamingUnifiedAsrManager::currentTranscript() const {
    return platform::text::trimmingSpacesAndTabs(vocabularyBoosting_ ? vocabSegments_.text() : transcriptCache_);
}

void StreamingUnifiedAsrManager::notify(const Notifications& notifications,
                                        const PartialTranscriptCallback& callback) const {
    if (!callback) return;
    for (const auto& transcript : notifications) callback(transcript);
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(mutex_);
    // Hands over the pending timings and leaves the list empty. consumeWordTimings drains the same
    // list, so a timing goes to whichever is called first.
    return std::exchange(pendingTokenTimings_, {});
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    std::lock_guard lock(mutex_);
    return buildWordTimings(std::exchange(pendingTokenTimings_, {}));
}

int StreamingUnifiedAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

// Buffer, start position and windower are cleared together because they count on the same sample
// axis. Loaded models, the callback and boosting stay in place, and the decoder is reset only if
// models are loaded.
void StreamingUnifiedAsrManager::resetUnlocked() {
    samples_.clear();
    samplesGlobalStart_ = 0;
    windower_.reset();
    accumulatedTokenIds_.clear();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    vocabSegments_.reset();
    processedChunks_ = 0;
    if (models_) models_->rnntDecoder->reset();
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return currentTranscript();
}

}  // namespace ostrelline
