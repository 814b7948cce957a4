// The multilingual Nemotron streaming engine: construction, read-outs,
// language and prompt, state reset and the stream operations.
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

#include <exception>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/Streaming/EncoderCacheManager.hpp"
#include "Ostrelline/Streaming/NemotronMetadataValues.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

using coreml::MLModelConfiguration;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

}  // namespace

// The first token and prompt come from the default config_, which is declared before both members
// and so is initialised before them. Without a given configuration, the default one for CPU and
// Neural Engine is made here.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::shared_ptr<const MLModelConfiguration> configuration)
    : logger_("NemotronMultilingualStreaming"),
      audioConverter_(std::make_shared<AudioConverter>()),
      lastToken_(static_cast<std::int32_t>(config_.blankIdx)),
      currentPromptId_(static_cast<std::int32_t>(config_.defaultPromptId)),
      mlConfiguration_(configuration ? std::move(configuration)
                                     : MLModelConfigurationUtils::defaultConfiguration(
                                           coreml::MLComputeUnits::cpuAndNeuralEngine)) {}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// MARK: - Read-outs

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    // The copy is made while the lock is held, so a caller gets one consistent configuration even
    // when another thread is loading models.
    std::lock_guard lock(mutex_);
    return config_;
}

std::shared_ptr<const MLModelConfiguration> StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(mutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool enabled) {
    std::lock_guard lock(mutex_);
    appendTerminalPunctuation_ = enabled;
}

// Pasting an underscore onto the name ties each getter to its field, so prepNanos() returns
// prepNanos_. A counter read here must therefore have a field of exactly that name.
#define VELMORA_MULTILINGUAL_READOUT(type, name)                    \
    type StreamingNemotronMultilingualAsrManager::name() const {   \
        std::lock_guard lock(mutex_);                              \
        return name##_;                                            \
    }
VELMORA_MULTILINGUAL_READOUT(std::uint64_t, prepNanos)
VELMORA_MULTILINGUAL_READOUT(std::uint64_t, encNanos)
VELMORA_MULTILINGUAL_READOUT(std::uint64_t, decNanos)
VELMORA_MULTILINGUAL_READOUT(std::int64_t, chunkCount)
VELMORA_MULTILINGUAL_READOUT(std::int64_t, vadSkipCount)
VELMORA_MULTILINGUAL_READOUT(std::int64_t, specWindowsTotal)
VELMORA_MULTILINGUAL_READOUT(std::int64_t, specWindowsAllBlank)
VELMORA_MULTILINGUAL_READOUT(std::int64_t, specWindowsHitNonBlank)
#undef VELMORA_MULTILINGUAL_READOUT

// MARK: - Carried state

void StreamingNemotronMultilingualAsrManager::resetStates() {
    // The mutex is not recursive, so a method holding it must call the Unlocked variant; calling a
    // public method from inside would deadlock.
    std::lock_guard lock(mutex_);
    resetStatesUnlocked();
}

void StreamingNemotronMultilingualAsrManager::resetStatesUnlocked() {
    // Everything is made first, so a failed allocation changes nothing.
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    // Stays empty without an encoder or with one that declares no states, and the move below then
    // also drops a state left by an earlier encoder.
    std::shared_ptr<coreml::MLState> state;
    if (encoder_ && !encoder_->modelDescription().states.empty()) state = encoder_->makeState();
    // Both recurrent arrays share the shape layers, batch of one, hidden size, as the
    // configuration gives it.
    const std::vector<std::int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    auto h = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    auto c = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);

    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    // A state belongs to the encoder that made it; a stateless encoder keeps none.
    encoderState_ = std::move(state);
    cacheLen_->data<std::int32_t>()[0] = 1;  // a stream starts with a cache length of 1
    melCache_.reset();
    // The prefetched results were computed ahead for the old stream, from its audio and caches.
    // Keeping them would let the next chunk continue that stream after the reset.
    prefetchedMel_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    prefetchedCacheChannel_.reset();
    prefetchedCacheTime_.reset();
    prefetchedCacheLen_.reset();
    hState_ = std::move(h);
    cState_ = std::move(c);
    // With zero state and the blank as last token the decoder starts as if nothing had been
    // emitted. A forced prefix has to be applied after this point, or these lines would wipe it
    // out.
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

