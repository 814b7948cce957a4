// Typed reads of Nemotron metadata.json values with their fallbacks.
#include "Ostrelline/Streaming/NemotronMetadataValues.hpp"

#include <limits>
#include <string>

namespace ostrelline::NemotronMetadataValues {

using platform::json::Json;

namespace {
// Reads integers and integer lists from a parsed JSON object, with a fallback for each key, and
// offers range checks for the results. Both readers convert through integerValue, whose empty
// result leads to the fallback instead of an exception. They do not judge sign or size, so the
// caller has to apply the two predicates.
constexpr std::int64_t kMaxCacheElements = std::int64_t{1} << 31;
}

std::optional<std::int64_t> integerValue(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    try {
        return platform::json::asInt(value, "");
    } catch (const platform::json::JsonError&) {
        // Numbers that pass the type test but are no 64-bit integer, such as 56.5, end here.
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
        // One bad element drops the whole list, so no shortened shape is returned; an empty array
        // passes and gives an empty shape.
        if (!dimension) return fallback;
        shape.push_back(*dimension);
    }
    return shape;
}

bool isUsableCacheShape(const std::vector<std::int64_t>& shape) {
    std::int64_t elements = 1;
    for (const std::int64_t dimension : shape) {
        // Dividing the limit keeps the product from overflowing: after 1, 24 and 70, elements is
        // 1680 and the next dimension may be at most 2^31 / 1680 = 1278264. elements stays at
        // least 1, so the division is defined.
        if (dimension < 1 || dimension > kMaxCacheElements / elements) return false;
        elements *= dimension;
    }
    return true;
}

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace ostrelline::NemotronMetadataValues
