// The Sortformer feature loader: a recording's log-mel features in model chunks with context.
#include "Ostrelline/EndToEndDiarization/SortformerFeatureLoader.hpp"

#include <algorithm>

#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"

namespace ostrelline {

// Computes the log-mel features of a whole recording once, then hands them out one chunk at a
// time. The constructor turns the configured lengths into mel frames, and next() moves startFeat
// forward by one core per call, copying the core with its context.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(std::max<std::int64_t>(config.chunkLeftContext, 0) * SortformerConfig::subsamplingFactor),
      rc(std::max<std::int64_t>(config.chunkRightContext, 0) * SortformerConfig::subsamplingFactor),
      chunkLen(std::max<std::int64_t>(config.chunkLen, 1) * SortformerConfig::subsamplingFactor),
      melFeatures(SortformerConfig::melFeatures) {
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-08f,
                            AudioMelSpectrogram::LogFloorMode::additive, false);
    auto result = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    featSeq = std::move(result.mel);
    featLength = result.melLength;
    featSeqLength = result.numFrames;
    // A core counts only with its right context: 200 frames, rc 56 and chunkLen 48 give (200 - 56)
    // / 48 = 3.
    numChunks = std::max<std::int64_t>((featLength - rc) / chunkLen, 0);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    // startFeat stays put here, so further calls also return nothing.
    if (startFeat >= endFeat || endFeat + rc > featLength) return std::nullopt;
    // The first chunk has no left context; later ones have at most lc frames.
    const std::int64_t leftOffset = std::min(startFeat, lc);
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq.begin() + (startFeat - leftOffset) * melFeatures,
                               featSeq.begin() + (endFeat + rc) * melFeatures);
    chunk.chunkLength =
        std::max<std::int64_t>(0, std::min((endFeat + rc) - (startFeat - leftOffset), featSeqLength - startFeat + leftOffset));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

}  // namespace ostrelline