// MARK: - Language and prompt

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
    std::lock_guard lock(mutex_);
    // The range is checked before the cast, because a narrowed id would silently select another
    // prompt. Only the prompt changes here: the language code used by the forced prefix stays what
    // setLanguage last stored.
    if (!NemotronMetadataValues::fitsInt32(promptId)) {
        logger_.error("Prompt id " + std::to_string(promptId) + " does not fit in 32 bits; keeping " +
                      std::to_string(currentPromptId_));
        return;
    }
    currentPromptId_ = static_cast<std::int32_t>(promptId);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(mutex_);
    return currentPromptId_;
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& languageCode) {
    std::lock_guard lock(mutex_);
    // The prompt and the code are stored before any seeding, so a seed that fails still leaves the
    // new language in force for the prompt.
    const std::int64_t id = config_.promptId(languageCode);
    // Every prompt of a loaded configuration fits in 32 bits.
    currentPromptId_ = static_cast<std::int32_t>(id);
    currentLanguageCode_ = languageCode;
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + languageCode.value_or("auto"));
    // The seed is applied to the running stream: the tag goes through the decoder on top of its
    // current state, and tokens already accumulated stay.
    if (!useForcedPrefix_) return;
    try {
        applyForcedPrefixIfNeededUnlocked();
    } catch (const std::exception& error) {
        logger_.error("Forced prefix seeding failed: " + platform::describe(error));
    }
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard lock(mutex_);
    useForcedPrefix_ = enabled;
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    if (!enabled) return;
    try {
        // Does nothing until a language, a tokenizer, the bare decoder and its state are all
        // present. The flag stays on, so a later setLanguage or reset tries again.
        applyForcedPrefixIfNeededUnlocked();
    } catch (const std::exception& error) {
        logger_.error("Forced prefix seeding failed: " + platform::describe(error));
    }
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(mutex_);
    return useForcedPrefix_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(mutex_);
    return firstDetectedLanguage_;
}

void StreamingNemotronMultilingualAsrManager::recordDetectedLanguage(const std::string& language) {
    // The first language wins until resetUnlocked clears it, whether it came from the forced
    // prefix or from a decoded tag.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = language;
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeededUnlocked() {
    // Seeding runs the bare decoder, so an engine holding only a fused model skips it silently, as
    // does one set to automatic language.
    if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
    const std::string& code = *currentLanguageCode_;
    // The match is exact, case included: code "en-US" needs a tag piece "<en-US>", and "en-us"
    // would not find it.
    const auto tag = tokenizer_->langTagTokenId(code);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
        return;
    }
    auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    token->data<std::int32_t>()[0] = *tag;
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = 1;
    // The tag is fed like an ordinary previous token, one token of length 1, together with the
    // state carried so far.
    const coreml::MLDictionaryFeatureProvider inputs{
        {"token", token}, {"token_length", length}, {"h_in", hState_}, {"c_in", cState_}};
    const auto output = decoder_->prediction(inputs);
    auto h = output ? output->multiArrayValue("h_out") : nullptr;
    auto c = output ? output->multiArrayValue("c_out") : nullptr;
    // Both arrays are checked before either is stored, so an incomplete answer cannot pair a new h
    // with an old c.
    if (!h || !c) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    hState_ = std::move(h);
    cState_ = std::move(c);
    // The last token has to match the state just produced, since the next decoder step takes both
    // as its input.
    lastToken_ = static_cast<std::int32_t>(*tag);
    // The seeded tag is not added to the accumulated ids, so decoding them would never report it;
    // the language is recorded directly instead.
    recordDetectedLanguage(code);
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + code);
}

// MARK: - Stream

