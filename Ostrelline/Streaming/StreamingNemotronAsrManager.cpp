// The English Nemotron streaming engine: loading with its encoder probe, the
// stream operations and the chunk pipeline.
#include "Ostrelline/Streaming/StreamingNemotronAsrManager.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/Streaming/EncoderCacheManager.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

namespace ostrelline {

using coreml::MLModel;
using coreml::MLModelConfiguration;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

namespace names = ModelNames::NemotronStreaming;

// Turns incoming audio into text chunk by chunk with the Nemotron networks. Samples are resampled
// into one buffer and cut into chunks; a chunk becomes mel frames, is joined to the last frames of
// the previous chunk, runs through the encoder with the caches carried over, and is then decoded
// greedily frame by frame. Models have to be loaded or installed before anything is decoded, and
// finish() also needs the tokenizer. The mutex guards the stream state, and the helpers named
// Unlocked, like the chunk functions, expect the caller to hold it. Caches, decoder state, tokens
// and counters are replaced only after a chunk has succeeded.
constexpr int kMaxSymbolsPerFrame = 10;
// The length of one encoder output frame, used to turn frame numbers into token times: frame 25 of
// the stream starts at 2.0 s.
constexpr double kFrameSeconds = 0.08;
// The escaped bytes are a dash in UTF-8. The space after the last one matters, because a hex
// escape takes in every hex digit that follows it.
constexpr const char* kProbeFailure =
    "Nemotron int8 encoder returned all-zero output on a load-time probe \xE2\x80\x94 the ANE program did not "
    "instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the known iPadOS cold-start "
    "failure; re-download or update the encoder model.";

// Used when the constructor gets no configuration; one passed later to loadModelsTo() replaces it.
std::shared_ptr<const MLModelConfiguration> defaultConfiguration() {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

/// Elements (0, i, 0, …) of `array` for i along axis 1, read through its
/// strides, as a [1, n, 1] float32 array.
std::shared_ptr<MLMultiArray> columnAt(const MLMultiArray& array, std::int64_t position) {
    // The array needs at least two axes; callers check the rank before they pass one in.
    const std::int64_t count = array.shape()[1];
    auto column = MLMultiArray::make({1, count, 1}, MLMultiArrayDataType::float32);
    float* out = column->data<float>();
    std::vector<std::int64_t> index(array.shape().size(), 0);
    // For a two-axis array the position is ignored. With shape [1, 4, 3] and position 2 the loop
    // reads (0, 0, 2) to (0, 3, 2).
    if (index.size() > 2) index[2] = position;
    for (std::int64_t i = 0; i < count; ++i) {
        index[1] = i;
        out[i] = static_cast<float>(array.value(index));
    }
    return column;
}

/// The first position of the largest logit; none for an empty array.
std::optional<std::int64_t> argmax(const MLMultiArray& logits) {
    const std::int64_t count = logits.count();
    if (count < 1) return std::nullopt;
    std::int64_t best = 0;
    double bestValue = logits.value(std::int64_t{0});
    for (std::int64_t i = 1; i < count; ++i) {
        const double v = logits.value(i);
        // The strict comparison keeps the earliest of equal values: logits 1, 3, 3 give position
        // 1.
        if (v > bestValue) {
            bestValue = v;
            best = i;
        }
    }
    return best;
}

}  // namespace

// The requested chunk size only selects the repository in loadModelsTo(); the geometry the engine
// works with comes from config_, which a load or an install replaces. The decoder's state arrays
// and the encoder caches do not exist until then.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::shared_ptr<const MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      logger_("NemotronStreaming"),
      audioConverter_(std::make_shared<AudioConverter>()),
      configuration_(configuration ? std::move(configuration) : defaultConfiguration()) {
    decoderState_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

// The length shown is that of the current configuration, so the name can change when a model set
// with other metadata is loaded.
std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(mutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

// MARK: - Read-outs and callbacks

void StreamingNemotronAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// Fills the same slot as setPartialCallback(), so whichever of the two is called last decides who
// is notified.
void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    // Decodes the whole token list anew, so the text covers everything since the last finish() or
    // reset(), and the cost grows with it.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

// Holds what the latest finish() moved out of the running list; the next finish() overwrites it
// and reset() empties it.
std::vector<TokenTiming> StreamingNemotronAsrManager::lastFinishTokenTimings() const {
    std::lock_guard lock(mutex_);
    return lastFinishTokenTimings_;
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

std::shared_ptr<const MLModelConfiguration> StreamingNemotronAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

bool StreamingNemotronAsrManager::hasFusedDecoderJoint() const {
    std::lock_guard lock(mutex_);
    return decoderJoint_ != nullptr;
}

int StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t StreamingNemotronAsrManager::absoluteFrameBase() const {
    std::lock_guard lock(mutex_);
    return absoluteFrameBase_;
}

std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

std::optional<std::int32_t> StreamingNemotronAsrManager::cacheLength() const {
    std::lock_guard lock(mutex_);
    // There is no value before the first load or install and after cleanup(). A fresh stream
    // reports 1.
    if (!caches_.len || caches_.len->count() < 1) return std::nullopt;
    return caches_.len->intValue(0);
}

// MARK: - Loading

void StreamingNemotronAsrManager::loadModelsFrom(const std::filesystem::path& directory) {
    std::lock_guard lock(mutex_);
    loadModelsFromUnlocked(directory);
}

// Expects the lock to be held. The set is installed before the probe because the probe reads the
// encoder, the configuration and the caches from the members.
void StreamingNemotronAsrManager::loadModelsFromUnlocked(const std::filesystem::path& directory) {
    logger_.info("Loading Nemotron CoreML models from " + directory.string() + "...");
    // Everything is read before anything is replaced: a load that fails keeps the earlier set whole.
    NemotronStreamingConfig config = config_;
    const auto metadata = directory / std::string(names::metadata);
    // Without a metadata file the current configuration carries over, which after an earlier load
    // is the one that load brought.
    if (std::filesystem::exists(metadata)) {
        config = NemotronStreamingConfig::fromFile(metadata);
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    Models models;
    models.encoder = MLModel::load(directory / std::string(names::encoderInt8File), configuration_);
    models.decoder = MLModel::load(directory / std::string(names::decoderFile), configuration_);
    models.joint = MLModel::load(directory / std::string(names::jointFile), configuration_);
    // A fused model of an earlier set does not belong with these networks: none stays unless this set has one.
    const auto fused = directory / std::string(names::decoderJointFile);
    const bool hasFused = std::filesystem::exists(fused);
    if (hasFused) models.decoderJoint = MLModel::load(fused, configuration_);
    models.tokenizer = std::make_shared<const Tokenizer>(directory / std::string(names::tokenizer));
    installUnlocked(std::move(models), config);
    if (hasFused) logger_.info("Loaded fused decoder_joint (B1) \xE2\x80\x94 merged inner-loop path enabled");
    // The probe needs the zeroed caches that the install has just made. An encoder that answers
    // with nothing but zeros would otherwise load without any error and show up only as useless
    // transcripts.
    if (!encoderProducesNonZeroOutput()) throw ASRError::encoderInstantiationFailed(kProbeFailure);
    // The probe was given the current cache arrays as inputs, so the stream begins with newly made
    // ones.
    resetStatesUnlocked();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::loadModelsTo(std::optional<std::filesystem::path> modelsRoot,
                                               std::shared_ptr<const MLModelConfiguration> configuration,
                                               DownloadProgressHandler progressHandler) {
    {
        std::lock_guard lock(mutex_);
        // Null keeps the configuration in use. It is stored before the download, so it stays in
        // place even when the download or the load fails.
        if (configuration) configuration_ = std::move(configuration);
    }
    // Without a requested size the 2240 ms repository is used.
    const Repo repository = requestedChunkSize_ ? requestedChunkSize_->repo() : Repo(Repo::nemotronStreaming2240);
    const std::filesystem::path root = modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const std::filesystem::path modelDirectory = root / repository.folderName();
    // The fused model and the metadata file are left out because the load step treats both as
    // optional.
    const std::set<std::string> required{std::string(names::encoderInt8File), std::string(names::decoderFile),
                                         std::string(names::jointFile), std::string(names::tokenizer)};
    // Downloads run without the lock; the load step takes it.
    ModelHub::loadWithRecovery<bool>(repository, root, required, std::nullopt, DownloadConfig::defaults(),
                                     progressHandler, [&] {
                                         // The lock is taken here, after the files are in place,
                                         // so the engine stays usable during a download. The
                                         // unlocked loader is called because loadModelsFrom()
                                         // would try to take the same lock again.
                                         std::lock_guard lock(mutex_);
                                         loadModelsFromUnlocked(modelDirectory);
                                         // The value carries no information; failure is reported
                                         // by an exception.
                                         return true;
                                     });
}

void StreamingNemotronAsrManager::loadModels() { loadModelsTo(std::nullopt, nullptr, nullptr); }

void StreamingNemotronAsrManager::installModels(Models models, const NemotronStreamingConfig& config) {
    // The tokenizer and the fused model may be missing. Without a tokenizer chunks are still
    // decoded, but pieces and partial transcript are empty, no partial callback is queued and
    // finish() throws. The encoder probe is not run for a set installed this way.
    if (!models.encoder || !models.decoder || !models.joint)
        throw std::invalid_argument("a Nemotron model set needs the encoder, decoder and joint");
    std::lock_guard lock(mutex_);
    installUnlocked(std::move(models), config);
}

void StreamingNemotronAsrManager::installUnlocked(Models models, const NemotronStreamingConfig& config) {
    // Made before any member changes, so an exception here leaves the earlier set and its
    // configuration together.
    auto melExtractor = NemotronMelExtractor::make(config.melFeatures);
    config_ = config;
    melExtractor_ = std::move(melExtractor);
    encoder_ = std::move(models.encoder);
    decoder_ = std::move(models.decoder);
    joint_ = std::move(models.joint);
    decoderJoint_ = std::move(models.decoderJoint);
    tokenizer_ = std::move(models.tokenizer);
    // Has to follow the new configuration, since the shapes of the caches and of the decoder state
    // come from it.
    resetStatesUnlocked();
}

// Renews only what the networks carry from chunk to chunk. Buffered audio, collected tokens and
// the counters are untouched; resetUnlocked() clears those too.
void StreamingNemotronAsrManager::resetStatesUnlocked() {
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    caches.len->data<std::int32_t>()[0] = 1;  // every stream starts with a cache length of 1
    const std::vector<std::int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    auto h = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    auto c = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    // All arrays exist by now, so a failed allocation above leaves the previous state complete
    // instead of half replaced.
    caches_ = {std::move(caches.channel), std::move(caches.time), std::move(caches.len)};
    // With no mel cache the first chunk gets zeros in place of earlier frames.
    melCache_.reset();
    // The blank id stands in for the previous token at the start of a stream.
    decoderState_ = {std::move(h), std::move(c), static_cast<std::int32_t>(config_.blankIdx)};
}

bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() const {
    if (!encoder_ || !caches_.channel || !caches_.time || !caches_.len) throw ASRError::notInitialized();
    auto mel = MLMultiArray::make({1, config_.melFeatures, config_.totalMelFrames}, MLMultiArrayDataType::float32);
    float* values = mel->data<float>();
    // A repeating ramp from 0.10 to 0.26: element 16 is 0.26 and element 17 is back at 0.10. No
    // input value is zero, so all-zero output cannot be put down to empty input.
    for (std::int64_t i = 0; i < mel->count(); ++i) values[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
    const coreml::MLDictionaryFeatureProvider inputs{
        {"mel", mel},
        {"mel_length", StreamingAsrUtils::int32Array(static_cast<std::int32_t>(config_.totalMelFrames), {1})},
        {"cache_channel", caches_.channel},
        {"cache_time", caches_.time},
        {"cache_len", caches_.len}};
    const auto result = encoder_->prediction(inputs);
    const auto encoded = result ? result->multiArrayValue("encoded") : nullptr;
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    // One non-zero element is enough. The caches the encoder returns are ignored, so the probe
    // does not advance the stream.
    for (std::int64_t i = 0; i < encoded->count(); ++i) {
        if (encoded->value(i) != 0.0) return true;
    }
    return false;
}

// MARK: - Stream operations

bool StreamingNemotronAsrManager::modelsLoaded() const { return melExtractor_ && encoder_ && decoder_ && joint_; }

// Needs no loaded models and decodes nothing; the samples wait for processBufferedAudio(),
// process() or finish(). Conversion happens before the lock is taken, so a long buffer does not
// hold up other calls.
void StreamingNemotronAsrManager::appendAudio(const platform::audio::AudioPCMBuffer& buffer) {
    const auto samples = audioConverter_->resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronAsrManager::process(const platform::audio::AudioPCMBuffer& buffer) {
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) {
        // Checked before the samples are added, so a call that fails here leaves no audio behind
        // in the buffer.
        if (!modelsLoaded()) throw ASRError::notInitialized();
        const auto samples = audioConverter_->resampleBuffer(buffer);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        drainChunks(notifications);
    });
    // The return value is always empty; new text arrives through the partial callback or
    // getPartialTranscript().
    return {};
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) {
        if (!modelsLoaded()) throw ASRError::notInitialized();
        drainChunks(notifications);
    });
}

void StreamingNemotronAsrManager::drainChunks(Notifications& notifications) {
    const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
    // Chunks do not overlap; continuity comes from the mel cache and the encoder caches. With
    // chunks of 1000 samples a buffer of 2500 gives two chunks and leaves 500 for later.
    while (audioBuffer_.size() >= chunkSamples) {
        // The span points into the buffer itself, so nothing may add or remove samples until the
        // call returns. The erase comes afterwards: when the chunk throws, its samples stay and
        // the next call tries them again.
        processChunk(std::span<const float>(audioBuffer_).first(chunkSamples), notifications);
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
    }
}

std::string StreamingNemotronAsrManager::finish() {
    std::string text;
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) { text = finishUnlocked(notifications); });
    return text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings() {
    std::pair<std::string, std::vector<TokenTiming>> result;
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) {
        result.first = finishUnlocked(notifications);
        // Copied under the same lock as the text, so a finish() on another thread cannot come
        // between the two.
        result.second = lastFinishTokenTimings_;
    });
    return result;
}

std::string StreamingNemotronAsrManager::finishUnlocked(Notifications& notifications) {
    if (!tokenizer_ || !modelsLoaded()) throw ASRError::notInitialized();
    // Whole chunks go first, so that the remainder handled below is shorter than one chunk.
    drainChunks(notifications);
    if (!audioBuffer_.empty()) {
        // What is left is shorter than a chunk: decode it zero-padded.
        std::vector<float> chunk(audioBuffer_);
        // The padding counts as stream time: the frame base advances by all the encoder frames of
        // the padded chunk, not just by those with audio.
        chunk.resize(static_cast<std::size_t>(config_.chunkSamples()), 0.0f);
        processChunk(chunk, notifications);
        // Cleared only after the chunk succeeded, so a failed finish() can be repeated without
        // losing the tail.
        audioBuffer_.clear();
    }
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    accumulatedTokenTimings_.clear();
    // Caches, decoder state and frame base stay as they are. Audio fed after finish() continues
    // the same stream, with token times counting on, until reset() is called.
    accumulatedTokenIds_.clear();
    return text;
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetUnlocked();
}

void StreamingNemotronAsrManager::resetUnlocked() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    // A failure to make new arrays is logged and not passed on, so the buffers and counters are
    // cleared in any case.
    try {
        resetStatesUnlocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + platform::describe(error));
    }
}

void StreamingNemotronAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    // The function is noexcept, so an exception leaving it would end the program. The releases
    // below run even if the reset throws.
    try {
        resetUnlocked();
    } catch (...) {
    }
    melExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    tokenizer_.reset();
    // From here on decoding throws the not-initialized error until models are loaded or installed
    // again. The configuration and the partial callback are kept for that.
    caches_ = {};
    melCache_.reset();
    decoderState_.h.reset();
    decoderState_.c.reset();
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// MARK: - One chunk

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& mel) const {
    const std::int64_t bins = config_.melFeatures;
    const std::int64_t total = config_.totalMelFrames;
    // Zero-filled, so columns that neither copy below reaches are silent frames. Values lie bin
    // after bin: bin m, frame j is at m * total + j.
    auto input = EncoderCacheManager::createZeroArray({1, bins, total}, MLMultiArrayDataType::float32);
    float* out = input->data<float>();
    if (melCache_) {
        const std::int64_t cached = std::min(melCache_->shape()[2], total);
        for (std::int64_t m = 0; m < bins; ++m)
            for (std::int64_t j = 0; j < cached; ++j)
                out[m * total + j] = static_cast<float>(melCache_->value({0, m, j}));
    }
    const std::int64_t frames = mel.shape()[2];
    // New frames start right after the columns reserved for the cache, and those that do not fit
    // are dropped. With a total of 10, a cache of 3 and 9 new frames, 7 are copied into columns 3
    // to 9.
    const std::int64_t copied = std::min(total - config_.preEncodeCache, frames);
    for (std::int64_t m = 0; m < bins; ++m)
        for (std::int64_t t = 0; t < copied; ++t)
            out[m * total + config_.preEncodeCache + t] = static_cast<float>(mel.value({0, m, t}));
    return input;
}

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& mel) const {
    const std::int64_t bins = config_.melFeatures;
    const std::int64_t frames = mel.shape()[2];
    // Keeps the last frames, or all of them when there are fewer than the cache takes. With 20
    // frames and a cache of 9, columns 11 to 19 are copied. The source is the chunk's own mel,
    // without the frames put in front of it.
    const std::int64_t kept = std::min(frames, config_.preEncodeCache);
    auto cache = MLMultiArray::make({1, bins, kept}, MLMultiArrayDataType::float32);
    float* out = cache->data<float>();
    for (std::int64_t m = 0; m < bins; ++m)
        for (std::int64_t j = 0; j < kept; ++j)
            out[m * kept + j] = static_cast<float>(mel.value({0, m, frames - kept + j}));
    return cache;
}

