#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "Ostrelline/TTS/PocketTTS/SeededRNG.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Channel.hpp"

namespace ostrelline {

class PocketTtsModelStore;
class PocketTtsSession;

/// PocketTTS speech synthesis: text chunking and normalisation, the flow
/// LM's key/value cache and its model calls, the flow noise and decoder, the
/// streaming Mimi decoder, and the one-shot, streaming and session forms
/// built from them. A namespace of static operations; the model store is
/// bound to the calling thread with `withModelStore`.
struct PocketTtsSynthesizer {
    using Array = std::shared_ptr<coreml::MLMultiArray>;
    using Model = std::shared_ptr<coreml::MLModel>;

    /// One piece of request text, not yet normalised.
    struct TextChunk {
        std::string text;
        /// Continues a sentence split for its length: normalised without
        /// capitalisation, final punctuation or padding.
        bool isMidSentence = false;
        bool operator==(const TextChunk&) const = default;
    };

    struct NormalizedText {
        std::string text;
        /// Frames kept after end of speech is detected (before the fixed two).
        int framesAfterEos = 0;
    };

    /// One generated frame of 1920 samples (80 ms).
    struct AudioFrame {
        std::vector<float> samples;
        /// Generation step within its chunk, from 0.
        int frameIndex = 0;
        int chunkIndex = 0;
        /// Chunks of the request (of the utterance, on a session).
        int chunkCount = 0;
        /// The utterance within its session; absent on one-shot and
        /// streaming requests of the key/value path.
        std::optional<int> utteranceIndex;
    };

    /// The frames of a request or session. Ending it from the consumer's side
    /// (`finish()`, dropping the last reference to it, or a cancellation
    /// while waiting in `next()`) stops the generation.
    using FrameStream = std::shared_ptr<platform::ThrowingChannel<AudioFrame>>;

    /// A generation thread that belongs to the frames it yields: every copy of
    /// `frames()` keeps it, and when the last one is let go the generation is
    /// stopped and the thread joined, so no generation outlives its consumer.
    class GenerationThread : public std::enable_shared_from_this<GenerationThread> {
    public:
        /// Runs `body` on a new thread under `token`. `wake` is run after the
        /// token is cancelled to release whatever else the body may wait on.
        static std::shared_ptr<GenerationThread> start(FrameStream frames, platform::CancellationToken token,
                                                       std::function<void()> wake, std::function<void()> body);
        ~GenerationThread();
        GenerationThread(const GenerationThread&) = delete;
        GenerationThread& operator=(const GenerationThread&) = delete;

        /// The frames, holding this thread.
        FrameStream frames();
        /// Cancels the generation and waits for the thread (unless called on it).
        void stop();

    private:
        GenerationThread(FrameStream frames, platform::CancellationToken token, std::function<void()> wake);
        void end(bool detachOnItsOwnThread);

        const FrameStream frames_;
        const platform::CancellationToken token_;
        const std::function<void()> wake_;
        std::mutex joinMutex_;
        std::thread thread_;
    };

    struct SynthesisResult {
        /// A 24 kHz mono 16-bit WAV file.
        std::vector<std::uint8_t> audio;
        /// The samples after the optional de-essing, before the file's peak normalisation.
        std::vector<float> samples;
        int frameCount = 0;
        /// Always absent here.
        std::optional<int> eosStep;
    };

    /// What the key/value generation takes from a model store when a stream
    /// or session is set up: shared models, feature names and constants, so
    /// later changes to the store do not reach it.
    struct KVPipeline {
        Model condModel;
        /// The prefill model when usable, else `condModel` again.
        Model condPrefillModel;
        bool useCondPrefill = false;
        Model stepModel, flowModel, mimiModel;
        PocketTtsLayerKeys condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        PocketTtsLayerKeys flowlmLayerKeys;
        PocketTtsMimiKeys mimiKeys;
        std::filesystem::path languageRoot;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;

        /// Reads the store item by item; the first missing one is
        /// `modelNotFound` with its message. `afterConstants` runs as soon as
        /// the constants are read.
        static KVPipeline fromStore(const PocketTtsModelStore& store,
                                    const std::function<void(const PocketTtsConstantsBundle&)>& afterConstants = {});
    };

    /// Binds a model store to the calling thread for its lifetime; nested
    /// bindings restore the outer one.
    class ModelStoreBinding {
    public:
        explicit ModelStoreBinding(PocketTtsModelStore& store);
        ~ModelStoreBinding();
        ModelStoreBinding(const ModelStoreBinding&) = delete;
        ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

