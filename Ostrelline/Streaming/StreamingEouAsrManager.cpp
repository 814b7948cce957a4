// Live transcription with the Parakeet EOU cache-aware streaming model and its end-of-utterance detection.
#include "Ostrelline/Streaming/StreamingEouAsrManager.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <stdexcept>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/Streaming/EncoderCacheManager.hpp"
#include "Ostrelline/Streaming/RnntDecoder.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

using coreml::MLModel;
using coreml::MLModelConfiguration;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Turns incoming audio into text window by window. Audio is resampled into a shared buffer; each
// full window goes through the mel processor, the encoder with its caches, and the RNN-T decoder,
// and its tokens are added to the running transcript. Windows without tokens drive the debounced
// end-of-utterance state. Models must be installed before a window can be decoded, and `reset`
// starts a new stream with the same models. One mutex guards the state; callbacks are collected
// under it and run after it is released.
constexpr int kSampleRate = 16000;
constexpr std::int64_t kMelBands = 128;
// Bounds what `injectSilence` may add in one call: 3600 s at 16 kHz is 57,600,000 samples.
constexpr double kLongestSilenceSeconds = 3600;
constexpr const char* kFusedModelFile = "decoder_joint_decision_fused.mlmodelc";

const EncoderCacheManager::CacheConfig& cacheConfig() {
    static const EncoderCacheManager::CacheConfig config{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};
    return config;
}

/// The output `name` when it can stand in for `current`: an array of the
/// same shape and element type; otherwise `current` stays.
std::shared_ptr<MLMultiArray> nextCache(const std::shared_ptr<MLMultiArray>& output,
                                        const std::shared_ptr<MLMultiArray>& current) {
    // The result is fed to the encoder as the next window's input, so an array of another shape or
    // element type must not get through.
    if (output && output->shape() == current->shape() && output->dataType() == current->dataType()) return output;
    return current;
}

// Whole milliseconds, rounded down: 5120 samples give 320 ms, 100 samples give 6 ms.
std::int64_t samplesToMs(std::int64_t samples) { return samples * 1000 / kSampleRate; }

}  // namespace

