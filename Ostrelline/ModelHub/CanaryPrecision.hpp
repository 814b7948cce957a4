#pragma once

#include <optional>
#include <string_view>

#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

/// The weight precision of the Canary encoder and decoder.
enum class CanaryPrecision { int4, fp16, int8 };

inline constexpr platform::RawValueTable<CanaryPrecision, 3> canaryPrecisionRawValues{{
    {CanaryPrecision::int4, "int4"},
    {CanaryPrecision::fp16, "fp16"},
    {CanaryPrecision::int8, "int8"},
}};

inline std::string_view rawValue(CanaryPrecision precision) {
    return platform::nameOfCase(canaryPrecisionRawValues, precision);
}

/// Exact match of a raw value ("int4", "fp16", "int8").
inline std::optional<CanaryPrecision> parseCanaryPrecision(std::string_view raw) {
    return platform::caseNamed(canaryPrecisionRawValues, raw);
}

}  // namespace ostrelline
