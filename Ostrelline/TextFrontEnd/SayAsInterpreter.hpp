#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// Turns text into the English words a speech synthesiser should say for it,
/// by an interpret-as category (the say-as element of SSML; also used by the
/// English text normaliser). What it cannot interpret comes back as text.
/// Stateless; safe to call from any thread.
namespace SayAsInterpreter {

/// The spoken form of `content`. The category is `interpretAs` lower-cased
/// and trimmed of horizontal white space; an unknown category, and a year
/// without a number, give `content` exactly as passed in.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format = std::nullopt);

std::string interpretCharacters(std::string_view text);
std::string interpretCardinal(std::string_view text);
std::string interpretOrdinal(std::string_view text);
std::string interpretYear(int64_t year);
std::string interpretDigits(std::string_view text);
std::string interpretDate(std::string_view text, const std::optional<std::string>& format);
/// Empty when the components do not fit the format or name no month.
std::string formatDate(const std::vector<int64_t>& components, std::string_view format);
std::vector<int64_t> extractDateComponents(std::string_view text);
std::string interpretTime(std::string_view text);
std::string interpretClockTime(std::string_view text);
std::string interpretDuration(std::string_view text);
std::string interpretTelephone(std::string_view text);
std::string interpretFraction(std::string_view text);
std::optional<std::string> parseFractionPart(std::string_view text);
std::string spellFraction(int64_t numerator, int64_t denominator);
std::string ordinalWord(int64_t number);
std::string addOrdinalSuffix(std::string_view words, int64_t number);

/// A whole text read as a signed 64-bit decimal integer: ASCII digits with an
/// optional leading sign, nothing else.
std::optional<int64_t> parseInteger(std::string_view text);

}  // namespace SayAsInterpreter

}  // namespace ostrelline
