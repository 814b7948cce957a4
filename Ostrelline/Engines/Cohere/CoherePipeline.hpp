#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/dsp/FFT.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The fixed numbers of the Cohere transcription model set.
struct CohereAsrConfig {
    CohereAsrConfig() = delete;

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr float maxAudioSeconds = 35;
    /// Samples of one window (35 s).
    static constexpr std::int64_t maxSamples = 560000;
    static constexpr float chunkOverlapSeconds = 5;
    /// Windows of long audio start every 30 s.
    static constexpr float chunkHopSeconds = 30;
    static constexpr std::int64_t vocabSize = 16384;
    static constexpr std::int64_t encoderHiddenSize = 1280;
    static constexpr std::int64_t decoderHiddenSize = 1024;
    static constexpr std::int64_t numEncoderLayers = 48;
    static constexpr std::int64_t numDecoderLayers = 8;
    static constexpr std::int64_t numDecoderHeads = 8;
    static constexpr std::int64_t headDim = 128;
    /// Positions of the decoder's key and value caches.
    static constexpr std::int64_t maxSeqLen = 108;
    static constexpr std::int64_t numMelBins = 128;

    /// The front-end settings of the model set.
    struct MelSpec {
        MelSpec() = delete;
        static constexpr std::int64_t nFFT = 512;
        static constexpr std::int64_t hopLength = 160;
        static constexpr std::int64_t nMels = 128;
        static constexpr float fMin = 0;
        static constexpr float fMax = 8000;
        static constexpr float preemphasis = 0.97f;
    };

    /// Vocabulary ids with a fixed meaning.
    struct SpecialTokens {
        SpecialTokens() = delete;
        static constexpr int unkToken = 0;
        static constexpr int noSpeechToken = 1;
        static constexpr int padToken = 2;
        static constexpr int eosToken = 3;
        static constexpr int startToken = 4;
        static constexpr int pnc = 5;
        static constexpr int startOfContext = 7;
        static constexpr int noitn = 9;
        static constexpr int notimestamp = 11;
        static constexpr int nodiarize = 13;
        static constexpr int emoUndefined = 16;
        static constexpr int wordBoundary = 13764;
    };

    /// The 14 prompt languages, in the order of `allLanguages()`.
    enum class Language {
        english,
        french,
        german,
        spanish,
        italian,
        portuguese,
        dutch,
        polish,
        greek,
        arabic,
        japanese,
        chinese,
        vietnamese,
        korean,
    };

    static const std::array<Language, 14>& allLanguages();
};

/// The two-letter code ("en", "fr", ...).
std::string_view rawValue(CohereAsrConfig::Language language);
/// The language of exactly this code (case-sensitive), else none.
std::optional<CohereAsrConfig::Language> parseCohereLanguage(std::string_view raw);
/// "English", "French", ...
std::string_view englishName(CohereAsrConfig::Language language);
/// The language's token id (62 for English).
int tokenId(CohereAsrConfig::Language language);
/// The 10-token decoder prompt: word boundary, start of context, start,
/// undefined emotion, the language token twice, punctuation, no inverse
/// normalisation, no timestamps, no diarization.
std::vector<int> promptSequence(CohereAsrConfig::Language language);

