// The offline Parakeet TDT recognizer: model installation, window transcription and result assembly.
#include "Ostrelline/ASR/TDT/AsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"
#include "Ostrelline/ASR/TDT/TdtDecoderV2.hpp"
#include "Ostrelline/ASR/TDT/TdtDecoderV3.hpp"
#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"
#include "Ostrelline/Foundation/ASRConstants.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "Ostrelline/ModelHub/MLArrayCache.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Turns audio into text with token timings and a confidence, running a preprocessor, an optional
// encoder and a TDT decoder in sequence. Buffers, files and sample arrays end up either in one
// zero-padded window or, above 240000 samples or on the disk-backed path, in a chunk processor
// that gets this engine as its window decoder. Each inference pass uses a snapshot of the models
// taken under mutex_ and runs under inferenceMutex_, so models can be swapped while a pass is
// running. Models must be installed before transcribing, otherwise the calls throw notInitialized.
int64_t framesFor(int64_t samples) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(samples) /
                                          static_cast<double>(AsrManager::kSamplesPerEncoderFrame)));
}

std::string sortedNames(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return platform::text::join(names, ", ");
}

/// The encoder's input: the preprocessor output itself when it has every
/// input the encoder declares, else a provider that takes the missing ones
/// from the preprocessor input.
std::shared_ptr<coreml::MLFeatureProvider> prepareEncoderInput(
    const coreml::MLModel& encoder, const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorOutput,
    const coreml::MLFeatureProvider& originalInput) {
    const auto& inputs = encoder.modelDescription().inputs;
    const bool complete = std::all_of(inputs.begin(), inputs.end(), [&](const coreml::MLFeatureDescription& input) {
        return preprocessorOutput->featureValue(input.name).has_value();
    });
    if (complete) return preprocessorOutput;
    auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
    for (const auto& input : inputs) {
        // The preprocessor output wins when both providers carry the name; the original input only
        // fills gaps. An input found in neither is an error that lists both sets of names, sorted
        // so that the message is stable.
        auto value = preprocessorOutput->featureValue(input.name);
        if (!value) value = originalInput.featureValue(input.name);
        if (!value) {
            throw ASRError::processingFailed("Missing required encoder input: " + input.name +
                                             ". Available inputs: " + sortedNames(preprocessorOutput->featureNames()) +
                                             ", fallback inputs: " + sortedNames(originalInput.featureNames()));
        }
        provider->set(input.name, *value);
    }
    return provider;
}

bool allFinite(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); });
}

}  // namespace

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"),
      config_(std::move(config)),
      progressEmitter_(std::make_shared<ProgressEmitter>()),
      predictionOptions_(AsrModels::optimizedPredictionOptions()) {
    // No lock is needed here, because no other thread can reach the engine before its constructor
    // returns.
    if (models) installUnlocked(*models);
    // The shapes every single-window pass needs, so the first one does not allocate.
    sharedMLArrayCache().prewarm({
        {{1, kMaxWindowSamples}, MLMultiArrayDataType::float32},
        {{1}, MLMultiArrayDataType::int32},
        {{2, 1, TdtDecoderState::kStateWidth}, MLMultiArrayDataType::float32},
    });
    // A new engine has an open progress session from the start.
    progressEmitter_->ensureSession();
}

// MARK: Installed models

