#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// Writes the Arabic numerals of Mandarin text out in Han characters: dates,
/// clock times, ratios, prices, percentages, measures and temperatures,
/// fractions, dotted sequences, decimals and plain numbers (thousands may be
/// separated by commas), by
/// regular-expression rewrites applied in order. A minus sign is read where
/// it opens a number (not between two numbers, nor after a letter); a number
/// that opens with a zero is read digit by digit. Never fails.
class MandarinNumberNormalizer {
public:
    /// A rewrite's replacement from the match's groups (0: the whole match;
    /// a group that did not take part is empty).
    using Transform = std::function<std::string(const std::vector<std::string>&)>;

    static std::string normalize(std::string_view text);
    /// 1234 → 一千二百三十四; 10^16 and above digit by digit; negative → 负….
    static std::string cardinal(int64_t value);
    /// "3.10" → 三点一零, every digit of the fraction said; the integer part
    /// as a cardinal when it fits 64 bits.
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
