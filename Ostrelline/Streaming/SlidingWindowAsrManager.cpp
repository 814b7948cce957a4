// Sliding-window transcription of one live source: the stream lifecycle,
// the recognition task and the processing of every window.
#include "Ostrelline/Streaming/SlidingWindowAsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

constexpr std::int64_t kSampleRate = 16000;
// One frame is 1280 samples at 16 kHz, which is 80 ms. Token timestamps are counted in these
// frames, so the constants below translate as 25 frames = 2 s and 5 frames = 0.4 s.
constexpr std::int64_t kFrameSamples = 1280;
constexpr int kMaxOverlap = 12;
constexpr int kFrameTolerance = 25;
constexpr int kFinalWindowMargin = 5;

/// Sample counts of a validated configuration (small and not negative).
std::int64_t samplesOf(double seconds) { return SlidingWindowAsrConfig::sampleCount(seconds); }

// The space goes in only between two non-empty parts, so a window that decoded to nothing leaves
// no stray blank in the transcript.
std::string joined(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + " " + second;
}

// Finds the type by rethrowing, so the pointer must hold an exception; rethrowing a null
// exception_ptr is undefined. Call it with the result of std::current_exception() taken inside a
// handler.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is needed from
// the start, because weak_from_this() supplies the reference given to the recognition task and to
// update streams.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::create(SlidingWindowAsrConfig config) {
    return std::shared_ptr<SlidingWindowAsrManager>(new SlidingWindowAsrManager(std::move(config)));
}

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(std::move(config)),
      logger_("SlidingWindowASR"),
      audioConverter_(std::make_shared<AudioConverter>()),
      input_(std::make_shared<platform::Channel<Input>>()) {
    using platform::numbers::describe;
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + describe(config_.chunkSeconds) +
                 "s left=" + describe(config_.leftContextSeconds) + "s right=" + describe(config_.rightContextSeconds) +
                 "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    // Closing the input lets a task blocked on it return; without this the join below could wait
    // forever. A thread that is still joinable when its std::thread is destroyed would terminate
    // the process, hence the join or detach.
    input_->finish();
    if (recognizer_.joinable()) {
        // The task's reference may be the last one: then this runs on its thread.
        if (recognizer_.get_id() == std::this_thread::get_id()) recognizer_.detach();
        else recognizer_.join();
    }
}

// MARK: - Read-outs

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}
std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}
AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}
std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}
std::int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}
std::optional<SlidingWindowAsrError> SlidingWindowAsrManager::lastWindowError() const {
    std::lock_guard lock(mutex_);
    return lastWindowError_;
}
std::vector<int> SlidingWindowAsrManager::accumulatedTokens() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokens_;
}
std::vector<int> SlidingWindowAsrManager::accumulatedTokenTimestamps() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestamps_;
}
bool SlidingWindowAsrManager::hasEngine() const {
    std::lock_guard lock(mutex_);
    return engine_ != nullptr;
}
std::int64_t SlidingWindowAsrManager::receivedSamples() const {
    std::lock_guard lock(mutex_);
    // bufferStartIndex_ counts the samples already dropped from the front, so the sum is the end
    // of the timeline. With 144000 dropped and 64000 still held, the result is 208000.
    return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
}

// MARK: - Set-up

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    // The count is read before the vocabulary is moved into the session, since the log line needs
    // it afterwards.
    const std::size_t terms = vocabulary.terms.size();
    auto session = std::make_shared<const VocabularyBoostingSession>(std::move(vocabulary), ctcModels, std::move(config));
    setRescorer(std::make_shared<const BoostingSessionRescorer>(std::move(session)));
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::setRescorer(std::shared_ptr<const SlidingWindowRescorer> rescorer) {
    std::lock_guard lock(mutex_);
    rescorer_ = std::move(rescorer);
}

