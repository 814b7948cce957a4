#pragma once

// Written segmentation and embedding models of the chunked diarizer, with the
// real feature names and shapes, and the audio that drives them.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/support/MilModelWriter.hpp"

namespace ostrelline::diarizertest {

inline constexpr std::int64_t chunkSamples = 160000;
inline constexpr std::int64_t frames = 589;
/// Samples between the starts of two frames of the written segmentation model.
inline constexpr std::int64_t frameSamples = 270;
/// Embedding values computed from the mask; the rest come from the waveform.
inline constexpr std::int64_t maskDims = 252;
/// The waveform samples the written embedding model reports, in its last four values.
inline const std::vector<std::int64_t> reportedSamples = {39999, 40000, 80000, 159999};
/// The bias of every mask value of the written embedding model.
inline constexpr float epsilon = 0.001f;

/// pyannote_segmentation: "audio" [1, 1, 160000] → "segments" [1, 589, 7]
/// whose score of frame f, class k is sample f × 270 + k.
inline std::filesystem::path writeSegmentation(const std::filesystem::path& directory) {
    using namespace testsupport;
    ModelBuilder model;
    auto& f = model.function();
    const Var audio = f.input("audio", "fp32", {1, 1, chunkSamples});
    const Var head = f.op("slice_by_index",
                          {{"x", audio}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 1, frames * frameSamples})}},
                          "fp32", {1, 1, frames * frameSamples});
    const Var rows = f.op("reshape", {{"x", head}, {"shape", lit::ints({1, frames, frameSamples})}}, "fp32",
                          {1, frames, frameSamples});
    f.output(f.op("slice_by_index", {{"x", rows}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, frames, 7})}},
                  "fp32", {1, frames, 7}, "segments"));
    return model.write(directory);
}

/// The embedding value mask frame t of `maskFrames` adds to.
inline std::size_t dimensionOf(std::size_t t, std::size_t maskFrames) { return t * maskDims / maskFrames; }

/// wespeaker_v2: "waveform" [3, 160000] and "mask" [3, maskFrames] →
/// "embedding" [3, 256]. Value j < 252 of a row is ε plus `scale` times the
/// sum of the row's mask values of the frames t with dimensionOf(t) = j (so
/// speakers of disjoint frame stretches get orthogonal embeddings); the last
/// four values are the row's waveform samples 39999, 40000, 80000 and 159999.
inline std::filesystem::path writeEmbedding(const std::filesystem::path& directory, std::int64_t maskFrames = frames,
                                            double scale = 1.0) {
    using namespace testsupport;
    ModelBuilder model;
    auto& f = model.function();
    const Var waveform = f.input("waveform", "fp32", {3, chunkSamples});
    const Var mask = f.input("mask", "fp32", {3, maskFrames});
    std::vector<double> weight(static_cast<std::size_t>(maskDims * maskFrames), 0.0);
    for (std::int64_t t = 0; t < maskFrames; ++t) {
        const auto j = static_cast<std::int64_t>(dimensionOf(static_cast<std::size_t>(t), static_cast<std::size_t>(maskFrames)));
        weight[static_cast<std::size_t>(j * maskFrames + t)] = scale;
    }
    const Var fromMask = f.op("linear",
                              {{"x", mask},
                               {"weight", f.constant("fp32", {maskDims, maskFrames}, weight)},
                               {"bias", f.constant("fp32", {maskDims}, std::vector<double>(maskDims, epsilon))}},
                              "fp32", {3, maskDims});
    const Var indices = f.constant("int32", {4}, {39999, 40000, 80000, 159999}, "", true);
    const Var samples = f.op("gather", {{"x", waveform}, {"indices", indices}, {"axis", lit::i32(1)}}, "fp32", {3, 4});
    f.output(f.op("concat", {{"values", std::vector<Var>{fromMask, samples}}, {"axis", lit::i32(1)}, {"interleave", lit::boolean(false)}},
                  "fp32", {3, 256}, "embedding"));
    return model.write(directory);
}

/// What the written embedding model gives for one mask row and the four
/// reported waveform samples (float sums in frame order, as the model's
/// product may order them differently only for non-integer masks).
inline std::vector<float> expectedEmbedding(const std::vector<float>& mask, const std::vector<float>& samples,
                                            float scale = 1.0f) {
    std::vector<float> sums(maskDims, 0.0f);
    for (std::size_t t = 0; t < mask.size(); ++t) sums[dimensionOf(t, mask.size())] += scale * mask[t];
    std::vector<float> embedding(256, 0.0f);
    for (std::size_t j = 0; j < static_cast<std::size_t>(maskDims); ++j) embedding[j] = sums[j] + epsilon;
    for (std::size_t k = 0; k < 4; ++k) embedding[static_cast<std::size_t>(maskDims) + k] = samples[k];
    return embedding;
}

/// Marks frames [from, to) of the chunk starting at sample `chunkStart` as
/// winning class `powersetClass`.
inline void addSpeech(std::vector<float>& audio, std::size_t chunkStart, std::size_t from, std::size_t to,
                      int powersetClass) {
    for (std::size_t f = from; f < to; ++f) {
        const std::size_t at = chunkStart + f * frameSamples + static_cast<std::size_t>(powersetClass);
        if (at < audio.size()) audio[at] = 1.0f;
    }
}

/// Chunk audio whose frame f wins class classes[f] (frames beyond the list: silence, class 0 by equal scores).
inline std::vector<float> audioForClasses(const std::vector<int>& classes, std::size_t samples = chunkSamples) {
    std::vector<float> audio(samples, 0.0f);
    for (std::size_t f = 0; f < classes.size(); ++f) {
        const std::size_t at = f * frameSamples + static_cast<std::size_t>(classes[f]);
        if (at < samples) audio[at] = 1.0f;
    }
    return audio;
}

}  // namespace ostrelline::diarizertest
