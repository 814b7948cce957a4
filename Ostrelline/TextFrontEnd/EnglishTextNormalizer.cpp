// The English front-end normaliser: the grammars, then seven ordered
// regular-expression rules whose number spelling is the say-as interpreter's.
#include "Ostrelline/TextFrontEnd/EnglishTextNormalizer.hpp"

#include <algorithm>
#include <charconv>

#include "Ostrelline/TextFrontEnd/NemoTextNormalizer.hpp"
#include "Ostrelline/TextFrontEnd/SayAsInterpreter.hpp"
#include "platform/foundation/Text.hpp"

namespace text = platform::text;

namespace ostrelline {

namespace EnglishTextNormalizer {

// Rewrites numbers in English text as words. normalizeForFrontend() tries the grammar first and
// falls back to normalize(), which passes the text through apply() once per rule, each rule
// working on the previous one's output. A transform returns nothing to decline a match, which
// leaves the digits for a later rule or as written. The patterns defined through this macro are
// compiled once, on first use.
#define ENGLISH_RULE(name, pattern)                  \
    const platform::Regex& name() {                  \
        static const platform::Regex regex(pattern); \
        return regex;                                \
    }

// All seven patterns open with the same lookbehind, so a match cannot start inside a longer token.
// With the lookahead for a separator and digit that four of them end in, "1,234" is left whole:
// "1" is followed by ",2" and "234" is preceded by a comma.
ENGLISH_RULE(meridiemTimeRegex, R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))")
ENGLISH_RULE(decadeRegex, R"((?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))")
ENGLISH_RULE(decimalRegex, R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))")
ENGLISH_RULE(ordinalRegex, R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))")
ENGLISH_RULE(leadingZeroRegex, R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))")
ENGLISH_RULE(yearRegex, R"((?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9]))")
ENGLISH_RULE(cardinalRegex, R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))")
#undef ENGLISH_RULE

namespace {

// Spells `content` as `kind`; nothing when the result still holds a number.
std::optional<std::string> spell(std::string_view content, std::string_view kind, bool hyphens = true) {
    auto spoken = SayAsInterpreter::interpret(content, kind);
    // The callers that spell digit by digit pass false and keep any hyphens.
    if (hyphens) std::replace(spoken.begin(), spoken.end(), '-', ' ');
    if (containsDigit(spoken)) return std::nullopt;
    return spoken;
}

std::optional<std::int64_t> parseInteger(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Trailing characters, an empty string and a value too large for 64 bits all give nothing, so
    // the calling rule declines.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> spellDecimal(const Groups& groups) {
    const auto integer = spell(groups[1], "cardinal");
    if (!integer) return std::nullopt;
    // The fraction is read as digits, not as a number, so the zero in 3.05 is not lost.
    const auto fraction = spell(groups[2], "digits", false);
    if (!fraction) return std::nullopt;
    return *integer + " point " + *fraction;
}

std::optional<std::string> spellLeadingZero(const Groups& groups) { return spell(groups[1], "digits", false); }

std::optional<std::string> spellCardinal(const Groups& groups) { return spell(groups[1], "cardinal"); }

}  // namespace

bool containsDigit(std::string_view s) {
    for (const char32_t c : text::toUTF32(s)) {
        if (text::hasNumericType(c)) return true;
    }
    return false;
}

std::string apply(const platform::Regex& regex, std::string_view subject, const Transform& transform) {
    const auto matches = regex.matches(subject);
    std::string result(subject);
    if (matches.empty()) return result;
    // Replacements change the length of the text, so working backwards keeps the earlier offsets
    // valid. In "5 and 10", replacing "5" first would move "10".
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        Groups groups;
        for (const auto& range : it->groups) {
            // A group that took no part becomes an empty string, so group numbers still line up
            // with the pattern; index 0 is the whole match.
            groups.push_back(range.found ? std::string(subject.substr(range.location, range.length)) : std::string());
        }
        if (auto replacement = transform(groups)) {
            const auto& whole = it->groups[0];
            result.replace(whole.location, whole.length, *replacement);
        }
    }
    return result;
}