// Loads no models; until a set is installed, decoding a window throws. A null `configuration`
// becomes a default one, so the load calls have an object to pass on.
StreamingEouAsrManager::StreamingEouAsrManager(std::shared_ptr<const MLModelConfiguration> configuration,
                                               StreamingChunkSize chunkSize, int eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      logger_("StreamingEOU"),
      audioConverter_(std::make_shared<AudioConverter>()),
      melProcessor_(kSampleRate, kMelBands, 512, hopLength, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      eouDebounceMs_(eouDebounceMs),
      configuration_(configuration ? std::move(configuration) : std::make_shared<const MLModelConfiguration>()) {
    logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::filesystem::path StreamingEouAsrManager::defaultBaseDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
}

Repo StreamingEouAsrManager::repo(StreamingChunkSize chunkSize) {
    switch (chunkSize) {
        case StreamingChunkSize::ms160: return Repo::parakeetEou160;
        case StreamingChunkSize::ms320: return Repo::parakeetEou320;
        case StreamingChunkSize::ms1280: return Repo::parakeetEou1280;
    }
    // Reached only for a value outside the enum, since each case returns above.
    return Repo::parakeetEou160;
}

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

// MARK: - Callbacks and read-outs

void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    // A queued notification carries its own copy of the callback, so replacing it here affects
    // later windows, not notifications already waiting.
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// Shares its slot with `setPartialCallback`: whichever of the two was called last is in effect.
void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    // Decoded afresh from all token ids gathered since the last `finish` or `reset`; empty while
    // no tokenizer is installed.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
    std::lock_guard lock(mutex_);
    // Used from the next window on, also for an onset already being timed. An end of utterance
    // already confirmed stays confirmed.
    eouDebounceMs_ = milliseconds;
}

std::shared_ptr<const MLModelConfiguration> StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

int StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

// MARK: - Loading

void StreamingEouAsrManager::loadModelsFrom(const std::filesystem::path& directory) {
    std::lock_guard lock(mutex_);
    loadModelsFromUnlocked(directory);
}

// The caller must hold `mutex_`. Everything is loaded into a local set first, so a file that fails
// to load leaves the installed models untouched.
void StreamingEouAsrManager::loadModelsFromUnlocked(const std::filesystem::path& directory) {
    namespace names = ModelNames::ParakeetEOU;
    logger_.info("Loading CoreML models from " + directory.string() + "...");
    Models models;
    models.streamingEncoder = MLModel::load(directory / std::string(names::encoderFile), configuration_);
    models.decoder = MLModel::load(directory / std::string(names::decoderFile), configuration_);
    models.joint = MLModel::load(directory / std::string(names::jointFile), configuration_);
    models.tokenizer = std::make_shared<const Tokenizer>(directory / std::string(names::vocab));

    // Read on each load; only the exact value "1" asks for the fused model. If its file is absent,
    // loading goes on with the separate decoder and joint.
    const char* fused = std::getenv("OSTREL_EOU_FUSED");
    if (fused && std::string(fused) == "1") {
        const auto fusedPath = directory / kFusedModelFile;
        if (std::filesystem::exists(fusedPath)) {
            models.fused = MLModel::load(fusedPath, configuration_);
            logger_.info("OSTREL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning(std::string("OSTREL_EOU_FUSED=1 set but ") + kFusedModelFile + " not found in " +
                            directory.string() + "; using reference decoder+joint path");
        }
    }
    installModelsUnlocked(std::move(models));
}

void StreamingEouAsrManager::loadModelsTo(std::optional<std::filesystem::path> baseDirectory,
                                          std::shared_ptr<const MLModelConfiguration> configuration,
                                          DownloadProgressHandler progressHandler) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the download starts, so it stays in effect for later loads even when this
        // one fails.
        if (configuration) configuration_ = std::move(configuration);
    }
    const std::filesystem::path base = baseDirectory.value_or(defaultBaseDirectory());
    const Repo repository = repo(chunkSize_);
    const std::filesystem::path modelDirectory = base / repository.folderName();
    const DownloadConfig download(1800, 1048576, 120, 4);
    // Downloads run without the lock; each load step takes it.
    ModelHub::loadWithRecovery<bool>(repository, base, ModelNames::ParakeetEOU::requiredModels(), std::nullopt,
                                     download, progressHandler, [&] {
                                         std::lock_guard lock(mutex_);
                                         loadModelsFromUnlocked(modelDirectory);
                                         return true;
                                     });
}

void StreamingEouAsrManager::loadModels() { loadModelsTo(std::nullopt, nullptr, nullptr); }

void StreamingEouAsrManager::installModels(Models models) {
    std::lock_guard lock(mutex_);
    installModelsUnlocked(std::move(models));
}