bool StreamingNemotronMultilingualAsrManager::hasDecodePath() const {
    // Any one fused model is enough, but the bare decoder and joint count only as a pair.
    return decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_);
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::audio::AudioPCMBuffer& buffer) {
    // Conversion happens before the lock is taken, so a long buffer does not hold up other
    // callers. Concurrent calls are therefore buffered in the order they get the lock, not the
    // order they started.
    const auto samples = audioConverter_->resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::audio::AudioPCMBuffer& buffer) {
    const auto samples = audioConverter_->resampleBuffer(buffer);
    return process(std::span<const float>(samples));
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) {
        // Thrown before the insert below, so a refused call leaves the audio buffer as it was and
        // its samples can be passed again once models are loaded.
        if (!melExtractor_ || !encoder_ || !hasDecodePath()) throw ASRError::notInitialized();
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        drainChunksUnlocked(notifications);
    });
    return {};
}

void StreamingNemotronMultilingualAsrManager::drainChunksUnlocked(Notifications& notifications) {
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    // The offset marks the consumed prefix, so only samples after it count. With a chunk of 100
    // samples and 250 unread, two chunks are processed and 50 samples wait for more audio or
    // finish.
    while (audioBuffer_.size() - audioBufferOffset_ >= chunk) {
        const std::span<const float> buffered(audioBuffer_);
        std::optional<std::span<const float>> next;
        // The loop condition ensures that the subtraction cannot wrap below zero. The following
        // chunk is handed over only when complete; with 250 unread samples and a chunk of 100, the
        // first pass has one and the second has none.
        if (audioBuffer_.size() - audioBufferOffset_ - chunk >= chunk)
            next = buffered.subspan(audioBufferOffset_ + chunk, chunk);
        // The offset moves only after this returns. If it throws, the chunk is still unread and
        // the next drain starts with it again.
        processChunk(buffered.subspan(audioBufferOffset_, chunk), next, notifications);
        audioBufferOffset_ += chunk;
        // The consumed prefix goes once more than 16 chunks have been consumed.
        if (audioBufferOffset_ > 16 * chunk) {
            // Erasing shifts all remaining samples, so it is done after every 17th chunk rather
            // than after each one. The spans above point into this buffer, which is why they are
            // rebuilt on each pass.
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
            audioBufferOffset_ = 0;
        }
    }
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    std::string text;
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) { text = finishUnlocked(notifications); });
    return text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    std::pair<std::string, std::vector<TokenTiming>> result;
    StreamingAsrUtils::runNotifying(mutex_, notificationDelivery_, [&](Notifications& notifications) {
        result.first = finishUnlocked(notifications);
        // Copied in the same locked operation as the finish itself, so another thread cannot close
        // a further utterance in between and replace the timings.
        result.second = lastFinishTokenTimings_;
    });
    return result;
}

