#pragma once
// English text prepared for phonemisation: the grammar normaliser first and,
// when it changes nothing, seven ordered regular-expression rules that spell
// clock times, decades, decimals, ordinals, numbers with leading zeros,
// years and plain numbers.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Regex.hpp"

namespace ostrelline {

namespace EnglishTextNormalizer {

using Groups = std::vector<std::string>;
using Transform = std::function<std::optional<std::string>(const Groups&)>;

/// The grammar normaliser's answer when it differs from the text, else the rules.
std::string normalizeForFrontend(std::string_view text);
/// The seven rules only.
std::string normalize(std::string_view text);
/// One rule: every match replaced, last first, by the transform's result
/// (a match the transform declines stays as written).
std::string apply(const platform::Regex& regex, std::string_view text, const Transform& transform);
/// True when a character of the text has a Unicode numeric value.
bool containsDigit(std::string_view text);

std::optional<std::string> spellMeridiemTime(const Groups& groups);
std::optional<std::string> spellDecade(const Groups& groups);
std::optional<std::string> spellOrdinal(const Groups& groups);
std::optional<std::string> spellYear(const Groups& groups);
std::string pluralizeLastWord(std::string_view words);

const platform::Regex& meridiemTimeRegex();
const platform::Regex& decadeRegex();
const platform::Regex& decimalRegex();
const platform::Regex& ordinalRegex();
const platform::Regex& leadingZeroRegex();
const platform::Regex& yearRegex();
const platform::Regex& cardinalRegex();

}  // namespace EnglishTextNormalizer

namespace EnglishInitialisms {

/// The words the English phonemisers spell letter by letter: "AI", "US".
const std::set<std::string>& letterNameOverrides();

}  // namespace EnglishInitialisms

}  // namespace ostrelline
