// The Supertonic3 synthesis pipeline: durations, text embedding, the denoising loop and the vocoder for one chunk.
#include "Ostrelline/TTS/Supertonic3/Supertonic3Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "Ostrelline/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3MultiArray.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using Inputs = std::vector<std::pair<std::string, coreml::MLFeatureValue>>;

// Every model call goes through here, so a failure carries the name of its stage, while a
// cancellation passes unchanged and can still be told from an error.
std::shared_ptr<coreml::MLFeatureProvider> predict(const std::string& stage, coreml::MLModel& model, Inputs inputs) {
    try {
        return model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (const platform::CancellationError&) {
        throw;
    } catch (...) {
        throw Supertonic3Error::inferenceFailed(stage, platform::describe(std::current_exception()));
    }
}

// A missing output is raised here under the stage's name, so callers can dereference the result
// without a check.
Array requireOutput(const coreml::MLFeatureProvider& outputs, const std::string& stage, const std::string& name) {
    Array array = outputs.multiArrayValue(name);
    if (!array) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return array;
}

/// A tensor maker failure restated for the stage "tensor".
template <typename Make>
Array tensor(const std::vector<int64_t>& shape, std::size_t count, Make make) {
    try {
        return make();
    } catch (const Supertonic3Error& error) {
        // The original description is kept inside the new message, so the count and shape found by
        // the maker are not lost.
        throw Supertonic3Error::invalidTensorShape("tensor", coreml::MLMultiArray::shapeText(shape),
                                                   "len=" + std::to_string(count) + " (" + error.description() + ")");
    }
}

Array makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape) {
    return tensor(shape, values.size(), [&] { return Supertonic3MultiArray::makeFloat32(values, shape); });
}

Array makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
    return tensor(shape, values.size(), [&] { return Supertonic3MultiArray::makeInt32(values, shape); });
}

/// The estimator's output as a float32 array of the target shape; the output
/// itself when it already is one.
Array reshape(const Array& array, const std::vector<int64_t>& shape) {
    int64_t expected = 1;
    for (int64_t dim : shape) expected *= dim;
    // Only the arrangement may differ, never the number of elements: an output of {channels,
    // padded} is accepted for {1, channels, padded}, while one frame more or less is an error.
    if (array->count() != expected) {
        throw Supertonic3Error::invalidTensorShape("vector_estimator", coreml::MLMultiArray::shapeText(shape),
                                                   "count=" + std::to_string(array->count()));
    }
    // All three conditions are needed to hand the array on without a copy. Another element type or
    // a strided layout goes through extractFloats, which converts and packs the values.
    if (array->shape() == shape && array->dataType() == coreml::MLMultiArrayDataType::float32 &&
        array->isContiguous()) {
        return array;
    }
    return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(*array), shape);
}

/// [1] followed by the dims without their first entry.
std::vector<int64_t> batchOfOne(const std::vector<int64_t>& dims) {
    // The first dimension is replaced, not checked: {1, 8, 16} and {3, 8, 16} both give {1, 8,
    // 16}. In the second case the value count no longer matches, and makeFloat32 rejects the
    // tensor. Empty dims give {1}.
    std::vector<int64_t> shape{1};
    if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

Supertonic3Error inputError(const std::string& detail) { return Supertonic3Error::inferenceFailed("input", detail); }

}  // namespace