    private:
        PocketTtsModelStore* previous_;
    };

    template <class Operation>
    static decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
        ModelStoreBinding binding(store);
        return std::forward<Operation>(operation)();
    }
    /// The store bound to this thread; `processingFailed("PocketTtsSynthesizer
    /// requires a model store context.")` without one.
    static PocketTtsModelStore& currentModelStore();

    // Text chunking and normalisation.
    static std::vector<TextChunk> chunkTextWithMetadata(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens, PocketTtsLanguage language);
    static std::vector<std::string> splitSentences(const std::string& text, PocketTtsLanguage language);
    static std::vector<std::string> splitOversizedSentence(const std::string& sentence,
                                                           const SentencePieceTokenizer& tokenizer, int maxTokens);
    static std::vector<std::string> splitAtClauseBoundaries(const std::string& text);
    static std::vector<std::string> splitAtWordBoundaries(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                                          int maxTokens);
    static NormalizedText normalizeText(const std::string& text, bool isMidSentence, PocketTtsLanguage language);
    /// One 1024-float row per token; ids outside the table are clamped with a warning.
    static std::vector<std::vector<float>> embedTokens(const std::vector<int>& tokens,
                                                       const PocketTtsConstantsBundle& constants);

    // Frames and step inputs.
    /// 12.5 frames per blank-separated word, with two words of slack.
    static int estimateMaxFrames(const std::string& text);
    /// [1, 1, 32] quiet NaNs.
    static Array createNaNSequence();
    /// [1, 1, 32] of the first 32 values.
    static Array createSequenceFromLatent(std::span<const float> latent);
    /// [32] of the first 32 values.
    static Array createBosEmbedding(std::span<const float> bosEmbedding);
    /// 8 bytes of the system's secure random source.
    static std::uint64_t randomSeed();

