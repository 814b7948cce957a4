#pragma once

// Reading the values of a Nemotron metadata.json object. Included by the
// configuration readers' .cpp files only (it brings the JSON header).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/foundation/Json.hpp"

namespace ostrelline::NemotronMetadataValues {

/// A JSON number that is exactly an integer (56 or 56.0) within 64 bits; none otherwise.
std::optional<std::int64_t> integerValue(const platform::json::Json& value);
/// The integer under `key`, or `fallback` when it is missing or not such a number.
std::int64_t integerOr(const platform::json::Json& object, std::string_view key, std::int64_t fallback);
/// The array of integers under `key`, or `fallback` when it is missing, not an
/// array or holds anything but such numbers.
std::vector<std::int64_t> shapeOr(const platform::json::Json& object, std::string_view key,
                                  std::vector<std::int64_t> fallback);
/// Every dimension at least 1 and at most 2^31 elements in all.
bool isUsableCacheShape(const std::vector<std::int64_t>& shape);
/// Within the signed 32-bit range.
bool fitsInt32(std::int64_t value);

}  // namespace ostrelline::NemotronMetadataValues
