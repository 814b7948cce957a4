#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Unified/UnifiedAsrEngine.hpp"
#include "Ostrelline/ASR/Unified/UnifiedStreamingWindower.hpp"
#include "Ostrelline/ASR/Unified/VocabularySegmentBuffer.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/Foundation/WordTiming.hpp"

namespace ostrelline {

/// Live transcription with the streaming Parakeet Unified encoder: every
/// time a chunk plus its look-ahead has arrived, one fixed-size window (left
/// context, chunk, right context) is encoded and its new frames decoded by
/// an RNN-T decoder whose state runs on across windows. Thread-safe: calls
/// are serialised; the partial-transcript callback runs after the engine's
/// lock is released. With vocabulary boosting configured the transcript is
/// rescored from then on segment by segment (about 15 s of audio each; the
/// last word of a segment waits for the next one); text decoded before
/// stays as it is.
class StreamingUnifiedAsrManager final : public UnifiedAsrEngine {
public:
    /// No configuration selects CPU and Neural Engine with low-precision GPU
    /// accumulation allowed. Loads nothing.
    StreamingUnifiedAsrManager(std::shared_ptr<const coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                               UnifiedEncoderPrecision encoderPrecision);
    ~StreamingUnifiedAsrManager() override;
    StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
    StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

    /// Returns and forgets the timings of tokens decoded since the last call.
    std::vector<TokenTiming> consumeTokenTimings();
    /// The same timings, grouped into words.
    std::vector<WordTiming> consumeWordTimings();
    /// Windows processed in this session.
    int processedChunks() const;

    // StreamingAsrManager
    /// "Parakeet Unified 0.6B (<latency>ms)".
    std::string displayName() const override;
    void appendAudio(const platform::audio::AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    std::string getPartialTranscript() const override;

private:
    /// Transcripts to hand to the callback once the lock is released.
    using Notifications = std::vector<std::string>;

    std::string encoderFile() const override;
    std::optional<std::string> hubVariant() const override;
    void loadModelsFromUnlocked(const std::filesystem::path& directory) override;
    void resetUnlocked() override;
    void vocabularyBoostingInstalledUnlocked() override;
    const char* engineName() const override { return "StreamingUnifiedAsrManager"; }
    void drainWindows(bool isFinal, Notifications& notifications);
    void processWindow(const UnifiedStreamingWindower::WindowPlan& plan, Notifications& notifications);
    void trimSamples();
    void maybeRescoreSegment(bool force, Notifications& notifications);
    std::string currentTranscript() const;
    void notify(const Notifications& notifications, const PartialTranscriptCallback& callback) const;

    std::vector<float> samples_;
    std::int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::vector<int> accumulatedTokenIds_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    int processedChunks_ = 0;
    /// Once vocabulary boosting is configured, decoded text goes through
    /// `vocabSegments_` instead of `transcriptCache_`.
    VocabularySegmentBuffer vocabSegments_;
};

}  // namespace ostrelline
