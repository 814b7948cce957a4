// One Vantrel chunk: encoder, durations, seeded latent, bucket synthesizer and post-processing.
#include "Ostrelline/TTS/Vantrel/VantrelSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Ostrelline/Foundation/SplitMix64.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelConstants.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelError.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

namespace {

using C = VantrelConstants;
using Outputs = std::shared_ptr<coreml::MLFeatureProvider>;

/// Gaussian pairs from SplitMix64: top 24 bits to (0, 1], Box–Muller in single precision.
class VantrelNoise {
public:
    // Seed 0 is replaced by the generator's increment, so those two seeds give the same noise.
    // Equal seeds repeat the same sequence.
    explicit VantrelNoise(std::uint64_t seed) : generator_{seed == 0 ? SplitMix64::increment : seed} {}
    /// The cosine value of a new pair; `sine()` is its companion.
    float nextPair() {
        const float u1 = uniform();
        const float u2 = uniform();
        // The logarithm is finite because uniform() cannot return 0. The order of the two draws is
        // part of what a seed means: swapping them changes the noise.
        const float r = std::sqrt(-2.0f * std::log(u1));
        const float theta = u2 * 6.283185f;
        sine_ = r * std::sin(theta);
        return r * std::cos(theta);
    }
    // Belongs to the latest nextPair() call and is 0 before the first one.
    float sine() const { return sine_; }

private:
    float uniform() {
        // Shifting by 40 leaves 24 bits. Adding 1 gives 1 to 2^24, whole numbers a float holds
        // exactly, so the result runs from 2^-24 up to and including 1.
        const std::uint64_t bits = generator_.next() >> 40;
        return static_cast<float>(bits + 1) * 0x1.0p-24f;
    }
    SplitMix64 generator_;
    float sine_ = 0;
};

Outputs predict(coreml::MLModel& model,
                const std::vector<std::pair<std::string, std::shared_ptr<coreml::MLMultiArray>>>& inputs) {
    coreml::MLDictionaryFeatureProvider provider;
    for (const auto& [name, array] : inputs) provider.set(name, coreml::MLFeatureValue(array));
    try {
        return model.prediction(provider);
    } catch (const platform::CancellationError&) {
        // Cancellation keeps its own type; other exceptions from the model become
        // predictionFailed.
        throw;
    } catch (const std::exception& error) {
        throw VantrelError::predictionFailed(platform::describe(error));
    }
}

/// An output's values as floats; at least `minimum` of them.
std::vector<float> floats(const Outputs& outputs, const std::string& name, std::size_t minimum = 0) {
    // A null result is treated like a missing output, so callers need no check of their own.
    const auto array = outputs ? outputs->multiArrayValue(name) : nullptr;
    if (!array) throw VantrelError::predictionFailed("missing output '" + name + "'");
    switch (array->dataType()) {
        case coreml::MLMultiArrayDataType::float16:
        case coreml::MLMultiArrayDataType::float32:
        case coreml::MLMultiArrayDataType::float64: break;
        default: throw VantrelError::predictionFailed("unsupported dtype for '" + name + "'");
    }
    std::vector<float> values = array->toFloats();
    // Callers index the vector without bounds checks, so a short output has to be stopped here.
    if (values.size() < minimum) {
        throw VantrelError::predictionFailed("output '" + name + "' holds " + std::to_string(values.size()) +
                                             " values, expected at least " + std::to_string(minimum));
    }
    return values;
}

// The copy takes its length from `values` alone, so the product of `shape` must equal
// values.size().
std::shared_ptr<coreml::MLMultiArray> floatArray(const std::vector<float>& values, std::vector<int64_t> shape) {
    auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
    std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(float));
    return array;
}

}  // namespace

VantrelSynthesizer::VantrelSynthesizer(std::shared_ptr<VantrelModelStore> store, VantrelVariant variant)
    : store_(std::move(store)), variant_(variant) {}

