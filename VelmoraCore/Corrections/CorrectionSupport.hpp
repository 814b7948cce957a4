#pragma once

// Helpers shared by the correction code only (not part of the library's
// interface): phrase normalisation, text comparison and the two rule orders.

#include <string>
#include <string_view>
#include <vector>

#include "VelmoraCore/Corrections/CorrectionModels.hpp"

namespace velmora::corrections {

/// Trims white space and line breaks, collapses every run of white space to
/// one space and lower-cases (root locale).
std::string normalizePhrase(std::string_view text);

/// Equality by canonical equivalence (exact and case-sensitive otherwise).
bool sameText(std::string_view a, std::string_view b);
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b);
/// A key equal for canonically equivalent texts, ordered as the texts are
/// (the canonically composed form; UTF-8 byte order is scalar order).
std::string textKey(std::string_view text);
/// Ordering of the canonically composed texts by scalar value.
bool textLess(std::string_view a, std::string_view b);

/// Stable sorts by the order in which `rules` is stored: explicit first,
/// enabled first, higher score first, longer match (in characters) first.
void sortByListPriority(std::vector<CorrectionRule>& rules);
/// Stable sorts by the order in which rules are applied: explicit first,
/// application-scoped first, longer match first.
void sortByApplicationPriority(std::vector<CorrectionRule>& rules);

/// The enabled rules that apply to the application, in the given order.
std::vector<CorrectionRule> selectActiveRules(const std::vector<CorrectionRule>& rules,
                                              const std::optional<std::string>& bundleIdentifier);

Date now();

}  // namespace velmora::corrections
