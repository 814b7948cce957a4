// The LuxTTS synthesis pipeline: prompt features, duration, text encoder, flow-matching steps and the vocoder.
#include "Ostrelline/TTS/LuxTTS/LuxTtsSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "Ostrelline/Foundation/SplitMix64.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsConstants.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsMelExtractor.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsSolver.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace C = LuxTtsConstants;

namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using coreml::MLMultiArrayDataType;

// Every array starts zero-filled, and callers rely on it: token slots past the sequence, mask
// entries for real positions and condition frames past the filled ones are never written again. An
// allocation failure of any kind leaves here as an inference error.
Array makeArray(std::vector<int64_t> shape, MLMultiArrayDataType type) {
    Array array;
    try {
        array = coreml::MLMultiArray::make(std::move(shape), type);
    } catch (...) {
        throw LuxTtsError::inferenceFailed("allocation", platform::describe(std::current_exception()));
    }
    reset(*array, 0);
    return array;
}

// Runs one model and turns whatever it throws into an inference error carrying the stage name.
// Cancellation is caught first and rethrown unchanged, so a caller can still tell a cancelled run
// from a failed one; the catch-all must stay after it.
std::shared_ptr<coreml::MLFeatureProvider> predict(const std::string& stage, coreml::MLModel& model,
                                                   std::vector<std::pair<std::string, coreml::MLFeatureValue>> inputs) {
    try {
        return model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (const platform::CancellationError&) {
        throw;
    } catch (...) {
        throw LuxTtsError::inferenceFailed(stage, platform::describe(std::current_exception()));
    }
}

std::string listText(const std::vector<int64_t>& values) { return coreml::MLMultiArray::shapeText(values); }

/// The frame count as the duration message prints it.
std::string framesText(double value) {
    // NaN and infinity have no fixed-point digits, so they take the other formatter; both can
    // arrive here, since the length check lets the message print whatever it rejected.
    return std::isfinite(value) ? platform::numbers::fixed(value, 0) : platform::numbers::describe(value);
}

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store, AppLogger logger)
    : logger_(std::move(logger)), store_(std::move(store)) {}

// Returns the first bucket that holds the frames, which is the smallest only while the bucket list
// is kept in ascending order. The too-long message, which prints the last entry as the largest,
// depends on the same order. Nothing is returned when no bucket is big enough.
std::optional<int64_t> LuxTtsSynthesizer::vocoderBucket(int64_t generatedFrames) {
    for (int64_t bucket : C::vocoderBuckets)
        if (bucket >= generatedFrames) return bucket;
    return std::nullopt;
}

// Gaussian noise by the Box-Muller transform, using the cosine half only, so each value consumes
// two draws. The sequence depends only on the seed, which makes a synthesis repeatable; seed 0 is
// swapped for a fixed constant and so gives the same noise as that constant.
std::vector<float> LuxTtsSynthesizer::initialNoise(uint64_t seed, std::size_t count) {
    SplitMix64 generator{seed == 0 ? 0xDEADBEEFCAFEBABEULL : seed};
    const auto uniform = [&] {
        // The top 53 bits fill a double's mantissa exactly, giving multiples of 2^-53 in [0, 1).
        const double value = static_cast<double>(generator.next() >> 11) * 0x1p-53;
        // Zero becomes the smallest normal double, because log(0) would make the noise infinite.
        return value == 0 ? 2.2250738585072014e-308 : value;
    };
    std::vector<float> noise(count);
    for (float& value : noise) {
        const double u1 = uniform();
        const double u2 = uniform();
        value = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
    }
    return noise;
}

