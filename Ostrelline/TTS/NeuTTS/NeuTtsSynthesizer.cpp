// The NeuTTS synthesis loop: prefill, cache seeding, seeded top-k sampling over the stateful decoder, and the codec.
#include "Ostrelline/TTS/NeuTTS/NeuTtsSynthesizer.hpp"

#include <immintrin.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "Ostrelline/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/dsp/InstructionSet.hpp"
#include "platform/foundation/FileContents.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `reported` is the name put into the error, separate from the one looked up, so that the prefill
// step can name all its outputs whichever is absent.
std::shared_ptr<MLMultiArray> requireArray(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                           const std::string& reported) {
    auto array = outputs.multiArrayValue(name);
    if (!array) throw NeuTtsSynthesizer::SynthesisError::missingOutput(reported);
    return array;
}

/// Writes `count` values of `source` from element `offset` on into fp16 memory.
void copyToHalf(const MLMultiArray& source, int64_t offset, int64_t count, uint16_t* destination) {
    // The offset counts elements, not bytes, in both branches. fp16 values are copied bit for bit;
    // float32 ones are rounded to fp16.
    if (source.dataType() == MLMultiArrayDataType::float16) {
        const uint16_t* from = source.data<uint16_t>() + offset;
        std::copy(from, from + count, destination);
    } else {
        platform::dsp::floatToHalf(source.data<float>() + offset, destination, static_cast<std::size_t>(count));
    }
}

// This pair of overloads lets the templates below read floats and fp16 bits through one call.
float scoreAt(const float* scores, std::size_t j) { return scores[j]; }
float scoreAt(const uint16_t* scores, std::size_t j) { return platform::dsp::halfToFloat(scores[j]); }

/// Eight scores from `p` as floats (fp16 ones widened exactly).
__attribute__((target("avx2,f16c"))) inline __m256 eightScores(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2,f16c"))) inline __m256 eightScores(const uint16_t* p) {
    // Loads 16 bytes, which are eight fp16 values, without needing alignment.
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

/// The first index from `j` on whose score (a float, or fp16 bits compared
/// as the float they are) is above `threshold` (NaN never is), or n.
template <class T>
std::size_t firstAboveScalar(const T* scores, std::size_t j, std::size_t n, float threshold) {
    // The strict comparison passes over equal scores as well as NaN, so an earlier token keeps its
    // slot against a later one with the same score.
    for (; j < n; ++j)
        if (scoreAt(scores, j) > threshold) return j;
    return n;
}

/// The same over whole vectors of 32 scores: over a whole vocabulary almost
/// every score is below the weakest slot.
template <class T>
__attribute__((target("avx2,f16c"))) std::size_t firstAboveAvx2(const T* scores, std::size_t j, std::size_t n, float threshold) {
    const __m256 t = _mm256_set1_ps(threshold);
    // Only full blocks are tested here. With n = 100 and j = 0 the blocks start at 0, 32 and 64,
    // and the scalar scan takes 96 to 99.
    for (; j + 32 <= n; j += 32) {
        // The ordered, quiet comparison is false for NaN, which matches the > of the scalar
        // version.
        const __m256 a = _mm256_cmp_ps(eightScores(scores + j), t, _CMP_GT_OQ);
        const __m256 b = _mm256_cmp_ps(eightScores(scores + j + 8), t, _CMP_GT_OQ);
        const __m256 c = _mm256_cmp_ps(eightScores(scores + j + 16), t, _CMP_GT_OQ);
        const __m256 d = _mm256_cmp_ps(eightScores(scores + j + 24), t, _CMP_GT_OQ);
        // A hit says only that the block holds a higher score somewhere. j stays at the block's
        // start, and the scalar scan below finds the exact index.
        if (_mm256_movemask_ps(_mm256_or_ps(_mm256_or_ps(a, b), _mm256_or_ps(c, d))) != 0) break;
    }
    return firstAboveScalar(scores, j, n, threshold);
}

template <class T>
std::size_t firstAbove(const T* scores, std::size_t j, std::size_t n, float threshold) {
    using platform::dsp::InstructionSet;
    // The vector version is compiled for AVX2 and F16C whatever the build's own target is, so it
    // may be called only after this run-time check. Both versions return the same index.
    return platform::dsp::allows(InstructionSet::avx2) ? firstAboveAvx2(scores, j, n, threshold)
                                                       : firstAboveScalar(scores, j, n, threshold);
}

/// The element type check of `floatBuffer`.
void requireFloatElements(const MLMultiArray& array) {
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32) {
        throw NeuTtsSynthesizer::SynthesisError::missingOutput("unexpected dataType " + std::to_string(coreml::rawValue(type)));
    }
}