std::optional<std::string> spellMeridiemTime(const Groups& groups) {
    auto spoken = spell(groups[1] + ":" + groups[2], "time");
    if (!spoken) return std::nullopt;
    const bool afternoon = text::lowercased(groups[3]) == "p";
    return *spoken + (afternoon ? " p m" : " a m");
}

std::optional<std::string> spellDecade(const Groups& groups) {
    const auto& digits = groups[1];
    // Only round decades pass: "1995s" is declined here, and "00s" by the zero test below.
    if (digits.empty() || digits.back() != '0') return std::nullopt;
    const auto value = parseInteger(digits);
    if (!value || *value == 0) return std::nullopt;
    // "1980s" is read as a year and "80s" as a cardinal. The optional apostrophe lies outside
    // group 1 but inside the match, so "'80s" loses it.
    const auto spoken = spell(digits, digits.size() == 4 ? "year" : "cardinal");
    if (!spoken || spoken->empty()) return std::nullopt;
    return pluralizeLastWord(*spoken);
}

std::optional<std::string> spellOrdinal(const Groups& groups) {
    const auto value = parseInteger(groups[1]);
    if (!value) return std::nullopt;
    const auto lastTwo = *value % 100;
    const auto last = *value % 10;
    std::string expected = "th";
    // 11, 12 and 13 take "th" despite their last digit: 112 expects "th", 22 expects "nd". A wrong
    // suffix such as "21th" is declined and stays as written.
    if (!(lastTwo == 11 || lastTwo == 12 || lastTwo == 13)) {
        if (last == 1) expected = "st";
        if (last == 2) expected = "nd";
        if (last == 3) expected = "rd";
    }
    if (text::lowercased(groups[2]) != expected) return std::nullopt;
    return spell(groups[1], "ordinal");
}

std::optional<std::string> spellYear(const Groups& groups) {
    const auto value = parseInteger(groups[1]);
    // Four-digit numbers outside 1000 to 2099, such as 2500, are left for the cardinal rule.
    if (!value || *value < 1000 || *value > 2099) return std::nullopt;
    return spell(groups[1], "year");
}

std::string pluralizeLastWord(std::string_view words) {
    std::vector<std::string> pieces;
    // Dropping empty pieces collapses repeated spaces and ensures that last.back() has a character
    // to read.
    for (auto& piece : text::split(words, " ")) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.empty()) return std::string(words);
    auto& last = pieces.back();
    // "nineteen eighty" becomes "nineteen eighties", while "nineteen hundred" just gains an "s".
    if (last.back() == 'y') {
        last.pop_back();
        last += "ies";
    } else {
        last += "s";
    }
    return text::join(pieces, " ");
}

std::string normalize(std::string_view input) {
    std::string result(input);
    result = apply(meridiemTimeRegex(), result, spellMeridiemTime);
    result = apply(decadeRegex(), result, spellDecade);
    result = apply(decimalRegex(), result, spellDecimal);
    result = apply(ordinalRegex(), result, spellOrdinal);
    // "007" and "1984" also fit the cardinal pattern, so this rule and the year rule must run
    // before it. Once spelled, they have no digits left for it to match.
    result = apply(leadingZeroRegex(), result, spellLeadingZero);
    result = apply(yearRegex(), result, spellYear);
    result = apply(cardinalRegex(), result, spellCardinal);
    return result;
}

std::string normalizeForFrontend(std::string_view input) {
    if (auto grammar = NemoTextNormalizer::callNormalizer(input, "en")) {
        // Canonical comparison ignores differences in Unicode composition, so an answer that
        // merely recomposed an accent counts as unchanged and the rules still run.
        if (!text::canonicallyEqual(*grammar, input)) return std::move(*grammar);
    }
    return normalize(input);
}

}  // namespace EnglishTextNormalizer

namespace EnglishInitialisms {

// The set compares exactly and its entries are upper case, so looking up "us" finds nothing.
const std::set<std::string>& letterNameOverrides() {
    static const std::set<std::string> overrides = {"AI", "US"};
    return overrides;
}

}  // namespace EnglishInitialisms

}  // namespace ostrelline
