#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ostrelline {

/// The starting noise of the vector estimator and its latent mask.
namespace Supertonic3LatentSampler {

/// A uniform value in [0, 1).
using UniformSource = std::function<float()>;

struct Dims {
    int64_t bsz;
    int64_t channels;
    int64_t length;
};

struct NoisyLatent {
    /// B × C × T values; frames past a row's own length are 0.
    std::vector<float> noisyLatent;
    /// B × T values.
    std::vector<float> latentMask;
    Dims dims;
};

/// Frames for a duration: ceil(trunc(duration × sampleRate) / chunk), 0 for no samples.
int64_t latentLength(float duration, int64_t sampleRate, int64_t chunk);

/// Box–Muller noise, one value per pair of draws (t first, then u), row,
/// channel and frame nested in that order, masked past each row's length.
/// The caller bounds the durations (`latentLength` of each).
NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                              int64_t chunkCompress, int64_t latentDim, const UniformSource& rng);

/// count × maxLen values, row i holding 1 in its first min(lengths[i], maxLen) places.
std::vector<float> mask(const std::vector<int64_t>& lengths, int64_t maxLen);

}  // namespace Supertonic3LatentSampler

}  // namespace ostrelline
