// The PocketTTS flow LM's key/value cache: making, cloning and filling it,
// and the conditioning and flow-LM model calls that advance it.
#include <algorithm>
#include <cstring>

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsText.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen;
// Floats in one cache row: the last two dimensions of both shapes, 1024 in all.
constexpr std::size_t rowWidth = 16 * 64;
// Index 0 of the leading dimension holds the keys and index 1 the values, so the values start
// capacity * rowWidth floats into the array.
const std::vector<std::int64_t> jointShape{2, 1, capacity, 16, 64};
// The layout with keys and values in separate arrays, each of this shape.
const std::vector<std::int64_t> splitShape{1, capacity, 16, 64};

// Wraps a row position as the one-element float array that the models take and return for each
// layer.
PocketTtsSynthesizer::Array position(float value) {
    const float values[] = {value};
    return pockettts::floatArray({1}, values);
}

// The offset counts floats, not bytes. The caller must already have checked that offset plus
// length fits the array. Empty input skips memcpy, since an empty span may carry a null pointer.
void copyInto(MLMultiArray& array, std::size_t elementOffset, std::span<const float> values) {
    if (!values.empty()) std::memcpy(array.data<float>() + elementOffset, values.data(), values.size() * sizeof(float));
}

/// A copy with the same shape, type and element bits.
PocketTtsSynthesizer::Array deepCopy(const MLMultiArray& source) {
    auto copy = MLMultiArray::make(source.shape(), source.dataType());
    const std::size_t size = coreml::elementSize(source.dataType());
    auto* out = static_cast<unsigned char*>(copy->dataPointer());
    const auto* in = static_cast<const unsigned char*>(source.dataPointer());
    // One block copy is right only when the elements lie packed in order with no padding.
    // Otherwise each element is fetched through its storage offset and written at index i, which
    // turns a padded source into a packed copy.
    if (source.isContiguous() && source.storageExtent() == source.count()) {
        if (source.count()) std::memcpy(out, in, static_cast<std::size_t>(source.count()) * size);
    } else {
        for (std::int64_t i = 0; i < source.count(); ++i)
            std::memcpy(out + static_cast<std::size_t>(i) * size,
                        in + static_cast<std::size_t>(source.storageOffset(i)) * size, size);
    }
    return copy;
}

// Every entry is dereferenced, so the vector must hold no null arrays.
std::vector<PocketTtsSynthesizer::Array> deepCopies(const std::vector<PocketTtsSynthesizer::Array>& arrays) {
    std::vector<PocketTtsSynthesizer::Array> copies;
    for (const auto& array : arrays) copies.push_back(deepCopy(*array));
    return copies;
}

// Checks presence only, not shape or type. The result shares the model's output array and copies
// nothing.
PocketTtsSynthesizer::Array requireArray(const coreml::MLFeatureProvider& output, const std::string& name,
                                         const std::string& message) {
    auto array = output.multiArrayValue(name);
    if (!array) throw PocketTTSError::processingFailed(message);
    return array;
}

/// The rows the voice phase leaves filled.
std::int64_t voiceRows(const PocketTtsVoiceData& voice) {
    // For a snapshot the first layer's offset is the row count, the same number that
    // kvCacheStateFromSnapshot stores as that layer's position.
    if (voice.cacheSnapshot) return voice.cacheSnapshot->layers.empty() ? 0 : voice.cacheSnapshot->layers[0].offset;
    // A prompt takes one row more than its frames, for the bos_before_voice row in front: 125
    // frames fill 126 rows. Without frames that row is not written either, hence 0.
    return voice.promptLength >= 1 ? voice.promptLength + 1 : 0;
}

}  // namespace

const AppLogger& PocketTtsSynthesizer::logger() {
    // Built on first use. The language makes this initialization thread-safe, which matters
    // because generation threads log through it too.
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Makes full-capacity arrays for each layer, with all positions at 0. In the split layout caches
// holds the keys and vCaches the values; in the joint layout caches holds both and vCaches stays
// unset.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int layers, bool splitKV) {
    KVCacheState state;
    // Whether vCaches is set is how addCacheInputs later tells the layouts apart, so it must be
    // set here even before any layer is added.
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        state.caches.push_back(MLMultiArray::make(splitKV ? splitShape : jointShape, MLMultiArrayDataType::float32));
        if (splitKV) state.vCaches->push_back(MLMultiArray::make(splitShape, MLMultiArrayDataType::float32));
        // Each layer gets its own position array, because extractCacheOutputs replaces them layer
        // by layer.
        state.positions.push_back(position(0));
    }
    return state;
}

