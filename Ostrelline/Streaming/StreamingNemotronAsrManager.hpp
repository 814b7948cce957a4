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
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/Streaming/NemotronChunkSize.hpp"
#include "Ostrelline/Streaming/StreamingAsrUtils.hpp"
#include "Ostrelline/Streaming/NemotronMelExtractor.hpp"
#include "Ostrelline/Streaming/NemotronStreamingConfig.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

class AudioConverter;
class Tokenizer;

/// Live transcription with the English Nemotron 0.6B cache-aware streaming
/// model. Audio of any format is converted to 16 kHz mono and cut into
/// chunks of the model's length (2240, 1120 or 560 ms); each chunk runs the
/// encoder once with the caches and the last mel frames of the previous
/// chunk, then greedy RNN-T decoding over the fused prediction-plus-joint
/// model when the set has one, else the prediction and joint networks.
/// Tokens are timed at 80 ms per encoder frame from the start of the stream.
///
/// A chunk is all or nothing: caches, mel cache, decoder state, tokens,
/// timings and counters change only when the whole chunk succeeded, and a
/// failed chunk stays at the front of the buffer, so the next call decodes
/// it again against the same state.
///
/// Thread-safe: each operation holds the engine's lock throughout, model
/// calls included. The partial callback runs after the lock is released,
/// so it may call the engine, in the order of the operations even when
/// several threads feed the engine (an operation may then return before
/// its callback has run on the thread that is delivering).
class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    using TranscriptCallback = std::function<void(const std::string& transcript)>;

    /// A model set already loaded; `decoderJoint` and `tokenizer` may be empty.
    struct Models {
        std::shared_ptr<coreml::MLModel> encoder;
        std::shared_ptr<coreml::MLModel> decoder;
        std::shared_ptr<coreml::MLModel> joint;
        std::shared_ptr<coreml::MLModel> decoderJoint;
        std::shared_ptr<const Tokenizer> tokenizer;
    };

    /// No configuration means one with CPU and Neural Engine compute units
    /// and low-precision accumulation allowed. The requested size chooses
    /// the repository `loadModels()` uses (2240 ms when absent). Loads nothing.
    explicit StreamingNemotronAsrManager(std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;
    StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
    StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

    /// Same as `setPartialTranscriptCallback`.
    void setPartialCallback(TranscriptCallback callback);

    /// Loads a model directory: "metadata.json" when present (replacing
    /// `config()`), "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
    /// "joint.mlmodelc", "decoder_joint.mlmodelc" when present (a reload
    /// without it drops the fused model) and "tokenizer.json", all read
    /// before any is stored; then fresh carried state and one probe of the
    /// encoder, which must return something other than zeros. Errors are
    /// thrown unchanged; a file that fails leaves the earlier set and its
    /// geometry whole, a refused probe leaves the new set with fresh state.
    void loadModelsFrom(const std::filesystem::path& directory);
    /// Loads <root>/<repository folder> (default root: Application Support
    /// "Ostrelline/Models") through the model hub, which downloads missing
    /// files (unless offline) and repairs a failed load once; a given
    /// configuration replaces `configuration()` first. Downloads run without
    /// the lock. Hub and load errors are thrown unchanged.
    void loadModelsTo(std::optional<std::filesystem::path> modelsRoot,
                      std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                      DownloadProgressHandler progressHandler);
    /// Installs models loaded elsewhere with their geometry, as a load does
    /// minus the probe. The encoder, decoder and joint must be present.
    void installModels(Models models, const NemotronStreamingConfig& config);

    /// Appends `buffer` and decodes every complete chunk; returns "" (the
    /// transcript comes through the callback and `getPartialTranscript()`).
    std::string process(const platform::audio::AudioPCMBuffer& buffer);
    /// `finish()`, with the timings it handed over.
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    /// Timings of the running transcript.
    std::vector<TokenTiming> getTokenTimings() const;
    /// The timings the last `finish()` handed over.
    std::vector<TokenTiming> lastFinishTokenTimings() const;

    NemotronStreamingConfig config() const;
    std::shared_ptr<const coreml::MLModelConfiguration> configuration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
    /// Whether the fused prediction-plus-joint model is loaded.
    bool hasFusedDecoderJoint() const;
    /// Chunks decoded since the last reset.
    int processedChunks() const;
    /// Encoder frames decoded since the last reset.
    std::int64_t absoluteFrameBase() const;
    /// Converted samples not yet decoded.
    std::size_t bufferedSampleCount() const;
    /// Element 0 of the encoder's cache length; none without caches.
    std::optional<std::int32_t> cacheLength() const;

    // StreamingAsrManager
    /// "Nemotron 0.6B (<chunk ms>ms)".
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::audio::AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    /// Decodes every complete chunk, then the rest zero-padded to one chunk;
    /// returns the transcript and hands the timings over (the caches,
    /// decoder state and counters stay: the stream goes on). A failure
    /// leaves the rest buffered without padding.
    std::string finish() override;
    /// Starts a new stream: buffer, tokens, timings and counters emptied,
    /// fresh caches and decoder state from `config()`. Never throws.
    void reset() override;
    /// `reset()`, then the models, extractor, tokenizer and state arrays go.
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

private:
    using Notifications = StreamingAsrUtils::TranscriptNotifications;

    struct EncoderCaches {
        std::shared_ptr<coreml::MLMultiArray> channel;
        std::shared_ptr<coreml::MLMultiArray> time;
        std::shared_ptr<coreml::MLMultiArray> len;
    };
    /// The prediction network's carried state.
    struct DecoderState {
        std::shared_ptr<coreml::MLMultiArray> h;
        std::shared_ptr<coreml::MLMultiArray> c;
        std::int32_t lastToken = 0;
    };

    void loadModelsFromUnlocked(const std::filesystem::path& directory);
    /// Replaces the set and its geometry, then makes fresh stream state.
    void installUnlocked(Models models, const NemotronStreamingConfig& config);
    void resetStatesUnlocked();
    void resetUnlocked();
    bool encoderProducesNonZeroOutput() const;
    bool modelsLoaded() const;
    void drainChunks(Notifications& notifications);
    std::string finishUnlocked(Notifications& notifications);
    void processChunk(std::span<const float> samples, Notifications& notifications);
    /// Decodes one encoder frame from `state`, appending emitted ids.
    void decodeFrame(const std::shared_ptr<coreml::MLMultiArray>& encoderStep, DecoderState& state,
                     std::vector<int>& emitted, std::vector<std::int64_t>& frames, std::int64_t frame) const;
    std::shared_ptr<coreml::MLMultiArray> prependMelCache(const coreml::MLMultiArray& mel) const;
    std::shared_ptr<coreml::MLMultiArray> extractMelCache(const coreml::MLMultiArray& mel) const;

    const std::optional<NemotronChunkSize> requestedChunkSize_;
    AppLogger logger_;
    std::shared_ptr<const AudioConverter> audioConverter_;

    mutable std::mutex mutex_;
    /// Callbacks not yet run, in the order of the operations that queued them.
    StreamingAsrUtils::TranscriptDelivery notificationDelivery_;
    std::optional<NemotronMelExtractor> melExtractor_;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
    std::shared_ptr<coreml::MLModel> joint_;
    std::shared_ptr<coreml::MLModel> decoderJoint_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    NemotronStreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    EncoderCaches caches_;
    std::shared_ptr<coreml::MLMultiArray> melCache_;
    DecoderState decoderState_;
    TranscriptCallback partialCallback_;
    int processedChunks_ = 0;
    std::shared_ptr<const coreml::MLModelConfiguration> configuration_;
};

}  // namespace ostrelline
