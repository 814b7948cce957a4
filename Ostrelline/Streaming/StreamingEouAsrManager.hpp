#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/ASR/StreamingAsrManager.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/Streaming/StreamingAsrUtils.hpp"
#include "Ostrelline/Streaming/StreamingChunkSize.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

class AudioConverter;
class RnntDecoder;
class Tokenizer;

/// Live transcription with the Parakeet EOU cache-aware streaming model,
/// which also tells where an utterance ends. Audio of any format is
/// converted to 16 kHz mono and cut into fixed, overlapping windows; each
/// window runs the streaming encoder with the caches the previous one left
/// and is decoded by the end-of-utterance RNN-T decoder. An end of utterance
/// is confirmed once the decoder's flag has stood, without new tokens, for
/// the debounce (measured in stream time); it latches until `reset()`.
///
/// A window is all or nothing: caches, decoder state, accumulators and
/// counters change only when the whole window succeeded, and a failed
/// window's samples stay buffered, so the next call tries it again against
/// the same state.
///
/// Thread-safe: each operation holds the engine's lock throughout, model
/// calls included. Callbacks run after the lock is released, so they may
/// call the engine, in the order of the operations even when several
/// threads feed the engine (an operation may then return before its
/// callback has run on the thread that is delivering).
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    using TranscriptCallback = std::function<void(const std::string& transcript)>;

    /// The mel hop in samples.
    static constexpr int hopLength = 160;

    /// A model set already loaded; the fused model may be empty.
    struct Models {
        std::shared_ptr<coreml::MLModel> streamingEncoder;
        std::shared_ptr<coreml::MLModel> decoder;
        std::shared_ptr<coreml::MLModel> joint;
        std::shared_ptr<coreml::MLModel> fused;
        std::shared_ptr<const Tokenizer> tokenizer;
    };

    /// No configuration means a new default one. Loads nothing.
    explicit StreamingEouAsrManager(std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                    int eouDebounceMs = 1280, bool debugFeatures = false);
    ~StreamingEouAsrManager() override;
    StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
    StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

    /// Application Support / "Ostrelline/Models/parakeet-eou-streaming".
    static std::filesystem::path defaultBaseDirectory();
    /// The model repository of a window geometry.
    static Repo repo(StreamingChunkSize chunkSize);

    /// Called with the whole transcript when an end of utterance is confirmed.
    void setEouCallback(TranscriptCallback callback);
    /// Called with the whole transcript when a window adds tokens.
    void setPartialCallback(TranscriptCallback callback);

    /// Token start times since the last reset or finish, in ms.
    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    /// The vocabulary piece of every token ("<id:N>" for unknown ids).
    std::vector<std::string> getRawTokenStrings() const override;
    /// One stream time per confirmed end of utterance, in ms.
    std::vector<std::int64_t> getEouTimestampsMs() const override;

    /// Loads "streaming_encoder.mlmodelc", "decoder.mlmodelc",
    /// "joint_decision.mlmodelc" and "vocab.json" from `directory` with
    /// `configuration()`, and the fused decoder and joint model when
    /// OSTREL_EOU_FUSED is exactly "1" and the file is there. The set is
    /// installed only when everything loaded: a failed reload keeps the
    /// previous models. Load errors are thrown unchanged.
    void loadModelsFrom(const std::filesystem::path& directory);
    /// Loads from <base>/<repository folder> (default base:
    /// `defaultBaseDirectory()`) through the model hub, which downloads
    /// missing files (unless offline) and repairs a corrupt cache once; a
    /// given configuration replaces `configuration()` first. Downloads run
    /// without the lock. Hub and load errors are thrown unchanged.
    void loadModelsTo(std::optional<std::filesystem::path> baseDirectory,
                      std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                      DownloadProgressHandler progressHandler);
    /// Installs models loaded elsewhere, as a successful load does: a new
    /// decoder, zeroed encoder caches and an empty sample buffer. The
    /// encoder, decoder, joint and tokenizer must be present.
    void installModels(Models models);

    /// Appends `buffer` and decodes every complete window; returns "" (the
    /// transcript comes through the callbacks and `getPartialTranscript()`).
    std::string process(const platform::audio::AudioPCMBuffer& buffer);

    /// Appends seconds × 16000 (truncated) zero samples; a negative,
    /// non-finite or longer than an hour duration appends nothing and logs a warning.
    void injectSilence(double seconds);

    /// Writes the kept mel features as a JSON object {"mel_features": [...],
    /// "count": n}, replacing the file. Write errors are thrown.
    void saveDebugFeatures(const std::filesystem::path& fileURL) const;

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool eouDetected() const;
    int eouDebounceMs() const;
    void setEouDebounceMs(int milliseconds);
    std::shared_ptr<const coreml::MLModelConfiguration> configuration() const;
    bool debugFeatures() const { return debugFeatures_; }
    /// Windows processed since the last reset.
    int processedChunks() const;
    /// Converted samples not yet consumed.
    std::size_t bufferedSampleCount() const;

    // StreamingAsrManager
    /// "Parakeet EOU 120M (<window ms>ms)".
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::audio::AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    /// Decodes every complete window, then the rest zero-padded to one
    /// window; returns the transcript and clears the token, timestamp and
    /// end-of-utterance lists (the stream's caches, decoder state, counters
    /// and end-of-utterance latch stay). Without a tokenizer returns "".
    std::string finish() override;
    /// Starts a new stream: buffers, lists and counters emptied, caches and
    /// decoder state zeroed, the latch released. Models, callbacks and the
    /// debounce stay.
    void reset() override;
    /// `reset()`, then the models, the tokenizer and the caches are released.
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

private:
    using Notifications = StreamingAsrUtils::TranscriptNotifications;

    struct EncoderCaches {
        std::shared_ptr<coreml::MLMultiArray> preCache;
        std::shared_ptr<coreml::MLMultiArray> channel;
        std::shared_ptr<coreml::MLMultiArray> time;
        std::shared_ptr<coreml::MLMultiArray> len;
    };

    void loadModelsFromUnlocked(const std::filesystem::path& directory);
    void installModelsUnlocked(Models models);
    /// Zeroed caches for this geometry; throws when an array cannot be made.
    EncoderCaches zeroCaches() const;
    void resetUnlocked();
    /// Runs every complete window, dropping one shift of samples after each.
    void drainWindows(Notifications& notifications);
    /// Decodes one window of `chunkSamples` samples and commits its results.
    void processChunkAndDecode(std::span<const float> window, Notifications& notifications);

    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    AppLogger logger_;
    std::shared_ptr<const AudioConverter> audioConverter_;

    mutable std::mutex mutex_;
    /// Callbacks not yet run, in the order of the operations that queued them.
    StreamingAsrUtils::TranscriptDelivery notificationDelivery_;
    int processedChunks_ = 0;
    std::shared_ptr<coreml::MLModel> streamingEncoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
    std::shared_ptr<coreml::MLModel> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    AudioMelSpectrogram melProcessor_;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    TranscriptCallback eouCallback_;
    TranscriptCallback partialCallback_;
    int eouDebounceMs_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    std::shared_ptr<const coreml::MLModelConfiguration> configuration_;
    std::vector<float> debugFeatureBuffer_;
    EncoderCaches caches_;
};

}  // namespace ostrelline