void StreamingNemotronAsrManager::processChunk(std::span<const float> samples, Notifications& notifications) {
    // The fused model and the tokenizer are not required here; the steps that use them have their
    // own fallback.
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !caches_.channel || !caches_.time || !caches_.len ||
        !decoderState_.h || !decoderState_.c)
        throw ASRError::notInitialized();

    const auto mel = melExtractor_->melSpectrogram(samples);
    const coreml::MLDictionaryFeatureProvider inputs{
        {"mel", prependMelCache(*mel)},
        {"mel_length", StreamingAsrUtils::int32Array(static_cast<std::int32_t>(config_.totalMelFrames), {1})},
        {"cache_channel", caches_.channel},
        {"cache_time", caches_.time},
        {"cache_len", caches_.len}};
    const auto result = encoder_->prediction(inputs);
    if (!result) throw ASRError::processingFailed("Encoder failed to produce output");

    // A cache the encoder did not return stays as it was.
    const auto returned =
        EncoderCacheManager::extractCachesFromOutput(*result, "cache_channel_out", "cache_time_out", "cache_len_out");
    // Held in a local until the commit, because decoding can still throw after the encoder has
    // run.
    EncoderCaches nextCaches{returned.channel ? returned.channel : caches_.channel,
                             returned.time ? returned.time : caches_.time, returned.len ? returned.len : caches_.len};
    const auto encoded = result->multiArrayValue("encoded");
    // The rank check comes before the read of the third axis, which is the number of encoder
    // frames.
    if (!encoded || encoded->rank() < 3 || !StreamingAsrUtils::isFloatArray(*encoded))
        throw ASRError::processingFailed("Encoder failed to produce output");
    auto nextMelCache = extractMelCache(*mel);

    const std::int64_t timeSteps = encoded->shape()[2];
    // A working copy that shares the arrays. decodeFrame() swaps in new arrays and never writes
    // into the old ones, so decoderState_ is unchanged if a later frame throws.
    DecoderState state = decoderState_;
    std::vector<int> emitted;
    std::vector<std::int64_t> frames;
    // Frames have to run in order, since each starts from the state the previous one left. The two
    // lists grow together: frames[i] is the frame that produced emitted[i].
    for (std::int64_t t = 0; t < timeSteps; ++t) decodeFrame(columnAt(*encoded, t), state, emitted, frames, t);

    // The whole chunk succeeded: commit it.
    std::vector<TokenTiming> timings;
    timings.reserve(emitted.size());
    for (std::size_t i = 0; i < emitted.size(); ++i) {
        // With a base of 14 and frame 3 the token runs from 17 * 0.08 = 1.36 s to 1.44 s. Tokens
        // from the same frame share these times.
        const double start = static_cast<double>(absoluteFrameBase_ + frames[i]) * kFrameSeconds;
        // An id the tokenizer does not know gets an empty piece, but its id and times are still
        // recorded.
        const std::string piece = tokenizer_ ? tokenizer_->rawToken(emitted[i]).value_or("") : std::string();
        timings.push_back({piece, emitted[i], start, start + kFrameSeconds, 1.0f});
    }
    caches_ = std::move(nextCaches);
    melCache_ = std::move(nextMelCache);
    decoderState_ = std::move(state);
    // Advanced only after the timings above were computed from the old base; it counts all frames,
    // including those without a token.
    absoluteFrameBase_ += timeSteps;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), emitted.begin(), emitted.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), timings.begin(), timings.end());
    // Queued after the new tokens were added, so the callback gets the whole transcript so far and
    // not just the new part. A chunk without tokens queues nothing.
    if (!emitted.empty() && partialCallback_ && tokenizer_)
        notifications.emplace_back(partialCallback_, tokenizer_->decode(accumulatedTokenIds_));
    processedChunks_ += 1;
}

