#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/ASR/StreamingAsrManager.hpp"
#include "Ostrelline/ASR/TDT/FrameToken.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/ASR/Unified/UnifiedBatchLayout.hpp"
#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"
#include "Ostrelline/ASR/Unified/UnifiedEncoderPrecision.hpp"
#include "Ostrelline/ASR/Unified/UnifiedMelExtractor.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/Vocabulary/VocabularyBoostingSession.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

class AudioConverter;
struct UnifiedModelSet;

/// The offline Parakeet Unified recognizer: cuts 16 kHz mono audio into
/// windows of just under 15 s overlapping by 2 s, computes each window's
/// log-mel features, encodes it, decodes it greedily from a reset decoder
/// state, merges the windows' tokens at the seams and turns them into text.
/// Also answers `StreamingAsrManager` by buffering audio and transcribing
/// it all at `finish()`. Thread-safe: calls are serialised.
class UnifiedAsrManager final : public StreamingAsrManager {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    /// No configuration selects CPU and Neural Engine with low-precision GPU
    /// accumulation allowed. Loads nothing.
    UnifiedAsrManager(std::shared_ptr<const coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                      UnifiedEncoderPrecision encoderPrecision);
    ~UnifiedAsrManager() override;
    UnifiedAsrManager(const UnifiedAsrManager&) = delete;
    UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

    /// The configuration the encoder is loaded with.
    std::shared_ptr<const coreml::MLModelConfiguration> mlConfiguration() const;
    void setMlConfiguration(std::shared_ptr<const coreml::MLModelConfiguration> configuration);
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    const UnifiedConfig& config() const { return config_; }
    const UnifiedBatchLayout& layout() const { return layout_; }

    /// Loads the encoder of the precision, the decoder, the joint network and
    /// "vocab.json" from a model directory. Everything is loaded first and
    /// installed only when every step succeeded: a failed (re)load leaves the
    /// previous models in place. Load errors are thrown unchanged.
    void loadModelsFrom(const std::filesystem::path& directory);
    /// Loads from the Unified model folder under `directory` (default: the
    /// runtime's models directory) through the model hub, which downloads
    /// missing files (unless offline) and repairs a corrupt cache once; a
    /// given configuration replaces `mlConfiguration()` first. Errors of the
    /// hub and of the load are thrown unchanged.
    void loadModelsTo(std::optional<std::filesystem::path> directory,
                      std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                      DownloadProgressHandler progressHandler);

    /// Rescores every later transcript against `vocabulary`; without
    /// `config` the rescorer uses `VocabularyBoostingSession::itnDefaultConfig()`.
    /// A session that cannot be built leaves the previous one in place and
    /// its error is thrown; a later call replaces the session.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    /// The transcript of 16 kHz mono samples (empty for no samples),
    /// rescored when vocabulary boosting is configured.
    std::string transcribe(std::span<const float> samples);
    /// The transcript of a PCM buffer of any format, converted to 16 kHz mono first.
    std::string transcribe(const platform::audio::AudioPCMBuffer& buffer);
    /// The transcript (rescored as by `transcribe`) and the timings of the
    /// tokens as decoded.
    TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples);

    /// Timings of merged tokens: start = timestamp × secondsPerFrame, one
    /// frame long, each cut back to the next token's start (never before its
    /// own start) and the last clipped to `clipDuration`. Tokens without a
    /// piece are skipped; "▁" becomes a space.
    static std::vector<TokenTiming> tokenTimings(const std::vector<FrameToken>& tokens, double secondsPerFrame,
                                                 const TokenVocabulary& vocabulary, std::optional<double> clipDuration);

    // StreamingAsrManager
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::audio::AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

private:
    std::string transcribeUnlocked(std::span<const float> samples);
    /// The text rescored when a session is configured; never throws for rescoring.
    std::string rescoreIfConfigured(std::string text, const std::vector<TokenTiming>& timings,
                                    std::span<const float> samples) const;
    std::vector<TokenTiming> timingsOf(const std::vector<FrameToken>& merged, std::size_t sampleCount) const;
    std::vector<FrameToken> decodedTokens(std::span<const float> samples, UnifiedModelSet& models);
    std::vector<FrameToken> transcribeWindow(std::span<const float> samples, int chunkStart, int chunkEnd,
                                             UnifiedModelSet& models);
    void resetUnlocked();
    void loadModelsFromUnlocked(const std::filesystem::path& directory);

    mutable std::mutex mutex_;
    AppLogger logger_{"UnifiedOffline"};
    /// Empty until a load succeeds and after cleanup.
    std::unique_ptr<UnifiedModelSet> models_;
    std::shared_ptr<const AudioConverter> audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    PartialTranscriptCallback partialCallback_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::shared_ptr<const coreml::MLModelConfiguration> mlConfiguration_;
};

}  // namespace ostrelline
