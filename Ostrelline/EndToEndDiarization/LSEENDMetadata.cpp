// The LS-EEND model configuration: decoding with snake-case keys, encoding, derived sizes and the checks.
#include "Ostrelline/EndToEndDiarization/LSEENDMetadata.hpp"

#include <cctype>
#include <cmath>
#include <initializer_list>
#include <map>

#include "Ostrelline/EndToEndDiarization/LSEENDError.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline {

namespace json = platform::json;

namespace {

/// "enc_n_layers" → "encNLayers": the first word in lower case, the others
/// capitalised, the underscores between them removed; leading and trailing
/// underscores stay, and a key without underscores is left as it is.
std::string camelCased(const std::string& key) {
    // Lets the field names themselves through: "chunkSize" would otherwise be lowered to
    // "chunksize" by the loop below and not be found by `decode`.
    if (key.find('_') == std::string::npos) return key;
    const std::size_t first = key.find_first_not_of('_');
    // A key made only of underscores has no word to convert.
    if (first == std::string::npos) return key;
    const std::size_t last = key.find_last_not_of('_');
    // Leading underscores are copied before the loop and trailing ones after it: "_conv_delay_"
    // starts as "_", grows to "_convDelay" and ends as "_convDelay_".
    std::string out = key.substr(0, first);
    bool upper = false;
    bool inFirstWord = true;
    for (std::size_t i = first; i <= last; ++i) {
        const char c = key[i];
        if (c == '_') {
            upper = true;
            inFirstWord = false;
            continue;
        }
        // `std::toupper` and `std::tolower` are undefined for negative values, which a plain char
        // holding a non-ASCII byte can have.
        const auto u = static_cast<unsigned char>(c);
        // Letters after the first of a word are lowered too, so "N_MELS" also becomes "nMels".
        out += static_cast<char>(upper && !inFirstWord ? std::toupper(u) : std::tolower(u));
        upper = false;
    }
    return out + key.substr(last + 1);
}

// A running product that starts at 1 and remembers overflow. Once `overflow` is set, the short
// circuit skips further multiplications and `value` holds a wrapped number, so `overflow` has to
// be tested before `value` is used.
struct Checked {
    std::int64_t value = 1;
    bool overflow = false;
    Checked& operator*=(std::int64_t factor) {
        overflow = overflow || __builtin_mul_overflow(value, factor, &value);
        return *this;
    }
};

// Exclusive: a product equal to this is already refused.
constexpr std::int64_t arrayLimit = std::int64_t{1} << 31;

}  // namespace

// Doubles from 1 until the window fits: 400 gives 512, and 512 stays 512. The second loop
// condition stops at 2^62, before a shift could overflow; `validate` caps `winLength` at 2^30
// before it asks for this value.
std::int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    std::int64_t n = 1;
    while (n < winLength && n <= (std::int64_t{1} << 61)) n <<= 1;
    return n;
}

LSEENDMetadata LSEENDMetadata::decode(std::string_view text) {
    const json::Json parsed = json::parse(text);
    json::requireObject(parsed, "config");
    json::Json object = json::Json::object();
    // Both spellings of a key end up under one name; if a text holds both, the one visited last
    // wins.
    for (const auto& [key, value] : parsed.items()) object[camelCased(key)] = value;

    // Only presence and type are checked from here on. Ranges are left to `validate`, which has to
    // run before the derived sizes are relied on.
    LSEENDMetadata m;
    const auto integer = [&](const char* key) { return static_cast<std::int64_t>(json::requireInt(object, key)); };
    m.chunkSize = integer("chunkSize");
    m.frameDurationSeconds = json::requireFloat(object, "frameDurationSeconds");
    m.maxSpeakers = integer("maxSpeakers");
    m.sampleRate = integer("sampleRate");
    m.maxNspks = integer("maxNspks");
    m.hopLength = integer("hopLength");
    m.winLength = integer("winLength");
    m.nMels = integer("nMels");
    m.contextSize = integer("contextSize");
    m.subsampling = integer("subsampling");
    m.convDelay = integer("convDelay");
    m.nUnits = integer("nUnits");
    m.nHeads = integer("nHeads");
    m.encNLayers = integer("encNLayers");
    m.decNLayers = integer("decNLayers");
    m.convKernelSize = integer("convKernelSize");
    return m;
}

// The keys contain no underscore, so `decode` takes them unchanged and can read this text back.
std::string LSEENDMetadata::encode() const {
    json::Json object = json::Json::object();
    object["chunkSize"] = chunkSize;
    object["frameDurationSeconds"] = json::floatValue(frameDurationSeconds);
    object["maxSpeakers"] = maxSpeakers;
    object["sampleRate"] = sampleRate;
    object["maxNspks"] = maxNspks;
    object["hopLength"] = hopLength;
    object["winLength"] = winLength;
    object["nMels"] = nMels;
    object["contextSize"] = contextSize;
    object["subsampling"] = subsampling;
    object["convDelay"] = convDelay;
    object["nUnits"] = nUnits;
    object["nHeads"] = nHeads;
    object["encNLayers"] = encNLayers;
    object["decNLayers"] = decNLayers;
    object["convKernelSize"] = convKernelSize;
    return json::dump(object);
}

