// The LuxTTS English normaliser: punctuation map, abbreviations and the spelling-out of numbers.
#include "Ostrelline/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline::LuxTtsEnglishNormalizer {

namespace text = platform::text;

namespace {

constexpr std::array<std::string_view, 20> ones{
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> tens{"", "", "twenty", "thirty", "forty",
                                                "fifty", "sixty", "seventy", "eighty", "ninety"};
constexpr std::array<std::pair<uint64_t, std::string_view>, 4> scales{
    {{1000000000000ULL, "trillion"}, {1000000000ULL, "billion"}, {1000000ULL, "million"}, {1000ULL, "thousand"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> irregularOrdinals{
    {{"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"}, {"eight", "eighth"},
     {"nine", "ninth"}, {"twelve", "twelfth"}}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> punctuationMap{{
    {"\uFF0C", ","}, {"\u3002", "."}, {"\uFF01", "!"}, {"\uFF1F", "?"}, {"\uFF1B", ";"}, {"\uFF1A", ":"},
    {"\u3001", ","}, {"\u2018", "'"}, {"\u201C", "\""}, {"\u201D", "\""}, {"\u2019", "'"},
    {"\u22EF", "\u2026"}, {"\u00B7\u00B7\u00B7", "\u2026"}, {"\u30FB\u30FB\u30FB", "\u2026"}, {"...", "\u2026"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> abbreviationTable{{
    {"mrs", "misess"}, {"mr", "mister"}, {"dr", "doctor"}, {"st", "saint"}, {"co", "company"},
    {"jr", "junior"}, {"maj", "major"}, {"gen", "general"}, {"drs", "doctors"}, {"rev", "reverend"},
    {"lt", "lieutenant"}, {"hon", "honorable"}, {"sgt", "sergeant"}, {"capt", "captain"}, {"esq", "esquire"},
    {"ltd", "limited"}, {"col", "colonel"}, {"ft", "fort"}, {"etc", "et cetera"}, {"btw", "by the way"},
}};

std::string str(std::string_view s) { return std::string(s); }

std::string magnitudeWords(uint64_t n) {
    if (n < 20) return str(ones[n]);
    if (n < 100) return str(tens[n / 10]) + (n % 10 ? "-" + str(ones[n % 10]) : "");
    if (n < 1000) return str(ones[n / 100]) + " hundred" + (n % 100 ? " " + magnitudeWords(n % 100) : "");
    std::vector<std::string> parts;
    for (const auto& [value, name] : scales) {
        if (n >= value) {
            parts.push_back(magnitudeWords(n / value) + " " + str(name));
            n %= value;
        }
    }
    if (n > 0) parts.push_back(magnitudeWords(n));
    return text::join(parts, ", ");
}

/// ASCII digits (with an optional sign) fitting a signed 64-bit integer.
std::optional<int64_t> readInteger(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

using Groups = std::vector<std::string>;
/// The groups of a match and the source text before and after it.
using ContextTransform = std::function<std::string(const Groups&, std::string_view, std::string_view)>;

/// Every match replaced by `transform` of its groups (group 0 first; a group
/// that did not take part is empty) and its surroundings, last match first.
std::string replaceInContext(const platform::Regex& pattern, std::string_view source,
                             const ContextTransform& transform) {
    const auto matches = pattern.matches(source);
    if (matches.empty()) return std::string(source);
    std::string result(source);
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        Groups groups;
        for (const auto& group : it->groups) {
            groups.push_back(group.found ? std::string(source.substr(group.location, group.length)) : std::string());
        }
        const auto& whole = it->groups[0];
        const std::string_view before = source.substr(0, whole.location);
        const std::string_view after = source.substr(whole.location + whole.length);
        result.replace(whole.location, whole.length, transform(groups, before, after));
    }
    return result;
}

std::string replace(const platform::Regex& pattern, std::string_view source,
                    const std::function<std::string(const Groups&)>& transform) {
    return replaceInContext(pattern, source, [&](const Groups& groups, std::string_view, std::string_view) {
        return transform(groups);
    });
}

std::string expandNumber(int64_t n) {
    const std::string pad = " ";
    if (n == 2000) return " two thousand ";
    if (n > 2000 && n < 2010) return " two thousand " + cardinalWords(n - 2000) + " ";
    if (n > 1000 && n < 3000) {
        const int64_t rest = n % 100;
        if (rest == 0) return " " + cardinalWords(n / 100) + " hundred ";
        if (rest < 10) return " " + cardinalWords(n / 100) + " oh " + cardinalWords(rest) + " ";
        return " " + cardinalWords(n / 100) + " " + cardinalWords(rest) + " ";
    }
    return pad + cardinalWords(n) + pad;
}

std::string expandFraction(int64_t numerator, int64_t denominator) {
    if (numerator == 1 && denominator == 2) return " one half ";
    if (numerator == 1 && denominator == 4) return " one quarter ";
    if (denominator == 2) return " " + cardinalWords(numerator) + " halves ";
    if (denominator == 4) return " " + cardinalWords(numerator) + " quarters ";
    return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

std::string expandDollars(const std::string& amount) {
    const std::vector<std::string> pieces = text::split(amount, ".");
    if (pieces.size() >= 3) return " " + amount + " dollars ";
    const int64_t dollars = readInteger(pieces[0]).value_or(0);
    const int64_t cents = pieces.size() == 2 ? readInteger(pieces[1]).value_or(0) : 0;
    const std::string dollarUnit = dollars == 1 ? "dollar" : "dollars";
    const std::string centUnit = cents == 1 ? "cent" : "cents";
    if (dollars != 0 && cents != 0) {
        return " " + std::to_string(dollars) + " " + dollarUnit + ", " + std::to_string(cents) + " " + centUnit + " ";
    }
    if (dollars != 0) return " " + std::to_string(dollars) + " " + dollarUnit + " ";
    if (cents != 0) return " " + std::to_string(cents) + " " + centUnit + " ";
    return " zero dollars ";
}

struct NumberRules {
    platform::Regex commaNumber{"([0-9][0-9\\,]+[0-9])"};
    platform::Regex pounds{"\u00A3([0-9\\,]*[0-9]+)"};
    platform::Regex dollars{"\\$([0-9\\.\\,]*[0-9]+)"};
    platform::Regex fraction{"([0-9]+)/([0-9]+)"};
    platform::Regex decimal{"([0-9]+\\.[0-9]+)"};
    platform::Regex percent{"([0-9\\.\\,]*[0-9]+%)"};
    platform::Regex ordinal{"[0-9]+(st|nd|rd|th)"};
    platform::Regex number{"[0-9]+"};
};

const NumberRules& numberRules() {
    static const NumberRules rules;
    return rules;
}

const std::vector<std::pair<platform::Regex, std::string>>& abbreviations() {
    static const auto list = [] {
        std::vector<std::pair<platform::Regex, std::string>> compiled;
        platform::Regex::Options options;
        options.caseInsensitive = true;
        for (const auto& [abbreviation, replacement] : abbreviationTable) {
            compiled.emplace_back(platform::Regex("\\b" + str(abbreviation) + "\\b", options), str(replacement));
        }
        return compiled;
    }();
    return list;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isAsciiCapital(char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

/// The first character after the blanks at the start of `after`, or 0.
char nextVisible(std::string_view after) {
    std::size_t i = 0;
    while (i < after.size() && isBlank(after[i])) ++i;
    return i < after.size() ? after[i] : '\0';
}

/// The length of the closing quotes and brackets (and blanks among them) that
/// `after` starts with, after its blanks; 0 when it starts with none.
std::size_t closingMarks(std::string_view after) {
    static constexpr std::string_view marks[] = {"\"", "'", ")", "]", "}", "\u00BB", "\u201D", "\u2019"};
    std::size_t i = 0, end = 0;
    while (i < after.size()) {
        if (isBlank(after[i])) {
            ++i;
            continue;
        }
        const auto mark = std::find_if(std::begin(marks), std::end(marks),
                                       [&](std::string_view m) { return after.substr(i).starts_with(m); });
        if (mark == std::end(marks)) break;
        i += mark->size();
        end = i;
    }
    return end;
}

/// Whether a full stop just before `after` also ends the sentence: the text
/// or the line ends there, or (when `byCapital`) a capital follows a blank.
/// A closing quote or bracket after the stop closes the sentence before it
/// ("the Dr.\" Then"): the text, the line or any capital word ends it then.
bool endsSentence(std::string_view after, bool byCapital) {
    const std::size_t closing = closingMarks(after);
    if (closing > 0) {
        after.remove_prefix(closing);
        byCapital = true;
    }
    const char next = nextVisible(after);
    if (next == '\0' || next == '\n' || next == '\r') return true;
    return byCapital && !after.empty() && isBlank(after[0]) && isAsciiCapital(next);
}

/// The word before `before`'s trailing blanks starts with a capital or a digit
/// (a street name, a house number, an ordinal: "Main", "42", "5th").
bool afterNameOrNumber(std::string_view before) {
    std::size_t end = before.size();
    while (end > 0 && isBlank(before[end - 1])) --end;
    if (end == before.size() || end == 0) return false;
    std::size_t start = end;
    while (start > 0 && !isBlank(before[start - 1]) && before[start - 1] != '\n') --start;
    // The word may open with a quote or a bracket: "Main, (Oak, «Oak.
    const auto opening = [](char c) { return c == '"' || c == '\'' || c == '(' || c == '['; };
    while (start < end && opening(before[start])) ++start;
    if (before.substr(start, end - start).starts_with("\u00AB")) start += std::string_view("\u00AB").size();
    return start < end && (isAsciiCapital(before[start]) || isAsciiDigit(before[start]));
}

std::string clockWords(int64_t hour, int64_t minute, bool meridiem) {
    std::string words = cardinalWords(hour);
    if (minute == 0) {
        if (!meridiem) words += hour >= 1 && hour <= 12 ? " o'clock" : " hundred";
    } else {
        words += (minute < 10 ? " oh " : " ") + cardinalWords(minute);
    }
    return words;
}

/// "AM" or "PM" (the front end spells a word in capitals) for a meridiem
/// written with full stops, keeping the last one where it ends the sentence.
std::string meridiemWord(const std::string& letter, std::string_view written, std::string_view after) {
    const bool dotted = !written.empty() && written.back() == '.';
    return (letter == "a" || letter == "A" ? "AM" : "PM") + std::string(dotted && endsSentence(after, true) ? "." : "");
}

struct ReadingRules {
    // Clock times: hours and minutes, with or without a meridiem ("10:30 a.m.", "7pm", "9:45").
    platform::Regex meridiemTime{
        "(?<![0-9:.,])\\b([0-9]{1,2})(?::([0-5][0-9]))?[ \\t]?(([AaPp])(?:\\.[ \\t]?[Mm]\\.|[Mm]\\b))"};
    platform::Regex clockTime{"(?<![0-9:.,])\\b([0-9]{1,2}):([0-5][0-9])\\b(?![:.,]?[0-9])"};
    platform::Regex meridiem{"\\b([AaPp])\\.[ \\t]?[Mm]\\."};
    // Initialisms written with full stops.
    platform::Regex initialism{"\\bU\\.([SK])\\.(A\\.)?"};
    platform::Regex latin{"\\b([EeIi])\\.[ \\t]?([GgEe])\\."};
    // "St." and "Dr.": saint and doctor before a name, street and drive after one.
    platform::Regex streetOrTitle{"\\b(st|dr)\\b(\\.?)", caseInsensitive()};

    static platform::Regex::Options caseInsensitive() {
        platform::Regex::Options options;
        options.caseInsensitive = true;
        return options;
    }
};

const ReadingRules& readingRules() {
    static const ReadingRules rules;
    return rules;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || isAsciiCapital(c); }

/// The scalar whose UTF-8 starts at byte `i` of `s` (the text is valid UTF-8).
char32_t scalarAt(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return lead;
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
    return c;
}

/// A letter or a digit of any script: a name's first character.
bool isLetterOrDigitAt(std::string_view s, std::size_t i) {
    const char32_t c = scalarAt(s, i);
    return text::isLetterOrMark(c) || text::isNumber(c);
}

/// A character of a word as a pattern's \b sees it, starting at byte `i`.
bool isWordCharacterAt(std::string_view s, std::size_t i) { return s[i] == '_' || isLetterOrDigitAt(s, i); }

/// Whether the character ending just before byte `i` belongs to a word: a
/// dash, a guillemet or another mark outside ASCII does not.
bool wordCharacterBefore(std::string_view s, std::size_t i) {
    if (i == 0) return false;
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return isWordCharacterAt(s, start);
}

/// The full stops of abbreviations that do not end the sentence: after a title
/// before a name ("Mr. Smith"), after "co", "jr", "ltd", "esq" or "etc" when
/// the sentence goes on in lower case; "No." before a number becomes "number".
/// One scan from each full stop back to its word (a pattern for the words
/// themselves costs several times more).
std::string abbreviationStops(std::string_view s) {
    static const std::set<std::string, std::less<>> titles{"mrs", "mr",  "drs", "rev", "lt",  "hon",
                                                           "sgt", "capt", "maj", "gen", "col", "ft"};
    static const std::set<std::string, std::less<>> afterNames{"co", "jr", "ltd", "esq", "etc"};
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '.') {
            std::size_t start = i;
            while (start > 0 && isAsciiLetter(s[start - 1])) --start;
            const bool wordStart = !wordCharacterBefore(s, start);
            if (wordStart && i - start >= 2 && i - start <= 4) {
                std::string word(s.substr(start, i - start));
                for (char& c : word) c = static_cast<char>(c | 0x20);
                std::size_t next = i + 1;
                while (next < s.size() && isBlank(s[next])) ++next;
                const bool blank = next > i + 1;
                const char c = next < s.size() ? s[next] : '\0';
                if (word == "no" && isAsciiDigit(c)) {
                    out.replace(out.size() - 2, 2, "number");
                    continue;
                }
                // A name: a letter (of any script) or a digit.
                if (blank && titles.contains(word) && next < s.size() && isLetterOrDigitAt(s, next)) continue;
                if (blank && afterNames.contains(word) && ((c >= 'a' && c <= 'z') || isAsciiDigit(c))) continue;
            }
        }
        out += s[i];
    }
    return out;
}

/// What a text holds that the costlier rules need: digits before a, A, p or P
/// ("7 pm", "10:30a.m."), a colon between digits, a full stop after a one-letter
/// word ("a.m.", "U.S.", "e.g."), a word "st" or "dr" in any case.
struct TextTraits {
    bool meridiemDigit = false, clockColon = false, letterStop = false, stOrDr = false;
};

TextTraits traitsOf(std::string_view s) {
    TextTraits traits;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (isAsciiDigit(s[i])) {
            std::size_t j = i + 1;
            if (j < s.size() && isBlank(s[j])) ++j;
            const char c = j < s.size() ? s[j] : '\0';
            traits.meridiemDigit = traits.meridiemDigit || c == 'a' || c == 'A' || c == 'p' || c == 'P';
        } else if (isAsciiLetter(s[i]) && i + 1 < s.size() && !wordCharacterBefore(s, i) &&
                   (i + 2 == s.size() || !isWordCharacterAt(s, i + 2))) {
            const char a = static_cast<char>(s[i] | 0x20), b = static_cast<char>(s[i + 1] | 0x20);
            traits.stOrDr = traits.stOrDr || (a == 's' && b == 't') || (a == 'd' && b == 'r');
        } else if (i > 0 && i + 1 < s.size() && s[i] == ':') {
            traits.clockColon = traits.clockColon || (isAsciiDigit(s[i - 1]) && isAsciiDigit(s[i + 1]));
        } else if (i > 0 && s[i] == '.') {
            traits.letterStop = traits.letterStop || (isAsciiLetter(s[i - 1]) && (i == 1 || !isAsciiLetter(s[i - 2])));
        }
    }
    return traits;
}

/// The readings that depend on the words around: clock times, meridiems,
/// initialisms, "St.", "Dr." and "No.", and the full stops of abbreviations
/// that do not end the sentence. Rules the text cannot match are skipped.
std::string normalizeReadings(std::string_view source) {
    const ReadingRules& r = readingRules();
    const TextTraits traits = traitsOf(source);
    std::string s(source);
    if (traits.meridiemDigit) {
        s = replaceInContext(r.meridiemTime, s, [](const Groups& g, std::string_view, std::string_view after) {
            const int64_t hour = readInteger(g[1]).value_or(0);
            if (hour < 1 || hour > 12) return g[0];
            const int64_t minute = g[2].empty() ? 0 : readInteger(g[2]).value_or(0);
            return " " + clockWords(hour, minute, true) + " " + meridiemWord(g[4], g[3], after) + " ";
        });
    }
    if (traits.clockColon) {
        s = replace(r.clockTime, s, [](const Groups& g) {
            const int64_t hour = readInteger(g[1]).value_or(24);
            if (hour > 23) return g[0];
            return " " + clockWords(hour, readInteger(g[2]).value_or(0), false) + " ";
        });
    }
    if (traits.letterStop) {
        s = replaceInContext(r.meridiem, s, [](const Groups& g, std::string_view, std::string_view after) {
            return meridiemWord(g[1], g[0], after);
        });
        s = replaceInContext(r.initialism, s, [](const Groups& g, std::string_view, std::string_view after) {
            return "U" + g[1] + (g[2].empty() ? "" : "A") + (endsSentence(after, false) ? "." : "");
        });
        s = replaceInContext(r.latin, s, [](const Groups& g, std::string_view, std::string_view after) {
            const bool forExample = (g[1] == "e" || g[1] == "E") && (g[2] == "g" || g[2] == "G");
            const bool thatIs = (g[1] == "i" || g[1] == "I") && (g[2] == "e" || g[2] == "E");
            if (!forExample && !thatIs) return g[0];
            return (forExample ? "for example" : "that is") + std::string(endsSentence(after, false) ? "." : "");
        });
    }
    if (traits.stOrDr) {
        s = replaceInContext(r.streetOrTitle, s, [](const Groups& g, std::string_view before, std::string_view after) {
            // A capital after a closing quote or bracket starts the next sentence, not a saint's name.
            const bool place =
                (closingMarks(after) > 0 || !isAsciiCapital(nextVisible(after))) && afterNameOrNumber(before);
            const bool saint = g[1][0] == 's' || g[1][0] == 'S';
            const std::string word = saint ? (place ? "street" : "saint") : (place ? "drive" : "doctor");
            // Before a closing quote or bracket the stop stays whatever follows, as after "Mr.".
            const bool stop = closingMarks(after) > 0 || endsSentence(after, place);
            return word + (!g[2].empty() && stop ? "." : "");
        });
    }
    return abbreviationStops(s);
}

std::string normalizeNumbers(std::string_view source) {
    const NumberRules& r = numberRules();
    std::string s = replace(r.commaNumber, source, [](const Groups& g) { return text::replacingOccurrences(g[1], ",", ""); });
    s = replace(r.pounds, s, [](const Groups& g) { return g[1] + " pounds"; });
    s = replace(r.dollars, s, [](const Groups& g) { return expandDollars(g[1]); });
    s = replace(r.fraction, s, [](const Groups& g) {
        const int64_t denominator = g[2].empty() ? 1 : readInteger(g[2]).value_or(1);
        return expandFraction(readInteger(g[1]).value_or(0), denominator);
    });
    s = replace(r.decimal, s, [](const Groups& g) { return text::replacingOccurrences(g[1], ".", " point "); });
    s = replace(r.percent, s, [](const Groups& g) { return text::replacingOccurrences(g[1], "%", " percent"); });
    s = replace(r.ordinal, s, [](const Groups& g) { return " " + ordinalWords(g[0]) + " "; });
    return replace(r.number, s, [](const Groups& g) { return expandNumber(readInteger(g[0]).value_or(0)); });
}

}  // namespace

std::string cardinalWords(int64_t n) {
    if (n < 0) return "minus " + magnitudeWords(static_cast<uint64_t>(0) - static_cast<uint64_t>(n));
    return magnitudeWords(static_cast<uint64_t>(n));
}

std::string ordinalize(std::string_view words) {
    const std::size_t cut = words.find_last_of(" -");
    const std::string_view prefix = cut == std::string_view::npos ? std::string_view() : words.substr(0, cut + 1);
    const std::string last(cut == std::string_view::npos ? words : words.substr(cut + 1));
    for (const auto& [cardinal, ordinal] : irregularOrdinals) {
        if (last == cardinal) return str(prefix) + str(ordinal);
    }
    if (!last.empty() && last.back() == 'y') return str(prefix) + last.substr(0, last.size() - 1) + "ieth";
    return str(prefix) + last + "th";
}

std::string ordinalWords(std::string_view source) {
    const std::u32string scalars = text::toUTF32(source);
    std::size_t count = 0;
    while (count < scalars.size() && text::isNumber(scalars[count])) ++count;
    const std::optional<int64_t> value = readInteger(text::fromUTF32(scalars.substr(0, count)));
    if (!value) return std::string(source);
    return ordinalize(cardinalWords(*value));
}

std::string mapPunctuations(std::string_view source) {
    std::string s(source);
    for (const auto& [from, to] : punctuationMap) s = text::replacingOccurrences(s, from, to);
    return s;
}

std::string normalize(std::string_view source) {
    std::string s = normalizeReadings(mapPunctuations(source));
    for (const auto& [pattern, replacement] : abbreviations()) s = pattern.replacingMatches(s, replacement);
    return normalizeNumbers(s);
}

}  // namespace ostrelline::LuxTtsEnglishNormalizer