// Rebuilds a cache from stored voice rows without running a model. The n stored rows go to the
// front of full-capacity arrays, and the layer positions tell the models where to continue.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
    if (static_cast<std::int64_t>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const std::int64_t n = snapshot.cacheSeqLen;
    // A stored sequence longer than the cache would make copyInto write past the end of the arrays
    // allocated below.
    if (n > capacity)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(n) + " exceeds model capacity " +
                                               std::to_string(capacity));
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    // Floats in the key half of one layer; the value half is as long. With n = 125 this is 128000,
    // so the layer must hold 256000.
    const std::size_t half = static_cast<std::size_t>(n) * rowWidth;
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& layer = snapshot.layers[i];
        // A negative n has wrapped in the cast above, so it is rejected before the size comparison
        // and before the spans are built from half. The 2048 in the message is two rows of 1024,
        // one of keys and one of values.
        if (n < 0 || layer.cache.size() != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(layer.cache.size()) + " floats, expected " +
                                                   std::to_string(n * 2048));
        const std::span<const float> keys(layer.cache.data(), half), values(layer.cache.data() + half, half);
        if (splitKV) {
            auto k = MLMultiArray::make(splitShape, MLMultiArrayDataType::float32);
            auto v = MLMultiArray::make(splitShape, MLMultiArrayDataType::float32);
            copyInto(*k, 0, keys);
            copyInto(*v, 0, values);
            state.caches.push_back(k);
            state.vCaches->push_back(v);
        } else {
            auto cache = MLMultiArray::make(jointShape, MLMultiArrayDataType::float32);
            copyInto(*cache, 0, keys);
            // The values start after a full capacity of key rows, not after the n rows in use.
            // Placed at n * rowWidth they would land in the key half of the array.
            copyInto(*cache, static_cast<std::size_t>(capacity) * rowWidth, values);
            state.caches.push_back(cache);
        }
        // The position comes from the layer's own offset, not from the snapshot's cacheSeqLen.
        state.positions.push_back(position(static_cast<float>(layer.offset)));
    }
    return state;
}

// Copying the struct alone would share the arrays between both states. Deep copies let each be
// advanced without touching the other, and leave the clone sole holder of its arrays, which
// addCacheInputs requires for in-place updates.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    copy.caches = deepCopies(state.caches);
    if (state.vCaches) copy.vCaches = deepCopies(*state.vCaches);
    copy.positions = deepCopies(state.positions);
    return copy;
}

// Layer 0 speaks for all layers. A state without positions, or with one that cannot be read,
// counts as 0.
float PocketTtsSynthesizer::cachePosition(const KVCacheState& state) {
    if (state.positions.empty()) return 0.0f;
    const auto value = pockettts::readFloats(*state.positions[0], 1);
    return value ? (*value)[0] : 0.0f;
}

PocketTtsSynthesizer::Array PocketTtsSynthesizer::createConditioningToken(std::span<const float> source,
                                                                         std::size_t offset, int dim) {
    // The slice is cut at the end of the source: 1500 floats with offset 1024 and dim 1024 leave
    // 476. An offset at or past the end leaves none, and the clamp in the next line keeps the
    // subspan start legal in that case.
    const std::size_t available = offset < source.size() ? std::min(source.size() - offset, static_cast<std::size_t>(dim)) : 0;
    return pockettts::floatArray({1, 1, dim}, source.subspan(std::min(offset, source.size()), available));
}