/// The top-k draw over `count` scores of type T (floats or fp16 bits).
template <class T>
int64_t drawTopK(const T* logits, std::size_t count, int k, float temperature, std::optional<int64_t> excluding, SplitMix64& rng) {
    using SynthesisError = NeuTtsSynthesizer::SynthesisError;
    if (k < 1) throw SynthesisError::invalidSampling("topK must be at least 1");
    // With fewer scores than k every score can have a slot. No scores at all means no slots, which
    // is refused before scores[minimum] is read.
    const std::size_t slotsCount = std::min(static_cast<std::size_t>(k), count);
    if (slotsCount == 0) throw SynthesisError::invalidSampling("no finite logits");
    // Starting at minus infinity lets any finite score take an empty slot, while NaN and minus
    // infinity never pass the strict comparison. An id of -1 marks a slot as empty.
    std::vector<float> scores(slotsCount, -std::numeric_limits<float>::infinity());
    std::vector<int64_t> ids(slotsCount, -1);
    std::size_t minimum = 0;
    // Only a score above the weakest slot's changes the slots: the scan
    // skips the others (the same slots as a test of every score in order).
    for (std::size_t j = firstAbove(logits, 0, count, scores[minimum]); j < count; j = firstAbove(logits, j + 1, count, scores[minimum])) {
        // Skipped before it can take a slot, so the excluded token does not reduce the number of
        // candidates.
        if (excluding && static_cast<int64_t>(j) == *excluding) continue;
        // Replaces the weakest slot. With k = 2 and scores 1, 5, 3, the slots become {1, empty},
        // {1, 5} and then {3, 5}, holding ids 2 and 1. The slots are therefore not sorted by
        // score.
        scores[minimum] = scoreAt(logits, j);
        ids[minimum] = static_cast<int64_t>(j);
        // The weakest slot must be found again after each change, because its score is the
        // threshold of the next scan.
        minimum = 0;
        for (std::size_t s = 1; s < slotsCount; ++s) {
            if (scores[s] < scores[minimum]) minimum = s;
        }
    }
    // The first accepted score goes into slot 0, and a filled slot is never emptied, so a negative
    // id here means that nothing was accepted.
    if (ids[0] < 0) throw SynthesisError::invalidSampling("no finite logits");
    // Zero and negative temperatures are raised to 1e-6. This keeps the division finite and makes
    // the draw practically pick the highest score.
    const float t = temperature <= 1e-6f ? 1e-6f : temperature;
    const float invT = 1.0f / t;
    // Subtracting the highest score keeps the exponents at or below zero, so exp() cannot overflow
    // even at a tiny temperature. The shares stay the same, since the common factor cancels in the
    // division by the sum.
    float top = scores[0];
    for (float score : scores) top = std::max(top, score);
    std::vector<float> weights(slotsCount, 0.0f);
    float sum = 0.0f;
    for (std::size_t s = 0; s < slotsCount; ++s) {
        // Empty slots keep weight 0. At temperature 1 the slots {3, 5} weigh exp(-2) = 0.135 and
        // 1, a sum of 1.135.
        if (ids[s] >= 0) weights[s] = std::exp((scores[s] - top) * invT);
        sum += weights[s];
    }
    // The best finite score alone weighs exp(0) = 1. Written as a negation, the test also catches
    // a NaN sum, and then no random number is used up.
    if (!(sum > 0.0f)) return ids[0];
    // The upper 53 bits scaled by 2^-53 give a double in 0 ... 1, excluding 1; narrowing to float
    // can round it up to 1. One number is taken per draw, so the same seed and scores repeat the
    // same tokens.
    const float u = static_cast<float>(static_cast<double>(rng.next() >> 11) * 0x1.0p-53);
    float r = u;
    for (std::size_t s = 0; s < slotsCount; ++s) {
        // Walks the shares in slot order. With shares 0.119 and 0.881, u = 0.05 ends in the first
        // slot; u = 0.5 leaves 0.381 and ends in the second. An empty slot subtracts nothing from
        // a positive rest, so its -1 is not returned.
        r -= weights[s] / sum;
        if (r <= 0.0f) return ids[s];
    }
    // Rounding left a remainder: the last slot that holds a token.
    for (std::size_t s = slotsCount; s-- > 0;) {
        if (ids[s] >= 0) return ids[s];
    }
    return ids[0];
}

}  // namespace