void SlidingWindowAsrManager::loadModelsTo(std::optional<std::filesystem::path> directory,
                                           DownloadProgressHandler progressHandler) {
    logger_.info("Loading ASR models...");
    loadModels(AsrModels::downloadAndLoad(directory, nullptr, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                          std::nullopt, progressHandler));
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    auto manager = std::make_shared<AsrManager>(config_.asrConfig());
    setEngine(std::make_shared<AsrManagerWindowEngine>(manager));
    manager->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::setEngine(std::shared_ptr<SlidingWindowAsrEngine> engine) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
}

// The state is sized by the engine's own layer count, so a state belongs with the engine it was
// made for. Callers run this without mutex_, as it calls into the engine.
TdtDecoderState SlidingWindowAsrManager::freshDecoderState(const SlidingWindowAsrEngine& engine) {
    return TdtDecoderState::make(engine.decoderLayerCount());
}

// MARK: - Stream lifecycle

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // The configuration and engine checks come before the running task is touched, so a start that
    // fails on either of them leaves the earlier stream going.
    config_.validate();
    std::thread earlier;
    {
        std::lock_guard lock(mutex_);
        if (!engine_) throw ASRError::notInitialized();
        // Taking the thread out under the lock and joining it after the lock is released avoids a
        // deadlock: the task needs mutex_ to finish the input it is working on.
        earlier = std::move(recognizer_);
        // Stopped, not cancelled: a cancelled task would drop its queued input and its buffered window.
        recognizerStop_.cancel();
    }
    if (earlier.joinable()) {
        input_->yield(std::nullopt);  // wakes a task waiting for input
        earlier.join();
    }
    std::shared_ptr<SlidingWindowAsrEngine> engine;
    {
        // The engine is read again because the lock was free during the join, and cleanup() may
        // have taken the engine away meanwhile.
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    if (!engine) throw ASRError::notInitialized();
    auto state = freshDecoderState(*engine);

    std::lock_guard lock(mutex_);
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(sourceName(source)) + "...");
    audioSource_ = source;
    decoderState_ = std::move(state);
    // Emptying the token lists goes with the fresh decoder state: the next window sees no previous
    // tokens and skips duplicate removal. The sample buffer, window position, transcripts and
    // processedChunks_ are kept, so leftover audio continues on the same timeline; reset() is what
    // clears those.
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    recognizerToken_ = platform::CancellationToken();
    recognizerStop_ = platform::CancellationToken();
    // The closure holds the manager weakly but owns its copies of the channel and tokens, so the
    // loop can still use them after the manager is gone. The thread starts while mutex_ is held,
    // so its first access to the shared state waits until this method returns.
    recognizer_ = std::thread([weak = weak_from_this(), input = input_, token = recognizerToken_,
                               stop = recognizerStop_] { runRecognition(weak, input, token, stop); });
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(const platform::audio::AudioPCMBuffer& buffer) { input_->yield(buffer); }

