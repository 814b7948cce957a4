// Output names of the PocketTTS conditioning and flow-LM models, found from
// their descriptions or built for the Neural Engine exports.
#include "Ostrelline/TTS/PocketTTS/PocketTtsLayerKeys.hpp"

#include <algorithm>
#include <limits>

#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Turns a model's output list into per-layer name lists, or builds such lists by pattern.
// Discovery groups outputs by exact shape, orders caches by the number after new_cache_ and
// positions by their trailing digits, and checks both counts against the expected depth before it
// returns a name. The ordering matters because callers take index i of either list as layer i. A
// name without a usable number gets this largest key and sorts last.
constexpr std::int64_t unindexed = std::numeric_limits<std::int64_t>::max();

template <class Key>
void sortByKey(std::vector<std::string>& names, Key key) {
    // Numeric keys put layer 10 after layer 2, which plain text order would not. Equal keys,
    // including those of unnumbered names, fall back to text order, so the result does not depend
    // on how the model lists its outputs.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const std::int64_t ka = key(a).value_or(unindexed), kb = key(b).value_or(unindexed);
        if (ka != kb) return ka < kb;
        return a < b;
    });
}

// The four-iterator form of std::equal also compares lengths, so {1} does not match {1, 1, 1}.
bool shapeIs(const std::vector<std::int64_t>& shape, std::initializer_list<std::int64_t> expected) {
    return std::equal(shape.begin(), shape.end(), expected.begin(), expected.end());
}

}  // namespace

using DiscoveryError = PocketTtsLayerKeys::DiscoveryError;

DiscoveryError DiscoveryError::shapeMismatch(std::string modelName, int expectedLayers, int actualCaches) {
    return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                     std::to_string(expectedLayers) + " cache outputs, found " +
                                     std::to_string(actualCaches)};
}

DiscoveryError DiscoveryError::positionMismatch(std::string modelName, int cacheCount, int positionCount) {
    return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                                        " cache outputs but " + std::to_string(positionCount) + " position outputs"};
}

DiscoveryError DiscoveryError::missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos) {
    return {Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                            (hasTransformer ? "true" : "false") + ", eos=" + (hasEos ? "true" : "false") +
                                            ")"};
}

// Walks back from the end one grapheme at a time while the first scalar of each is numeric, then
// parses the collected run: new_position12 gives 12. A name that does not end in a number, or
// whose run does not parse, gives nothing.
std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(const std::string& name) {
    const std::vector<std::string> characters = platform::text::graphemes(name);
    std::size_t start = characters.size();
    while (start > 0) {
        const std::u32string scalars = platform::text::toUTF32(characters[start - 1]);
        if (scalars.empty() || !platform::text::hasNumericType(scalars.front())) break;
        --start;
    }
    if (start == characters.size()) return std::nullopt;
    std::string run;
    for (std::size_t i = start; i < characters.size(); ++i) run += characters[i];
    const auto value = platform::numbers::parseInt(run);
    // The run holds no sign: only the digits themselves may fail.
    if (!value || run.front() == '+' || run.front() == '-') return std::nullopt;
    return value;
}

std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(const std::string& name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!platform::text::startsWith(name, prefix)) return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::size_t underscore = rest.find('_');
    // Both a missing second underscore and an empty number, as in new_cache__x, count as no index.
    if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
    const auto n = platform::numbers::parseInt(rest.substr(0, underscore));
    // The smallest 64-bit value is refused because subtracting 1 from it below would overflow.
    if (!n || *n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    // Odd numbers step one layer at a time: 1 gives 0, 3 gives 1, 5 gives 2. Integer division puts
    // 2 in layer 0 as well.
    return (*n - 1) / 2;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModel& model, ModelKind kind, int expectedLayers,
                                                const std::string& modelName) {
    return discover(model.modelDescription(), kind, expectedLayers, modelName);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModelDescription& description, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
    std::vector<std::string> caches, positions;
    std::optional<std::string> transformer, eos;
    for (const auto& output : description.outputs) {
        if (!output.multiArrayConstraint) continue;
        const auto& shape = output.multiArrayConstraint->shape;
        // Shape alone decides an output's role; its name serves only for sorting. The 512 rows are
        // part of the match, so a cache of another length is not counted and ends in
        // shapeMismatch.
        if (shapeIs(shape, {2, 1, 512, 16, 64})) caches.push_back(output.name);
        else if (shapeIs(shape, {1})) positions.push_back(output.name);
        else if (shapeIs(shape, {1, 1, 1024})) transformer = output.name;
        else if (shapeIs(shape, {1, 1, 1})) eos = output.name;
    }
    sortByKey(caches, &PocketTtsLayerKeys::cacheLayerIndex);
    sortByKey(positions, &PocketTtsLayerKeys::trailingNumber);
    const int cacheCount = static_cast<int>(caches.size());
    // Caches are checked first, so a positionMismatch always reports a cache count equal to
    // expectedLayers.
    if (cacheCount != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, cacheCount);
    if (static_cast<int>(positions.size()) != expectedLayers)
        throw DiscoveryError::positionMismatch(modelName, cacheCount, static_cast<int>(positions.size()));

    PocketTtsLayerKeys keys;
    keys.cacheKeys = std::move(caches);
    keys.positionKeys = std::move(positions);
    // A conditioning model leaves both fields empty, even if some output happened to have a
    // matching shape.
    if (kind == ModelKind::flowLM) {
        if (!transformer || !eos)
            throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
        keys.transformerOut = transformer;
        keys.eosLogit = eos;
    }
    return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    // Set even for zero layers, so the presence of vCacheKeys marks the split layout that discover
    // never produces.
    keys.vCacheKeys.emplace();
    for (int i = 0; i < layers; ++i) {
        // The index goes into the names unchanged, so the lists are built in layer order and need
        // no sort: two layers give new_k_cache0 and new_k_cache1.
        const std::string index = std::to_string(i);
        keys.cacheKeys.push_back("new_k_cache" + index);
        keys.vCacheKeys->push_back("new_v_cache" + index);
        keys.positionKeys.push_back("new_position" + index);
    }
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

}  // namespace ostrelline
