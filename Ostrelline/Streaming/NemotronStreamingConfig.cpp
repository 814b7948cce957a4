// The English Nemotron model geometry and its metadata.json reader.
#include "Ostrelline/Streaming/NemotronStreamingConfig.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Streaming/NemotronMetadataValues.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline {

namespace {

using platform::json::Json;
using namespace NemotronMetadataValues;

// Loads a model's geometry from its metadata.json and refuses values outside the ranges that the
// engine needs. fromFile parses the text, fills each field from its key or a fallback, and only
// then hands the struct to isRunnable, so fallbacks are tested together with the values read. A
// wrong top level and a failed test give the same message.
constexpr std::string_view kInvalidFormat = "Invalid metadata.json format";

// totalMelFrames has no test of its own; it cannot be negative because preEncodeCache is at least
// 0 and no larger than it.
bool isRunnable(const NemotronStreamingConfig& c) {
    // The upper bound keeps the product in chunkSamples() within 64 bits.
    return c.chunkMelFrames >= 1 && c.chunkMelFrames <= std::numeric_limits<std::int64_t>::max() / 160 &&
           c.melFeatures >= 1 && c.encoderDim >= 1 && c.decoderHidden >= 1 && c.decoderLayers >= 1 &&
           c.preEncodeCache >= 0 && c.preEncodeCache <= c.totalMelFrames &&
           fitsInt32(c.blankIdx) && isUsableCacheShape(c.cacheChannelShape) &&
           isUsableCacheShape(c.cacheTimeShape);
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& file) {
    const std::string text = platform::files::readContents(file);
    const Json json = platform::json::parse(text);
    if (!json.is_object()) throw ASRError::processingFailed(std::string(kInvalidFormat));

    NemotronStreamingConfig config;
    config.sampleRate = integerOr(json, "sample_rate", 16000);
    config.melFeatures = integerOr(json, "mel_features", 128);
    // These fallbacks replace the struct's own defaults, so a file without this key gives 112 and
    // not 224. They fit each other: 112 chunk frames and 9 cached ones make the total of 121.
    config.chunkMelFrames = integerOr(json, "chunk_mel_frames", 112);
    config.chunkMs = integerOr(json, "chunk_ms", 1120);
    config.preEncodeCache = integerOr(json, "pre_encode_cache", 9);
    config.totalMelFrames = integerOr(json, "total_mel_frames", 121);
    config.vocabSize = integerOr(json, "vocab_size", 1024);
    config.blankIdx = integerOr(json, "blank_idx", 1024);
    config.encoderDim = integerOr(json, "encoder_dim", 1024);
    config.decoderHidden = integerOr(json, "decoder_hidden", 640);
    config.decoderLayers = integerOr(json, "decoder_layers", 2);
    config.cacheChannelShape = shapeOr(json, "cache_channel_shape", {1, 24, 70, 1024});
    config.cacheTimeShape = shapeOr(json, "cache_time_shape", {1, 24, 1024, 8});
    // Values that are fine alone can fail together: a pre_encode_cache of 130 in a file without
    // total_mel_frames exceeds the fallback of 121.
    if (!isRunnable(config)) throw ASRError::processingFailed(std::string(kInvalidFormat));
    return config;
}

}  // namespace ostrelline
