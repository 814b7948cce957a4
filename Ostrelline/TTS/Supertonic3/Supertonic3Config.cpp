// The Supertonic3 configuration file "tts.json": decoding, encoding and the built-in defaults.
#include "Ostrelline/TTS/Supertonic3/Supertonic3Config.hpp"

#include <limits>

#include "Ostrelline/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline {

namespace json = platform::json;

namespace {

// Reads and writes the four numbers of the configuration as two nested JSON groups. Decoding
// passes each number through one range check, so a decoded value holds only positive 32-bit
// numbers, while the defaults and encode skip that check.
int64_t positive(const json::Json& group, std::string_view groupName, std::string_view key) {
    const long long value = json::requireInt(group, key);
    // Both 0 and 2147483648 are refused, while 2147483647 is the largest value accepted.
    if (value < 1 || value > std::numeric_limits<int32_t>::max()) {
        throw json::JsonError(json::JsonError::Kind::dataCorrupted, "value out of range at '" +
                                                                        std::string(groupName) + "." +
                                                                        std::string(key) + "': " +
                                                                        std::to_string(value));
    }
    return value;
}

}  // namespace

const Supertonic3Config& Supertonic3Config::defaults() {
    // The initialisers are positional and share one integer type, so they must follow the field
    // order; a swap would still compile.
    static const Supertonic3Config config{
        {Supertonic3Constants::sampleRate, Supertonic3Constants::baseChunkSize},
        {Supertonic3Constants::chunkCompressFactor, Supertonic3Constants::latentDim}};
    return config;
}

Supertonic3Config Supertonic3Config::decode(std::string_view text) {
    const json::Json root = json::parse(text);
    json::requireObject(root, "tts.json");
    const json::Json& ae = json::require(root, "ae");
    json::requireObject(ae, "ae");
    const json::Json& ttl = json::require(root, "ttl");
    json::requireObject(ttl, "ttl");
    // Braced initialisers run left to right, so with several bad numbers the error names the first
    // in this order. Other keys are ignored.
    return Supertonic3Config{{positive(ae, "ae", "sample_rate"), positive(ae, "ae", "base_chunk_size")},
                             {positive(ttl, "ttl", "chunk_compress_factor"), positive(ttl, "ttl", "latent_dim")}};
}

std::string Supertonic3Config::encode() const {
    json::Json root = json::Json::object();
    // The key names must stay equal to those decode asks for, or written text could not be read
    // back.
    root["ae"] = {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}};
    root["ttl"] = {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}};
    return json::dump(root);
}

}  // namespace ostrelline