std::shared_ptr<SlidingWindowAsrManager::Updates> SlidingWindowAsrManager::transcriptionUpdates() {
    auto updates = std::make_shared<Updates>();
    std::shared_ptr<Updates> previous;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        // The newest caller displaces the earlier subscriber. The old stream must not be released
        // under the lock, because ending it can run the handler below, which locks the same
        // non-recursive mutex.
        previous = std::exchange(updateContinuation_, updates);
    }
    std::weak_ptr<SlidingWindowAsrManager> weak = weak_from_this();
    // The stream pointer is raw and only compared, never dereferenced. Capturing the shared
    // pointer would make the stream own itself through its own handler.
    updates->setOnTermination([weak, stream = updates.get()] {
        const auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<Updates> ended;  // released outside the lock
        std::lock_guard lock(self->mutex_);
        // Only this stream's own subscription ends with it.
        if (self->updateContinuation_.get() == stream) ended = std::move(self->updateContinuation_);
    });
    return updates;
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    // The order matters: closing the input lets the task work through what is queued, flush the
    // tail and exit, and only then can the join return. The join runs without mutex_, which the
    // task takes for each window.
    input_->finish();
    std::thread task;
    {
        std::lock_guard lock(mutex_);
        task = std::move(recognizer_);
    }
    if (task.joinable()) task.join();

    std::shared_ptr<SlidingWindowAsrEngine> engine;
    std::vector<int> tokens;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // An error is thrown only if no window got through. With one success and two failures the
        // text is returned and the log warns of gaps. processedChunks_ is cleared by reset() but
        // not by startStreaming(), so successes of an earlier stream count here too.
        if (processedChunks_ == 0 && lastWindowError_) {
            logger_.error("All " + std::to_string(failedWindowCount_) +
                          " window(s) failed to process; throwing last error instead of returning an empty transcript");
            throw *lastWindowError_;
        }
        if (failedWindowCount_ > 0)
            logger_.warning(std::to_string(failedWindowCount_) +
                            " window(s) failed during streaming; transcript may be missing segments");
        // Without a rescorer the whole token list is converted in one go, so the text does not
        // depend on where windows were joined. Rescoring changes only text and not the stored
        // tokens, so with a rescorer the result must come from the transcripts.
        if (!rescorer_ && !accumulatedTokens_.empty() && engine_) {
            engine = engine_;
            tokens = accumulatedTokens_;
        } else {
            text = joined(confirmedTranscript_, volatileTranscript_);
        }
    }
    if (engine) text = engine->convertTokensToText(tokens);
    logger_.info("Final transcription: " + std::to_string(platform::text::graphemeCount(text)) + " characters");
    return text;
}

void SlidingWindowAsrManager::reset() {
    std::shared_ptr<SlidingWindowAsrEngine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    std::optional<TdtDecoderState> state;
    // The new state is made before the lock is taken because it calls the engine. With no engine
    // the old state stays in place, and startStreaming() replaces it before the next task begins.
    if (engine) state = freshDecoderState(*engine);
    std::lock_guard lock(mutex_);
    // The new number makes a window now being decoded discard its results, and makes the window
    // loops start again from position 0. The task and its input queue are left alone, so buffers
    // still queued are transcribed on the new timeline.
    ++generation_;
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (state) decoderState_ = std::move(state);
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(sourceName(audioSource_)));
}

void SlidingWindowAsrManager::cancel() {
    input_->finish();
    std::shared_ptr<Updates> subscriber;
    {
        std::lock_guard lock(mutex_);
        recognizerToken_.cancel();
        subscriber = updateContinuation_;
    }
    // Finishing the stream is done outside the lock because its termination handler takes mutex_
    // to remove the subscription.
    if (subscriber) subscriber->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<SlidingWindowAsrEngine> engine;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        // The engine is moved out under the lock, so later windows find none. A window already
        // decoding keeps the object alive through its own shared pointer, and the new generation
        // number makes it drop its results.
        engine = std::move(engine_);
    }
    if (engine) engine->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// MARK: - Recognition task

