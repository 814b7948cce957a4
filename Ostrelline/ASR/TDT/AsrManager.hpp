#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/ASR/Language.hpp"
#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/ASR/TDT/ChunkWindowDecoder.hpp"
#include "Ostrelline/ASR/TDT/ProgressEmitter.hpp"
#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"
#include "Ostrelline/ASR/TDT/TdtHypothesis.hpp"
#include "Ostrelline/ASR/TDT/TdtTokenOperations.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/Foundation/ASRConfig.hpp"
#include "Ostrelline/Foundation/ASRResult.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

class AudioSampleSource;

/// The offline Parakeet TDT recognizer: holds one installed model set and
/// turns 16 kHz mono samples into an `ASRResult`.
///
/// Thread-safe. The state lock guards the installed models and vocabulary
/// and is held only briefly; inference passes of one engine run one at a
/// time under their own lock, so that engines decoding chunks in parallel
/// (worker copies and the engine itself) never wait on each other's state.
/// Long audio goes to a chunk processor, which sees the engine only as its
/// window decoder.
class AsrManager : public ChunkWindowDecoder {
public:
    /// The longest input decoded as one padded window, in samples.
    static constexpr int64_t kMaxWindowSamples = 240000;
    static constexpr int64_t kSamplesPerEncoderFrame = 1280;

    explicit AsrManager(ASRConfig config = ASRConfig::defaults(), std::optional<AsrModels> models = std::nullopt);
    ~AsrManager() override = default;
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const AppLogger& logger() const { return logger_; }
    const ASRConfig& config() const { return config_; }

    // The installed models, each readable and writable.
    std::shared_ptr<coreml::MLModel> preprocessorModel() const;
    void setPreprocessorModel(std::shared_ptr<coreml::MLModel> model);
    std::shared_ptr<coreml::MLModel> encoderModel() const;
    void setEncoderModel(std::shared_ptr<coreml::MLModel> model);
    std::shared_ptr<coreml::MLModel> decoderModel() const;
    void setDecoderModel(std::shared_ptr<coreml::MLModel> model);
    std::shared_ptr<coreml::MLModel> jointModel() const;
    void setJointModel(std::shared_ptr<coreml::MLModel> model);
    std::optional<AsrModels> asrModels() const;
    void setAsrModels(std::optional<AsrModels> models);
    TokenVocabulary vocabulary() const override;
    void setVocabulary(TokenVocabulary vocabulary);