void StreamingNemotronAsrManager::decodeFrame(const std::shared_ptr<MLMultiArray>& encoderStep, DecoderState& state,
                                              std::vector<int>& emitted, std::vector<std::int64_t>& frames,
                                              std::int64_t frame) const {
    // One frame may yield several tokens. The frame ends at the first blank, or after ten tokens,
    // which keeps a model that never predicts blank from looping forever.
    for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
        auto token = StreamingAsrUtils::int32Array(state.lastToken, {1, 1});
        auto tokenLength = StreamingAsrUtils::int32Array(1, {1});
        std::shared_ptr<MLMultiArray> logits, h, c;
        // The fused model does the work of decoder and joint in one call. Both branches leave
        // logits and the next state in the same variables, so the rest of the loop is shared.
        if (decoderJoint_) {
            const coreml::MLDictionaryFeatureProvider inputs{{"token", token},
                                                             {"token_length", tokenLength},
                                                             {"h_in", state.h},
                                                             {"c_in", state.c},
                                                             {"encoder", encoderStep}};
            const auto out = decoderJoint_->prediction(inputs);
            logits = out ? out->multiArrayValue("logits") : nullptr;
            h = out ? out->multiArrayValue("h_out") : nullptr;
            c = out ? out->multiArrayValue("c_out") : nullptr;
            // The count check guarantees that argmax() below has a result to dereference.
            if (!logits || !h || !c || logits->count() < 1)
                throw ASRError::processingFailed("Fused decoder_joint failed");
        } else {
            const coreml::MLDictionaryFeatureProvider decoderInputs{
                {"token", token}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}};
            const auto decoded = decoder_->prediction(decoderInputs);
            const auto decoderOut = decoded ? decoded->multiArrayValue("decoder_out") : nullptr;
            h = decoded ? decoded->multiArrayValue("h_out") : nullptr;
            c = decoded ? decoded->multiArrayValue("c_out") : nullptr;
            // columnAt() reads the second axis, so an output with fewer than two axes is rejected
            // first.
            if (!decoderOut || !h || !c || decoderOut->rank() < 2 || !StreamingAsrUtils::isFloatArray(*decoderOut))
                throw ASRError::processingFailed("Decoder failed");
            const coreml::MLDictionaryFeatureProvider jointInputs{{"encoder", encoderStep},
                                                                  {"decoder", columnAt(*decoderOut, 0)}};
            const auto joined = joint_->prediction(jointInputs);
            logits = joined ? joined->multiArrayValue("logits") : nullptr;
            if (!logits || logits->count() < 1) throw ASRError::processingFailed("Joint failed");
        }
        const std::int64_t k = *argmax(*logits);
        // The new h and c are dropped along with the blank, so the next frame again starts from
        // the last real token.
        if (k == config_.blankIdx) return;  // the running state stays as it was
        emitted.push_back(static_cast<int>(k));
        frames.push_back(frame);
        // The next round is conditioned on this token and the state that produced it, still
        // against the same encoder frame.
        state = {std::move(h), std::move(c), static_cast<std::int32_t>(k)};
    }
}

}  // namespace ostrelline
