#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Swift-style string semantics over ICU, on UTF-8 std::string.
// A "character" is an extended grapheme cluster.
namespace platform::text {

/// Makes `bytes` valid UTF-8: every invalid sequence becomes U+FFFD.
std::string validUTF8(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);

/// Number of extended grapheme clusters (Swift's `count`).
std::size_t graphemeCount(std::string_view s);
/// The grapheme clusters of `s`, in order.
std::vector<std::string> graphemes(std::string_view s);
/// Byte offsets of every grapheme-cluster boundary, 0 and size() included.
std::vector<std::size_t> graphemeBoundaries(std::string_view s);

/// Number of Unicode scalars, and the scalars themselves.
std::size_t scalarCount(std::string_view s);
std::u32string toUTF32(std::string_view s);
std::string fromUTF32(std::u32string_view s);
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);
/// Appends the UTF-8 encoding of one scalar.
void appendScalar(std::string& out, char32_t scalar);

/// Equality by canonical equivalence ("e\u0301" equals "\u00E9").
bool canonicallyEqual(std::string_view a, std::string_view b);
/// -1, 0, 1 ordering of the NFC forms by scalar value (the platform's
/// string ordering); 0 exactly when canonically equal.
int canonicalCompare(std::string_view a, std::string_view b);

/// Full root-locale case mapping of each scalar (ß → "SS", İ → "i\u0307"),
/// without context rules, as the platform's String does.
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
/// Title-cases the first letter or digit of each word, lower-cases the rest;
/// a word is a run of letters, digits and marks (the platform's `capitalized`).
std::string capitalized(std::string_view s);

/// Trims white space and newlines (Unicode White_Space property).
std::string trimmingWhitespaceAndNewlines(std::string_view s);
/// Trims white space only (White_Space minus line and paragraph separators:
/// no LF, VT, FF, CR, NEL, U+2028, U+2029). The same set as Zs + tab.
std::string trimmingWhitespace(std::string_view s);
/// Trims general category Zs and tab.
std::string trimmingSpacesAndTabs(std::string_view s);

bool isWhitespaceOrNewline(char32_t c);
bool isWhitespace(char32_t c);
bool isNewline(char32_t c);
bool isLetter(char32_t c);
bool isNumber(char32_t c);
bool isPunctuation(char32_t c);
/// General category S (math, currency, modifier and other symbols).
bool isSymbol(char32_t c);
/// General category Zs, or tab (the third trim set).
bool isSpaceSeparatorOrTab(char32_t c);
bool isAlphanumeric(char32_t c);
/// Any numeric type (decimal, digit or numeric: "7", "½", "Ⅳ").
bool hasNumericType(char32_t c);
/// General category Nd (decimal digits of any script).
bool isDecimalDigit(char32_t c);
/// The whole number a one-scalar character stands for ("7", "７", "五",
/// "Ⅳ"), as the platform's `wholeNumberValue`; nothing for other characters
/// and for fractional values ("½").
std::optional<long long> wholeNumberValue(std::string_view character);
/// General category L or M (letters and combining marks).
bool isLetterOrMark(char32_t c);
/// The Unicode Emoji or Emoji_Presentation property (the ASCII digits, "#"
/// and "*" have the former).
bool hasEmojiProperty(char32_t c);
bool isUppercase(char32_t c);
bool isLowercase(char32_t c);
/// The Unicode Alphabetic property (letters, letter numbers and the marks that belong to letters).
bool isAlphabetic(char32_t c);

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);
/// Diacritic-insensitive folding without a locale: the canonical
/// decomposition with its non-spacing marks removed, recomposed ("Café" →
/// "Cafe").
std::string foldingDiacritics(std::string_view s);

/// Splits on white space and newlines, dropping empty pieces.
std::vector<std::string> splitWhitespace(std::string_view s);
/// Splits on a separator string, keeping empty pieces.
std::vector<std::string> split(std::string_view s, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string replacingOccurrences(std::string_view s, std::string_view target,
                                 std::string_view replacement);

/// Escapes every regular-expression metacharacter so that `literal`
/// matches itself in an ICU pattern.
std::string escapeRegexLiteral(std::string_view literal);
/// Escapes `$` and `\` so that `literal` stands for itself in an ICU
/// replacement template.
std::string escapeRegexTemplate(std::string_view literal);

}  // namespace platform::text
