// The Supertonic3 latent sampler: Gaussian starting noise over the latent frames and the latent mask.
#include "Ostrelline/TTS/Supertonic3/Supertonic3LatentSampler.hpp"

#include <algorithm>
#include <cmath>

namespace ostrelline::Supertonic3LatentSampler {

// For example, 1 s at 44100 Hz with a chunk of 512 × 6 = 3072 gives (44100 + 3071) / 3072 = 15
// frames.
int64_t latentLength(float duration, int64_t sampleRate, int64_t chunk) {
    const float samples = duration * static_cast<float>(sampleRate);
    // The comparison is negated so that NaN also lands here, along with negative durations and
    // those below one sample. The chunk test keeps the division below from dividing by zero.
    if (!(samples >= 1) || chunk < 1) return 0;
    // Beyond 2^53 samples the count saturates (the caller refuses such lengths).
    const auto count = static_cast<int64_t>(std::min(static_cast<double>(samples), 9007199254740992.0));
    return (count + chunk - 1) / chunk;
}

std::vector<float> mask(const std::vector<int64_t>& lengths, int64_t maxLen) {
    // A negative width must become 0 before the cast to an unsigned size, where it would turn into
    // a huge number.
    const int64_t width = std::max<int64_t>(maxLen, 0);
    std::vector<float> values(lengths.size() * static_cast<std::size_t>(width), 0.0f);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // The clamp keeps each fill inside its own row. Lengths 2 and 5 with a width of 3 give 1 1
        // 0 and 1 1 1.
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(width)),
                    std::clamp<int64_t>(lengths[i], 0, width), 1.0f);
    }
    return values;
}

NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                              int64_t chunkCompress, int64_t latentDim, const UniformSource& rng) {
    const int64_t chunk = baseChunkSize * chunkCompress;
    const float maxDuration = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
    const int64_t length = latentLength(maxDuration, sampleRate, chunk);
    const int64_t channels = latentDim * chunkCompress;
    const auto batch = static_cast<int64_t>(durations.size());

    std::vector<float> noise(static_cast<std::size_t>(batch * channels * length));
    std::size_t index = 0;
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t c = 0; c < channels; ++c) {
            for (int64_t k = 0; k < length; ++k) {
                // Two separate statements fix the order of the draws, so a seeded source
                // reproduces the same noise.
                const float t = rng();
                const float u = rng();
                // The logarithm of 0 is minus infinity; the floor of 0.0001 limits a value's
                // magnitude to about 4.29.
                const float clamped = t <= 0.0001f ? 0.0001f : t;
                noise[index++] = std::cos(u * 6.283185f) * std::sqrt(-2.0f * std::log(clamped));
            }
        }
    }

    std::vector<int64_t> lengths;
    for (float duration : durations) lengths.push_back(latentLength(duration, sampleRate, chunk));
    for (int64_t b = 0; b < batch; ++b) {
        // The minimum matters when the first duration is NaN: max_element then returns it, length
        // is 0, and another row's own length would reach past the buffer.
        const int64_t own = std::min(lengths[static_cast<std::size_t>(b)], length);
        for (int64_t c = 0; c < channels; ++c) {
            const auto row = static_cast<std::ptrdiff_t>((b * channels + c) * length);
            std::fill(noise.begin() + row + own, noise.begin() + row + length, 0.0f);
        }
    }
    return NoisyLatent{std::move(noise), mask(lengths, length), Dims{batch, channels, length}};
}

}  // namespace ostrelline::Supertonic3LatentSampler
