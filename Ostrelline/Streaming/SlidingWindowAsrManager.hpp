#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/Streaming/SlidingWindowAsrConfig.hpp"
#include "Ostrelline/Streaming/SlidingWindowAsrEngine.hpp"
#include "Ostrelline/Streaming/SlidingWindowAsrError.hpp"
#include "Ostrelline/Streaming/SlidingWindowTranscriptionUpdate.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Channel.hpp"

namespace ostrelline {

class AudioConverter;

/// Transcribes one live source with the offline TDT engine over overlapping
/// windows: a centre chunk with left and right context (at most 15 s),
/// decoded with a decoder state carried from window to window, the tokens a
/// window repeats from the previous one cut away. It keeps a confirmed text
/// that no longer changes and a volatile text the next windows extend, and
/// publishes one update per decoded window to its current subscriber.
///
/// Made with `create` and held by `std::shared_ptr`: the recognition task
/// is a thread that holds the manager only while it works on an input, so
/// dropping the last outside reference ends the stream. The state lock is never held across an
/// engine call, a rescoring or a join, and updates are published outside
/// it. Every stream has a generation number: a window whose stream was
/// reset or cleaned up while it decoded drops its results.
class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
public:
    using Updates = platform::Channel<SlidingWindowTranscriptionUpdate>;

    /// The configuration is checked only when a stream starts.
    static std::shared_ptr<SlidingWindowAsrManager> create(SlidingWindowAsrConfig config);
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    /// Builds a rescoring session for confirmed windows (replacing an
    /// earlier one); its failure is thrown and the earlier session stays.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    /// Installs a rescorer directly.
    void setRescorer(std::shared_ptr<const SlidingWindowRescorer> rescorer);

    /// Downloads (when needed) and loads the v3 int8 model set, then `loadModels`.
    void loadModelsTo(std::optional<std::filesystem::path> directory, DownloadProgressHandler progressHandler);
    /// A new engine over `models` (the set's models are shared, not copied).
    void loadModels(const AsrModels& models);
    /// Uses `engine` from now on (replacing any earlier one).
    void setEngine(std::shared_ptr<SlidingWindowAsrEngine> engine);

    /// Validates the configuration (its error is thrown), needs an engine
    /// (`ASRError.notInitialized`), then starts the recognition task with a
    /// fresh decoder state; an earlier task is stopped after its current
    /// input and joined first, and what it left buffered or queued is
    /// decoded by the new one.
    void startStreaming(AudioSource source);
    /// Queues a buffer for the recognition task; dropped after `finish()` or `cancel()`.
    void streamAudio(const platform::audio::AudioPCMBuffer& buffer);
    /// A new update stream, which becomes the only subscriber.
    std::shared_ptr<Updates> transcriptionUpdates();
    /// Closes the input, waits for the task to decode and flush it, and
    /// returns the final text. Throws the last window error when every
    /// window failed.
    std::string finish();
    /// Starts a new stream timeline: texts, tokens, buffers and counters
    /// emptied, a fresh decoder state when an engine is there. Never throws.
    void reset();
    /// `cancel()`, then the engine is cleaned up and released.
    void cleanup();
    /// Closes the input, cancels the task (without waiting) and finishes the
    /// subscriber's stream.
    void cancel();

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    const SlidingWindowAsrConfig& config() const { return config_; }
    std::int64_t processedChunks() const;
    std::int64_t failedWindowCount() const;
    std::optional<SlidingWindowAsrError> lastWindowError() const;
    std::vector<int> accumulatedTokens() const;
    std::vector<int> accumulatedTokenTimestamps() const;
    bool hasEngine() const;
    /// Samples received since construction or the last reset.
    std::int64_t receivedSamples() const;

    /// Frames unchanged when empty or when windowStartSample / 1280 is 0,
    /// else each plus that frame offset.
    static std::vector<int> applyGlobalFrameOffset(const std::vector<int>& frames, std::int64_t windowStartSample);

private:
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config);

    /// An input item; none only wakes the task to look at its cancellation.
    using Input = std::optional<platform::audio::AudioPCMBuffer>;

    /// `stop` ends the task at its next input without flushing (a new stream
    /// takes over the buffer); `token` cancels it.
    static void runRecognition(const std::weak_ptr<SlidingWindowAsrManager>& manager,
                               const std::shared_ptr<platform::Channel<Input>>& input,
                               const platform::CancellationToken& token, const platform::CancellationToken& stop);
    void appendSamplesAndProcess(std::span<const float> samples, const platform::CancellationToken& token);
    void flushRemaining(const platform::CancellationToken& token);
    /// False when the window was cancelled: it is not consumed.
    bool processWindow(std::vector<float> window, std::int64_t windowStartSample, bool isLastChunk,
                       const platform::CancellationToken& token);
    /// Drops buffered samples before the next window's left context.
    void discardConsumedUnlocked();
    void updateTranscriptionStateUnlocked(const std::string& text, float confidence, bool shouldConfirm);
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    /// A fresh decoder state for `engine` (stops the process when it cannot be made).
    static TdtDecoderState freshDecoderState(const SlidingWindowAsrEngine& engine);
    double receivedSecondsUnlocked() const;

    const SlidingWindowAsrConfig config_;
    AppLogger logger_;
    std::shared_ptr<const AudioConverter> audioConverter_;
    const std::shared_ptr<platform::Channel<Input>> input_;

    mutable std::mutex mutex_;
    std::shared_ptr<Updates> updateContinuation_;
    std::shared_ptr<SlidingWindowAsrEngine> engine_;
    std::thread recognizer_;
    platform::CancellationToken recognizerToken_;
    platform::CancellationToken recognizerStop_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int> accumulatedTokens_;
    std::vector<int> accumulatedTokenTimestamps_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<const SlidingWindowRescorer> rescorer_;
    /// Bumped by `reset()` and `cleanup()`.
    std::uint64_t generation_ = 0;
};

}  // namespace ostrelline