// Adds the cache and position of each layer to inputs and returns the options that let the model
// write some caches in place. Inputs and options belong to the same prediction and must be passed
// together.
coreml::MLPredictionOptions PocketTtsSynthesizer::addCacheInputs(coreml::MLDictionaryFeatureProvider& inputs,
                                                              const KVCacheState& state, const PocketTtsLayerKeys& layerKeys,
                                                              const coreml::MLModel& model) {
    coreml::MLPredictionOptions options;
    // Whether only the state holds the array is decided before the input
    // shares it.
    const auto add = [&](const Array& array, const std::string& input, const std::string* output) {
        // The array comes in by reference, so a count of 1 means that no one but the state holds
        // it and it may be overwritten. If a second holder existed, its cache would change under
        // it. The model must also declare that it updates this input into this output.
        if (output && array && array.use_count() == 1 && model.updatesInPlace(input, *output))
            options.outputBackings[*output] = array;
        inputs.set(input, array);
    };
    // Stops at the shorter list, so neither the output names nor the caches are read past their
    // end.
    const std::size_t n = std::min(layerKeys.cacheKeys.size(), state.caches.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string index = std::to_string(i);
        // The state, not the keys, decides the input names: k_cache0 and v_cache0 when split,
        // cache0 when joint.
        if (state.vCaches) {
            add(state.caches[i], "k_cache" + index, &layerKeys.cacheKeys[i]);
            if (i < state.vCaches->size())
                add((*state.vCaches)[i], "v_cache" + index,
                    layerKeys.vCacheKeys && i < layerKeys.vCacheKeys->size() ? &(*layerKeys.vCacheKeys)[i] : nullptr);
        } else {
            add(state.caches[i], "cache" + index, &layerKeys.cacheKeys[i]);
        }
        if (i < state.positions.size()) inputs.set("position" + index, state.positions[i]);
    }
    return options;
}

// Replaces the state's arrays with the model's outputs, which makes the state current for the next
// call. Layers are handled in order, so if a later layer throws, the earlier ones have already
// been replaced.
void PocketTtsSynthesizer::extractCacheOutputs(const coreml::MLFeatureProvider& output, KVCacheState& state,
                                               const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel) {
    for (std::size_t i = 0; i < layerKeys.cacheKeys.size(); ++i) {
        auto cache = requireArray(output, layerKeys.cacheKeys[i], "Missing " + modelLabel + " cache output: " + layerKeys.cacheKeys[i]);
        const std::string positionKey = i < layerKeys.positionKeys.size() ? layerKeys.positionKeys[i] : std::string();
        auto pos = requireArray(output, positionKey, "Missing " + modelLabel + " position output: " + positionKey);
        // Checked before the writes below, which index both vectors with i.
        if (i >= state.caches.size() || i >= state.positions.size())
            throw PocketTTSError::processingFailed(modelLabel + " returned more layers than the cache holds");
        state.caches[i] = cache;
        state.positions[i] = pos;
        // Once the keys name value caches, each must be present in the output, but it is stored
        // only if the state is split as well.
        if (layerKeys.vCacheKeys) {
            const std::string vKey = i < layerKeys.vCacheKeys->size() ? (*layerKeys.vCacheKeys)[i] : std::string();
            auto v = requireArray(output, vKey, "Missing " + modelLabel + " v-cache output: " + vKey);
            if (state.vCaches && i < state.vCaches->size()) (*state.vCaches)[i] = v;
        }
    }
}

// Feeds the rows in chunks of at most condPrefillMaxTokens. If that maximum were 128, 300 rows
// would run as 128, 128 and 44. The flat input must hold complete rows, since start and chunk
// count rows, not floats.
void PocketTtsSynthesizer::runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                                          coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    if (tokenCount < 1) return;
    for (int start = 0; start < tokenCount;) {
        const int chunk = std::min(tokenCount - start, PocketTtsConstants::condPrefillMaxTokens);
        coreml::MLDictionaryFeatureProvider inputs;
        inputs.set("conditioning", pockettts::conditioningBlock(flatConditioning, start, chunk));
        // The last chunk may be shorter than the maximum, so the model is told how many of its
        // rows count.
        const float valid[] = {static_cast<float>(chunk)};
        inputs.set("valid_len", pockettts::floatArray({1}, valid));
        const auto options = addCacheInputs(inputs, state, layerKeys, model);
        // The state has to be updated before the next pass, because the next chunk is written
        // behind the rows of this one.
        extractCacheOutputs(*model.prediction(inputs, options), state, layerKeys, "cond_prefill");
        start += chunk;
    }
}