std::shared_ptr<coreml::MLModel> AsrManager::preprocessorModel() const {
    std::lock_guard lock(mutex_);
    return preprocessorModel_;
}
// Replaces this one field only. The bundle in asrModels_ keeps its own preprocessor, and a pass
// already running keeps the model from its snapshot. The encoder, decoder and joint setters work
// the same way.
void AsrManager::setPreprocessorModel(std::shared_ptr<coreml::MLModel> model) {
    std::lock_guard lock(mutex_);
    preprocessorModel_ = std::move(model);
}
std::shared_ptr<coreml::MLModel> AsrManager::encoderModel() const {
    std::lock_guard lock(mutex_);
    return encoderModel_;
}
void AsrManager::setEncoderModel(std::shared_ptr<coreml::MLModel> model) {
    std::lock_guard lock(mutex_);
    encoderModel_ = std::move(model);
}
std::shared_ptr<coreml::MLModel> AsrManager::decoderModel() const {
    std::lock_guard lock(mutex_);
    return decoderModel_;
}
void AsrManager::setDecoderModel(std::shared_ptr<coreml::MLModel> model) {
    std::lock_guard lock(mutex_);
    decoderModel_ = std::move(model);
}
std::shared_ptr<coreml::MLModel> AsrManager::jointModel() const {
    std::lock_guard lock(mutex_);
    return jointModel_;
}
void AsrManager::setJointModel(std::shared_ptr<coreml::MLModel> model) {
    std::lock_guard lock(mutex_);
    jointModel_ = std::move(model);
}
std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mutex_);
    return asrModels_;
}
// Changes only the bundle, which supplies the model version and the source for worker copies. The
// four model fields and the vocabulary stay as they are; installUnlocked() is what sets them all
// together.
void AsrManager::setAsrModels(std::optional<AsrModels> models) {
    std::lock_guard lock(mutex_);
    asrModels_ = std::move(models);
}
TokenVocabulary AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}
void AsrManager::setVocabulary(TokenVocabulary vocabulary) {
    std::lock_guard lock(mutex_);
    vocabulary_ = std::move(vocabulary);
}

int AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mutex_);
    // The && binds tighter than the ?:, so without a bundle the condition is false and the result
    // is 2.
    return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    std::lock_guard lock(mutex_);
    if (!asrModels_) return std::nullopt;
    return asrModels_->version;
}

// The decoder and joint are required in every case. With a tdtCtc110m set, or with no bundle at
// all, a preprocessor completes the set and the encoder may be null; runInference() then reads the
// encoder frames straight from the preprocessor output. Any other version needs both front-end
// models.
bool AsrManager::Installed::isAvailable() const {
    if (!decoder || !joint) return false;
    if (!models || models->version == AsrModelVersion::tdtCtc110m) return preprocessor != nullptr;
    return preprocessor && encoder;
}

bool AsrManager::isAvailable() const { return installed().isAvailable(); }

