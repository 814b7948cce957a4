// The per-frame steps after the flow LM: seeded noise, the fused flow
// decoder, and the streaming Mimi decoder with its initial state files.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "platform/foundation/FileContents.hpp"

namespace ostrelline {

namespace fs = std::filesystem;

// Box-Muller, keeping only the cosine half: each value takes two uniforms from rng, so one frame
// advances it by 2 * latentDim draws. Changing the number or order of draws changes the audio for
// a given seed.
std::vector<float> PocketTtsSynthesizer::sampleNoise(float temperature, SeededRNG& rng) {
    // Temperature acts as the variance: 0.25 scales the noise by 0.5, and 0 removes it altogether.
    // A negative value would turn the noise into NaN.
    const float scale = std::sqrt(temperature);
    // The smallest positive subnormal float. It keeps the logarithm finite when u1 is 0, where the
    // magnitude peaks near 14.4 before scaling, and rounds away for ordinary u1.
    const float epsilon = std::bit_cast<float>(0x00000001u);
    // One step below the float nearest to 2π. It is given as bits so the exact value, and with it
    // seeded output, stays the same.
    const float twoPi = std::bit_cast<float>(0x40C90FDAu);
    std::vector<float> noise(PocketTtsConstants::latentDim);
    for (float& value : noise) {
        const float u1 = rng.uniformClosed();
        const float u2 = rng.uniformClosed();
        value = scale * (std::sqrt(-2.0f * logf(u1 + epsilon)) * cosf(twoPi * u2));
    }
    return noise;
}

std::vector<float> PocketTtsSynthesizer::flowDecode(const coreml::MLMultiArray& transformerOut, float temperature,
                                                    coreml::MLModel& model, SeededRNG& rng) {
    // The noise is drawn before the prediction, so rng has moved on even if the model call throws.
    const std::vector<float> noise = sampleNoise(temperature, rng);
    coreml::MLDictionaryFeatureProvider inputs;
    inputs.set("transformer_out", reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim));
    inputs.set("latent_init", pockettts::floatArray({1, PocketTtsConstants::latentDim}, noise));
    const auto output = model.prediction(inputs);
    const auto names = output->featureNames();
    std::string name;
    // Prefers the output called latent_final and otherwise takes the first one listed, which
    // accepts a model that names its output differently.
    if (std::find(names.begin(), names.end(), "latent_final") != names.end()) name = "latent_final";
    else if (!names.empty()) name = names.front();
    return pockettts::requireFloats(*output, name, PocketTtsConstants::latentDim,
                                    "Missing fused flow decoder latent_final output");
}

// Copies the values into a new {1, dim} array, so the decoder gets the same rank whatever shape
// the transformer returned.
PocketTtsSynthesizer::Array PocketTtsSynthesizer::reshapeToFlat(const coreml::MLMultiArray& source, int dim) {
    const auto values = pockettts::readFloats(source, dim);
    if (!values)
        throw PocketTTSError::processingFailed("transformer output holds " + std::to_string(source.count()) +
                                               " values, expected " + std::to_string(dim));
    return pockettts::floatArray({1, dim}, *values);
}

// Gives every name in stateShapes a tensor, whether or not a file exists for it, because
// runMimiDecoder throws on an input without one.
PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& directory,
                                                                           const PocketTtsMimiKeys& mimiKeys) {
    const fs::path folder = directory / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
        if (array->count() > 0) {
            const fs::path file = folder / (name + ".bin");
            if (fs::exists(file)) {
                const std::string bytes = platform::files::readContents(file);
                // The file must match to the byte: a {1, 4, 8} shape needs 128 bytes. On any other
                // size the array stays as it was made.
                if (bytes.size() == static_cast<std::size_t>(array->count()) * sizeof(float))
                    std::memcpy(array->dataPointer(), bytes.data(), bytes.size());
            }
        }
        state.tensors[name] = array;
    }
    return state;
}

// Decodes one latent into one frame of samples and advances state, so calls must follow frame
// order.
std::vector<float> PocketTtsSynthesizer::runMimiDecoder(std::span<const float> latent, MimiState& state,
                                                        coreml::MLModel& model, const PocketTtsMimiKeys& mimiKeys) {
    coreml::MLDictionaryFeatureProvider inputs;
    inputs.set("latent", pockettts::floatArray({1, PocketTtsConstants::latentDim},
                                               latent.first(std::min<std::size_t>(latent.size(), PocketTtsConstants::latentDim))));
    for (const auto& [input, output] : mimiKeys.stateMapping) {
        const auto tensor = state.tensors.find(input);
        if (tensor == state.tensors.end() || !tensor->second)
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + input + "'");
        inputs.set(input, tensor->second);
    }
    const auto result = model.prediction(inputs);
    std::vector<float> samples = pockettts::requireFloats(*result, mimiKeys.audioOutput, PocketTtsConstants::samplesPerFrame,
                                                          "Missing Mimi audio output");
    // Each output is stored under its input name, ready for the next frame. The audio is read
    // first, so a missing audio output leaves the old tensors in place.
    for (const auto& [input, output] : mimiKeys.stateMapping) {
        auto next = result->multiArrayValue(output);
        if (!next) throw PocketTTSError::processingFailed("Missing Mimi state output: " + output + " (for " + input + ")");
        state.tensors[input] = next;
    }
    return samples;
}

}  // namespace ostrelline