PocketTtsSynthesizer::FlowLMStep PocketTtsSynthesizer::runFlowLMStep(const Array& sequence, const Array& bosEmb,
                                                                     KVCacheState& state, coreml::MLModel& model,
                                                                     const PocketTtsLayerKeys& layerKeys) {
    // Tested before the prediction, since both names are dereferenced after it and the cache would
    // by then have been advanced.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    if (!state.positions.empty()) {
        const auto current = pockettts::readFloats(*state.positions[0], 1);
        // The last usable position is capacity - 1. Writing the test as a negated less-than also
        // rejects NaN, which a plain >= would let through.
        if (current && !((*current)[0] < static_cast<float>(capacity)))
            throw PocketTTSError::processingFailed("flowlm_step position " + pockettts::positionText((*current)[0]) +
                                                   " reaches the cache capacity " + std::to_string(capacity));
    }
    coreml::MLDictionaryFeatureProvider inputs;
    inputs.set("sequence", sequence);
    // Only the joint layout takes bos_emb. Split models get the BOS embedding as their first
    // sequence instead, as generateKVFrames arranges.
    if (!layerKeys.vCacheKeys) inputs.set("bos_emb", bosEmb);
    const auto options = addCacheInputs(inputs, state, layerKeys, model);
    const auto output = model.prediction(inputs, options);
    FlowLMStep step;
    step.transformerOut = requireArray(*output, *layerKeys.transformerOut, "Missing flowlm_step transformer output");
    step.eosLogit = pockettts::requireFloats(*output, *layerKeys.eosLogit, 1, "Missing flowlm_step EOS logit")[0];
    // Comes last, so the state's entries are replaced only once the transformer output and the EOS
    // logit have been found.
    extractCacheOutputs(*output, state, layerKeys, "flowlm_step");
    return step;
}

// Builds promptLength + 1 rows of embeddingDim floats, with the bos_before_voice row first.
// prefillKVCache relies on exactly this row count in both of its voice paths.
std::vector<float> PocketTtsSynthesizer::voicePromptConditioning(const PocketTtsVoiceData& voiceData,
                                                                 const std::optional<std::vector<float>>& bosBeforeVoice) {
    constexpr std::size_t width = PocketTtsConstants::embeddingDim;
    if (!bosBeforeVoice)
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to get "
            "constants_bin/bos_before_voice.bin.");
    // A first row of another length would shift every prompt row that follows it.
    if (bosBeforeVoice->size() != width)
        throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                                               " floats, expected " + std::to_string(width));
    std::vector<float> flat(*bosBeforeVoice);
    // Floats beyond promptLength frames are ignored, and a negative length counts as 0. With 3
    // frames announced and 2.5 rows supplied, 2.5 rows are copied and the resize below brings the
    // total to 4 rows, BOS included.
    const std::size_t promptFloats =
        std::min(voiceData.audioPrompt.size(), static_cast<std::size_t>(std::max(voiceData.promptLength, 0)) * width);
    flat.insert(flat.end(), voiceData.audioPrompt.begin(), voiceData.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptFloats));
    // A prompt shorter than its frame count is completed with zero rows.
    flat.resize((static_cast<std::size_t>(std::max(voiceData.promptLength, 0)) + 1) * width, 0.0f);
    return flat;
}

namespace {

/// One call of the conditioning step model with the vector at `offset`.
void conditioningStep(PocketTtsSynthesizer::KVCacheState& state, std::span<const float> source, std::size_t offset,
                      coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    coreml::MLDictionaryFeatureProvider inputs;
    inputs.set("conditioning", PocketTtsSynthesizer::createConditioningToken(source, offset, PocketTtsConstants::embeddingDim));
    // May name the state's own arrays as output targets, so the state must not be replaced between
    // this call and the prediction.
    const auto options = PocketTtsSynthesizer::addCacheInputs(inputs, state, layerKeys, model);
    PocketTtsSynthesizer::extractCacheOutputs(*model.prediction(inputs, options), state, layerKeys, "cond_step");
}

}  // namespace

