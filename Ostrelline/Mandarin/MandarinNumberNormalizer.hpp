#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// Writes the Arabic numerals of Mandarin text out in Han characters: dates,
/// clock times, prices, percentages, fractions, decimals and plain numbers,
/// by 14 regular-expression rewrites applied in order. Never fails.
class MandarinNumberNormalizer {
public:
    /// A rewrite's replacement from the match's groups (0: the whole match;
    /// a group that did not take part is empty).
    using Transform = std::function<std::string(const std::vector<std::string>&)>;

    static std::string normalize(std::string_view text);
    /// 1234 → 一千二百三十四; 10^16 and above digit by digit; negative → 负….
    static std::string cardinal(int64_t value);
    /// "3.10" → 三点一; the integer part as a cardinal when it fits 64 bits.
    static std::string decimal(std::string_view numeral);

    /// Each character's digit word (any script's digits), "-" → 负, "." → 点,
    /// others dropped.
    static std::string digitString(std::string_view text);
    /// The cardinal of a whole ASCII integer text; anything else unchanged.
    static std::string intToHanzi(std::string_view text);
    /// One group of four digits (0 to 9999); `isHighest` reads 1x as 十x.
    static std::string fourDigitChunk(int value, bool isHighest);
};

}  // namespace ostrelline
