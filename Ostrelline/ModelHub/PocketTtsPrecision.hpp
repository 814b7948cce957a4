#pragma once

#include <string_view>

namespace ostrelline {

/// The precision of the PocketTTS flow-LM step model.
enum class PocketTtsPrecision { fp16, int8 };

/// The case name, as log lines write it: "fp16" or "int8".
inline std::string_view caseName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

}  // namespace ostrelline
