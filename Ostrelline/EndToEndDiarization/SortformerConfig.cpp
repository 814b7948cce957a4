// The Sortformer configuration: normalisation and the presets of the seven streaming variants.
#include "Ostrelline/EndToEndDiarization/SortformerConfig.hpp"

#include <algorithm>

namespace ostrelline {

// Provides the streaming presets and the rule that brings hand-made values into range. Each preset
// is built once, on first use, and returned by value, so callers can change their copy freely. The
// variant lookup maps each model variant to its preset, and the compatibility check compares a
// configuration with that preset.
SortformerConfig SortformerConfig::normalized(SortformerConfig given) {
    // Comes first because the refresh period below is bounded by the corrected chunk length.
    given.chunkLen = std::max<std::int64_t>(given.chunkLen, 1);
    // With 3 silence frames per speaker the minimum is (3 + 1) * 4 = 16, so the usual 188 stays.
    given.spkcacheLen = std::max(given.spkcacheLen, (given.spkcacheSilFramesPerSpk + 1) * numSpeakers);
    // The upper bound is applied first, then the lower. With chunk 6 and FIFO 40, a period of 31
    // stays, 100 becomes 46 and 2 becomes 6.
    given.spkcacheUpdatePeriod =
        std::max(given.chunkLen, std::min(given.fifoLen + given.chunkLen, given.spkcacheUpdatePeriod));
    return given;
}

namespace {

// Members not set here, such as precision and the scoring constants, keep their defaults from the
// struct.
SortformerConfig preset(ModelNames::Sortformer::Variant variant, std::int64_t chunk, std::int64_t right,
                        std::int64_t fifo, std::int64_t period) {
    SortformerConfig config;
    config.modelVariant = variant;
    config.chunkLen = chunk;
    config.chunkLeftContext = 1;
    config.chunkRightContext = right;
    config.fifoLen = fifo;
    config.spkcacheLen = 188;
    config.spkcacheUpdatePeriod = period;
    return config;
}

using V = ModelNames::Sortformer::Variant;

}  // namespace

SortformerConfig SortformerConfig::defaults() { return fastV2_1(); }
SortformerConfig SortformerConfig::fastV2() {
    static const SortformerConfig config = preset(V::fastV2, 6, 7, 40, 31);
    return config;
}
SortformerConfig SortformerConfig::fastV2_1() {
    static const SortformerConfig config = preset(V::fastV2_1, 6, 7, 40, 31);
    return config;
}
SortformerConfig SortformerConfig::balancedV2() {
    static const SortformerConfig config = preset(V::balancedV2, 6, 7, 188, 144);
    return config;
}
SortformerConfig SortformerConfig::balancedV2_1() {
    static const SortformerConfig config = preset(V::balancedV2_1, 6, 7, 188, 144);
    return config;
}
SortformerConfig SortformerConfig::highContextV2() {
    // The period of 340 equals the chunk length, the lowest value `normalized` would allow.
    static const SortformerConfig config = preset(V::highContextV2, 340, 40, 40, 340);
    return config;
}
SortformerConfig SortformerConfig::highContextV2_1() {
    static const SortformerConfig config = preset(V::highContextV2_1, 340, 40, 40, 340);
    return config;
}
SortformerConfig SortformerConfig::efficientV2_1() {
    static const SortformerConfig config = preset(V::efficientV2_1, 25, 7, 40, 31);
    return config;
}

SortformerConfig ModelNames::Sortformer::defaultConfiguration(Variant variant) {
    switch (variant) {
        case V::fastV2: return SortformerConfig::fastV2();
        case V::fastV2_1: return SortformerConfig::fastV2_1();
        case V::balancedV2: return SortformerConfig::balancedV2();
        case V::balancedV2_1: return SortformerConfig::balancedV2_1();
        case V::highContextV2: return SortformerConfig::highContextV2();
        case V::highContextV2_1: return SortformerConfig::highContextV2_1();
        case V::efficientV2_1: return SortformerConfig::efficientV2_1();
    }
    // Reached only when the value matches none of the cases above.
    return SortformerConfig::defaults();
}

bool ModelNames::Sortformer::isCompatible(Variant variant, const SortformerConfig& config) {
    // Only sizes count, so variants with equal sizes accept each other's configurations: `fastV2`
    // and `fastV2_1` both have (6 + 1 + 7) * 8 = 112 mel frames, FIFO 40 and cache 188.
    return defaultConfiguration(variant).isCompatible(config);
}

}  // namespace ostrelline