// Appends the text rows behind whatever the state already holds, either in chunks with the prefill
// model or one row per call. An empty list leaves the state untouched.
void PocketTtsSynthesizer::prefillText(KVCacheState& state, const std::vector<std::vector<float>>& textEmbeddings,
                                       coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                       coreml::MLModel* prefillModel,
                                       const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    if (textEmbeddings.empty()) return;
    constexpr int width = PocketTtsConstants::embeddingDim;
    const float filled = cachePosition(state);
    // Exactly filling the cache is allowed: 126 voice rows and 40 text rows need a capacity of at
    // least 166. The negated comparison also rejects a NaN position.
    if (!(filled + static_cast<float>(textEmbeddings.size()) <= static_cast<float>(capacity)))
        throw PocketTTSError::processingFailed("KV cache capacity exceeded: " + pockettts::positionText(filled) +
                                               " voice rows + " + std::to_string(textEmbeddings.size()) +
                                               " text rows > " + std::to_string(capacity));
    // The fast path needs the model and its keys, since both are dereferenced; if either is
    // absent, the step model does the work.
    if (useFastPrefill && prefillLayerKeys && prefillModel) {
        std::vector<float> flat;
        flat.reserve(textEmbeddings.size() * width);
        for (const auto& embedding : textEmbeddings) {
            // Every embedding becomes exactly one row of width floats, cut or filled with zeros.
            // runCondPrefill addresses rows by index, so one odd length would misalign all that
            // follow.
            const std::size_t n = std::min<std::size_t>(embedding.size(), width);
            flat.insert(flat.end(), embedding.begin(), embedding.begin() + static_cast<std::ptrdiff_t>(n));
            flat.resize(flat.size() + (width - n), 0.0f);
        }
        runCondPrefill(flat, static_cast<int>(textEmbeddings.size()), state, *prefillModel, *prefillLayerKeys);
        return;
    }
    // One prediction per token, in order, each advancing the cache before the next.
    for (const auto& embedding : textEmbeddings) conditioningStep(state, embedding, 0, model, layerKeys);
}

// Returns a cache holding the voice rows first and the text rows after them, ready for the first
// flow LM step. The voice comes from a snapshot when there is one and is otherwise run through the
// conditioning model.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
    const std::optional<std::vector<float>>& bosBeforeVoice, coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
    coreml::MLModel* prefillModel, const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    // The layout follows the step model's keys. The prefill and flow LM models work on the same
    // state, so they must use the same layout.
    const bool split = layerKeys.vCacheKeys.has_value();
    const int layers = static_cast<int>(layerKeys.cacheKeys.size());
    const bool fast = useFastPrefill && prefillLayerKeys && prefillModel;
    constexpr int width = PocketTtsConstants::embeddingDim;

    KVCacheState state;
    std::vector<float> voicePrompt;
    // A snapshot wins over an audio prompt. voicePrompt then stays empty, and no model call is
    // made for the voice.
    if (voiceData.cacheSnapshot) {
        state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split);
    } else {
        state = emptyKVCacheState(layers, split);
        if (voiceData.promptLength >= 1) voicePrompt = voicePromptConditioning(voiceData, bosBeforeVoice);
    }
    const std::int64_t rows = voiceRows(voiceData) + static_cast<std::int64_t>(textEmbeddings.size());
    // Uses the announced row counts, so an overlong request fails before any prediction is spent.
    // prefillText checks again with the position the models have actually reached.
    if (rows > capacity)
        throw PocketTTSError::processingFailed("KV cache capacity exceeded: " + std::to_string(voiceRows(voiceData)) +
                                               " voice rows + " + std::to_string(textEmbeddings.size()) +
                                               " text rows > " + std::to_string(capacity));

    if (!voicePrompt.empty()) {
        if (fast) {
            // The added 1 covers the BOS row that voicePromptConditioning puts in front.
            runCondPrefill(voicePrompt, voiceData.promptLength + 1, state, *prefillModel, *prefillLayerKeys);
        } else {
            // The inclusive bound is deliberate: frame 0 is the BOS row and frames 1 to
            // promptLength are the audio prompt.
            for (int frame = 0; frame <= voiceData.promptLength; ++frame)
                conditioningStep(state, voicePrompt, static_cast<std::size_t>(frame) * width, model, layerKeys);
        }
    }
    prefillText(state, textEmbeddings, model, layerKeys, prefillModel, prefillLayerKeys, useFastPrefill);
    logger().info("KV cache prefilled to position " + pockettts::positionText(cachePosition(state)));
    return state;
}

}  // namespace ostrelline
