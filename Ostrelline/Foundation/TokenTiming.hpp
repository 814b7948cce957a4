#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelline {

/// One decoded token with its time span (seconds) and confidence. A token
/// that begins a word starts with "▁" (U+2581) or with a space.
struct TokenTiming {
    std::string token{};
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;

    /// {"token","tokenId","startTime","endTime","confidence"}; decoding throws
    /// platform::json::JsonError for a missing or mistyped key.
    std::string toJSON() const;
    static TokenTiming fromJSON(std::string_view text);
};

}  // namespace ostrelline
