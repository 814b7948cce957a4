// Text helpers shared by the correction code.
#include "VelmoraCore/Corrections/CorrectionSupport.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "platform/foundation/Text.hpp"

namespace velmora::corrections {

namespace {

// An ASCII text is already in canonically composed form, so the comparisons below use this test to
// skip normalisation; an empty text passes it too.
bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// Sorts `rules` stably by `comesFirst(lhs, rhs, lhsLength, rhsLength)`,
/// the lengths being the matches' character counts, computed once per rule.
template <typename ComesFirst>
void stableSortRules(std::vector<CorrectionRule>& rules, ComesFirst comesFirst) {
    std::vector<std::size_t> lengths;
    lengths.reserve(rules.size());
    for (const auto& rule : rules) lengths.push_back(platform::text::graphemeCount(rule.match));
    // The sort moves indices instead of rules, so each index keeps pointing at its rule and its
    // precomputed length while the order changes.
    std::vector<std::size_t> order(rules.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return comesFirst(rules[a], rules[b], lengths[a], lengths[b]);
    });
    std::vector<CorrectionRule> sorted;
    sorted.reserve(rules.size());
    // `order` holds each index once, so no rule is moved from twice.
    for (std::size_t index : order) sorted.push_back(std::move(rules[index]));
    rules = std::move(sorted);
}

}  // namespace

std::string normalizePhrase(std::string_view text) {
    // Trimming first means a run at either end leaves no space behind: " New\n York " becomes "new
    // york". A text of white space alone gives an empty string.
    const std::u32string trimmed =
        platform::text::toUTF32(platform::text::trimmingWhitespaceAndNewlines(text));
    std::string collapsed;
    collapsed.reserve(text.size());
    bool inWhitespace = false;
    for (char32_t scalar : trimmed) {
        // "\s" of the regular-expression engine is the White_Space property.
        if (platform::text::isWhitespaceOrNewline(scalar)) {
            if (!inWhitespace) collapsed.push_back(' ');
            inWhitespace = true;
        } else {
            platform::text::appendScalar(collapsed, scalar);
            inWhitespace = false;
        }
    }
    return platform::text::lowercased(collapsed);
}

bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two ASCII texts with different bytes are never canonically equivalent. With one side outside
    // ASCII the full test is still needed: the Kelvin sign U+212A equals a plain "K".
    if (isASCII(a) && isASCII(b)) return false;
    return platform::text::canonicallyEqual(a, b);
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // An absent value equals only another absent one, not an empty string.
    if (a.has_value() != b.has_value()) return false;
    return !a || sameText(*a, *b);
}

std::string textKey(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    return platform::text::nfc(text);
}

bool textLess(std::string_view a, std::string_view b) {
    if (isASCII(a) && isASCII(b)) return a < b;
    return textKey(a) < textKey(b);
}

void sortByListPriority(std::vector<CorrectionRule>& rules) {
    stableSortRules(rules, [](const CorrectionRule& lhs, const CorrectionRule& rhs,
                              std::size_t lhsLength, std::size_t rhsLength) {
        if (lhs.source != rhs.source) return lhs.isExplicit();
        if (lhs.isEnabled != rhs.isEnabled) return lhs.isEnabled;
        if (lhs.score != rhs.score) return lhs.score > rhs.score;
        // The strict comparison returns false for equal lengths, so the stable sort leaves tied
        // rules in their earlier order. Length counts only after score: a score of 3 with a short
        // match precedes a score of 1 with a long one.
        return lhsLength > rhsLength;
    });
}

void sortByApplicationPriority(std::vector<CorrectionRule>& rules) {
    stableSortRules(rules, [](const CorrectionRule& lhs, const CorrectionRule& rhs,
                              std::size_t lhsLength, std::size_t rhsLength) {
        // Score and `isEnabled` play no part in this order. Putting longer matches first lets "new
        // york city" come before "new york" within the same source and scope kind.
        if (lhs.source != rhs.source) return lhs.isExplicit();
        if (lhs.scope.kind() != rhs.scope.kind()) return !lhs.scope.isGlobal();
        return lhsLength > rhsLength;
    });
}

std::vector<CorrectionRule> selectActiveRules(const std::vector<CorrectionRule>& rules,
                                              const std::optional<std::string>& bundleIdentifier) {
    std::vector<CorrectionRule> selected;
    for (const auto& rule : rules) {
        if (!rule.isEnabled) continue;
        // Without a bundle identifier only global rules pass. The result holds copies, so
        // reordering it leaves the stored list order alone.
        if (rule.scope.isGlobal() ||
            (bundleIdentifier && sameText(rule.scope.bundleIdentifier(), *bundleIdentifier))) {
            selected.push_back(rule);
        }
    }
    return selected;
}

Date now() { return std::chrono::system_clock::now(); }

}  // namespace velmora::corrections
