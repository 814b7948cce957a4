#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "Ostrelline/TTS/PocketTTS/SeededRNG.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The PocketTTS generation steps: the flow LM's key/value cache and its
/// model calls, the flow noise and decoder, and the streaming Mimi decoder.
/// A namespace of static operations; callers own every cache and state.
struct PocketTtsSynthesizer {
    using Array = std::shared_ptr<coreml::MLMultiArray>;

    /// The flow LM's key/value cache, one entry per layer. Joint layout:
    /// [2, 1, 512, 16, 64] keys and values; split layout (`vCaches`
    /// present): [1, 512, 16, 64] keys and values apart. Arrays are shared,
    /// never written once stored; `cloneKVCacheState` deep-copies.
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
    /// [1, 1, dim] holding source[offset ..< offset + dim] (zeros past the source's end).
    static Array createConditioningToken(std::span<const float> source, std::size_t offset, int dim);
    static void addCacheInputs(coreml::MLDictionaryFeatureProvider& inputs, const KVCacheState& state, int layers);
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
};

}  // namespace ostrelline