std::string NeuTtsSynthesizer::SynthesisError::description() const {
    switch (kind_) {
        case Kind::missingOutput: return "Model output '" + text_ + "' missing or has unexpected type";
        case Kind::noSpeechGenerated: return "The language model produced no speech tokens";
        case Kind::invalidSampling: return "Invalid sampling: " + text_;
    }
    return {};
}

std::vector<float> NeuTtsSynthesizer::floatBuffer(const MLMultiArray& array) {
    requireFloatElements(array);
    const auto type = array.dataType();
    // Strided arrays are gathered by toFloats(); the code below reads the memory as one unbroken
    // run.
    if (!array.isContiguous()) return array.toFloats();
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<float> values(count);
    if (type == MLMultiArrayDataType::float16) {
        platform::dsp::halfToFloat(array.data<uint16_t>(), values.data(), count);
    } else {
        std::copy(array.data<float>(), array.data<float>() + count, values.begin());
    }
    return values;
}

// Copies the prefill caches into the decoder's per-layer state buffers. Each source holds the
// layers one after another, 4 x 2048 x 128 = 1,048,576 elements per layer and 28 layers. Whatever
// does not fit this layout is reported as a missing output.
void NeuTtsSynthesizer::seedState(coreml::MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV) {
    constexpr int64_t perLayer = NeuTtsConstants::kvElementsPerLayer;
    constexpr int layers = NeuTtsConstants::layerCount;
    const auto layoutError = [] { return SynthesisError::missingOutput("kv_k/kv_v layout"); };
    for (const MLMultiArray* source : {&kvK, &kvV}) {
        const auto type = source->dataType();
        if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32) throw layoutError();
        // A source may be longer than the 28 layers, and the rest is not read; a shorter one would
        // be read past its end.
        if (!source->isContiguous() || source->count() < perLayer * layers) throw layoutError();
    }
    // Every buffer is checked before the first is written.
    std::vector<std::pair<std::shared_ptr<MLMultiArray>, const MLMultiArray*>> targets;
    for (int layer = 0; layer < layers; ++layer) {
        // Key comes before value within each layer. The copy loop relies on this order to work out
        // the layer from the position in the list.
        for (const auto& [prefix, source] : {std::pair{"kv_k_", &kvK}, std::pair{"kv_v_", &kvV}}) {
            auto buffer = state.multiArray(prefix + std::to_string(layer));
            // The state buffers must match exactly, as they are written as raw fp16 memory of
            // perLayer elements.
            if (!buffer || buffer->dataType() != MLMultiArrayDataType::float16 || !buffer->isContiguous() ||
                buffer->count() != perLayer || !buffer->dataPointer()) {
                throw layoutError();
            }
            targets.emplace_back(std::move(buffer), source);
        }
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Entries 0 and 1 belong to layer 0, and entries 54 and 55 to layer 27. Layer 3, for
        // example, starts at source element 3,145,728.
        const int64_t layer = static_cast<int64_t>(i / 2);
        copyToHalf(*targets[i].second, layer * perLayer, perLayer, targets[i].first->data<uint16_t>());
    }
}