void SlidingWindowAsrManager::runRecognition(const std::weak_ptr<SlidingWindowAsrManager>& manager,
                                             const std::shared_ptr<platform::Channel<Input>>& input,
                                             const platform::CancellationToken& token,
                                             const platform::CancellationToken& stop) {
    platform::CancellationScope scope(token);
    if (const auto self = manager.lock()) self->logger_.info("Recognition task started, waiting for audio...");
    while (!token.isCancelled() && !stop.isCancelled()) {
        std::optional<Input> item;
        try {
            // The result has three cases: an empty outer optional means the input ended, an empty
            // inner one is a wake-up, and otherwise there is audio. Cancellation during the wait
            // ends the task without flushing.
            item = input->next();
        } catch (const platform::CancellationError&) {
            return;
        }
        // Held only while this input is worked on, so the task never keeps its manager alive.
        const auto self = manager.lock();
        if (!self) return;
        // The tail is flushed only when the input ends. A task ended by `stop` leaves through the
        // loop condition and keeps the unfinished samples in the buffer for its successor.
        if (!item) {  // the input ended
            self->flushRemaining(token);
            self->logger_.info("Recognition task completed");
            return;
        }
        // A wake-up can also be left over from a restart: if the earlier task saw `stop` before
        // reading it, the next task takes it from the queue and must skip it.
        if (!*item) continue;  // a wake-up
        std::vector<float> samples;
        try {
            samples = self->audioConverter_->resampleBuffer(**item);
        } catch (...) {
            const auto error = std::current_exception();
            if (isCancellation(error) || token.isCancelled()) return;
            // A buffer that cannot be converted is skipped and the stream goes on. It does not
            // count as a failed window, and no silence takes its place, so later audio moves
            // forward on the timeline by the missing length.
            const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error);
            self->logger_.error("Audio buffer processing error: " + wrapped.description());
            self->attemptErrorRecovery(std::make_exception_ptr(wrapped));
            continue;
        }
        self->appendSamplesAndProcess(samples, token);
    }
}

// MARK: - Windows

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(const std::vector<int>& frames,
                                                                 std::int64_t windowStartSample) {
    // The division rounds down to whole frames. A window starting at sample 144000 gives 144000 /
    // 1280 = 112, so its frame 3 becomes stream frame 115.
    const std::int64_t offset = windowStartSample / kFrameSamples;
    if (frames.empty() || offset == 0) return frames;
    std::vector<int> shifted;
    shifted.reserve(frames.size());
    for (const int frame : frames) shifted.push_back(static_cast<int>(frame + offset));
    return shifted;
}

// The caller holds mutex_. With 11 s chunks and 2 s of left context, after the first window the
// next centre is 176000, so samples before 144000 are erased and bufferStartIndex_ becomes 144000.
// The two must change together, or every later index into the buffer would be off.
void SlidingWindowAsrManager::discardConsumedUnlocked() {
    const std::int64_t keepFrom = std::max<std::int64_t>(0, nextWindowCenterStart_ - samplesOf(config_.leftContextSeconds));
    const std::int64_t drop = keepFrom - bufferStartIndex_;
    if (drop > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= drop) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::span<const float> samples,
                                                      const platform::CancellationToken& token) {
    std::unique_lock lock(mutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    const std::int64_t C = samplesOf(config_.chunkSeconds);
    const std::int64_t L = samplesOf(config_.leftContextSeconds);
    const std::int64_t R = samplesOf(config_.rightContextSeconds);
    // A centre of zero samples would never advance, and the loop below would not end.
    if (C < 1) return;
    // One large buffer can complete several windows, so this repeats until the right context is
    // not yet there. With 11 s chunks and 2 s on each side, the first window is samples 0 to
    // 208000 and the second 144000 to 384000. Positions are read anew each round because the lock
    // is released while decoding.
    while (true) {
        const std::int64_t buffered = static_cast<std::int64_t>(sampleBuffer_.size());
        const std::int64_t available = bufferStartIndex_ + buffered;
        const std::int64_t centre = nextWindowCenterStart_;
        const std::int64_t windowEnd = centre + C + R;
        if (available < windowEnd) return;
        const std::int64_t windowStart = std::max<std::int64_t>(0, centre - L);
        const std::int64_t from = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
        const std::int64_t to = windowEnd - bufferStartIndex_;
        if (!(to <= buffered && from < to)) return;
        // The samples are copied because the buffer may be cleared by a reset while the window is
        // decoded without the lock.
        std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
        const std::uint64_t generation = generation_;
        lock.unlock();
        if (!processWindow(std::move(window), windowStart, false, token)) return;
        lock.lock();
        // A reset meanwhile started a new timeline: go on from its start.
        if (generation != generation_) continue;
        // This also runs for a window whose decoding failed, since processWindow() returns true
        // for it: the chunk is passed over, not tried again. Only a cancelled window leaves the
        // position as it was.
        nextWindowCenterStart_ += C;
        discardConsumedUnlocked();
    }
}

// Decodes what is left without waiting for right context, in steps of at most one chunk. With 11 s
// chunks, a centre at 176000 and 376000 samples received, the first step takes 176000 and the
// second the remaining 24000.
void SlidingWindowAsrManager::flushRemaining(const platform::CancellationToken& token) {
    std::unique_lock lock(mutex_);
    const std::int64_t C = samplesOf(config_.chunkSeconds);
    const std::int64_t L = samplesOf(config_.leftContextSeconds);
    if (C < 1) return;
    while (true) {
        const std::int64_t buffered = static_cast<std::int64_t>(sampleBuffer_.size());
        const std::int64_t available = bufferStartIndex_ + buffered;
        const std::int64_t centre = nextWindowCenterStart_;
        if (centre >= available) return;
        const std::int64_t n = std::min(available - centre, C);
        const std::int64_t windowStart = std::max<std::int64_t>(0, centre - L);
        const std::int64_t windowEnd = centre + n;
        const std::int64_t from = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
        const std::int64_t to = std::max(from, windowEnd - bufferStartIndex_);
        if (!(from < windowEnd - bufferStartIndex_ && to <= buffered)) return;
        std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
        const std::uint64_t generation = generation_;
        lock.unlock();
        // The window that reaches the end of the received audio is marked as the last one. In the
        // example above these are window ends of 352000 (not last) and 376000 (last).
        if (!processWindow(std::move(window), windowStart, windowEnd >= available, token)) return;
        lock.lock();
        if (generation != generation_) continue;
        nextWindowCenterStart_ += n;
        discardConsumedUnlocked();
    }
}

// The caller holds mutex_. This measures all audio received, including right context that no
// centre chunk has covered yet.
double SlidingWindowAsrManager::receivedSecondsUnlocked() const {
    return static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) /
           static_cast<double>(kSampleRate);
}