float Supertonic3Synthesizer::systemUniform() {
    thread_local std::mt19937 generator{std::random_device{}()};
    thread_local std::uniform_real_distribution<float> distribution(0.0f, 1.0f);
    float value = distribution(generator);
    // Rounding in float can make the distribution return its upper bound, so 1.0 is mapped to 0 to
    // keep the promised range [0, 1).
    return value < 1.0f ? value : 0.0f;
}

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor, NoiseSource noiseSource)
    : logger_("Supertonic3Synthesizer"),
      store_(std::move(store)),
      processor_(std::move(processor)),
      noiseSource_(noiseSource ? std::move(noiseSource) : NoiseSource(&Supertonic3Synthesizer::systemUniform)) {}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, int totalSteps,
                                                             float speed) const {
    if (totalSteps < 0) throw inputError("totalSteps must not be negative (got " + std::to_string(totalSteps) + ")");
    // A NaN has to be stopped here: it fails the comparison that picks the divisor, and std::max
    // would then hand the NaN on as the duration.
    if (std::isnan(speed)) throw inputError("speed is not a number");

    // 1-3: text ids, text mask and the two style tensors.
    const auto encoded = processor_.encode({text}, {language});
    // The lines below take the first id row and the first mask row without further tests, so both
    // must exist.
    if (encoded.ids.empty() || encoded.mask.empty() || encoded.mask.front().empty()) throw Supertonic3Error::emptyText();
    // The encoder pads each row to a fixed width, so this is that width and not the length of the
    // text; the mask tells the real characters from the padding.
    const int64_t textLength = static_cast<int64_t>(encoded.ids.front().size());
    std::vector<int32_t> ids;
    ids.reserve(encoded.ids.front().size());
    // The encoder yields 64-bit ids but the tensor is int32; an id outside that range is pinned to
    // the nearest limit instead of wrapping to an unrelated one.
    for (int64_t id : encoded.ids.front()) {
        ids.push_back(static_cast<int32_t>(std::clamp<int64_t>(id, std::numeric_limits<int32_t>::min(),
                                                               std::numeric_limits<int32_t>::max())));
    }
    const Array textIds = makeInt32(ids, {1, textLength});
    const auto& maskRow = encoded.mask.front().front();
    const Array textMask = makeFloat32(maskRow, {1, 1, static_cast<int64_t>(maskRow.size())});
    // The style has two parts: this one feeds the text encoder and the estimator, the other only
    // the duration predictor.
    const Array styleTtl = makeFloat32(style.ttlValues, batchOfOne(style.ttlDims));
    const Array styleDp = makeFloat32(style.dpValues, batchOfOne(style.dpDims));

    // 4-5: durations, scaled by the speed.
    const auto durationPredictor = store_->durationPredictor();
    const auto durationOut = predict("duration_predictor", *durationPredictor,
                                     {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    std::vector<float> durations =
        Supertonic3MultiArray::extractFloats(*requireOutput(*durationOut, "duration_predictor", "duration"));
    // The floor also covers zero and negative speeds. A predicted 3 s becomes 2 s at speed 1.5,
    // and 60 s at speed 0, where the divisor is 0.05.
    const float divisor = speed <= 0.05f ? 0.05f : speed;
    for (float& d : durations) {
        // Tested before the division, as neither the lower limit below nor the frame count could
        // make sense of a NaN or an infinity.
        if (!std::isfinite(d)) throw Supertonic3Error::inferenceFailed("duration_predictor", "non-finite duration");
        d = std::max(d / divisor, 0.05f);
    }

    // The latent length is bounded before any model runs on it.
    const Supertonic3Config config = store_->config();
    // The sampler below receives the same two factors and sample rate, so the length checked here
    // and the length it draws rest on the same figures. Change them together.
    const int64_t chunk = config.baseChunkSize() * config.chunkCompressFactor();
    for (float d : durations) {
        const int64_t frames = Supertonic3LatentSampler::latentLength(d, config.sampleRate(), chunk);
        if (frames > Supertonic3Constants::maxLatentLength) {
            throw Supertonic3Error::inferenceFailed(
                "duration_predictor", "latent length " + std::to_string(frames) + " exceeds " +
                                          std::to_string(Supertonic3Constants::maxLatentLength) + " frames (duration " +
                                          platform::numbers::describe(d) + " s)");
        }
    }

    // 6: text embedding.
    const auto textEncoder = store_->textEncoder();
    // This runs after the length check, so a chunk that is too long fails before the encoder and
    // the estimator are paid for.
    const auto encoderOut = predict("text_encoder", *textEncoder,
                                    {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    const Array textEmb = requireOutput(*encoderOut, "text_encoder", "text_emb");

    // 7: noise over the latent frames.
    auto latent = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.sampleRate(), config.baseChunkSize(),
                                                              config.chunkCompressFactor(), config.latentDim(),
                                                              noiseSource_);
    const int64_t channels = latent.dims.channels;
    const int64_t frames = latent.dims.length;

    // 8-9: the estimator and its padded inputs.
    const auto estimator = store_->vectorEstimator(frames);
    const int64_t padded = estimator.paddedLength;
    std::vector<float> noise = std::move(latent.noisyLatent);
    std::vector<float> latentMask = std::move(latent.latentMask);
    // A dynamic estimator reports the length it was asked for, so this block and the cropping
    // after the loop apply only to a bucket larger than the latent.
    if (frames < padded) {
        std::vector<float> wide(static_cast<std::size_t>(channels * padded), 0.0f);
        for (int64_t c = 0; c < channels; ++c) {
            // Values lie channel after channel, so each channel is widened on its own. With 2
            // channels, 3 frames and a padded length of 4, a b c d e f becomes a b c 0 d e f 0;
            // zeros added only at the end would shift the second channel.
            std::copy_n(noise.begin() + c * frames, frames, wide.begin() + c * padded);
        }
        noise = std::move(wide);
        // The mask is a single row, so its padding can simply go at the end; the zeros mark the
        // added frames as not part of the latent.
        latentMask.resize(static_cast<std::size_t>(padded), 0.0f);
    }
    const std::vector<int64_t> latentShape{1, channels, padded};
    Array current = makeFloat32(noise, latentShape);
    const Array latentMaskArray = makeFloat32(latentMask, {1, 1, padded});

    // 10: the denoising loop; the model performs the whole update of a step.
    const Array totalStep = makeFloat32({static_cast<float>(totalSteps)}, {1});
    // Steps count from 0, so 5 steps send 0 to 4 against a total of 5. With 0 steps the loop is
    // skipped and the starting noise goes on to the vocoder.
    for (int step = 0; step < totalSteps; ++step) {
        const Array currentStep = makeFloat32({static_cast<float>(step)}, {1});
        const auto out = predict("vector_estimator", *estimator.model,
                                 {{"noisy_latent", current},
                                  {"text_emb", textEmb},
                                  {"style_ttl", styleTtl},
                                  {"latent_mask", latentMaskArray},
                                  {"text_mask", textMask},
                                  {"current_step", currentStep},
                                  {"total_step", totalStep}});
        // The output becomes the next step's input, so it is brought back to the exact input shape
        // each time, and a wrong size is caught at the step that produced it.
        current = reshape(requireOutput(*out, "vector_estimator", "denoised_latent"), latentShape);
    }

    // 11: padding removed.
    if (frames < padded) {
        const std::vector<float> values = Supertonic3MultiArray::extractFloats(*current);
        std::vector<float> cropped(static_cast<std::size_t>(channels * frames));
        for (int64_t c = 0; c < channels; ++c) {
            // The reverse of the widening above: the source advances by the padded length and the
            // target by the real one, so a b c 0 d e f 0 becomes a b c d e f again.
            std::copy_n(values.begin() + c * padded, frames, cropped.begin() + c * frames);
        }
        current = makeFloat32(cropped, {1, channels, frames});
    }

    // 12-13: the vocoder, trimmed to the duration.
    const auto vocoder = store_->vocoder();
    const auto vocoderOut = predict("vocoder", *vocoder, {{"latent", current}});
    std::vector<float> samples = Supertonic3MultiArray::extractFloats(*requireOutput(*vocoderOut, "vocoder", "wav"));
    // One text was encoded, so the first duration is the one that belongs to this chunk.
    const float duration = durations.empty() ? 0.0f : durations.front();
    const float wanted = duration * static_cast<float>(config.sampleRate());
    // The smaller value is taken in floating point before the conversion, because converting a
    // float beyond the range of size_t is undefined. At 24000 Hz, 1.5 s would keep at most 36000
    // samples.
    const auto limit = static_cast<std::size_t>(std::min(static_cast<double>(wanted), static_cast<double>(samples.size())));
    // The limit is never above the sample count, so this only shortens. A limit of 0 leaves the
    // vocoder's output whole instead of emptying it.
    if (limit >= 1) samples.resize(limit);
    return Result{std::move(samples), duration};
}

}  // namespace ostrelline