int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int k, float temperature,
                                      std::optional<int64_t> excluding, SplitMix64& rng) {
    return drawTopK(logits.data(), logits.size(), k, temperature, excluding, rng);
}

int64_t NeuTtsSynthesizer::sampleTopK(const MLMultiArray& logits, int k, float temperature, std::optional<int64_t> excluding,
                                      SplitMix64& rng) {
    requireFloatElements(logits);
    const auto count = static_cast<std::size_t>(logits.count());
    // The widened copy is a temporary that lives until the call returns, so the span over it stays
    // valid during the draw.
    if (!logits.isContiguous()) return sampleTopK(floatBuffer(logits), k, temperature, excluding, rng);
    if (logits.dataType() == MLMultiArrayDataType::float16) return drawTopK(logits.data<uint16_t>(), count, k, temperature, excluding, rng);
    return drawTopK(logits.data<float>(), count, k, temperature, excluding, rng);
}

std::vector<float> NeuTtsSynthesizer::decodeCodes(const std::vector<int64_t>& codes) const {
    // The limit of 2000 codes is 40 s of audio at 50 codes per second. synthesize() refuses an
    // empty list before it gets here.
    const auto m = static_cast<int64_t>(std::min<std::size_t>(codes.size(), NeuTtsConstants::maxCodecCodes));
    auto input = MLMultiArray::make({1, m}, MLMultiArrayDataType::int32);
    for (int64_t i = 0; i < m; ++i) input->data<int32_t>()[i] = static_cast<int32_t>(codes[static_cast<std::size_t>(i)]);
    const coreml::MLDictionaryFeatureProvider inputs{{"codes", coreml::MLFeatureValue(input)}};
    const auto outputs = models_.codec->prediction(inputs);
    return floatBuffer(*requireArray(*outputs, "audio", "audio"));
}

