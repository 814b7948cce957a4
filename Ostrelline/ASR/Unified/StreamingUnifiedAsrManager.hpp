#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ASR/StreamingAsrManager.hpp"
#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"
#include "Ostrelline/ASR/Unified/UnifiedEncoderPrecision.hpp"
#include "Ostrelline/ASR/Unified/UnifiedMelExtractor.hpp"
#include "Ostrelline/ASR/Unified/UnifiedStreamingWindower.hpp"
#include "Ostrelline/ASR/Unified/VocabularySegmentBuffer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/Foundation/WordTiming.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/Vocabulary/VocabularyBoostingSession.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

class AudioConverter;
struct UnifiedModelSet;

/// Live transcription with the streaming Parakeet Unified encoder: every
/// time a chunk plus its look-ahead has arrived, one fixed-size window (left
/// context, chunk, right context) is encoded and its new frames decoded by
/// an RNN-T decoder whose state runs on across windows. Thread-safe: calls
/// are serialised; the partial-transcript callback runs after the engine's
/// lock is released.
class StreamingUnifiedAsrManager final : public StreamingAsrManager {
public:
    /// No configuration selects CPU and Neural Engine with low-precision GPU
    /// accumulation allowed. Loads nothing.
    StreamingUnifiedAsrManager(std::shared_ptr<const coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                               UnifiedEncoderPrecision encoderPrecision);
    ~StreamingUnifiedAsrManager() override;
    StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
    StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    std::shared_ptr<const coreml::MLModelConfiguration> mlConfiguration() const;

    /// Loads the streaming encoder of the precision and context, the decoder,
    /// the joint network and "vocab.json" from a model directory; the new
    /// set is installed only when every step succeeded.
    void loadModelsFrom(const std::filesystem::path& directory);
    /// Loads from the Unified model folder under `directory` (default: the
    /// runtime's models directory) through the model hub, which downloads
    /// missing files (unless offline) and repairs a corrupt cache once; a
    /// given configuration replaces `mlConfiguration()` first. Errors of the
    /// hub and of the load are thrown unchanged.
    void loadModelsTo(std::optional<std::filesystem::path> directory,
                      std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                      DownloadProgressHandler progressHandler);

    /// Rescores the transcript against `vocabulary` from now on, segment by
    /// segment (about 15 s of audio each; the last word of a segment waits
    /// for the next one). Without `config` the rescorer uses
    /// `VocabularyBoostingSession::itnDefaultConfig()`. Text decoded so far
    /// stays as it is. A session that cannot be built changes nothing and
    /// its error is thrown.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    /// Returns and forgets the timings of tokens decoded since the last call.
    std::vector<TokenTiming> consumeTokenTimings();
    /// The same timings, grouped into words.
    std::vector<WordTiming> consumeWordTimings();
    /// Windows processed in this session.
    int processedChunks() const;

    // StreamingAsrManager
    /// "Parakeet Unified 0.6B (<latency>ms)".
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
    /// Transcripts to hand to the callback once the lock is released.
    using Notifications = std::vector<std::string>;

    void loadModelsFromUnlocked(const std::filesystem::path& directory);
    void drainWindows(bool isFinal, Notifications& notifications);
    void processWindow(const UnifiedStreamingWindower::WindowPlan& plan, Notifications& notifications);
    void trimSamples();
    void maybeRescoreSegment(bool force, Notifications& notifications);
    void resetUnlocked();
    std::string currentTranscript() const;
    void notify(const Notifications& notifications, const PartialTranscriptCallback& callback) const;

    mutable std::mutex mutex_;
    AppLogger logger_{"UnifiedStreaming"};
    /// Empty until a load succeeds and after cleanup.
    std::unique_ptr<UnifiedModelSet> models_;
    std::shared_ptr<const AudioConverter> audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    std::vector<float> samples_;
    int samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::vector<int> accumulatedTokenIds_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    int processedChunks_ = 0;
    /// Set once vocabulary boosting is configured; decoded text then goes
    /// through `vocabSegments_` instead of `transcriptCache_`.
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    VocabularySegmentBuffer vocabSegments_;
    std::shared_ptr<const coreml::MLModelConfiguration> mlConfiguration_;
};

}  // namespace ostrelline