// The caller must hold `mutex_`. The fused model is optional, the other four are required.
void StreamingEouAsrManager::installModelsUnlocked(Models models) {
    if (!models.streamingEncoder || !models.decoder || !models.joint || !models.tokenizer)
        throw std::invalid_argument("an EOU model set needs the encoder, decoder, joint and tokenizer");
    // Built before any member changes, as are the zero caches: a throw here leaves the old set
    // whole. It must also precede the moves below, which empty `models.decoder` and
    // `models.joint`.
    auto decoder = std::make_unique<RnntDecoder>(models.decoder, models.joint, models.fused);
    auto caches = zeroCaches();
    streamingEncoder_ = std::move(models.streamingEncoder);
    decoder_ = std::move(models.decoder);
    joint_ = std::move(models.joint);
    tokenizer_ = std::move(models.tokenizer);
    rnntDecoder_ = std::move(decoder);
    caches_ = std::move(caches);
    // Audio buffered before the installation is dropped, so the new models start with what arrives
    // afterwards.
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

// The pre-cache depends on the chunk size, 9 mel frames for `ms320` and 16 for the other two; the
// remaining caches have fixed shapes.
StreamingEouAsrManager::EncoderCaches StreamingEouAsrManager::zeroCaches() const {
    auto preCache = EncoderCacheManager::createZeroArray({1, kMelBands, chunkSize_.preCacheSize()},
                                                         MLMultiArrayDataType::float32);
    auto triple = EncoderCacheManager::createInitialCaches(cacheConfig());
    return {std::move(preCache), std::move(triple.channel), std::move(triple.time), std::move(triple.len)};
}

// MARK: - Stream operations

void StreamingEouAsrManager::appendAudio(const platform::audio::AudioPCMBuffer& buffer) {
    // Resampled before locking, so a slow conversion does not hold up other calls and a failing
    // one leaves the buffer unchanged.
    const auto samples = audioConverter_->resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// The returned string is empty for every call. Text reaches the caller through the callbacks,
// `getPartialTranscript` or `finish`.
std::string StreamingEouAsrManager::process(const platform::audio::AudioPCMBuffer& buffer) {
    const auto samples = audioConverter_->resampleBuffer(buffer);
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) {
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        drainWindows(notifications);
    });
    return {};
}

// Decodes the full windows that `appendAudio` or `injectSilence` left in the buffer; a shorter
// remainder waits for more audio or `finish`.
void StreamingEouAsrManager::processBufferedAudio() {
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) { drainWindows(notifications); });
}

std::string StreamingEouAsrManager::finish() {
    std::string transcript;
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) {
        // Afterwards the buffer holds less than one window, which the padding below relies on.
        // With overlapping windows the rest includes samples already seen: 10080 samples at
        // `ms320` leave 4960.
        drainWindows(notifications);
        const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
        if (!audioBuffer_.empty()) {
            // What is left is shorter than a window: decode it zero-padded.
            std::vector<float> window(audioBuffer_);
            window.resize(std::max(chunkSamples, window.size()), 0.0f);
            processChunkAndDecode(std::span<const float>(window).first(chunkSamples), notifications);
            // Cleared after the decode, so an error keeps the remaining audio in the buffer.
            audioBuffer_.clear();
        }
        // Without a tokenizer the transcript stays empty and the gathered tokens are kept.
        if (!tokenizer_) return;
        transcript = tokenizer_->decode(accumulatedTokenIds_);
        // Clears the transcript data only. Encoder caches, decoder state, the chunk count and the
        // end-of-utterance latch carry on until `reset`.
        accumulatedTokenIds_.clear();
        accumulatedTokenTimestampsMs_.clear();
        accumulatedRawTokenStrings_.clear();
        accumulatedEouTimestampsMs_.clear();
    });
    return transcript;
}

// The caller must hold `mutex_`. With 4000 samples at `ms160`, the first window of 2560 drops 1280
// and leaves 2720, the second leaves 1440, and the loop stops.
void StreamingEouAsrManager::drainWindows(Notifications& notifications) {
    const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
    const auto shiftSamples = static_cast<std::size_t>(chunkSize_.shiftSamples());
    while (audioBuffer_.size() >= chunkSamples) {
        processChunkAndDecode(std::span<const float>(audioBuffer_).first(chunkSamples), notifications);
        // Drops the shift, not the whole window, so the overlap opens the next one. When decoding
        // throws, this is skipped and the same window comes first on the next call.
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(shiftSamples, audioBuffer_.size())));
    }
}

void StreamingEouAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetUnlocked();
}