// Copies the leading rows of a model output into a tightly packed buffer, which must have room for
// rowCount * rowLength floats. Dimensions before the last two are read at index 0 only.
void LuxTtsSynthesizer::copyRows(const coreml::MLMultiArray& array, float* destination, int64_t rowCount,
                                 int64_t rowLength, const std::string& stage) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const int64_t rank = array.rank();
    // The copy below takes adjacent floats through a raw pointer, so the type, the unit stride
    // within a row and both extents must hold first. The rank test comes before the strides and
    // shape are indexed from the end.
    const bool fits = array.dataType() == MLMultiArrayDataType::float32 && rank >= 2 && strides[rank - 1] == 1 &&
                      shape[rank - 1] >= rowLength && shape[rank - 2] >= rowCount;
    if (!fits) {
        throw LuxTtsError::inferenceFailed(
            stage, "unexpected output layout: shape " + listText(shape) + " strides " + listText(strides) + " dtype " +
                       std::to_string(coreml::rawValue(array.dataType())) + " for " + std::to_string(rowCount) +
                       "\u00D7" + std::to_string(rowLength) + " read");
    }
    const float* source = array.data<const float>();
    // Rows may lie further apart than their length when the array is padded, so the step comes
    // from the stride and not from the shape.
    const int64_t rowStride = strides[rank - 2];
    for (int64_t i = 0; i < rowCount; ++i) {
        std::copy_n(source + i * rowStride, rowLength, destination + i * rowLength);
    }
}

