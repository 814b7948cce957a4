#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Strict number readers shared by the vocabulary components: environment
// values, ARPA fields and vocabulary keys.
namespace ostrelline::numbertext {

/// A base-10 integer filling the whole text: an optional leading "+" or "-"
/// and one or more digits, nothing else; no value outside the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInt(std::string_view text);

/// The C library's string-to-float conversion in the C locale (decimal with
/// exponent, hexadecimal, infinity and not-a-number forms); a value only when
/// the text is not empty, does not begin with white space and is consumed whole.
std::optional<float> parseCFloat(std::string_view text);

}  // namespace ostrelline::numbertext
