#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrelline {

/// The geometry of one multilingual Nemotron streaming variant: audio rate
/// and mel bins, chunk length in mel frames and milliseconds, the mel frames
/// carried into the next chunk, vocabulary and blank id, network widths, the
/// two encoder cache shapes, the language-code → encoder prompt dictionary
/// and the ids of the language-tag tokens. The default is the 1120 ms model.
struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    /// Mel frames kept from the end of one chunk and put before the next.
    std::int64_t preEncodeCache = 9;
    /// Mel frames of one encoder input (cache plus chunk).
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 13087;
    std::int64_t blankIdx = 13087;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int64_t numPrompts = 128;
    /// The prompt of a language the dictionary does not know.
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};
    /// Ids of the pieces "<" + language code + ">".
    std::set<std::int64_t> langTagTokenIds;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;

    /// Reads a variant's metadata.json. Each key is optional and falls back
    /// on its own when missing or of another type ("chunk_ms" to chunk mel
    /// frames × 10, "total_mel_frames" to chunk mel frames + 9, "blank_idx"
    /// to "vocab_size"; an integer takes integral numbers, an array or the
    /// dictionary only integral members). Read and JSON errors are thrown
    /// unchanged; `ASRError.processingFailed("Invalid multilingual
    /// metadata.json format")` for a top level that is not an object and for
    /// values the engine cannot run with: chunk mel frames below 1 or beyond
    /// a sample count; mel bins, widths or layers below 1; a mel cache below
    /// 0 or above the total mel frames; a cache dimension below 1 or a cache
    /// of more than 2^31 elements; a blank id or prompt id outside 32 bits.
    static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& file);

    /// The encoder prompt of a language code, first match wins: no code or
    /// "" gives the default; else the code itself; with "_" made "-"; as
    /// lower-case language "-" upper-case rest (split at the first hyphen
    /// after a character, empty pieces dropped); the lower-case language
    /// alone; else the default. Never fails.
    std::int64_t promptId(const std::optional<std::string>& languageCode) const;

    /// Samples of one chunk: chunkMelFrames × 160 (the mel hop).
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }
};

}  // namespace ostrelline