std::string StreamingNemotronMultilingualAsrManager::finishUnlocked(Notifications& notifications) {
    // Unlike process, this also requires the tokenizer, because the ids have to become text. The
    // check comes before draining, so nothing is consumed when it fails.
    if (!tokenizer_ || !melExtractor_ || !encoder_ || !hasDecodePath()) throw ASRError::notInitialized();
    // Every complete chunk first, then the rest as one zero-padded chunk.
    drainChunksUnlocked(notifications);
    // After the drain less than one chunk is left. When the audio ended exactly on a chunk
    // boundary nothing is left, and no chunk of pure padding is run.
    if (audioBuffer_.size() > audioBufferOffset_) {
        std::vector<float> last(audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_),
                                audioBuffer_.end());
        // With a chunk of 100 samples and 50 left over, 50 zeros are added. The padding goes into
        // a copy, so the buffer still holds only real audio if the next call throws.
        last.resize(static_cast<std::size_t>(config_.chunkSamples()), 0.0f);
        processChunk(last, std::nullopt, notifications);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    }
    const auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    // A language recorded earlier in the stream, by a seed or a partial transcript, takes
    // precedence over the tag found here. It also carries over to later utterances, which may
    // contain no tag.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    lastFinishTokenCount_ = static_cast<std::int64_t>(accumulatedTokenIds_.size());
    lastFinishDetectedLanguage_ = firstDetectedLanguage_;
    // Counts chunks since the last reset, not since the last finish, whereas the token count
    // covers only the utterance just closed.
    lastFinishProcessedChunks_ = processedChunks_;
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    accumulatedTokenIds_.clear();
    // A moved-from vector has unspecified contents, so it is cleared explicitly before the next
    // utterance adds to it.
    accumulatedTokenTimings_.clear();
    if (!appendTerminalPunctuation_) return decoded.text;
    return tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_);
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(mutex_);
    return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) return {};
    auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    // Reading the partial transcript can thus fix the language that detectedLanguage reports,
    // which is why this method is not const.
    if (decoded.detectedLanguage) recordDetectedLanguage(*decoded.detectedLanguage);
    return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                            const std::optional<std::string>& language) {
    const std::string trimmed = platform::text::trimmingWhitespaceAndNewlines(text);
    // Blank text goes back untrimmed; in every other case the result is built from the trimmed
    // text.
    if (trimmed.empty()) return text;
    const auto characters = platform::text::graphemes(trimmed);
    // The rest is cut at the byte length of the original first grapheme, because uppercasing may
    // change its length. "hello" becomes "Hello", and a first letter of several bytes is not
    // split.
    std::string result = platform::text::uppercased(characters.front()) + trimmed.substr(characters.front().size());
    // The marks outside ASCII are written as UTF-8 bytes and compared with the whole last
    // grapheme, so a match never rests on part of a character.
    for (const char* terminal : {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xE2\x80\xA6"}) {
        if (characters.back() == terminal) return result;
    }
    // A prefix test, so regional codes such as "zh-CN" count too. Without a language the ASCII
    // full stop is used.
    const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
    return result + (cjk ? "\xE3\x80\x82" : ".");
}

void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetUnlocked();
}

void StreamingNemotronMultilingualAsrManager::resetUnlocked() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    audioBufferOffset_ = 0;
    // Cleared before the seeding below, which records the forced language again; the other order
    // would lose it.
    firstDetectedLanguage_.reset();
    try {
        // The state is renewed before the seed so that the tag is the first token the fresh
        // decoder sees. An error is only logged, because reset promises not to throw.
        resetStatesUnlocked();
    } catch (const std::exception& error) {
        logger_.error("Failed to reset states: " + platform::describe(error));
    }
    if (!useForcedPrefix_) return;
    try {
        applyForcedPrefixIfNeededUnlocked();
    } catch (const std::exception& error) {
        logger_.error("Forced prefix seeding failed: " + platform::describe(error));
    }
}

void StreamingNemotronMultilingualAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    try {
        // Runs while the models are still held, since renewing the state may ask the encoder for
        // one and seeding runs the decoder. Whatever it throws is swallowed so that the models are
        // released regardless.
        resetUnlocked();
    } catch (...) {
    }
    clearModelsUnlocked();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// Drops only this engine's references, so engines sharing the same preload keep their models and
// tokenizer. The configuration, prompt, language and callback stay; process and finish throw
// notInitialized until models are loaded again.
void StreamingNemotronMultilingualAsrManager::clearModelsUnlocked() {
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    decoderJointArgmax_.reset();
    decoderJointNoEncProj_.reset();
    jointNoEncProjBatched_.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    encoderState_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    for (PredictionOptions* options :
         {&encoderPredictionOptions_, &decoderPredictionOptions_, &jointPredictionOptions_,
          &decoderJointPredictionOptions_, &decoderJointArgmaxPredictionOptions_,
          &decoderJointNoEncProjPredictionOptions_, &jointNoEncProjBatchedPredictionOptions_})
        options->reset();
    // This answer came from the decoder being released, so it must not be reused with the next
    // one.
    speculativeStep_.reset();
    // The step buffers are released along with the prefetched arrays, as their shapes may not suit
    // the models loaded next.
    for (auto* array : {&encoderStepBuf_, &encoderProjStepBuf_, &encProjReusable_, &encProjBatchReusable_,
                        &tokenInputBuf_, &tokenLenBuf_, &prefetchedEncoded_, &prefetchedEncoderProj_,
                        &prefetchedCacheChannel_, &prefetchedCacheTime_, &prefetchedCacheLen_, &prefetchedMel_})
        array->reset();
}

}  // namespace ostrelline
