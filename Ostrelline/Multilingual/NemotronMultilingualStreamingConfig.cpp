// The multilingual Nemotron geometry, its metadata.json reader and the prompt lookup.
#include "Ostrelline/Multilingual/NemotronMultilingualStreamingConfig.hpp"

#include <limits>
#include <string_view>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Streaming/NemotronMetadataValues.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

using platform::json::Json;
using namespace NemotronMetadataValues;

// Builds a streaming configuration from a variant's metadata.json and maps language codes to
// encoder prompt ids. fromFile reads each key with a fallback, and only when all are filled in
// does isRunnable accept or refuse the configuration as a whole. The reading order matters,
// because the chunk length and vocabulary size supply fallbacks for later keys. promptId then
// works on the configuration's dictionary, trying looser spellings of a code before it settles on
// the default prompt.
constexpr std::string_view kInvalidFormat = "Invalid multilingual metadata.json format";
// Samples per mel frame, so 112 frames are 17920 samples. chunkSamples() in the header repeats the
// number, and the two must agree for the overflow limit to hold.
constexpr std::int64_t kMelHop = 160;

bool isRunnable(const NemotronMultilingualStreamingConfig& c) {
    if (!fitsInt32(c.defaultPromptId)) return false;
    for (const auto& [code, id] : c.promptDictionary) {
        if (!fitsInt32(id)) return false;
    }
    // Dividing the maximum by the hop tests the limit without multiplying, so the check itself
    // cannot overflow. It keeps the product in chunkSamples() within 64 bits.
    return c.chunkMelFrames >= 1 && c.chunkMelFrames <= std::numeric_limits<std::int64_t>::max() / kMelHop &&
           c.melFeatures >= 1 && c.encoderDim >= 1 && c.decoderHidden >= 1 && c.decoderLayers >= 1 &&
           c.preEncodeCache >= 0 && c.preEncodeCache <= c.totalMelFrames && fitsInt32(c.blankIdx) &&
           isUsableCacheShape(c.cacheChannelShape) && isUsableCacheShape(c.cacheTimeShape);
}

