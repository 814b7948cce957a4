// The English Nemotron model geometry and its metadata.json reader.
#include "Ostrelline/Streaming/NemotronStreamingConfig.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline {

namespace {

using platform::json::Json;

constexpr std::string_view kInvalidFormat = "Invalid metadata.json format";
constexpr std::int64_t kMaxCacheElements = std::int64_t{1} << 31;

std::optional<std::int64_t> integerValue(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    try {
        return platform::json::asInt(value, "");
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    }
}

std::int64_t integerOr(const Json& object, std::string_view key, std::int64_t fallback) {
    const auto found = object.find(std::string(key));
    if (found == object.end()) return fallback;
    return integerValue(*found).value_or(fallback);
}

std::vector<std::int64_t> shapeOr(const Json& object, std::string_view key, std::vector<std::int64_t> fallback) {
    const auto found = object.find(std::string(key));
    if (found == object.end() || !found->is_array()) return fallback;
    std::vector<std::int64_t> shape;
    for (const Json& element : *found) {
        const auto dimension = integerValue(element);
        if (!dimension) return fallback;
        shape.push_back(*dimension);
    }
    return shape;
}

/// Every dimension at least 1 and the element count within 2^31.
bool isUsableCacheShape(const std::vector<std::int64_t>& shape) {
    std::int64_t elements = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension < 1 || dimension > kMaxCacheElements / elements) return false;
        elements *= dimension;
    }
    return true;
}

bool isRunnable(const NemotronStreamingConfig& c) {
    return c.chunkMelFrames >= 1 && c.chunkMelFrames <= std::numeric_limits<std::int64_t>::max() / 160 &&
           c.melFeatures >= 1 && c.encoderDim >= 1 && c.decoderHidden >= 1 && c.decoderLayers >= 1 &&
           c.preEncodeCache >= 0 && c.preEncodeCache <= c.totalMelFrames &&
           c.blankIdx >= std::numeric_limits<std::int32_t>::min() &&
           c.blankIdx <= std::numeric_limits<std::int32_t>::max() && isUsableCacheShape(c.cacheChannelShape) &&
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
    if (!isRunnable(config)) throw ASRError::processingFailed(std::string(kInvalidFormat));
    return config;
}

}  // namespace ostrelline