// The caller must hold mutex_, except in the constructor. Writing all six fields under one lock
// keeps installed() from seeing models of one set beside the vocabulary of another.
void AsrManager::installUnlocked(const AsrModels& models) {
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = models.vocabulary;
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    {
        std::lock_guard lock(mutex_);
        installUnlocked(models);
    }
    logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::reset() { sharedMLArrayCache().clear(); }

void AsrManager::cleanup() {
    {
        // Dropping these pointers does not pull models away from a running pass, whose snapshot
        // shares ownership until it ends. The lock covers only the fields and is released before
        // the pool is cleared.
        std::lock_guard lock(mutex_);
        asrModels_.reset();
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

// Must not be called with mutex_ held: modelVersion() and decoderLayerCount() each lock it, and a
// std::mutex cannot be locked twice by one thread. The remaining values come from config_, which
// is const and needs no lock.
ChunkWindowDecoder::ChunkSettings AsrManager::chunkSettings() const {
    ChunkSettings settings;
    settings.parallelChunkConcurrency = config_.parallelChunkConcurrency;
    settings.modelVersion = modelVersion();
    settings.decoderLayerCount = decoderLayerCount();
    settings.melChunkContext = config_.melChunkContext;
    settings.dualDecodeArbitration = config_.dualDecodeArbitration;
    settings.seamGapRepair = config_.seamGapRepair;
    settings.seamGapRepairMinGapSeconds = config_.seamGapRepairMinGapSeconds;
    settings.sampleRate = config_.sampleRate;
    return settings;
}

// The copy is built from the bundle, so its models and vocabulary are the bundle's rather than
// ones replaced through the single setters. It has its own locks and progress emitter, which lets
// it run inference at the same time as this engine.
std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    auto models = asrModels();
    if (!models) return nullptr;
    return std::make_unique<AsrManager>(config_, std::move(models));
}

ProgressStream AsrManager::transcriptionProgressStream() { return progressEmitter_->ensureSession(); }

// Copies everything under a single lock. Calling the separate getters instead could mix two sets
// if loadModels() ran between them. The copy also lets a long pass go on without holding mutex_.
AsrManager::Installed AsrManager::installed() const {
    std::lock_guard lock(mutex_);
    return Installed{preprocessorModel_, encoderModel_, decoderModel_, jointModel_, asrModels_, vocabulary_};
}

// MARK: Transcription

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    return transcribeSamples(samples, decoderState, language);
}

// Only input above 240000 samples touches the progress session; exactly 240000 still counts as one
// window. The session is opened before validation, so a long input that is rejected also ends it
// with the error. The exception is then rethrown unchanged to the caller.
ASRResult AsrManager::transcribeSamples(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                        std::optional<Language> language) {
    const bool isLong = static_cast<int64_t>(samples.size()) > kMaxWindowSamples;
    if (isLong) progressEmitter_->ensureSession();
    ASRResult result;
    try {
        result = transcribeWithState(samples, decoderState, language);
    } catch (...) {
        if (isLong) progressEmitter_->failSession(std::current_exception());
        throw;
    }
    if (isLong) progressEmitter_->finishSession();
    return result;
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language) {
    // Availability, the length limit and the finite check come before any model runs, so rejected
    // input leaves decoderState unchanged. The snapshot is handed to singleWindow(), which
    // therefore uses the same models that were checked here.
    const Installed models = installed();
    if (!models.isAvailable()) throw ASRError::notInitialized();
    const auto count = static_cast<int64_t>(samples.size());
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    // Not-a-number or infinite samples would run through every model and
    // come out as an arbitrary transcript.
    if (!allFinite(samples)) throw ASRError::invalidAudioData();
    if (count > kMaxWindowSamples) {
        // Long audio: chunks with fresh decoder states; the caller's state is untouched.
        const auto start = std::chrono::steady_clock::now();
        return transcribeChunked(std::make_shared<ArrayAudioSampleSource>(samples), start, language);
    }
    return singleWindow(models, samples, decoderState, language);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    auto source = std::make_shared<const DiskBackedAudioSampleSource>(
        AudioSourceFactory().makeDiskBackedSource(url, config_.sampleRate).source);
    // Cleans up the source on every way out, including the throw for too-short audio just below.
    // It holds a reference to the object behind source, so source must be declared first: locals
    // are destroyed in reverse order, and the object is still alive when cleanup() runs.
    struct RemoveFile {
        const DiskBackedAudioSampleSource& source;
        ~RemoveFile() { source.cleanup(); }
    } removeFile{*source};

    const int64_t count = source->sampleCount();
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const bool isLong = count > kMaxWindowSamples;
    if (isLong) progressEmitter_->ensureSession();
    ASRResult result;
    try {
        // Passes a copy of the pointer, not a move, because removeFile still needs the object
        // afterwards. Short files go through the chunk processor too; their length only decides
        // whether a progress session is opened and closed.
        result = transcribeChunked(source, start, language);
    } catch (...) {
        if (isLong) progressEmitter_->failSession(std::current_exception());
        throw;
    }
    if (isLong) progressEmitter_->finishSession();
    return result;
}

ASRResult AsrManager::transcribeChunked(std::shared_ptr<const AudioSampleSource> source,
                                        std::chrono::steady_clock::time_point start,
                                        std::optional<Language> language) {
    ChunkProcessor processor;
    // Read before the next line moves source away, after which the pointer is null.
    processor.totalSamples = source->sampleCount();
    processor.sampleSource = std::move(source);
    processor.overlapSeconds = 2.0;
    // Equal to kSamplesPerEncoderFrame, so the context is one encoder frame long.
    processor.melContextSamples = 1280;
    processor.noMelWarmupPrefixFrames = 0;
    // Holds the emitter weakly: after the engine is gone the callback does nothing.
    auto progress = [emitter = std::weak_ptr<ProgressEmitter>(progressEmitter_)](double value) {
        if (auto alive = emitter.lock()) alive->report(value);
    };
    return processor.process(*this, start, progress, language);
}

ASRResult AsrManager::singleWindow(const Installed& models, const std::vector<float>& samples,
                                   TdtDecoderState& decoderState, std::optional<Language> language) {
    // The clock starts before inferenceMutex_ is taken, so processingTime includes any wait for
    // another pass of this engine.
    const auto start = std::chrono::steady_clock::now();
    const auto count = static_cast<int64_t>(samples.size());

    // Two paddings with different roles: the first rounds up to a whole encoder frame and counts
    // as audio, the second fills the fixed window and does not. For 16000 samples the aligned
    // length is 16640 and the array grows to 240000, with 16640 passed on as originalLength.
    FrameAlignedAudio aligned = frameAlignedAudio(samples, /*allowAlignment=*/true);
    std::vector<float> padded = std::move(aligned.samples);
    padded.resize(static_cast<std::size_t>(kMaxWindowSamples), 0.0f);

    InferenceOptions options;
    options.originalLength = aligned.frameAlignedLength;
    options.isLastChunk = true;
    options.language = language;
    TdtHypothesis hypothesis;
    {
        // The lock covers the model pass alone. Turning tokens into text below uses only the
        // hypothesis and the snapshot's vocabulary, so another pass may start meanwhile.
        std::lock_guard inference(inferenceMutex_);
        hypothesis = runInference(models, padded, decoderState, options).first;
    }

    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASRResult result;
    result.text = TdtTokenOperations::convertTokensToText(hypothesis.ySequence, models.vocabulary);
    result.tokenTimings = TdtTokenOperations::createTokenTimings(hypothesis.ySequence, hypothesis.timestamps,
                                                                 hypothesis.tokenConfidences,
                                                                 hypothesis.tokenDurations, models.vocabulary);
    // Text made up only of whitespace is reported as empty here, even when tokens were decoded.
    result.confidence = TdtTokenOperations::calculateConfidence(
        static_cast<int>(hypothesis.ySequence.size()),
        platform::text::trimmingWhitespaceAndNewlines(result.text).empty(), hypothesis.tokenConfidences, logger_);
    // Uses the caller's sample count, not the padded one, so the added silence does not lengthen
    // the result.
    result.duration = static_cast<double>(count) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

ASRResult AsrManager::transcribe(const platform::audio::AudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    return transcribeSamples(audioConverter_.resampleBuffer(buffer), decoderState, language);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    if (config_.streamingEnabled) {
        const platform::audio::AudioFile file(url);
        // Estimates the length after resampling from the file's own rate and frame count, without
        // converting the audio. With a configured rate of 16000, a file of 100000 frames at 8000
        // Hz gives 200000 samples. Only an estimate strictly above the threshold goes to disk.
        const double estimate = std::ceil(static_cast<double>(config_.sampleRate) /
                                          file.processingFormat().sampleRate() * static_cast<double>(file.length()));
        if (estimate > static_cast<double>(config_.streamingThreshold)) {
            return transcribeDiskBacked(url, decoderState, language);
        }
    }
    return transcribeSamples(audioConverter_.resampleAudioFile(url), decoderState, language);
}

AsrManager::FrameAlignedAudio AsrManager::frameAlignedAudio(const std::vector<float>& samples,
                                                            bool allowAlignment) {
    const auto count = static_cast<int64_t>(samples.size());
    // Rounds up to whole frames: 16000 / 1280 is 12.5, so 13 frames or 16640 samples. Counts from
    // 239361 to 240000 would round to 188 frames, or 240640 samples, which exceeds the window;
    // they are returned unpadded with their own count. Empty input and exact multiples also come
    // back unchanged.
    const int64_t aligned = framesFor(count) * kSamplesPerEncoderFrame;
    if (allowAlignment && count < aligned && aligned <= kMaxWindowSamples) {
        std::vector<float> padded = samples;
        padded.resize(static_cast<std::size_t>(aligned), 0.0f);
        return {std::move(padded), aligned};
    }
    return {samples, count};
}

// MARK: Inference pass

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::preparePreprocessorInput(
    const std::vector<float>& audio, std::optional<int64_t> actualLength) const {
    const auto count = static_cast<int64_t>(audio.size());
    auto signal = sharedMLArrayCache().getArray({1, count}, MLMultiArrayDataType::float32);
    // Through the strides: a pooled array need not be contiguous.
    if (signal->isContiguous()) {
        // The guard matters for an empty vector, whose data() may be null; memcpy must not be
        // given a null pointer even for zero bytes.
        if (count > 0) std::memcpy(signal->dataPointer(), audio.data(), audio.size() * sizeof(float));
    } else {
        signal->assignFloats(audio);
    }
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // Tells the model how much of the signal is real audio. Without actualLength the whole array
    // counts, including any padding the caller added.
    length->setValue(0, static_cast<double>(actualLength.value_or(count)));
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(
        coreml::MLDictionaryFeatureProvider{{"audio_signal", signal}, {"audio_length", length}});
}

std::pair<TdtHypothesis, int> AsrManager::executeMLInferenceWithTimings(const std::vector<float>& audio,
                                                                        TdtDecoderState& decoderState,
                                                                        const InferenceOptions& options) {
    // The snapshot is taken before waiting for the inference lock, so a model set installed during
    // the wait applies only to later calls. The two locks are never nested here, which keeps the
    // getters responsive while a pass runs.
    const Installed models = installed();
    std::lock_guard inference(inferenceMutex_);
    return runInference(models, audio, decoderState, options);
}

// The caller must hold inferenceMutex_ and pass a snapshot from installed(). Both singleWindow()
// and executeMLInferenceWithTimings() do so; locking it again in here would deadlock.
std::pair<TdtHypothesis, int> AsrManager::runInference(const Installed& models, const std::vector<float>& audio,
                                                       TdtDecoderState& decoderState,
                                                       const InferenceOptions& options) {
    const auto input = preparePreprocessorInput(audio, options.originalLength);
    // The window array goes back to the pool on every exit of the pass.
    struct ReturnToPool {
        std::shared_ptr<MLMultiArray> array;
        ~ReturnToPool() {
            if (array) sharedMLArrayCache().returnArray(array);
        }
    } loan{input->multiArrayValue("audio_signal")};
    // Checked after the loan is set up, so the pooled array goes back even when this throws.
    if (!models.preprocessor) throw ASRError::notInitialized();

    // Cancellation is polled before each front-end prediction, so a cancelled task stops between
    // the two models without starting the next one.
    platform::checkCancellation();
    auto encoderOutput = models.preprocessor->prediction(*input, predictionOptions_);
    // Without an encoder the preprocessor output is used as it is, and must itself contain
    // "encoder" and "encoder_length".
    if (models.encoder) {
        const auto encoderInput = prepareEncoderInput(*models.encoder, encoderOutput, *input);
        platform::checkCancellation();
        encoderOutput = models.encoder->prediction(*encoderInput, predictionOptions_);
    }

    const auto frames = encoderOutput->multiArrayValue("encoder");
    if (!frames) throw ASRError::processingFailed("Invalid encoder output");
    const auto lengthArray = encoderOutput->multiArrayValue("encoder_length");
    if (!lengthArray || lengthArray->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
    const double lengthValue = lengthArray->value(0);
    // Converting a NaN or an infinity to int is undefined behaviour in C++, so such a length is
    // rejected before the cast.
    if (!std::isfinite(lengthValue)) throw ASRError::processingFailed("Invalid encoder output length");
    const int encoderSequenceLength = static_cast<int>(lengthValue);

    // Counts the frames that hold real audio, which may be fewer than the window has. An explicit
    // actualAudioFrames wins, then originalLength, then the array size. For one second at 16 kHz,
    // originalLength 16640 gives 13 frames, while the padded array of 240000 samples would give
    // 188.
    const int validFrames = options.actualAudioFrames.value_or(static_cast<int>(
        framesFor(options.originalLength.value_or(static_cast<int64_t>(audio.size())))));

    // isAvailable() accepts separately set models without a bundle, but decoding needs the bundle
    // for its version, which selects the blank id and the encoder width below.
    if (!models.models || !models.decoder || !models.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = models.models->version;

    // Works on a copy, since config_ is const and the blank id and hidden size must match the
    // model version of this pass, not the configured defaults.
    ASRConfig decoderConfig = config_;
    decoderConfig.tdtConfig.blankId = asr_model_version::blankId(version);
    decoderConfig.encoderHiddenSize = asr_model_version::encoderHiddenSize(version);

    TdtDecoderV3::Window window;
    window.encoderOutput = frames;
    window.encoderSequenceLength = encoderSequenceLength;
    window.actualAudioFrames = validFrames;
    window.contextFrameAdjustment = options.contextFrameAdjustment;
    window.isLastChunk = options.isLastChunk;
    window.globalFrameOffset = options.globalFrameOffset;
    window.emitTokensAfterGlobalFrame = options.emitTokensAfterGlobalFrame;
    window.initialTimeIndexOverride = options.initialTimeIndexOverride;

    switch (version) {
        case AsrModelVersion::v3:
            window.language = options.language;
            // Points into the caller's snapshot rather than vocabulary_, so setVocabulary() on
            // another thread cannot change it during decoding. Only v3 receives the language and
            // vocabulary; for the other versions a hint is logged and has no effect on the window.
            window.vocabulary = &models.vocabulary;
            break;
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            if (options.language) {
                logger_.debug(
                    "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                    std::string(asr_model_version::name(version)) + ".");
            }
            // Only the configuration that TdtDecoderV2 derives is kept; the decoding itself still
            // goes through TdtDecoderV3 below, as for every version.
            decoderConfig = TdtDecoderV2(decoderConfig).config;
            break;
        case AsrModelVersion::tdtJa:
            if (options.language) {
                logger_.debug(
                    "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                    "only; Japanese output is always kept.");
            }
            break;
    }

    TdtDecoderV3 decoder{AppLogger("TDT"), decoderConfig, TdtModelInference{AsrModels::optimizedPredictionOptions()}};
    // The caller's decoderState is passed by reference, so what the decoder stores there carries
    // over to the caller's next pass with the same state.
    TdtHypothesis hypothesis = decoder.decodeWithTimings(window, *models.decoder, *models.joint, decoderState);
    return {std::move(hypothesis), encoderSequenceLength};
}

// MARK: Token operations

std::string AsrManager::convertTokensToText(const std::vector<int>& ids) const {
    // Holds mutex_ for the whole conversion, as it reads the live vocabulary without copying it.
    // singleWindow() uses its snapshot instead, so its text and timings come from the same
    // vocabulary.
    std::lock_guard lock(mutex_);
    return TdtTokenOperations::convertTokensToText(ids, vocabulary_);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& ids,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    std::lock_guard lock(mutex_);
    return TdtTokenOperations::createTokenTimings(ids, timestamps, confidences, tokenDurations, vocabulary_);
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
    return TdtTokenOperations::calculateConfidence(tokenCount, isEmpty, tokenConfidences, logger_);
}

TdtTokenOperations::DedupResult AsrManager::removeDuplicateTokenSequence(
    const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap,
    const std::optional<std::vector<int>>& previousTimestamps, const std::optional<std::vector<int>>& currentTimestamps,
    int frameTolerance) const {
    // Adds the search width from the configuration and the logger to the caller's arguments. It
    // reads no installed model or vocabulary, so it takes no lock.
    return TdtTokenOperations::removeDuplicateTokenSequence(previous, current, maxOverlap, previousTimestamps,
                                                            currentTimestamps, frameTolerance,
                                                            static_cast<int>(config_.tdtConfig.boundarySearchFrames),
                                                            logger_);
}

}  // namespace ostrelline