// All or nothing: one member that is not an integer discards the whole dictionary for the
// fallback. An empty object is accepted and gives an empty dictionary, so each lookup then ends at
// the default prompt.
std::map<std::string, std::int64_t> dictionaryOr(const Json& object, std::map<std::string, std::int64_t> fallback) {
    const auto found = object.find("prompt_dictionary");
    if (found == object.end() || !found->is_object()) return fallback;
    std::map<std::string, std::int64_t> dictionary;
    for (const auto& [code, value] : found->items()) {
        const auto id = integerValue(value);
        if (!id) return fallback;
        dictionary[code] = *id;
    }
    return dictionary;
}

}  // namespace

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(const std::filesystem::path& file) {
    const std::string text = platform::files::readContents(file);
    const Json json = platform::json::parse(text);
    if (!json.is_object()) throw ASRError::processingFailed(std::string(kInvalidFormat));

    NemotronMultilingualStreamingConfig config;
    const NemotronMultilingualStreamingConfig defaults;
    config.chunkMelFrames = integerOr(json, "chunk_mel_frames", defaults.chunkMelFrames);
    // Out-of-range chunk lengths are refused below; keep the fallbacks from overflowing meanwhile.
    const bool chunkFits = config.chunkMelFrames >= 1 &&
                           config.chunkMelFrames <= std::numeric_limits<std::int64_t>::max() / kMelHop;
    config.sampleRate = integerOr(json, "sample_rate", defaults.sampleRate);
    config.melFeatures = integerOr(json, "mel_features", defaults.melFeatures);
    // A chunk of 56 frames without the two derived keys gives 560 ms here and 65 total frames
    // below. The 0 for an unusable chunk length is not returned, since the final check throws.
    config.chunkMs = integerOr(json, "chunk_ms", chunkFits ? config.chunkMelFrames * 10 : 0);
    config.preEncodeCache = integerOr(json, "pre_encode_cache", defaults.preEncodeCache);
    config.totalMelFrames = integerOr(json, "total_mel_frames", chunkFits ? config.chunkMelFrames + 9 : 0);
    const auto vocab = json.find("vocab_size");
    // Kept optional so that blank_idx can follow a size that was really read: a vocab_size of 5000
    // alone makes the blank id 5000, while with neither key the blank id keeps its own default.
    const std::optional<std::int64_t> vocabSize = vocab == json.end() ? std::nullopt : integerValue(*vocab);
    config.vocabSize = vocabSize.value_or(defaults.vocabSize);
    config.blankIdx = integerOr(json, "blank_idx", vocabSize.value_or(defaults.blankIdx));
    config.encoderDim = integerOr(json, "encoder_dim", defaults.encoderDim);
    config.decoderHidden = integerOr(json, "decoder_hidden", defaults.decoderHidden);
    config.decoderLayers = integerOr(json, "decoder_layers", defaults.decoderLayers);
    config.cacheChannelShape = shapeOr(json, "cache_channel_shape", defaults.cacheChannelShape);
    config.cacheTimeShape = shapeOr(json, "cache_time_shape", defaults.cacheTimeShape);
    config.numPrompts = integerOr(json, "num_prompts", defaults.numPrompts);
    config.defaultPromptId = integerOr(json, "default_prompt_id", defaults.defaultPromptId);
    config.promptDictionary = dictionaryOr(json, defaults.promptDictionary);
    const auto tags = shapeOr(json, "lang_tag_token_ids", {});
    // The set drops duplicates and the order of the array; a missing key leaves it empty.
    config.langTagTokenIds = std::set<std::int64_t>(tags.begin(), tags.end());
    // Runs last because its rules compare fields with each other, such as the cache against the
    // total mel frames.
    if (!chunkFits || !isRunnable(config)) throw ASRError::processingFailed(std::string(kInvalidFormat));
    return config;
}

// With only "pt-BR" in the dictionary, "pt_br" fails as given and as "pt-br", then matches as
// "pt-BR". With only "pt", it goes one step further and matches the language alone.
std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& languageCode) const {
    if (!languageCode || languageCode->empty()) return defaultPromptId;
    const auto lookup = [this](const std::string& code) -> std::optional<std::int64_t> {
        const auto found = promptDictionary.find(code);
        if (found == promptDictionary.end()) return std::nullopt;
        return found->second;
    };
    // The unchanged code goes first, so a key with an underscore or unusual case can still be
    // matched exactly; the map is case-sensitive.
    if (const auto id = lookup(*languageCode)) return *id;
    std::string normalised = *languageCode;
    for (char& c : normalised) {
        if (c == '_') c = '-';
    }
    if (const auto id = lookup(normalised)) return *id;

    // At most two pieces: the language up to the first hyphen after a
    // character, and everything after that hyphen; empty pieces dropped.
    const std::size_t start = normalised.find_first_not_of('-');
    // Leading hyphens are skipped, so "-en-US" still splits into "en" and "US". A code made only
    // of separators has no language to look up.
    if (start == std::string::npos) return defaultPromptId;
    const std::size_t hyphen = normalised.find('-', start);
    const std::string language = normalised.substr(start, hyphen == std::string::npos ? std::string::npos : hyphen - start);
    // Everything after the split stays together: "zh_hans_cn" gives "hans-cn" and is looked up as
    // "zh-HANS-CN". For "en-" the rest is empty, and the lookup goes straight to "en".
    const std::string rest = hyphen == std::string::npos ? std::string() : normalised.substr(hyphen + 1);
    const std::string lowerLanguage = platform::text::lowercased(language);
    if (!rest.empty()) {
        if (const auto id = lookup(lowerLanguage + "-" + platform::text::uppercased(rest))) return *id;
    }
    if (const auto id = lookup(lowerLanguage)) return *id;
    return defaultPromptId;
}

}  // namespace ostrelline
