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

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Ostrelline/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Ostrelline/Multilingual/SharedNemotronMultilingualModels.hpp"
#include "Ostrelline/Streaming/NemotronMelExtractor.hpp"
#include "Ostrelline/Streaming/StreamingAsrUtils.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLState.hpp"

namespace platform::audio {
class AudioPCMBuffer;
}

namespace ostrelline {

class AudioConverter;

/// Live transcription with a multilingual Nemotron streaming variant. Audio
/// is cut into chunks of the variant's length; each chunk may be skipped by
/// a loudness gate, is featurised with the last mel frames of the previous
/// chunk, encoded with carried caches (or the encoder's own state) and the
/// language prompt, and decoded greedily with whichever decode layout the
/// variant ships: a fused decoder-joint model (B1), one returning the token
/// id (B2), one fed the projected encoder frame (B3), or the bare decoder
/// and joint; runs of blank frames may be consumed K at a time with the
/// batched joint. The next chunk is encoded while the current one decodes.
///
/// Thread-safe: each operation holds the engine's lock throughout, model
/// calls included; static operations take no lock. The partial callback
/// runs after the lock is released, in chunk order, so it may call the
/// engine. Engines loaded from one shared preload share its models and
/// tokenizer; everything mutable is per engine.
class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string& transcript)>;
    using PredictionOptions = std::shared_ptr<coreml::MLPredictionOptions>;

    /// What the last `finish()` closed.
    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };

    /// No configuration means one with CPU and Neural Engine compute units
    /// and low-precision accumulation on the GPU allowed. Loads nothing.
    explicit StreamingNemotronMultilingualAsrManager(
        std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // MARK: Language, prompt and callback

    /// Replaces the partial-transcript callback.
    void setPartialCallback(PartialCallback callback);
    /// The prompt of `languageCode` (none: automatic) from the next chunk on;
    /// seeds the decoder with the language's tag when the forced prefix is
    /// on (a failure is logged). Never throws.
    void setLanguage(const std::optional<std::string>& languageCode);
    /// Switches seeding with the language tag; enabling seeds once. Never throws.
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    /// Sets the prompt directly; an id outside 32 bits changes nothing and is logged.
    void setPromptId(std::int64_t promptId);
    std::int64_t promptId() const;
    /// The first language recorded since the last reset.
    std::optional<std::string> detectedLanguage() const;

    // MARK: Models

    /// Loads a variant directory into this engine: "metadata.json" (required),
    /// the encoder (required), the decode models present (at most one fused
    /// model, B2 before B3 before B1), the batched joint, "tokenizer.json";
    /// then fresh state, prediction options, reusable arrays and one warm-up
    /// run. The engine then holds exactly the directory's set; the whole
    /// set is read first, so a failure leaves the engine as it was.
    void loadModels(const std::filesystem::path& directory);
    /// Installs a shared preload: its models and tokenizer by reference, and
    /// this engine's own mel extractors, encoder state, caches, decoder
    /// state, prediction options and reusable arrays, and the set's window
    /// length K (8 without one). Every prompt id and the blank id must fit
    /// in 32 bits. No warm-up; a refused set changes nothing.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);
    /// Loads a variant directory once for several engines (no warm-up).
    /// Refuses a directory without a decode layout, or with the batched joint
    /// but not both bare models. Core ML, metadata and tokenizer errors are
    /// thrown unchanged; nothing partial is returned.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& directory,
        std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr);

    /// Fresh encoder caches (length 1), a new encoder state for a stateful
    /// encoder (another encoder's state is dropped), no mel cache or
    /// prefetched output, zero decoder state and the blank as last token.
    /// Allocation errors are thrown.
    void resetStates();

    // MARK: Stream

    /// Converts and buffers audio without decoding (no model needed).
    void appendAudio(const platform::audio::AudioPCMBuffer& buffer);
    /// Converts the buffer and does what `process(samples)` does.
    std::string process(const platform::audio::AudioPCMBuffer& buffer);
    /// Buffers 16 kHz mono samples and decodes every complete chunk;
    /// returns "" (text comes through the callback, the partial transcript
    /// and `finish()`). `ASRError.notInitialized` without models, before
    /// anything is buffered. A failed chunk stays buffered and is decoded
    /// again, against the same state, by the next call.
    std::string process(std::span<const float> samples);
    /// Decodes every complete chunk, then the rest zero-padded to one chunk,
    /// and closes the utterance: returns its text (tidied when
    /// `appendTerminalPunctuation()` is on). The stream goes on.
    std::string finish();
    /// `finish()` with the timings of the utterance it closed.
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    DecodeStats lastDecodeStats() const;
    /// The running transcript ("" without a tokenizer).
    std::string getPartialTranscript();
    /// The timings of the running utterance.
    std::vector<TokenTiming> getTokenTimings() const;
    /// A new stream on the loaded models: buffer, tokens, timings and
    /// positions emptied, `resetStates()`, then the seed when the forced
    /// prefix is on. Statistics, prompt, language and counters stay. Never throws.
    void reset();
    /// `reset()`, then every model, the tokenizer, the extractors, caches,
    /// encoder state, decoder state, options and reusable arrays go.
    void cleanup() noexcept;

    // MARK: Read-outs

    NemotronMultilingualStreamingConfig config() const;
    std::shared_ptr<const coreml::MLModelConfiguration> mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool enabled);
    std::uint64_t prepNanos() const;
    std::uint64_t encNanos() const;
    std::uint64_t decNanos() const;
    std::int64_t chunkCount() const;
    std::int64_t vadSkipCount() const;
    std::int64_t specWindowsTotal() const;
    std::int64_t specWindowsAllBlank() const;
    std::int64_t specWindowsHitNonBlank() const;

    // MARK: Variants on disk and on the hub

    /// "latin" for en, es, fr, it, pt and de (any letter case), else "multilingual".
    static std::string languageDirectory(const std::string& languageCode);
    /// <models root>/nemotron-multilingual/<family>/<chunk>ms, fetched from
    /// the hub (compiled bundles only) unless "metadata.json",
    /// "tokenizer.json" and an encoder bundle are there; a cached tokenizer
    /// with a stray "<blank>" entry is fetched again (kept, with a warning,
    /// when that fails). Hub errors of a missing variant are thrown unchanged.
    static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
                                                 const DownloadProgressHandler& progressHandler = {});
    /// `downloadVariant`, then `preloadShared` on the directory.
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, std::int64_t chunkMs,
        const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
        std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
        const DownloadProgressHandler& progressHandler = {});
    /// True when the tokenizer maps "<blank>" from an id other than the
    /// metadata's blank id; unreadable or unexpected files count as healthy.
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath);

    // MARK: Services of the loaders

    /// A new default configuration with the compute units the variable
    /// `name` names (CPU, CPU_ONLY, CPU_AND_GPU, ALL, CPU_AND_NE, any case),
    /// logged; `base` itself when the variable is unset or unknown (warned).
    static std::shared_ptr<const coreml::MLModelConfiguration> computeUnitOverride(
        const std::string& name, std::shared_ptr<const coreml::MLModelConfiguration> base, const AppLogger& logger);
    /// Options whose output backings are arrays made once for every
    /// fixed-shape array output except the carried ones ("h_out", "c_out",
    /// "cache_channel_out", "cache_time_out", "cache_len_out",
    /// "mel_cache_out"); none when there is nothing to back.
    static PredictionOptions makePredictionOptions(const std::shared_ptr<coreml::MLModel>& model);
    /// The final text capitalised and, without terminal punctuation, ended
    /// with "。" for a language starting "zh" or "ja", else "."; blank text unchanged.
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    // MARK: Array steps of the decoders

    /// Values (0, i, t) of `encoded` for i along axis 1 into `destination`
    /// (at most its element count), through the source's strides and type.
    static void fillEncoderStep(coreml::MLMultiArray& destination, const coreml::MLMultiArray& encoded,
                                std::int64_t timeIndex);
    /// Values (0, t, i) of `encoderProj` for i along axis 2 into `destination`.
    static void fillEncoderProjStep(coreml::MLMultiArray& destination, const coreml::MLMultiArray& encoderProj,
                                    std::int64_t timeIndex);
    /// A new float32 [1, D, 1] / [1, 1, P] array holding those values.
    static std::shared_ptr<coreml::MLMultiArray> extractEncoderStep(const coreml::MLMultiArray& encoded,
                                                                    std::int64_t timeIndex);
    static std::shared_ptr<coreml::MLMultiArray> extractEncoderProjStep(const coreml::MLMultiArray& encoderProj,
                                                                        std::int64_t timeIndex);
    /// Position 0 of the last axis of a [1, H, U] decoder output as float32 [1, H, 1].
    static std::shared_ptr<coreml::MLMultiArray> sliceDecoderOutput(const coreml::MLMultiArray& decoderOut);
    /// The first index of the largest value, in logical order, through the
    /// array's strides and type; none for an empty array.
    static std::optional<std::int64_t> findMaxIndex(const coreml::MLMultiArray& logits);
    /// The encoder's "mel" input [1, F, N]: the carried frames from frame 0,
    /// the chunk's frames from frame P (at most N − P of them), zeros elsewhere.
    static std::shared_ptr<coreml::MLMultiArray> prependMelCachePure(const coreml::MLMultiArray* melCache,
                                                                     const coreml::MLMultiArray& chunkMel,
                                                                     std::int64_t totalMelFrames,
                                                                     std::int64_t melFeatures,
                                                                     std::int64_t preEncodeCache);
    /// The last min(T, P) frames of the chunk's mel features, [1, F, k].
    static std::shared_ptr<coreml::MLMultiArray> extractMelCachePure(const coreml::MLMultiArray& chunkMel,
                                                                     std::int64_t melFeatures,
                                                                     std::int64_t preEncodeCache);

    /// The voice gate's settings, read from the environment once per process:
    /// OSTRELLINE_VAD_RMS_THRESHOLD (kept in (0, 1), else 0: the gate is off)
    /// and OSTRELLINE_VAD_HANGOVER_CHUNKS (kept above 0, else 2).
    static float vadRmsThreshold();
    static std::int64_t vadHangoverChunks();
    /// The gate's test: no samples, or their root mean square below the threshold.
    static bool isQuietChunk(std::span<const float> samples, float threshold);
    /// Makes the next use read the environment again.
    static void resetVoiceGateSettingsForTesting();