bool SlidingWindowAsrManager::processWindow(std::vector<float> window, std::int64_t windowStartSample,
                                            bool isLastChunk, const platform::CancellationToken& token) {
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<SlidingWindowAsrEngine> engine;
    std::optional<TdtDecoderState> state;
    std::vector<int> previousTokens, previousFrames;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!decoderState_) {
            logger_.error("Decoder state not initialized");
            return true;
        }
        if (!engine_) return true;
        engine = engine_;
        // Decoding works on local copies taken together with the generation number. They are
        // written back only after that number is checked again, which is what allows the lock to
        // be free during the slow engine calls.
        state = decoderState_;
        previousTokens = accumulatedTokens_;
        previousFrames = accumulatedTokenTimestamps_;
        generation = generation_;
    }
    const std::int64_t frameOffset = windowStartSample / kFrameSamples;

    SlidingWindowAsrEngine::Decoded decoded;
    try {
        const auto aligned = engine->frameAlignedAudio(window, previousTokens.empty());
        std::vector<float> padded = aligned.samples;
        // Shorter audio is filled with zeros up to the fixed window size, while originalLength
        // below carries the aligned length so the engine can tell audio from padding.
        if (static_cast<std::int64_t>(padded.size()) < AsrManager::kMaxWindowSamples)
            padded.resize(static_cast<std::size_t>(AsrManager::kMaxWindowSamples), 0.0f);
        AsrManager::InferenceOptions options;
        options.originalLength = aligned.frameAlignedLength;
        options.isLastChunk = isLastChunk;
        options.language = config_.language;
        if (!previousTokens.empty() && isLastChunk) {
            // Stored timestamps are stream-wide, so the window's own offset is taken off. If the
            // latest token is at frame 300 and the window starts at sample 320000 (frame 250), the
            // limit is 300 - 250 - 5 = 45. It never goes below 0.
            const int last = previousFrames.empty() ? 0 : *std::max_element(previousFrames.begin(), previousFrames.end());
            options.emitTokensAfterGlobalFrame =
                static_cast<int>(std::max<std::int64_t>(0, last - frameOffset - kFinalWindowMargin));
            options.initialTimeIndexOverride = 0;
        }
        decoded = engine->executeMLInferenceWithTimings(padded, *state, options);
        if (!previousTokens.empty() && !decoded.tokens.empty()) {
            // The comparison with earlier tokens needs both frame lists on the stream timeline.
            // decoded.frames itself stays relative to the window, because the rescorer needs it
            // that way later.
            const auto streamFrames = applyGlobalFrameOffset(decoded.frames, windowStartSample);
            const auto dedup = engine->removeDuplicateTokenSequence(previousTokens, decoded.tokens, kMaxOverlap,
                                                                    previousFrames, streamFrames, kFrameTolerance);
            // Frames and confidences lose as many front entries as the tokens did, so that index i
            // still means the same token in each list. The count is kept from going negative
            // because as an unsigned size it would become huge and empty both lists.
            const auto removed = static_cast<std::size_t>(std::max(0, dedup.removedCount));
            decoded.tokens = dedup.deduped;
            const auto dropFront = [removed](auto& values) {
                values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(removed, values.size())));
            };
            dropFront(decoded.frames);
            dropFront(decoded.confidences);
        }
    } catch (...) {
        const auto error = std::current_exception();
        // Any error raised once the token is cancelled is treated as cancellation, so stopping a
        // stream does not count as a window failure or trigger recovery.
        if (isCancellation(error) || token.isCancelled()) return false;
        const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error);
        {
            std::lock_guard lock(mutex_);
            // A failure from before a reset must not show up in the new timeline's counters or
            // replace its decoder state.
            if (generation != generation_) return true;
            failedWindowCount_ += 1;
            lastWindowError_ = wrapped;
            logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                          "): " + wrapped.description());
        }
        attemptErrorRecovery(std::make_exception_ptr(wrapped));
        return true;
    }

    const auto streamFrames = applyGlobalFrameOffset(decoded.frames, windowStartSample);
    {
        std::lock_guard lock(mutex_);
        // The engine is compared as well as the generation, because setEngine() does not change
        // the generation number. A state produced by a replaced engine must not be handed to the
        // new one.
        if (generation != generation_ || engine_ != engine) return true;
        decoderState_ = std::move(state);
    }
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::string text = engine->convertTokensToText(decoded.tokens);
    const auto timings = engine->createTokenTimings(decoded.tokens, streamFrames, decoded.confidences);
    const bool isEmpty = platform::text::trimmingWhitespaceAndNewlines(text).empty();
    const float confidence =
        engine->calculateConfidence(static_cast<int>(decoded.tokens.size()), isEmpty, decoded.confidences);

    bool shouldConfirm = false;
    std::shared_ptr<const SlidingWindowRescorer> rescorer;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return true;
        accumulatedTokens_.insert(accumulatedTokens_.end(), decoded.tokens.begin(), decoded.tokens.end());
        // A token without a frame gets -1, which keeps the two accumulated lists the same length.
        for (std::size_t i = 0; i < decoded.tokens.size(); ++i)
            accumulatedTokenTimestamps_.push_back(i < streamFrames.size() ? streamFrames[i] : -1);
        processedChunks_ += 1;
        logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + text +
                      "', time: " + platform::numbers::fixed(processingTime, 3) + "s)");
        const double received = receivedSecondsUnlocked();
        // Both limits are inclusive, and both must be met: a confident window still stays
        // unconfirmed while too little audio has been received.
        shouldConfirm = config_.confirmationThreshold <= static_cast<double>(confidence) &&
                        config_.minContextForConfirmation <= received;
        rescorer = rescorer_;
    }

    if (shouldConfirm && rescorer) {
        // Here the frames are not shifted, since the rescorer gets only this window's samples and
        // its times must count from their start. When it returns nothing, the decoded text stands.
        const auto relative = engine->createTokenTimings(decoded.tokens, decoded.frames, decoded.confidences);
        if (const auto output = rescorer->rescore(text, relative, window)) text = output->text;
    }

    std::shared_ptr<Updates> subscriber;
    {
        std::lock_guard lock(mutex_);
        // Checked once more because rescoring ran without the lock. The subscriber is fetched in
        // the same locked section as the text change and notified after it, so a slow subscriber
        // cannot hold up the state.
        if (generation != generation_) return true;
        updateTranscriptionStateUnlocked(text, confidence, shouldConfirm);
        subscriber = updateContinuation_;
    }
    if (subscriber) {
        // The text may be the rescored one, while tokens and timings are still those of the
        // engine.
        subscriber->yield({text, shouldConfirm, confidence, std::chrono::system_clock::now(), 
                          std::vector<std::int64_t>(decoded.tokens.begin(), decoded.tokens.end()), timings});
    }
    return true;
}

