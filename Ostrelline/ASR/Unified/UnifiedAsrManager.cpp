// The offline Parakeet Unified recognizer: windows, encoding, greedy decoding and the merge at the seams.
#include "Ostrelline/ASR/Unified/UnifiedAsrManager.hpp"

#include <algorithm>
#include <utility>

#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"
#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/ASR/Unified/UnifiedModels.hpp"
#include "Ostrelline/ASR/Unified/UnifiedRnntDecoder.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"

namespace ostrelline {

using coreml::MLModelConfiguration;

namespace {
// Turns a whole recording into text in one pass: the layout gives window starts, each window is
// encoded and decoded on its own, and the resulting tokens are merged into one list in global
// frame numbers. That list yields both the text and the timings, and the timings feed the optional
// rescoring. The streaming interface only buffers samples until finish() sends them down the same
// path. The decoder and buffers are shared state, so methods named Unlocked, and the helpers they
// call, rely on the caller holding the mutex. Models must be loaded before transcribing.
ChunkProcessor::Vocabulary orderedVocabulary(const TokenVocabulary& vocabulary) {
    return ChunkProcessor::Vocabulary(vocabulary.begin(), vocabulary.end());
}
}  // namespace

UnifiedAsrManager::UnifiedAsrManager(std::shared_ptr<const MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : UnifiedAsrEngine(std::move(configuration), config, encoderPrecision, "UnifiedOffline"), layout_{config} {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

void UnifiedAsrManager::setMlConfiguration(std::shared_ptr<const MLModelConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    // Null is ignored. A new configuration takes effect at the next load; an encoder already
    // loaded is left as it is.
    if (configuration) mlConfiguration_ = std::move(configuration);
}

std::string UnifiedAsrManager::encoderFile() const {
    return ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_);
}

std::optional<std::string> UnifiedAsrManager::hubVariant() const {
    return encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
}

void UnifiedAsrManager::loadModelsFromUnlocked(const std::filesystem::path& directory) {
    logger_.info("Loading Parakeet Unified offline CoreML models from " + directory.string() + "...");
    // The 15 * sampleRate length, 240,000 samples at 16 kHz, has to agree with the buffer that
    // transcribeWindow fills.
    auto models = UnifiedModelSet::load(directory, encoderFile(), encoderPrecision_, mlConfiguration_, config_, 15 * config_.sampleRate, logger_);
    // Every step succeeded: install the new set whole.
    models_ = std::make_unique<UnifiedModelSet>(std::move(models));
    logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return transcribeUnlocked(samples);
}

std::string UnifiedAsrManager::transcribe(const platform::audio::AudioPCMBuffer& buffer) {
    // Conversion needs only the converter, so it is done before locking and does not hold up other
    // calls.
    const auto samples = audioConverter_->resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    return transcribeUnlocked(samples);
}

namespace {
std::vector<int> tokenIds(const std::vector<FrameToken>& tokens) {
    std::vector<int> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) ids.push_back(token.token);
    return ids;
}
}  // namespace

std::string UnifiedAsrManager::transcribeUnlocked(std::span<const float> samples) {
    // Checked before the audio is looked at, so even an empty recording throws when no models are
    // loaded.
    if (!models_) throw ASRError::notInitialized();
    const auto merged = decodedTokens(samples, *models_);
    std::string text = models_->tokenizer->decode(tokenIds(merged));
    // Timings are only needed for rescoring, so without a session they are not computed.
    if (!vocabularyBoosting_) return text;
    return rescoreIfConfigured(std::move(text), timingsOf(merged, samples.size()), samples);
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (!models_) throw ASRError::notInitialized();
    const auto merged = decodedTokens(samples, *models_);
    auto timings = timingsOf(merged, samples.size());
    // The timings still describe the decoded tokens, so after rescoring the text may contain words
    // that differ from them.
    std::string text = rescoreIfConfigured(models_->tokenizer->decode(tokenIds(merged)), timings, samples);
    return {std::move(text), std::move(timings)};
}

std::vector<TokenTiming> UnifiedAsrManager::timingsOf(const std::vector<FrameToken>& merged,
                                                      std::size_t sampleCount) const {
    // The cast avoids integer division, which would give 0; with 1280 samples at 16 kHz a frame
    // lasts 0.08 s.
    const double secondsPerFrame = static_cast<double>(config_.frameSamples) / config_.sampleRate;
    const double clip = static_cast<double>(sampleCount) / config_.sampleRate;
    return tokenTimings(merged, secondsPerFrame, models_->tokenizer->vocabulary(), clip);
}

std::string UnifiedAsrManager::rescoreIfConfigured(std::string text, const std::vector<TokenTiming>& timings,
                                                   std::span<const float> samples) const {
    if (!vocabularyBoosting_) return text;
    auto output = vocabularyBoosting_->rescore(text, timings, samples);
    // When the rescorer returns nothing, the decoded text is passed on unchanged.
    return output ? std::move(output->text) : std::move(text);
}

std::vector<FrameToken> UnifiedAsrManager::decodedTokens(std::span<const float> samples, UnifiedModelSet& models) {
    ChunkProcessor processor;
    processor.totalSamples = static_cast<int>(samples.size());
    // Matches the overlap of layout_, which is 32,000 samples at 16 kHz; change both together.
    processor.overlapSeconds = 2.0;
    processor.melContextSamples = 1280;
    processor.noMelWarmupPrefixFrames = 0;

    const auto vocabulary = orderedVocabulary(models.tokenizer->vocabulary());
    // Both lookup sets depend only on the vocabulary, so they are built once and reused at every
    // seam.
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

    const int total = static_cast<int>(samples.size());
    const int window = layout_.windowSamples();
    std::vector<FrameToken> merged;
    // For 400,000 samples at 16 kHz the starts are 0 and 207,360, giving windows 0 to 239,360 and
    // 207,360 to 400,000; the last one is simply shorter.
    for (const int start : layout_.chunkStarts(total)) {
        const int end = std::min(total, start + window);
        auto tokens = transcribeWindow(samples, start, end, models);
        // While nothing has been decoded yet, as after silent opening windows, the tokens are
        // taken over directly, so a merge always has earlier tokens on its left side.
        merged = merged.empty() ? std::move(tokens) : processor.mergeChunks(merged, tokens, spliceSafe, caseVariants);
    }
    // Several tokens can share one frame, and the stable sort keeps them in their existing order,
    // on which the text depends.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const FrameToken& a, const FrameToken& b) { return a.timestamp < b.timestamp; });
    return processor.collapseSeamWordDuplicates(merged, vocabulary);
}

std::vector<FrameToken> UnifiedAsrManager::transcribeWindow(std::span<const float> samples, int chunkStart,
                                                            int chunkEnd, UnifiedModelSet& models) {
    const int validCount = chunkEnd - chunkStart;
    // The buffer has a fixed length, and the unused tail stays zero. A full window at 16 kHz fills
    // 239,360 of 240,000 samples; the real count goes to the feature step separately.
    std::vector<float> buffer(static_cast<std::size_t>(15) * static_cast<std::size_t>(config_.sampleRate), 0.0f);
    const int copied = std::clamp(validCount, 0, static_cast<int>(buffer.size()));
    std::copy_n(samples.begin() + chunkStart, copied, buffer.begin());

    const auto output = runUnifiedEncoder(*models.encoder, models.mel.features(buffer, copied));
    // Each window starts from a fresh decoder state, because it re-reads the overlap and must not
    // continue from the end of the previous window.
    models.rnntDecoder->reset();
    const auto emissions =
        models.rnntDecoder->decode(*output.encoded, 0, output.validFrames, chunkStart / config_.frameSamples);

    std::vector<FrameToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& emission : emissions) tokens.push_back({emission.token, emission.frame, emission.prob, 0});
    return tokens;
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<FrameToken>& tokens, double secondsPerFrame,
                                                         const TokenVocabulary& vocabulary,
                                                         std::optional<double> clipDuration) {
    std::vector<TokenTiming> timings;
    for (const auto& token : tokens) {
        const auto piece = vocabulary.find(token.token);
        // A skipped token also leaves the end of the previous timing untouched.
        if (piece == vocabulary.end()) continue;
        const double start = static_cast<double>(token.timestamp) * secondsPerFrame;
        // With 0.08 s frames, two tokens on frame 10 both start at 0.80 s, so the first is cut
        // from 0.88 to 0.80 and has zero length. The max keeps an end from falling before its own
        // start if timestamps go backwards.
        if (!timings.empty() && timings.back().endTime > start)
            timings.back().endTime = std::max(start, timings.back().startTime);
        timings.push_back(
            {unifiedTokenText(piece->second), token.token, start, start + secondsPerFrame, token.confidence});
    }
    // The last frame may be only partly filled: in a 1.00 s clip a token on frame 12 would span
    // 0.96 to 1.04 s and is cut to 1.00.
    if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration)
        timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
    return timings;
}

std::string UnifiedAsrManager::displayName() const { return "Parakeet Unified 0.6B (offline 15s batch)"; }

void UnifiedAsrManager::appendAudio(const platform::audio::AudioPCMBuffer& buffer) {
    const auto samples = audioConverter_->resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

// Does nothing, because decoding waits for the complete recording in finish().
void UnifiedAsrManager::processBufferedAudio() {}

std::string UnifiedAsrManager::finish() {
    PartialTranscriptCallback callback;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // If this throws, the buffered audio and the previous transcript are kept and the callback
        // is not run.
        text = transcribeUnlocked(bufferedSamples_);
        bufferedSamples_.clear();
        lastTranscript_ = text;
        callback = partialCallback_;
    }
    // Called on a copy after the lock is released, so the callback can call back into this object
    // without deadlocking.
    if (callback) callback(text);
    return text;
}

void UnifiedAsrManager::resetUnlocked() {
    bufferedSamples_.clear();
    lastTranscript_.clear();
    if (models_) models_->rnntDecoder->reset();
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    // Holds the result of the last finish(), and is empty before that or after a reset; direct
    // transcribe calls do not change it.
    return lastTranscript_;
}

}  // namespace ostrelline