// Turns prompt tokens, text tokens and prompt audio into speech for the text alone. Prompt and
// text share one sequence of W frames: the first P carry the prompt's mel as conditioning, the
// remaining G are generated and only those reach the vocoder. Input and size checks come before
// any model runs, and a failure at any stage throws.
LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(const std::vector<int64_t>& promptTokenIds,
                                                    const std::vector<int64_t>& textTokenIds,
                                                    std::vector<float> promptAudio, float speed, uint64_t seed) const {
    // 1. Inputs.
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (promptAudio.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    // Written as a negated comparison so that NaN fails too; infinity passes the first test and is
    // caught by the second.
    if (!(speed > 0) || !std::isfinite(speed)) {
        throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + platform::numbers::describe(speed) + ")");
    }
    for (const auto* ids : {&promptTokenIds, &textTokenIds}) {
        for (int64_t id : *ids) {
            // The model takes 32-bit ids, so the range is checked here, before the narrowing casts
            // that build the sequence.
            if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
                throw LuxTtsError::tokenizerFailed("token id " + std::to_string(id) + " does not fit 32 bits");
            }
        }
    }

    // 2-3. Prompt length and loudness.
    const auto maxPrompt = static_cast<std::size_t>(C::maxPromptSeconds * static_cast<double>(C::melSampleRate));
    // An overlong prompt keeps its beginning, and the loudness below is measured on what remains.
    if (promptAudio.size() > maxPrompt) promptAudio.resize(maxPrompt);
    float squares = 0;
    for (float s : promptAudio) squares += s * s;
    const float rms = std::sqrt(squares / static_cast<float>(promptAudio.size()));
    // One NaN or infinite sample spreads through the sum to the RMS, so this single test covers
    // the whole prompt. It is needed separately because NaN would pass the silence test below.
    if (!std::isfinite(rms)) throw LuxTtsError::invalidPromptAudio("prompt audio has samples that are not finite");
    if (rms <= 0) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    // Only quiet prompts are scaled; louder ones stay as they are. At half the target RMS the gain
    // is 2, and the finished speech is multiplied by 0.5 to return to the prompt's level.
    const bool quiet = rms < C::targetRms;
    if (quiet) {
        const float gain = C::targetRms / rms;
        for (float& s : promptAudio) s *= gain;
    }

    // 4. Prompt features.
    const auto promptMel = LuxTtsMelExtractor().extract(promptAudio);
    const auto P = static_cast<int64_t>(promptMel.size());
    if (P == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

    // 5. Token sequence.
    std::vector<int32_t> tokens;
    for (int64_t id : promptTokenIds) tokens.push_back(static_cast<int32_t>(id));
    for (int64_t id : textTokenIds) tokens.push_back(static_cast<int32_t>(id));
    const auto U = static_cast<int64_t>(tokens.size());
    // One slot stays free for padding, because U + 1 rows of the encoder output are read later.
    if (U > C::maxTokens - 1) {
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(U) + " + pad slot > " +
                                        std::to_string(C::maxTokens));
    }

    // 6-7. Duration, compared in double before it becomes an integer, and the vocoder bucket.
    const double length = LuxTtsSolver::featuresLengthValue(P, static_cast<int64_t>(promptTokenIds.size()),
                                                            static_cast<int64_t>(textTokenIds.size()), speed);
    // The negated form also rejects NaN. The test has to precede the integer cast, which is
    // undefined for values that do not fit.
    if (!(length <= static_cast<double>(C::maxFrames))) {
        throw LuxTtsError::inputTooLong("features length " + framesText(length) + " > " + std::to_string(C::maxFrames) +
                                        " frames (shorter text or shorter prompt required)");
    }
    const auto W = static_cast<int64_t>(length);
    const int64_t G = W - P;
    // The output length is one hop less than the frames cover, so a single generated frame would
    // yield no samples.
    if (G < 2) {
        throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(G) +
                                           " generated frames \u2014 text too short");
    }
    const std::optional<int64_t> bucket = vocoderBucket(G);
    if (!bucket) {
        throw LuxTtsError::inputTooLong("generated frames " + std::to_string(G) +
                                        " exceed the largest vocoder bucket (" +
                                        std::to_string(C::vocoderBuckets.back()) + ")");
    }
    const int64_t B = *bucket;

    // 8-9. Text encoder.
    const int64_t D = C::featDim;
    const Array tokenArray = makeArray({1, C::maxTokens}, MLMultiArrayDataType::int32);
    const Array encoderMask = makeArray({1, C::maxTokens}, MLMultiArrayDataType::float32);
    std::copy(tokens.begin(), tokens.end(), tokenArray->data<int32_t>());
    // In both masks 1 marks padding and 0 a real position; the first U entries keep the zero from
    // allocation.
    std::fill(encoderMask->data<float>() + U, encoderMask->data<float>() + C::maxTokens, 1.0f);
    const auto encoder = store_->textEncoder();
    const auto encoded =
        predict("TextEncoder", *encoder, {{"tokens", tokenArray}, {"padding_mask", encoderMask}});
    const Array embeds = encoded->multiArrayValue("token_embeds");
    if (!embeds) throw LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds");
    // The extra row, at index U, is the encoder's output for the first padding slot.
    std::vector<float> table(static_cast<std::size_t>((U + 1) * D));
    copyRows(*embeds, table.data(), U + 1, D, "TextEncoder");

    // 10. Decoder conditioning.
    const std::vector<int64_t> alignment = LuxTtsSolver::tokensIndex(U, W);
    const std::vector<int64_t> frameShape{1, C::maxFrames, D};
    const Array textCondition = makeArray(frameShape, MLMultiArrayDataType::float32);
    const Array speechCondition = makeArray(frameShape, MLMultiArrayDataType::float32);
    const Array decoderMask = makeArray({1, C::maxFrames}, MLMultiArrayDataType::float32);
    const Array guidance = makeArray({1}, MLMultiArrayDataType::float32);
    const Array x = makeArray(frameShape, MLMultiArrayDataType::float32);
    const Array t = makeArray({1}, MLMultiArrayDataType::float32);
    for (int64_t f = 0; f < W; ++f) {
        std::copy_n(table.data() + alignment[static_cast<std::size_t>(f)] * D, D, textCondition->data<float>() + f * D);
    }
    // Only the prompt frames get speech features; the frames to be generated stay zero, as does
    // everything past W.
    for (int64_t f = 0; f < P; ++f) {
        const auto& frame = promptMel[static_cast<std::size_t>(f)];
        for (int64_t c = 0; c < D; ++c) {
            speechCondition->data<float>()[f * D + c] = frame[static_cast<std::size_t>(c)] * C::featScale;
        }
    }
    std::fill(decoderMask->data<float>() + W, decoderMask->data<float>() + C::maxFrames, 1.0f);
    guidance->data<float>()[0] = C::guidanceScale;

    // 11-12. Noise and the flow-matching steps.
    std::vector<float> state = initialNoise(seed, static_cast<std::size_t>(W * D));
    std::vector<float> velocity(state.size());
    const std::vector<double> times = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
    const auto decoder = store_->fmDecoder();
    // Each step needs its own time and the next, so the schedule must hold numSteps + 1 entries.
    for (int64_t k = 0; k < C::numSteps; ++k) {
        const auto tc = static_cast<float>(times[static_cast<std::size_t>(k)]);
        const auto tn = static_cast<float>(times[static_cast<std::size_t>(k + 1)]);
        const std::string stage = "FmDecoder step " + std::to_string(k);
        t->data<float>()[0] = tc;
        // Refreshes the first W frames of the reused input; the frames after them stay zero.
        std::copy(state.begin(), state.end(), x->data<float>());
        const auto out = predict(stage, *decoder,
                                 {{"t", t},
                                  {"x", x},
                                  {"text_condition", textCondition},
                                  {"speech_condition", speechCondition},
                                  {"guidance_scale", guidance},
                                  {"padding_mask", decoderMask}});
        const Array v = out->multiArrayValue("v");
        if (!v) throw LuxTtsError::inferenceFailed(stage, "no v output");
        copyRows(*v, velocity.data(), W, D, stage);
        const bool last = k == C::numSteps - 1;
        const float toData = 1.0f - tc;
        const float keep = 1.0f - tn;
        // The velocity gives an estimate of the clean data, x + (1 - tc)v, and of the noise, x -
        // tc·v, which are mixed again at time tn. With x = 0.2, v = 1, tc = 0.5 and tn = 0.75, the
        // data is 0.7, the noise -0.3 and the new state 0.25 · -0.3 + 0.75 · 0.7 = 0.45. The last
        // step keeps the data estimate itself, without any noise.
        for (std::size_t i = 0; i < state.size(); ++i) {
            const float dataAnchor = state[i] + toData * velocity[i];
            state[i] = last ? dataAnchor : keep * (state[i] - tc * velocity[i]) + dataAnchor * tn;
        }
    }

    // 13. Vocoder and output.
    const Array mel = makeArray({1, D, B}, MLMultiArrayDataType::float32);
    // Bucket frames past G are filled with this log of a tiny magnitude, about -16.1, since zero
    // would not mean silence in a log mel.
    const auto floor = static_cast<float>(std::log(1e-7));
    float* melData = mel->data<float>();
    for (int64_t c = 0; c < D; ++c) {
        for (int64_t j = 0; j < B; ++j) {
            // Skips the P prompt frames and transposes from frame-by-channel to channel-by-frame.
            // With P = 3 and D = 4, channel 1 of the first generated frame is read from state[13]
            // and written to melData[B].
            melData[c * B + j] = j < G ? 10.0f * state[static_cast<std::size_t>((P + j) * D + c)] : floor;
        }
    }
    const std::string vocoderStage = "Vocoder" + std::to_string(B);
    const auto vocoder = store_->vocoder(B);
    const auto vocoded = predict(vocoderStage, *vocoder, {{"mel", mel}});
    const Array audio = vocoded->multiArrayValue("audio");
    if (!audio) throw LuxTtsError::inferenceFailed(vocoderStage, "no audio output");
    const int64_t available = audio->rank() > 0 ? audio->shape().back() : audio->count();
    // Cuts off the audio made from bucket padding, along with the last generated frame's hop, and
    // never asks for more than the vocoder returned.
    const int64_t K = std::min(available, C::hop48k * G - C::hop48k);
    std::vector<float> samples(static_cast<std::size_t>(K));
    copyRows(*audio, samples.data(), 1, K, vocoderStage);
    // Clipping happens at the boosted level, before the gain is undone, so a quiet prompt's output
    // peaks at the restore factor and not at 1.
    for (float& s : samples) s = std::clamp(s, -1.0f, 1.0f);
    if (quiet) {
        const float restore = rms / C::targetRms;
        for (float& s : samples) s *= restore;
    }
    logger_.info("LuxTTS synth: prompt " + std::to_string(P) + " frames, generated " + std::to_string(G) +
                 " frames (bucket " + std::to_string(B) + "), " + std::to_string(K) + " samples @48kHz");
    return LuxTtsSynthesisResult{std::move(samples), C::outputSampleRate, P, G, W};
}

}  // namespace ostrelline