// The caller must hold `mutex_`. Models, tokenizer, callbacks and debounce setting survive; only
// the progress of the stream is undone.
void StreamingEouAsrManager::resetUnlocked() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    // If new caches cannot be allocated, the previous ones stay and the failure is only logged, so
    // that the decoder state below is still reset.
    try {
        caches_ = zeroCaches();
    } catch (const std::exception& error) {
        logger_.debug(std::string("Encoder cache reset failed: ") + platform::describe(error));
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    try {
        // The function is `noexcept`, so an escaping exception would end the program; it is
        // swallowed and the releases below still run.
        resetUnlocked();
    } catch (...) {
    }
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    // Leaves null caches, so a window decoded before the next load throws the not-initialized
    // error.
    caches_ = {};
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    // Checked before the conversion to an integer, which is undefined for NaN, negative or
    // oversized values. NaN needs `isfinite`, as it passes both comparisons.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestSilenceSeconds) {
        logger_.warning("injectSilence ignored: the duration must be between 0 and 3600 seconds, got " +
                        platform::numbers::describe(seconds));
        return;
    }
    // Fractions of a sample are cut off: 0.5 s gives 8000 samples, 0.0001 s gives 1.
    const auto count = static_cast<std::size_t>(seconds * kSampleRate);
    std::lock_guard lock(mutex_);
    // Queued behind audio already buffered and not decoded here; `process`, `processBufferedAudio`
    // or `finish` picks it up.
    audioBuffer_.insert(audioBuffer_.end(), count, 0.0f);
}

void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& fileURL) const {
    std::string text;
    std::size_t count = 0;
    {
        // The lock covers building the text only; the file is written without it, so slow storage
        // does not stall the stream.
        std::lock_guard lock(mutex_);
        count = debugFeatureBuffer_.size();
        platform::json::Json object = platform::json::Json::object();
        object["mel_features"] = platform::json::floatArray(debugFeatureBuffer_);
        object["count"] = count;
        text = platform::json::dumpPretty(object);
    }
    std::ofstream out(fileURL, std::ios::binary | std::ios::trunc);
    if (!out) throw platform::PlatformError::posix(errno, fileURL.string());
    out << text;
    // Closing flushes the remaining output, so the check after it also catches errors that appear
    // only then.
    out.close();
    if (!out) throw platform::PlatformError::posix(errno, fileURL.string());
    logger_.info("Dumped " + std::to_string(count) + " features to " + fileURL.string());
}

// MARK: - One window