    /// 1 for an installed `tdtCtc110m` set, else 2.
    int decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    int64_t parallelChunkConcurrency() const { return config_.parallelChunkConcurrency; }
    bool melChunkContext() const { return config_.melChunkContext; }
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }
    bool seamGapRepair() const { return config_.seamGapRepair; }
    double seamGapRepairMinGapSeconds() const { return config_.seamGapRepairMinGapSeconds; }
    /// The views above, read together.
    ChunkSettings chunkSettings() const override;

    /// True when the installed models are enough to transcribe.
    bool isAvailable() const;

    /// Installs a model set (replacing the previous one). Never fails.
    void loadModels(const AsrModels& models);
    /// Empties the shared array pool; the models stay (decoder states belong
    /// to their callers).
    void reset();
    /// Drops the models and empties the shared array pool; the vocabulary stays.
    void cleanup();
    /// A second engine over the same loaded models, or none without a set.
    std::unique_ptr<AsrManager> makeWorkerClone() const;
    std::unique_ptr<ChunkWindowDecoder> makeWindowDecoderCopy() const override { return makeWorkerClone(); }

    /// The stream of the open progress session (opening one when none is).
    ProgressStream transcriptionProgressStream();
    const std::shared_ptr<ProgressEmitter>& progressEmitter() const { return progressEmitter_; }

    /// Transcribes 16 kHz mono samples. Input of at most 240000 samples is
    /// decoded as one padded window that reads and updates `decoderState`.
    /// Throws `ASRError.notInitialized` without models, `invalidAudioData`
    /// for input shorter than 0.3 s or holding non-finite samples.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    /// Transcribes a PCM buffer of any format, converted to 16 kHz mono first
    /// (a conversion failure is thrown unchanged).
    ASRResult transcribe(const platform::audio::AudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    /// Transcribes an audio file, read whole and converted to 16 kHz mono.
    /// A file estimated longer than `config.streamingThreshold` samples
    /// (when streaming is enabled) takes the disk-backed path.
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);

    /// Transcribes an audio file through a temporary disk-backed sample
    /// source and the chunk processor, at any length; the file is never held
    /// in memory whole and the temporary file is removed on success and on
    /// failure. `decoderState` is not used: every chunk has a fresh state.
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt);

    /// One inference pass over one window (already padded by the caller):
    /// preprocessor, encoder, then TDT decoding with the caller's state.
    /// Returns the hypothesis and the encoder sequence length.
    std::pair<TdtHypothesis, int> executeMLInferenceWithTimings(const std::vector<float>& audio,
                                                                TdtDecoderState& decoderState,
                                                                const InferenceOptions& options) override;

    /// The preprocessor input: "audio_signal" [1, n] (an array on loan from
    /// the shared pool) and "audio_length" [1].
    std::shared_ptr<coreml::MLFeatureProvider> preparePreprocessorInput(const std::vector<float>& audio,
                                                                        std::optional<int64_t> actualLength) const;

    /// Samples padded with zeros to the next 1280-sample frame when allowed
    /// and when that stays within one window.
    struct FrameAlignedAudio {
        std::vector<float> samples;
        int64_t frameAlignedLength;
    };
    static FrameAlignedAudio frameAlignedAudio(const std::vector<float>& samples, bool allowAlignment);

    // Token operations over the engine's vocabulary.
    std::string convertTokensToText(const std::vector<int>& ids) const override;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& tokenDurations) const override;
    float calculateConfidence(int tokenCount, bool isEmpty,
                              const std::vector<float>& tokenConfidences) const override;
    TdtTokenOperations::DedupResult removeDuplicateTokenSequence(
        const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap,
        const std::optional<std::vector<int>>& previousTimestamps,
        const std::optional<std::vector<int>>& currentTimestamps, int frameTolerance) const;

private:
    /// A consistent copy of the installed models, taken under the state lock.
    struct Installed {
        std::shared_ptr<coreml::MLModel> preprocessor;
        std::shared_ptr<coreml::MLModel> encoder;
        std::shared_ptr<coreml::MLModel> decoder;
        std::shared_ptr<coreml::MLModel> joint;
        std::optional<AsrModels> models;
        TokenVocabulary vocabulary;
        bool isAvailable() const;
    };
    Installed installed() const;
    void installUnlocked(const AsrModels& models);

    std::pair<TdtHypothesis, int> runInference(const Installed& models, const std::vector<float>& audio,
                                               TdtDecoderState& decoderState, const InferenceOptions& options);
    /// The sample-array entry: keeps the progress session for long input.
    ASRResult transcribeSamples(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                std::optional<Language> language);
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language);
    /// Transcribes `source` through the chunk processor, reporting chunk
    /// progress to the open progress session.
    ASRResult transcribeChunked(std::shared_ptr<const AudioSampleSource> source,
                                std::chrono::steady_clock::time_point start, std::optional<Language> language);
    ASRResult singleWindow(const Installed& models, const std::vector<float>& samples,
                           TdtDecoderState& decoderState, std::optional<Language> language);

    const AppLogger logger_;
    const ASRConfig config_;
    const AudioConverter audioConverter_;
    const std::shared_ptr<ProgressEmitter> progressEmitter_;
    /// Options of the front-end predictions (no output backings).
    const coreml::MLPredictionOptions predictionOptions_;

    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<coreml::MLModel> preprocessorModel_;
    std::shared_ptr<coreml::MLModel> encoderModel_;
    std::shared_ptr<coreml::MLModel> decoderModel_;
    std::shared_ptr<coreml::MLModel> jointModel_;
    std::optional<AsrModels> asrModels_;
    TokenVocabulary vocabulary_;

    std::mutex inferenceMutex_;  // one inference pass at a time
};

}  // namespace ostrelline