// Rounding up gives a token at least one frame unless its product underflows to 0. With logw 1 and
// speed 2, e / 2 is about 1.36, hence 2 frames; at speed 1 it is 3.
std::vector<int> VantrelSynthesizer::durations(std::span<const float> logw, float speed) {
    const float inverse = 1.0f / speed;
    std::vector<int> frames;
    frames.reserve(logw.size());
    for (std::size_t i = 0; i < logw.size(); ++i) {
        const float value = logw[i];
        // The encoder could not compute it: no duration to report as too long.
        if (!std::isfinite(value)) {
            throw VantrelError::predictionFailed("logw " + std::string(std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf") +
                                                 " at token " + std::to_string(i) + " is not finite");
        }
        const float d = std::ceil(inverse * std::exp(value));
        // A finite logw can still overflow the exponential: exp(100) is infinite in single
        // precision, and is then reported as the largest long long.
        if (!std::isfinite(d) || d > static_cast<float>(C::maxFrames)) {
            throw VantrelError::durationOverflow(
                std::isfinite(d) ? static_cast<long long>(d) : std::numeric_limits<long long>::max(), C::maxFrames);
        }
        // The exponential is not negative, so d drops below 0 only for a negative speed, which
        // synthesize() refuses but a direct caller could pass.
        frames.push_back(d < 0 ? 0 : static_cast<int>(d));
    }
    return frames;
}

void VantrelSynthesizer::edgeFade(std::vector<float>& samples) {
    const std::size_t n = samples.size();
    if (n < 2) return;
    const auto fadeSamples = static_cast<std::size_t>(C::edgeFadeMs * C::sampleRate / 1000.0);
    // Half the length at most, so the two fades never overlap in a short clip.
    const std::size_t length = std::min(fadeSamples, n / 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The gain starts at 0, which silences the first and last sample. Six samples with a
        // length of 3 get 0, 1/3, 2/3, 2/3, 1/3, 0.
        const float gain = static_cast<float>(i) / static_cast<float>(length);
        samples[i] *= gain;
        samples[n - 1 - i] *= gain;
    }
}

// The encoder yields a mean, a log deviation and a log duration per token; the durations fix the
// frame total, which picks the bucket, and the latent is filled to that total and padded to the
// bucket's width. The store must have its encoder loaded beforehand, or the call throws
// notInitialized.
std::vector<float> VantrelSynthesizer::synthesize(std::span<const int32_t> tokens, float noiseScale, float speed,
                                                  std::uint64_t noiseSeed) const {
    const std::size_t n = tokens.size();
    // Has to come before the copy into `ids`, which has room for exactly encoderTokens values.
    if (n < 1 || n > static_cast<std::size_t>(C::encoderTokens)) {
        throw VantrelError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1...512)");
    }
    // Written as a negation so that NaN, which fails every comparison, is refused as well.
    if (!(speed > 0) || !std::isfinite(speed)) {
        throw VantrelError::inputProcessingFailed("speed " + std::to_string(speed) + " is not a positive number");
    }
    constexpr auto positions = static_cast<std::size_t>(C::encoderTokens);
    auto ids = coreml::MLMultiArray::make({1, C::encoderTokens}, coreml::MLMultiArrayDataType::int32);
    std::copy(tokens.begin(), tokens.end(), ids->data<int32_t>());
    std::vector<float> mask(positions, 0.0f);
    // The encoder's input length is fixed, so the mask tells it which positions hold real tokens.
    std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n), 1.0f);

    const auto encoder = store_->encoder();
    const auto encoded = predict(*encoder, {{"tokens", ids}, {"x_mask", floatArray(mask, {1, 1, C::encoderTokens})}});
    const auto channels = static_cast<std::size_t>(C::interChannels(variant_));
    const std::vector<float> mean = floats(encoded, "m_p", channels * positions);
    const std::vector<float> logStd = floats(encoded, "logs_p", channels * positions);
    const std::vector<float> logw = floats(encoded, "logw", n);

    // Only the first n values count; durations predicted for the padding would otherwise add
    // frames.
    const std::vector<int> frames = durations(std::span<const float>(logw).first(n), speed);
    long long total = 0;
    for (int d : frames) total = std::min<long long>(total + d, std::numeric_limits<int>::max());
    // Reached only when every token's duration underflowed to 0.
    if (total < 1) throw VantrelError::inputProcessingFailed("predicted zero total duration");
    if (total > C::maxFrames) throw VantrelError::durationOverflow(total, C::maxFrames);

    const auto bucket = store_->synthesizer(total);
    const auto width = static_cast<std::size_t>(bucket.frames);
    std::vector<float> latent(channels * width, 0.0f);
    std::vector<float> frameMask(width, 0.0f);
    std::fill(frameMask.begin(), frameMask.begin() + total, 1.0f);
    VantrelNoise noise(noiseSeed);
    std::size_t t = 0;
    // Each token repeats its statistics for its own frame count while t runs on across tokens.
    // Counts of 2, 0 and 3 give frames 0 and 1 to the first token and 2 to 4 to the third. Frames
    // from total onwards stay zero, matching frameMask.
    for (std::size_t j = 0; j < n; ++j) {
        for (int k = 0; k < frames[j]; ++k, ++t) {
            for (std::size_t c = 0; c < channels; ++c) {
                // Even channels draw a new pair and the odd channel after them takes its sine, so
                // channels must be visited in order from 0. Swapping the loops would give
                // different audio for the same seed.
                const float epsilon = c % 2 == 0 ? noise.nextPair() : noise.sine();
                // The encoder output is laid out channel by channel over all 512 positions, so the
                // stride is `positions`, not n.
                const std::size_t source = c * positions + j;
                latent[c * width + t] = mean[source] + noiseScale * (epsilon * std::exp(logStd[source]));
            }
        }
    }

    const auto synthesized = predict(*bucket.model, {{"z_p", floatArray(latent, {1, static_cast<int64_t>(channels),
                                                                                 bucket.frames})},
                                                     {"y_mask", floatArray(frameMask, {1, 1, bucket.frames})}});
    std::vector<float> audio = floats(synthesized, "audio");
    const auto limit = static_cast<std::size_t>(total) * static_cast<std::size_t>(C::hopLength);
    // The model's output can run on into the bucket's padding; 100 real frames in a bucket of 256
    // keep 100 * hopLength samples. A shorter output is left alone, as resize() would lengthen it
    // with zeros.
    if (audio.size() > limit) audio.resize(limit);
    // Must follow the trim, or the fade-out would fall on samples that are cut away.
    edgeFade(audio);
    for (float& sample : audio) sample = std::clamp(sample, -1.0f, 1.0f);
    return audio;
}

}  // namespace ostrelline