/// The error of the Cohere family: a kind and its detail.
class CohereAsrError : public platform::Error {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string detail) { return {Kind::modelNotFound, std::move(detail)}; }
    static CohereAsrError encodingFailed(std::string detail) { return {Kind::encodingFailed, std::move(detail)}; }
    static CohereAsrError decodingFailed(std::string detail) { return {Kind::decodingFailed, std::move(detail)}; }
    static CohereAsrError invalidInput(std::string detail) { return {Kind::invalidInput, std::move(detail)}; }
    static CohereAsrError generationFailed(std::string detail) { return {Kind::generationFailed, std::move(detail)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    /// "Model not found: ", "Encoding failed: ", "Decoding failed: ",
    /// "Invalid input: " or "Generation failed: ", then the detail.
    std::string description() const override;
    std::string errorDescription() const { return description(); }

private:
    CohereAsrError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

/// The log-mel front end of the Cohere encoder: pre-emphasis, zero centre
/// padding, a Hann window centred in a power-of-two frame, magnitudes raised
/// to `magPower`, a Slaney filter bank, the natural log and a per-band
/// normalisation over the frames of real audio. Immutable after construction;
/// one front end serves any number of calls at once.
class CohereMelSpectrogram {
public:
    struct Config {
        std::int64_t sampleRate;
        std::int64_t winLength;
        /// Must be positive (construction stops the process otherwise).
        std::int64_t hopLength;
        std::int64_t nMels;
        float fMin;
        float fMax;
        /// 0 switches pre-emphasis off.
        float preemph;
        float magPower;
        float logZeroGuard;
        float cmvnEpsilon;
    };

    /// `mel`: nMels rows (bands) of T values (frames); `validFrames`: the
    /// frames that belong to real audio.
    struct Output {
        std::vector<std::vector<float>> mel;
        std::int64_t validFrames = 0;
    };

    /// Stops the process when the hop is not positive or no transform of the
    /// frame size can be set up.
    explicit CohereMelSpectrogram(Config config);

    const Config& config() const { return config_; }
    /// The smallest power of two at least `winLength` (1 for a window of 1 or less).
    std::int64_t nFFT() const { return nFFT_; }
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

    /// The features of `audio`: n / hop + 1 frames for even frame sizes
    /// (at least one, even for no samples), of which n / hop are valid;
    /// the frames past the valid ones are zero.
    Output compute(std::span<const float> audio) const;
    /// max(n, 0) / hopLength.
    std::int64_t validFrameCount(std::int64_t samples) const;

    /// Every row cut or zero-extended to `fixedFrames` columns, with the
    /// valid frames that remain (min(fixedFrames, validFrames)); no rows give
    /// them back with 0.
    static std::pair<std::vector<std::vector<float>>, std::int64_t> padOrTruncate(
        std::vector<std::vector<float>> mel, std::int64_t validFrames, std::int64_t fixedFrames);

    /// The Slaney filter bank with area normalisation: nMels rows of nFFT / 2 + 1 weights.
    static std::vector<std::vector<float>> slaneyMelFilter(std::int64_t sampleRate, std::int64_t nFFT,
                                                           std::int64_t nMels, float fMin, float fMax);

private:
    Config config_;
    std::int64_t nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    std::optional<platform::dsp::ComplexFFTFloat> fftSetup_;
};

/// The offline Cohere recognizer over caller-given model directories: 35 s
/// windows (30 s apart for long audio) of 128 x 3500 log-mel features, the
/// encoder, and a greedy decoder whose key and value caches this side holds
/// and feeds back at every step; window token lists are merged at their
/// seams and turned into text with byte-fallback pieces reassembled.
///
/// Thread-safe: one transcription at a time (a mutex); every call keeps its
/// arrays, caches and tokens to itself.
class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };

    /// "cohere_decoder_cache_external_v2.mlmodelc" or "cohere_decoder_cache_external.mlmodelc".
    static std::string compiledFileName(DecoderVariant variant);
    /// v2 takes a fixed [1, 1, 1, 108] self-attention mask; v1 one of s + 1 positions.
    static bool usesStaticSelfMask(DecoderVariant variant);
    /// "v2" or "v1".
    static std::string_view rawValue(DecoderVariant variant);

    struct LoadedModels {
        std::shared_ptr<coreml::MLModel> encoder;
        std::shared_ptr<coreml::MLModel> decoder;
        std::unordered_map<std::int64_t, std::string> vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        /// Merged over windows; without the prompt and the end token.
        std::vector<int> tokenIds;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);
    CoherePipeline(const CoherePipeline&) = delete;
    CoherePipeline& operator=(const CoherePipeline&) = delete;

    const std::shared_ptr<const CohereMelSpectrogram>& melExtractor() const { return melExtractor_; }

    /// Loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's
    /// decoder from `decoderDir` and "vocab.json" from `vocabDir`, both
    /// models with `computeUnits`. A missing decoder is `modelNotFound`
    /// (nothing is loaded); a decoder without a "k_cache_0" input is
    /// `decodingFailed`; a vocabulary that is not an object of strings is
    /// `modelNotFound` "Invalid vocab.json format". Load, read and parse
    /// failures are passed on.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   coreml::MLComputeUnits computeUnits);

    /// One window: audio beyond 35 s is not decoded (a warning points to
    /// `transcribeLong`). Fewer than one hop of samples is `invalidInput`.
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                   float repetitionPenalty, std::int64_t noRepeatNgram);
    /// Any length: one window up to 560000 samples, else windows of 560000
    /// every 480000 samples until one reaches the end, merged at their seams.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                       float repetitionPenalty, std::int64_t noRepeatNgram);

    /// One window: samples [start, end).
    struct Window {
        std::size_t start;
        std::size_t end;
        bool operator==(const Window&) const = default;
    };
    static std::vector<Window> windowPlan(std::size_t sampleCount);

    /// max(1, min(encoderSeqLen, ceil(featureLength * encoderFrames / melFrames))).
    static std::int64_t encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                           std::int64_t melFrames, std::int64_t encoderFrames);
    /// The pieces of the ids in order: ids 0 to 4, unknown ids, empty pieces
    /// and "<|" pieces left out, byte pieces gathered into UTF-8 (U+FFFD for
    /// invalid sequences), "▁" as a space, horizontal white space trimmed.
    static std::string convertTokensToText(const std::vector<int>& tokens,
                                           const std::unordered_map<std::int64_t, std::string>& vocabulary);
    /// The byte of a "<0xHH>" piece, else none.
    static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
    /// The seam merge shared with the other encoder-decoder engines.
    static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                              int windowTokens, int minMatch);

    /// The decoder loop of one window: zeroed caches, the language prompt,
    /// then greedy tokens until the end token or min(10 + maxNewTokens, 108)
    /// steps (at most maxNewTokens + 1 tokens). The caches' element type is
    /// the "k_cache_0" input's, else half precision.
    static std::vector<int> decodeCacheExternal(const std::shared_ptr<coreml::MLMultiArray>& encoderHidden,
                                                std::int64_t encoderValidFrames, CohereAsrConfig::Language language,
                                                std::int64_t maxNewTokens, float repetitionPenalty,
                                                std::int64_t noRepeatNgram, coreml::MLModel& decoder,
                                                bool useStaticSelfMask);

    /// [1, 1, 1, S]: 0 for the first min(valid, S) frames, -10000 after.
    static std::shared_ptr<coreml::MLMultiArray> buildCrossAttentionMask(std::int64_t encoderSeqLen,
                                                                         std::int64_t encoderValid,
                                                                         coreml::MLMultiArrayDataType dtype);
    /// Static: [1, 1, 1, 108] open up to `step`; dynamic: [1, 1, 1, step + 1] of zeros.
    static std::shared_ptr<coreml::MLMultiArray> buildSelfAttentionMask(std::int64_t step, bool useStatic,
                                                                        coreml::MLMultiArrayDataType dtype);
    static void zeroFill(coreml::MLMultiArray& array);
    /// Every element, in logical order, as float.
    static std::vector<float> copyLogitsFloat32(const coreml::MLMultiArray& array);
    /// Each distinct history id in range: v / penalty for v >= 0, v * penalty below.
    static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty);
    /// Bans (-1e9) every token that would repeat an n-gram of the history.
    static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, std::int64_t n);

private:
    struct EncodedWindow {
        std::shared_ptr<coreml::MLMultiArray> hidden;
        std::int64_t encoderValidFrames = 1;
    };
    struct WindowTokens {
        std::vector<int> tokens;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };

    WindowTokens transcribeWindowUnlocked(std::span<const float> audio, const LoadedModels& models,
                                          CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                          float repetitionPenalty, std::int64_t noRepeatNgram) const;
    static EncodedWindow runEncoder(const std::vector<std::vector<float>>& paddedMel, std::int64_t featureLength,
                                    coreml::MLModel& encoder);

    std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
    std::mutex mutex_;
};

}  // namespace ostrelline
