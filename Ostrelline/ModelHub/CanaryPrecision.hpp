#pragma once

#include <optional>
#include <string_view>

namespace ostrelline {

/// The weight precision of the Canary encoder and decoder.
enum class CanaryPrecision { int4, fp16, int8 };

inline std::string_view rawValue(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4: return "int4";
        case CanaryPrecision::fp16: return "fp16";
        case CanaryPrecision::int8: return "int8";
    }
    return "int4";
}

/// Exact match of a raw value ("int4", "fp16", "int8").
inline std::optional<CanaryPrecision> parseCanaryPrecision(std::string_view raw) {
    if (raw == "int4") return CanaryPrecision::int4;
    if (raw == "fp16") return CanaryPrecision::fp16;
    if (raw == "int8") return CanaryPrecision::int8;
    return std::nullopt;
}

}  // namespace ostrelline
