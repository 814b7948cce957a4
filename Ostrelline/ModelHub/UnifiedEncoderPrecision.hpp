#pragma once

#include <optional>
#include <string_view>

#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

/// The weight precision of the Parakeet Unified encoder.
enum class UnifiedEncoderPrecision { int8, fp16 };

inline constexpr platform::RawValueTable<UnifiedEncoderPrecision, 2> unifiedEncoderPrecisionRawValues{{
    {UnifiedEncoderPrecision::int8, "int8"},
    {UnifiedEncoderPrecision::fp16, "fp16"},
}};

/// Every precision, in declaration order.
inline constexpr UnifiedEncoderPrecision allUnifiedEncoderPrecisions[] = {UnifiedEncoderPrecision::int8,
                                                                          UnifiedEncoderPrecision::fp16};

inline std::string_view rawValue(UnifiedEncoderPrecision precision) {
    return platform::nameOfCase(unifiedEncoderPrecisionRawValues, precision);
}

/// Exact match of a raw value ("int8", "fp16").
inline std::optional<UnifiedEncoderPrecision> parseUnifiedEncoderPrecision(std::string_view raw) {
    return platform::caseNamed(unifiedEncoderPrecisionRawValues, raw);
}

}  // namespace ostrelline