// The order of the checks matters: the later ones divide and multiply with fields that the earlier
// ones have already bounded. The first failure throws, so only one field is reported.
void LSEENDMetadata::validate() const {
    const auto fail = [](const std::string& field, const std::string& why) {
        throw LSEENDError::initializationFailed("Invalid LS-EEND metadata: " + field + " " + why);
    };
    const std::initializer_list<std::pair<const char*, std::int64_t>> counts = {
        {"chunkSize", chunkSize},   {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
        {"maxNspks", maxNspks},     {"hopLength", hopLength},     {"winLength", winLength},
        {"nMels", nMels},           {"subsampling", subsampling}, {"nUnits", nUnits},
        {"nHeads", nHeads},         {"encNLayers", encNLayers},   {"decNLayers", decNLayers},
        {"convKernelSize", convKernelSize}};
    for (const auto& [field, value] : counts)
        if (value < 1) fail(field, "must be at least 1 (" + std::to_string(value) + ")");
    if (contextSize < 0) fail("contextSize", "must not be negative (" + std::to_string(contextSize) + ")");
    if (convDelay < 0) fail("convDelay", "must not be negative (" + std::to_string(convDelay) + ")");
    // With more heads than units the integer division in `headDim()` gives 0, and the state
    // products below would be 0 and pass the size limit unnoticed.
    if (nHeads > nUnits) fail("nHeads", "must not exceed nUnits");
    if (!std::isfinite(frameDurationSeconds) || !(frameDurationSeconds > 0))
        fail("frameDurationSeconds", "must be a positive finite number");
    if (sampleRate > 384000) fail("sampleRate", "must lie within 1 ... 384000");
    if (winLength > (std::int64_t{1} << 30)) fail("winLength", "is too large");
    // The bound is the padded size, not the window: a window of 400 allows a hop of up to 512.
    if (hopLength > nFFT()) fail("hopLength", "must not exceed the FFT size " + std::to_string(nFFT()));

    // Every array the model or its pipeline holds stays below 2^31 elements.
    const auto sized = [&](const char* field, std::initializer_list<std::int64_t> factors) {
        // Multiplies with overflow detection, so huge fields cannot wrap round to a small,
        // acceptable product. A factor of 0 gives 0 and passes.
        Checked product;
        for (const std::int64_t factor : factors) product *= factor;
        if (product.overflow || product.value >= arrayLimit) fail(field, "gives an array of 2^31 elements or more");
        return product.value;
    };
    // `contextSize` has only a lower bound so far, so 2 × contextSize + 1 is built with checked
    // steps.
    Checked twice;
    twice *= contextSize;
    twice *= 2;
    std::int64_t contextFrames = 0;
    if (twice.overflow || __builtin_add_overflow(twice.value, std::int64_t{1}, &contextFrames))
        fail("contextSize", "is too large");
    // For a subsampling of 10, a contextSize of 4 gives 9 and is refused, while 5 gives 11 and
    // passes.
    if (contextFrames < subsampling) fail("contextSize", "must give 2 x contextSize + 1 >= subsampling");
    // This and the addition below repeat `melFrames()` in checked arithmetic, so the unchecked
    // version cannot overflow once validation has passed. A chunkSize of 1 gives 0 here and leaves
    // just the context frames.
    const std::int64_t chunkMel = sized("chunkSize", {chunkSize - 1, subsampling});
    std::int64_t frames = 0;
    if (__builtin_add_overflow(chunkMel, contextFrames, &frames) || frames >= arrayLimit)
        fail("chunkSize", "gives too many mel frames");
    // The element count of the "features" array; the next line covers "probs".
    sized("nMels", {frames, nMels});
    sized("maxSpeakers", {chunkSize, maxSpeakers});
    // `headDim()` is safe to divide by now, `nHeads` being at least 1; 256 units and 4 heads give
    // 64 × 64 per head.
    sized("encNLayers", {encNLayers, nHeads, headDim(), headDim()});
    sized("decNLayers", {decNLayers, maxNspks, nHeads, headDim(), headDim()});
    sized("convKernelSize", {encNLayers, convKernelSize, nUnits});
    // A `convDelay` of 0 is legal and makes this product 0.
    sized("convDelay", {nUnits, 2, convDelay});
    sized("hopLength", {chunkSize, subsampling, hopLength, 2});
}

}  // namespace ostrelline
