#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelline {

/// Raw English text to the form the LuxTTS grapheme-to-phoneme converter
/// reads: typographic and full-width punctuation to ASCII, twenty common
/// abbreviations expanded, and numbers, money, fractions, decimals, percentages
/// and ordinals spelled out. Text no rule touches is kept (case and white
/// space included). Pure functions over patterns compiled once per process.
namespace LuxTtsEnglishNormalizer {

/// `mapPunctuations`, the abbreviations, then the number rules.
std::string normalize(std::string_view text);
std::string mapPunctuations(std::string_view text);
/// English words of an integer ("minus " before negative ones, the smallest
/// 64-bit integer included).
std::string cardinalWords(int64_t n);
/// The ordinal words of the leading digits of `text`; the text unchanged when
/// it has none or they do not fit 64 bits.
std::string ordinalWords(std::string_view text);
/// Cardinal words to ordinal words ("twenty-one" → "twenty-first").
std::string ordinalize(std::string_view words);

}  // namespace LuxTtsEnglishNormalizer

}  // namespace ostrelline