private:
    friend struct MultilingualEngineProbe;  // the tests' read-out of the fields
    using Notifications = StreamingAsrUtils::TranscriptNotifications;
    struct ChunkWork;
    struct PrefetchResult;

    void loadModelsUnlocked(const std::filesystem::path& directory);
    /// Checks `set`'s ids, then replaces every model, the configuration and
    /// the stream state with the set's (nothing changes when the check fails).
    void installUnlocked(const SharedNemotronMultilingualModels& set);
    /// The batched joint's window length K, else the default.
    static std::int64_t speculativeWindowLength(const std::shared_ptr<coreml::MLModel>& batched);
    static constexpr std::int64_t kDefaultSpeculativeWindow = 8;
    void warmupModelsUnlocked();
    std::filesystem::path locateModelBundleUnlocked(const std::filesystem::path& directory,
                                                    const std::string& compiled, const std::string& uncompiled);
    void resetStatesUnlocked();
    void resetUnlocked();
    void applyForcedPrefixIfNeededUnlocked();
    void recordDetectedLanguage(const std::string& language);
    std::int32_t currentPromptIdValue() const { return currentPromptId_; }
    bool hasDecodePath() const;
    void clearModelsUnlocked();
    /// The prediction options of every held model and the reusable input arrays.
    void makeReusableArraysUnlocked();
    void drainChunksUnlocked(Notifications& notifications);
    std::string finishUnlocked(Notifications& notifications);

    void processChunk(std::span<const float> samples, std::optional<std::span<const float>> nextChunkSamples,
                      Notifications& notifications);
    void decodeFrames(ChunkWork& work);
    void runSpeculativeBlankDecodeV2(ChunkWork& work);
    /// One decoder step on the first path the models allow; the symbol with
    /// the state it was produced with.
    std::int64_t decodeStep(ChunkWork& work, const std::shared_ptr<coreml::MLMultiArray>& encoderStep,
                            const std::shared_ptr<coreml::MLMultiArray>& projectionStep, bool freshTokenArrays,
                            std::shared_ptr<coreml::MLMultiArray>& h, std::shared_ptr<coreml::MLMultiArray>& c,
                            bool draining);
    void emit(ChunkWork& work, std::int64_t symbol, std::int64_t frameInChunk, std::shared_ptr<coreml::MLMultiArray> h,
              std::shared_ptr<coreml::MLMultiArray> c);
    std::optional<std::string> tokenizerPiece(int id) const;
    std::shared_ptr<coreml::MLMultiArray> prependMelCache(const coreml::MLMultiArray& mel,
                                                          const coreml::MLMultiArray* melCache) const;
    std::shared_ptr<coreml::MLMultiArray> extractMelCache(const coreml::MLMultiArray& mel) const;

    AppLogger logger_;
    std::shared_ptr<const AudioConverter> audioConverter_;

    mutable std::mutex mutex_;
    /// Callbacks not yet run, in the order of the operations that queued them.
    StreamingAsrUtils::TranscriptDelivery notificationDelivery_;
    std::optional<NemotronMelExtractor> melExtractor_;
    std::optional<NemotronMelExtractor> prefetchMelExtractor_;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
    std::shared_ptr<coreml::MLModel> joint_;
    std::shared_ptr<coreml::MLModel> decoderJoint_;
    std::shared_ptr<coreml::MLModel> decoderJointArgmax_;
    std::shared_ptr<coreml::MLModel> decoderJointNoEncProj_;
    std::shared_ptr<coreml::MLModel> jointNoEncProjBatched_;
    std::int64_t jointNoEncProjBatchedK_ = kDefaultSpeculativeWindow;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    NemotronMultilingualStreamingConfig config_;
    bool appendTerminalPunctuation_ = false;
    std::vector<float> audioBuffer_;
    std::size_t audioBufferOffset_ = 0;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    std::optional<std::string> firstDetectedLanguage_;
    std::shared_ptr<coreml::MLMultiArray> cacheChannel_;
    std::shared_ptr<coreml::MLMultiArray> cacheTime_;
    std::shared_ptr<coreml::MLMultiArray> cacheLen_;
    /// The encoder's own state when it declares states (else empty).
    std::shared_ptr<coreml::MLState> encoderState_;
    std::shared_ptr<coreml::MLMultiArray> melCache_;
    std::shared_ptr<coreml::MLMultiArray> prefetchedMel_;
    PredictionOptions encoderPredictionOptions_;
    PredictionOptions decoderPredictionOptions_;
    PredictionOptions jointPredictionOptions_;
    PredictionOptions decoderJointPredictionOptions_;
    PredictionOptions decoderJointArgmaxPredictionOptions_;
    PredictionOptions decoderJointNoEncProjPredictionOptions_;
    PredictionOptions jointNoEncProjBatchedPredictionOptions_;
    std::shared_ptr<coreml::MLMultiArray> encoderStepBuf_;
    std::shared_ptr<coreml::MLMultiArray> encoderProjStepBuf_;
    std::shared_ptr<coreml::MLMultiArray> encProjReusable_;
    std::shared_ptr<coreml::MLMultiArray> encProjBatchReusable_;
    /// The decoder's answer to the state an all-blank speculative window left
    /// unchanged: the next window, of this chunk or the next, asks it again
    /// with the same inputs and takes this answer instead.
    struct SpeculativeDecoderStep;
    std::shared_ptr<SpeculativeDecoderStep> speculativeStep_;
    std::shared_ptr<coreml::MLMultiArray> tokenInputBuf_;
    std::shared_ptr<coreml::MLMultiArray> tokenLenBuf_;
    std::shared_ptr<coreml::MLMultiArray> prefetchedEncoded_;
    std::shared_ptr<coreml::MLMultiArray> prefetchedEncoderProj_;
    std::shared_ptr<coreml::MLMultiArray> prefetchedCacheChannel_;
    std::shared_ptr<coreml::MLMultiArray> prefetchedCacheTime_;
    std::shared_ptr<coreml::MLMultiArray> prefetchedCacheLen_;
    std::uint64_t prepNanos_ = 0;
    std::uint64_t encNanos_ = 0;
    std::uint64_t decNanos_ = 0;
    std::int64_t chunkCount_ = 0;
    std::int64_t vadSkipCount_ = 0;
    std::int64_t specWindowsTotal_ = 0;
    std::int64_t specWindowsAllBlank_ = 0;
    std::int64_t specWindowsHitNonBlank_ = 0;
    std::int64_t vadConsecutiveLowChunks_ = 0;
    std::shared_ptr<coreml::MLMultiArray> hState_;
    std::shared_ptr<coreml::MLMultiArray> cState_;
    std::int32_t lastToken_;
    std::int32_t currentPromptId_;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;
    PartialCallback partialCallback_;
    std::int64_t processedChunks_ = 0;
    std::int64_t lastFinishTokenCount_ = 0;
    std::optional<std::string> lastFinishDetectedLanguage_;
    std::int64_t lastFinishProcessedChunks_ = 0;
    std::shared_ptr<const coreml::MLModelConfiguration> mlConfiguration_;
};

}  // namespace ostrelline