void StreamingEouAsrManager::processChunkAndDecode(std::span<const float> window, Notifications& notifications) {
    // The tokenizer is not required here: without it ids and timestamps are still gathered, but no
    // raw strings or notifications.
    if (!streamingEncoder_ || !caches_.preCache || !caches_.channel || !caches_.time || !caches_.len || !rnntDecoder_)
        throw ASRError::notInitialized();

    // Every window starts its pre-emphasis afresh.
    auto features = melProcessor_.computeFlat(window, 0.0f);
    auto audioSignal = MLMultiArray::make({1, kMelBands, features.numFrames}, MLMultiArrayDataType::float32);
    std::copy(features.mel.begin(), features.mel.end(), audioSignal->data<float>());
    auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    audioLength->data<std::int32_t>()[0] = static_cast<std::int32_t>(features.melLength);

    const coreml::MLDictionaryFeatureProvider inputs{{"audio_signal", audioSignal},
                                                     {"audio_length", audioLength},
                                                     {"pre_cache", caches_.preCache},
                                                     {"cache_last_channel", caches_.channel},
                                                     {"cache_last_time", caches_.time},
                                                     {"cache_last_channel_len", caches_.len}};
    const auto result = streamingEncoder_->prediction(inputs);
    if (!result) throw ASRError::processingFailed("Missing encoder output");

    // An absent or misshapen cache output leaves that cache as it was.
    const auto returned = EncoderCacheManager::extractCachesFromOutput(
        *result, "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len");
    // Held apart from `caches_` until decoding has succeeded, so a failing window does not advance
    // the encoder's context.
    EncoderCaches next{nextCache(result->multiArrayValue("new_pre_cache"), caches_.preCache),
                       nextCache(returned.channel, caches_.channel), nextCache(returned.time, caches_.time),
                       nextCache(returned.len, caches_.len)};

    const auto encoded = result->multiArrayValue("encoded_output");
    if (!encoded || !RnntDecoder::isDecodable(*encoded)) throw ASRError::processingFailed("Missing encoder output");

    const int validOutputLen = chunkSize_.validOutputLen();
    // Decoding may change the decoder before it throws. Restoring this state, with the caches not
    // yet replaced, lets the same window be decoded again from the same starting point.
    const auto decoderState = rnntDecoder_->state();
    RnntDecoder::DecodeResult decoded;
    try {
        decoded = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, validOutputLen);
    } catch (...) {
        rnntDecoder_->restoreState(decoderState);
        throw;
    }

    // The window succeeded: from here on its results are committed.
    caches_ = std::move(next);
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(), features.mel.end());
    const bool emitted = !decoded.tokenIds.empty();
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    if (tokenizer_ && emitted) {
        // An id without a raw token is recorded as text such as "<id:42>", so that this list keeps
        // one entry per id.
        for (const int id : decoded.tokenIds)
            accumulatedRawTokenStrings_.push_back(tokenizer_->rawToken(id).value_or("<id:" + std::to_string(id) + ">"));
    }
    if (emitted) {
        // Frames are counted over the whole stream. At `ms320` a frame lasts 5120 * 1000 / (4 *
        // 16000) = 80 ms, so frame 2 of the window with `processedChunks_` at 3 is stamped (12 +
        // 2) * 80 = 1120 ms.
        const std::int64_t base = static_cast<std::int64_t>(processedChunks_) * validOutputLen;
        const float frameTime = static_cast<float>(chunkSize_.shiftSamples()) * 1000.0f /
                                (static_cast<float>(validOutputLen) * static_cast<float>(kSampleRate));
        const std::int64_t frameMs = std::lround(frameTime);
        for (const int frame : decoded.tokenFrames) accumulatedTokenTimestampsMs_.push_back((base + frame) * frameMs);
    }
    // Sends the whole transcript so far, not just the new tokens, and nothing for a window that
    // added none.
    if (partialCallback_ && tokenizer_ && emitted)
        notifications.emplace_back(partialCallback_, tokenizer_->decode(accumulatedTokenIds_));

    // Advances by the shift, because overlapping samples would otherwise count twice: one `ms320`
    // window moves the position 320 ms, not 630.
    totalSamplesProcessed_ += chunkSize_.shiftSamples();
    const std::int64_t position = totalSamplesProcessed_;
    // Tokens take precedence over an end-of-utterance signal in the same window: speech goes on,
    // so the timing of the pause starts over. A confirmed end stays set.
    if (emitted) {
        eouFirstDetectedAt_.reset();
    } else if (eouDetected_) {
        // Latched: an onset is only recorded until the next reset.
        if (decoded.eouDetected || eouFirstDetectedAt_) eouFirstDetectedAt_ = eouFirstDetectedAt_.value_or(position);
    } else if (decoded.eouDetected || eouFirstDetectedAt_) {
        // Once an onset is set, windows need only stay free of tokens to keep the pause running.
        // At `ms320` with a 1000 ms debounce and an onset at 320 ms, 960 ms have passed at 1280
        // ms, which is too little; at 1600 ms it is 1280 ms and the end is confirmed.
        const std::int64_t onset = eouFirstDetectedAt_.value_or(position);
        eouFirstDetectedAt_ = onset;
        if (samplesToMs(position - onset) >= eouDebounceMs_) {
            // Latched until `reset`, so the timestamp and the callback come once per stream,
            // however long the pause lasts.
            eouDetected_ = true;
            logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" +
                         std::to_string(samplesToMs(position)) + "ms)");
            accumulatedEouTimestampsMs_.push_back(samplesToMs(position));
            if (eouCallback_ && tokenizer_)
                notifications.emplace_back(eouCallback_, tokenizer_->decode(accumulatedTokenIds_));
        }
    }
    // Raised last, because the token timestamps and the log message above need the zero-based
    // index of this window.
    processedChunks_ += 1;
}

}  // namespace ostrelline
