#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace ostrelline {

/// The weight precision of the Parakeet Unified encoder.
enum class UnifiedEncoderPrecision { int8, fp16 };

/// Every precision, in declaration order.
inline constexpr UnifiedEncoderPrecision allUnifiedEncoderPrecisions[] = {UnifiedEncoderPrecision::int8,
                                                                          UnifiedEncoderPrecision::fp16};

inline std::string_view rawValue(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

/// Exact match of a raw value ("int8", "fp16").
inline std::optional<UnifiedEncoderPrecision> parseUnifiedEncoderPrecision(std::string_view raw) {
    if (raw == "int8") return UnifiedEncoderPrecision::int8;
    if (raw == "fp16") return UnifiedEncoderPrecision::fp16;
    return std::nullopt;
}

}  // namespace ostrelline