    // One-shot and streaming synthesis (the store bound to the thread).
    static SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      PocketTtsLanguage language);
    static SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      PocketTtsLanguage language);
    static FrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                           std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                           PocketTtsLanguage language);
    static FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                           float temperature, std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                           PocketTtsLanguage language);
    /// The key/value generation of `chunks` over a ready pipeline, on its own thread.
    static FrameStream makeStream(const KVPipeline& pipeline, const PocketTtsVoiceData& voiceData,
                                  std::vector<TextChunk> chunks, float temperature, std::uint64_t seed,
                                  PocketTtsLanguage language);
    /// Collects a stream into samples and a WAV file. Throws `CancellationError`
    /// when the calling task was cancelled, the stream's error when it failed.
    static SynthesisResult collect(const FrameStream& stream, bool deEss);

    // Sessions (the store bound to the thread).
    static std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                         std::optional<std::uint64_t> seed, PocketTtsLanguage language);
    static std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                              std::optional<std::uint64_t> seed,
                                                              PocketTtsLanguage language, int maxTokensPerChunk);
    /// A key/value session over a ready pipeline: the voice is prefilled here, once.
    static std::shared_ptr<PocketTtsSession> makeSession(const KVPipeline& pipeline, const PocketTtsVoiceData& voiceData,
                                                         float temperature, std::optional<std::uint64_t> seed,
                                                         PocketTtsLanguage language, int maxTokensPerChunk);

    /// The flow LM's key/value cache, one entry per layer. Joint layout:
    /// [2, 1, 512, 16, 64] keys and values; split layout (`vCaches`
    /// present): [1, 512, 16, 64] keys and values apart. A model step writes
    /// its new rows into a cache array only this state holds (as the array's
    /// own output backing, where the model updates it in place); arrays the
    /// state shares are never written. `cloneKVCacheState` deep-copies.
    struct KVCacheState {
        std::vector<Array> caches;
        std::optional<std::vector<Array>> vCaches;
        /// [1] each: the layer's position.
        std::vector<Array> positions;
    };

    /// The Mimi decoder's streaming state: state input name -> tensor.
    struct MimiState {
        std::map<std::string, Array> tensors;
    };

    struct FlowLMStep {
        Array transformerOut;
        float eosLogit = 0;
    };

    /// Category "PocketTtsSynthesizer".
    static const AppLogger& logger();

    // Key/value cache and flow-LM steps.
    static KVCacheState emptyKVCacheState(int layers, bool splitKV);
    static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
    static KVCacheState cloneKVCacheState(const KVCacheState& state);
    /// The first layer's position (0 without layers or a readable value).
    static float cachePosition(const KVCacheState& state);
    /// [1, 1, dim] holding source[offset ..< offset + dim] (zeros past the source's end).
    static Array createConditioningToken(std::span<const float> source, std::size_t offset, int dim);
    /// Sets each layer's cache and position inputs. Gives back the
    /// prediction options that make each cache array the state alone holds
    /// the backing of the model's updated cache, where the model updates
    /// that input in place: a step then writes its new rows into the cache
    /// where it lies instead of copying megabytes a layer.
    static coreml::MLPredictionOptions addCacheInputs(coreml::MLDictionaryFeatureProvider& inputs, const KVCacheState& state,
                                                      const PocketTtsLayerKeys& layerKeys, const coreml::MLModel& model);
    static void extractCacheOutputs(const coreml::MLFeatureProvider& output, KVCacheState& state,
                                    const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel);
    /// Feeds `tokenCount` conditioning vectors in blocks of at most 256.
    static void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                               coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
    /// One generated frame; refuses a position of 512 or more.
    static FlowLMStep runFlowLMStep(const Array& sequence, const Array& bosEmb, KVCacheState& state,
                                    coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
    /// The bos-before-voice vector followed by the prompt frames of a voice
    /// to prefill; fails without the vector or when it is not 1024 floats.
    static std::vector<float> voicePromptConditioning(const PocketTtsVoiceData& voiceData,
                                                      const std::optional<std::vector<float>>& bosBeforeVoice);
    /// A fresh cache holding the voice, then the text. Fails when voice and
    /// text rows exceed the 512 rows of the cache.
    /// Appends text rows to a cache that holds the voice; fails when they
    /// would pass its 512 rows. No model call without rows.
    static void prefillText(KVCacheState& state, const std::vector<std::vector<float>>& textEmbeddings,
                            coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys, coreml::MLModel* prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);
    static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                       const std::vector<std::vector<float>>& textEmbeddings,
                                       const std::optional<std::vector<float>>& bosBeforeVoice, coreml::MLModel& model,
                                       const PocketTtsLayerKeys& layerKeys, coreml::MLModel* prefillModel,
                                       const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);

    // Sampling, flow decoding and Mimi decoding.
    /// The 32 noise values of one frame (two uniform draws each, Box-Muller cosine branch).
    static std::vector<float> sampleNoise(float temperature, SeededRNG& rng);
    /// The 32-value latent of one frame.
    static std::vector<float> flowDecode(const coreml::MLMultiArray& transformerOut, float temperature,
                                         coreml::MLModel& model, SeededRNG& rng);
    /// [1, dim] holding the source's first `dim` values.
    static Array reshapeToFlat(const coreml::MLMultiArray& source, int dim);
    /// Initial tensors from <directory>/constants_bin/mimi_init_state/<name>.bin (zeros otherwise).
    static MimiState loadMimiInitialState(const std::filesystem::path& directory, const PocketTtsMimiKeys& mimiKeys);
    /// 1920 samples; the state's tensors are replaced by the model's outputs.
    static std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, coreml::MLModel& model,
                                             const PocketTtsMimiKeys& mimiKeys);

    /// When a chunk's frame loop stops after end of speech: the first step
    /// whose logit is above −4.0 is recorded (and logged as `<label> EOS at
    /// step <n>`); the step `framesAfterEos` + 2 later yields no frame.
    struct EndOfSpeech {
        explicit EndOfSpeech(int framesAfterEos);
        /// True when `step` ends the chunk.
        bool endsAt(int step, float eosLogit, const AppLogger& logger, const std::string& label);
        int stopDistance;
        std::optional<int> eosStep;
    };

    /// Steps the flow LM from a prefilled cache and decodes each frame,
    /// handing (step, samples) to `emit`. Ends at `maxFrames`, the stop
    /// distance after end of speech, the cache's last row or a cancellation
    /// of the current task. `chunkLabel` begins the EOS log line.
    static void generateKVFrames(const KVPipeline& pipeline, KVCacheState& cache, const Array& bosEmb,
                                 float temperature, SeededRNG& rng, MimiState& mimiState, int maxFrames,
                                 int framesAfterEos, const AppLogger& logger, const std::string& chunkLabel,
                                 const std::function<void(int, std::vector<float>)>& emit);
};

}  // namespace ostrelline