// The caller holds mutex_. Confirmed text followed by volatile text gives the windows in order. If
// A and B are unconfirmed and C is confirmed, the confirmed text becomes "A B" and the volatile
// text "C"; an unconfirmed D then makes the volatile text "C D".
void SlidingWindowAsrManager::updateTranscriptionStateUnlocked(const std::string& text, float confidence,
                                                               bool shouldConfirm) {
    using platform::numbers::describe;
    const double received = receivedSecondsUnlocked();
    if (shouldConfirm) {
        // Everything volatile so far is confirmed; the window's own text waits for the next one.
        if (!volatileTranscript_.empty()) confirmedTranscript_ = joined(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = text;
        logger_.debug("CONFIRMED (" + describe(confidence) + ", " + platform::numbers::fixed(received, 1) +
                      "s context): promoted to confirmed; new volatile '" + text + "'");
        return;
    }
    volatileTranscript_ = joined(volatileTranscript_, text);
    // Missing context is reported first, so a window that fails both limits is logged as
    // insufficient context.
    const std::string reason = received >= config_.minContextForConfirmation
                                   ? std::string("low confidence")
                                   : "insufficient context (" + platform::numbers::fixed(received, 1) + "s)";
    logger_.debug("VOLATILE (" + describe(confidence) + "): " + reason + " - updated volatile '" + text + "'");
}

// Must be called without mutex_, which the decoder reset takes. The error is handled here and not
// passed on. Of the listed kinds only a model failure replaces the decoder state; the others are
// just logged.
void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + platform::describe(error));
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& failure) {
        using Kind = SlidingWindowAsrError::Kind;
        switch (failure.kind()) {
            case Kind::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); return;
            case Kind::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); return;
            case Kind::audioConversionFailed: logger_.info("Recovering from audio conversion error"); return;
            case Kind::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                resetDecoderForRecovery();
                return;
            case Kind::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); return;
            case Kind::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); return;
            case Kind::bufferOverflow: logger_.info("Buffer overflow handled automatically"); return;
        }
    } catch (...) {
        // An error of any other type gives no hint about what state the decoder is in, so it is
        // replaced as well.
        resetDecoderForRecovery();
    }
}

// Only the decoder state is replaced. The accumulated tokens stay, so the next window is still
// compared with them for duplicates, and the generation stays, so the stream continues at its next
// window.
void SlidingWindowAsrManager::resetDecoderForRecovery() {
    std::shared_ptr<SlidingWindowAsrEngine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    if (!engine) return;
    auto state = freshDecoderState(*engine);
    {
        std::lock_guard lock(mutex_);
        decoderState_ = std::move(state);
    }
    logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace ostrelline