// Checks the request, runs the prefill model over the prompt, seeds a new decoder state from its
// caches, draws tokens one by one, and hands the speech codes to the codec. The request checks
// come first, so a wrong speaker, emotion, prompt length or topK costs no model run.
NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(const std::string& text, const std::string& speaker,
                                                        const std::string& emotion, float temperature, int topK,
                                                        uint64_t seed) const {
    const auto& speakers = models_.speakers;
    if (std::find(speakers.begin(), speakers.end(), speaker) == speakers.end()) {
        throw NeuTtsPrompt::PromptError::unknownSpeaker(speaker, speakers, models_.repoDir.string());
    }
    const auto reference = NeuTtsPrompt::SpeakerReference::decode(
        platform::files::readContents(NeuTtsPrompt::referenceFile(models_.repoDir, speaker)));
    const NeuTtsBpeTokenizer& tokenizer = *models_.tokenizer;
    const std::vector<int64_t> ids = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion, speaker);
    const auto stopId = tokenizer.specialTokenId(NeuTtsPrompt::speechGenerationEnd);
    if (!stopId) throw NeuTtsPrompt::PromptError::missingSpecialToken(std::string(NeuTtsPrompt::speechGenerationEnd));
    // The draw makes the same check, but only after the prefill has run.
    if (topK < 1) throw SynthesisError::invalidSampling("topK must be at least 1");

    Result result;
    const auto prefillStart = Clock::now();
    const auto n = static_cast<int64_t>(ids.size());
    // The window has a fixed length, so input_len tells the model how many of its ids belong to
    // the prompt. buildIds() allows at most 768 ids, so the writes fit.
    auto inputIds = MLMultiArray::make({1, NeuTtsConstants::prefillLength}, MLMultiArrayDataType::int32);
    for (int64_t i = 0; i < n; ++i) inputIds->data<int32_t>()[i] = static_cast<int32_t>(ids[static_cast<std::size_t>(i)]);
    auto inputLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    inputLen->data<int32_t>()[0] = static_cast<int32_t>(n);
    const coreml::MLDictionaryFeatureProvider prefillInputs{{"input_ids", coreml::MLFeatureValue(inputIds)},
                                                            {"input_len", coreml::MLFeatureValue(inputLen)}};
    auto prefillOutputs = models_.prefill->prediction(prefillInputs);
    const std::string prefillNames = "logits_last/kv_k/kv_v";
    const auto logitsLast = requireArray(*prefillOutputs, "logits_last", prefillNames);
    auto kvK = requireArray(*prefillOutputs, "kv_k", prefillNames);
    auto kvV = requireArray(*prefillOutputs, "kv_v", prefillNames);
    result.prefillSeconds = secondsSince(prefillStart);

    // Each call makes its own state, so overlapping syntheses do not write into each other's
    // caches.
    const auto state = models_.decode->makeState();
    seedState(*state, *kvK, *kvV);
    // The caches are large; nothing reads them after seeding.
    kvK.reset();
    kvV.reset();
    prefillOutputs.reset();

    const auto decodeStart = Clock::now();
    // Local to the call and used for each draw, so a result does not depend on syntheses that ran
    // before or run alongside.
    SplitMix64 generator{seed};
    // The scores are drawn from in place (fp16 read as floatBuffer would
    // widen them); their type is checked as they arrive.
    std::shared_ptr<MLMultiArray> logits = logitsLast;
    requireFloatElements(*logits);
    auto stepIds = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    auto curLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const coreml::MLDictionaryFeatureProvider stepInputs{{"input_ids", coreml::MLFeatureValue(stepIds)},
                                                         {"cur_len", coreml::MLFeatureValue(curLen)}};
    std::vector<int64_t> generated;
    // pos is the cache position of the token about to be drawn: the prompt fills 0 to n - 1. The
    // loop ends after position 2046, so a prompt of 700 ids allows at most 1347 draws. Reaching
    // that end is not an error; the tokens so far are used.
    for (int64_t pos = n; pos < NeuTtsConstants::maxContext - 1; ++pos) {
        // The first 50 draws exclude the stop token; the 51st is the first that may end the
        // speech.
        const std::optional<int64_t> excluded =
            generated.size() < static_cast<std::size_t>(NeuTtsConstants::minNewTokens) ? stopId : std::nullopt;
        const int64_t token = sampleTopK(*logits, topK, temperature, excluded, generator);
        logits.reset();  // its memory goes back to the model before the next step
        // Stored before the stop test, so generatedTokenCount includes the stop token while the
        // decoder is never fed it.
        generated.push_back(token);
        if (token == *stopId) break;
        // stepInputs was built once around these two arrays, and the loop relies on writes to them
        // reaching the next prediction.
        stepIds->data<int32_t>()[0] = static_cast<int32_t>(token);
        curLen->data<int32_t>()[0] = static_cast<int32_t>(pos);
        // The caches pass from step to step inside the state, so the tokens must be fed one at a
        // time and in order.
        const auto stepOutputs = models_.decode->prediction(stepInputs, *state);
        logits = requireArray(*stepOutputs, "logits", "logits");
        requireFloatElements(*logits);
    }
    result.decodeSeconds = secondsSince(decodeStart);
    result.generatedTokenCount = static_cast<int64_t>(generated.size());

    const std::vector<int64_t> codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
    // Checked before the codec runs, since decodeCodes() would otherwise build an input of length
    // zero.
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    const auto codecStart = Clock::now();
    result.samples = decodeCodes(codes);
    result.codecSeconds = secondsSince(codecStart);
    result.codeCount = static_cast<int64_t>(codes.size());
    return result;
}

}  // namespace ostrelline
