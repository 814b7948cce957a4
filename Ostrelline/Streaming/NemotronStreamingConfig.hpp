#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ostrelline {

/// The geometry of one English Nemotron streaming model: audio rate and mel
/// bins, chunk length in mel frames and milliseconds, the mel frames carried
/// into the next chunk, vocabulary and blank id, network widths and the two
/// encoder cache shapes. The default describes the 2240 ms model.
struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 224;
    std::int64_t chunkMs = 2240;
    /// Mel frames kept from the end of one chunk and put before the next.
    std::int64_t preEncodeCache = 9;
    /// Mel frames of one encoder input (cache plus chunk).
    std::int64_t totalMelFrames = 233;
    std::int64_t vocabSize = 1024;
    /// The blank token, also the prediction network's start token.
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    bool operator==(const NemotronStreamingConfig&) const = default;

    /// Reads a metadata.json file. Each key is optional and falls back on
    /// its own to the 1120 ms model's value when missing or of another type
    /// (an integer field takes integral numbers, 56.0 included; an array
    /// field only arrays of them). Read and JSON errors are thrown
    /// unchanged; `ASRError.processingFailed("Invalid metadata.json format")`
    /// for a top level that is not an object and for values the engine
    /// cannot run with: chunk mel frames below 1 or beyond a sample count;
    /// mel bins, encoder width, decoder width or layers below 1; a mel cache
    /// below 0 or above the total mel frames; a blank id outside 32 bits; a
    /// cache dimension below 1 or a cache of more than 2^31 elements.
    static NemotronStreamingConfig fromFile(const std::filesystem::path& file);

    /// Samples of one chunk: chunkMelFrames × 160 (the mel hop).
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }
};

}  // namespace ostrelline
