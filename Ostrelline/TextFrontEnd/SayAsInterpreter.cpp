// Text turned into the English words to say for it, by say-as category.
#include "Ostrelline/TextFrontEnd/SayAsInterpreter.hpp"

#include <array>
#include <limits>

#include "platform/foundation/Regex.hpp"
#include "platform/foundation/SpellOut.hpp"
#include "platform/foundation/Text.hpp"

namespace text = platform::text;

namespace ostrelline::SayAsInterpreter {

namespace {

// Turns written forms such as numbers, dates, times and fractions into English words. The
// interpret function picks a reader by category; the reader extracts integers through parseInteger
// and builds its phrase from cardinal, ordinalWord and interpretYear, which lean on the platform's
// spellOut for larger numbers. Readers that find no usable number mostly hand their text back
// unchanged, while the digit readers simply drop what is not a digit. The only shared state is the
// constant word tables and the regular expressions, which are compiled on first use.
constexpr std::array<std::string_view, 19> ordinalWords = {
    "first",      "second",     "third",       "fourth",     "fifth",     "sixth",     "seventh",
    "eighth",     "ninth",      "tenth",       "eleventh",   "twelfth",   "thirteenth", "fourteenth",
    "fifteenth",  "sixteenth",  "seventeenth", "eighteenth", "nineteenth"};

constexpr std::array<std::string_view, 12> monthNames = {"January", "February", "March",     "April",
                                                         "May",     "June",     "July",      "August",
                                                         "September", "October", "November", "December"};

constexpr std::array<std::string_view, 10> digitWords = {"zero", "one", "two",   "three", "four",
                                                         "five", "six", "seven", "eight", "nine"};

const platform::Regex& digitPattern() {
    static const platform::Regex pattern("\\d+");
    return pattern;
}

// Group 1 holds the digits directly before a minute mark, so 2'30" yields 2; the pattern below
// does the same for seconds and yields 30.
const platform::Regex& minutePattern() {
    static const platform::Regex pattern("(\\d+)'");
    return pattern;
}

const platform::Regex& secondPattern() {
    static const platform::Regex pattern("(\\d+)\"");
    return pattern;
}

/// Whether a character (grapheme cluster) is numeric: its first scalar has a
/// numeric type.
bool isNumericCharacter(std::string_view character) {
    // This takes in numeric characters beyond ASCII digits. parseInteger rejects those, so a
    // reader that keeps one falls back to its original text.
    const std::u32string scalars = text::toUTF32(character);
    return !scalars.empty() && text::hasNumericType(scalars.front());
}

/// The characters of `s` that are numeric, or are `extra` when given.
std::string keepNumeric(std::string_view s, std::optional<std::string_view> extra = std::nullopt) {
    std::string kept;
    for (const std::string& character : text::graphemes(s)) {
        if (isNumericCharacter(character) || (extra && character == *extra)) kept += character;
    }
    return kept;
}

// Goes through text so that interpretCardinal's fallback applies: a number that spellOut gives no
// words for comes out as its decimal digits.
std::string cardinal(int64_t n) { return interpretCardinal(std::to_string(n)); }

/// Splits at one separator character, dropping empty pieces.
std::vector<std::string> splitDroppingEmpty(std::string_view s, char separator) {
    std::vector<std::string> pieces;
    std::string current;
    // Working byte by byte is correct for UTF-8 as long as the separator is ASCII, because an
    // ASCII byte never occurs inside a multi-byte sequence.
    for (const char c : s) {
        if (c == separator) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it has to be cleared before it is
            // filled again.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::optional<int64_t> firstCapturedNumber(const platform::Regex& pattern, std::string_view s) {
    const auto match = pattern.firstMatch(s);
    // No match and a number too large for 64 bits both end as nullopt, which interpretDuration
    // turns into 0.
    if (!match || match->groups.size() < 2 || !match->groups[1].found) return std::nullopt;
    return parseInteger(s.substr(match->groups[1].location, match->groups[1].length));
}

// `k` must lie in 1 to 12, as there is no check here; formatDate tests the range before calling.
std::string_view month(int64_t k) { return monthNames[static_cast<std::size_t>(k - 1)]; }

}  // namespace

std::optional<int64_t> parseInteger(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    // Covers the empty text as well as a lone sign.
    if (i == s.size()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    int64_t value = 0;
    constexpr int64_t minimum = std::numeric_limits<int64_t>::min();
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const int digit = s[i] - '0';
        // Tests whether value * 10 - digit would drop below the minimum, before computing it.
        // Division rounds towards zero, so for digit 9 the bound is -922337203685477579 and for
        // digit 8 it is -922337203685477580, which lets the minimum itself through.
        if (value < (minimum + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // Without a minus sign this would be 9223372036854775808, one more than the largest int64_t,
    // and negating it would overflow.
    if (value == minimum) return std::nullopt;
    return -value;
}

std::string interpret(std::string_view content, std::string_view interpretAs, const std::optional<std::string>& format) {
    // Only the key is lower-cased; the content keeps its letter case, which shows when it is
    // returned or spelled out by character.
    const std::string key = text::trimmingWhitespace(text::lowercased(interpretAs));
    const std::string trimmed = text::trimmingWhitespace(content);
    if (key == "characters" || key == "spell-out") return interpretCharacters(trimmed);
    if (key == "cardinal" || key == "number") return interpretCardinal(trimmed);
    if (key == "ordinal") return interpretOrdinal(trimmed);
    if (key == "year") {
        // Characters that are not numeric are dropped first, so "1984 AD" is read as 1984. The
        // fallback returns the untrimmed content, unlike the readers that get `trimmed`.
        if (const auto n = parseInteger(keepNumeric(trimmed))) return interpretYear(*n);
        return std::string(content);
    }
    if (key == "digits") return interpretDigits(trimmed);
    if (key == "date") return interpretDate(trimmed, format);
    if (key == "time") return interpretTime(trimmed);
    if (key == "telephone") return interpretTelephone(trimmed);
    if (key == "fraction") return interpretFraction(trimmed);
    return std::string(content);
}

std::string interpretCharacters(std::string_view s) { return text::join(text::graphemes(s), " "); }

std::string interpretCardinal(std::string_view s) {
    // The hyphen is kept so that negative numbers survive, and grouping commas fall away: "-1,234"
    // becomes -1234. A hyphen further in, as in "5-3", makes parseInteger fail and the text comes
    // back as it was.
    if (const auto n = parseInteger(keepNumeric(s, "-"))) {
        if (auto words = platform::numbers::spellOut(*n)) return *words;
    }
    return std::string(s);
}

std::string interpretOrdinal(std::string_view s) {
    // A suffix already present is dropped before the number is read: "21st" gives 21, which
    // ordinalWord then spells.
    if (const auto n = parseInteger(keepNumeric(s))) return ordinalWord(*n);
    return std::string(s);
}

std::string ordinalWord(int64_t n) {
    // The table starts at "first", so n is looked up at n - 1.
    if (n >= 1 && n <= 19) return std::string(ordinalWords[static_cast<std::size_t>(n - 1)]);
    if (const auto words = platform::numbers::spellOut(n)) return addOrdinalSuffix(*words, n);
    // When spellOut has no words, the digits themselves get the ending.
    return std::to_string(n) + "th";
}

std::string addOrdinalSuffix(std::string_view words, int64_t n) {
    const auto replaceEnding = [&](std::string_view ending, std::string_view replacement) -> std::optional<std::string> {
        if (!text::endsWith(words, ending)) return std::nullopt;
        return std::string(words.substr(0, words.size() - ending.size())) + std::string(replacement);
    };
    // For a negative n the remainders below would be zero or negative and unfit as a table index,
    // so such numbers just get "th".
    if (n >= 0) {
        const int64_t lastTwo = n % 100;
        static const std::pair<std::string_view, std::string_view> teens[] = {
            {"eleven", "eleventh"}, {"twelve", "twelfth"}, {"thirteen", "thirteenth"}};
        // These are taken out before the last digit is looked at: 112 ends in 2, but its words end
        // in "twelve", not "two".
        if (lastTwo >= 11 && lastTwo <= 13) {
            if (auto replaced = replaceEnding(teens[lastTwo - 11].first, teens[lastTwo - 11].second)) return *replaced;
        } else {
            std::optional<std::string> replaced;
            // Only words whose ending changes are listed. With 20, "twenty" becomes "twentieth";
            // 100 also ends in 0, but "hundred" has no "y", so the replacement fails and the plain
            // "th" at the bottom applies. Digits 4, 6 and 7 go straight there.
            switch (n % 10) {
                case 0: replaced = replaceEnding("y", "ieth"); break;
                case 1: replaced = replaceEnding("one", "first"); break;
                case 2: replaced = replaceEnding("two", "second"); break;
                case 3: replaced = replaceEnding("three", "third"); break;
                case 5: replaced = replaceEnding("five", "fifth"); break;
                case 8: replaced = replaceEnding("eight", "eighth"); break;
                case 9: replaced = replaceEnding("nine", "ninth"); break;
                default: break;
            }
            if (replaced) return *replaced;
        }
    }
    return std::string(words) + "th";
}

std::string interpretYear(int64_t n) {
    // Only four-digit years are split into pairs; anything else is read as a plain number.
    if (n < 1000 || n > 9999) return cardinal(n);
    const int64_t hi = n / 100;
    const int64_t lo = n % 100;
    // 1900 gives "nineteen hundred". The year 2000 is an exception, and so are 2001 to 2009 on the
    // next line, where 2005 gives "two thousand five".
    if (lo == 0) return n == 2000 ? "two thousand" : cardinal(hi) + " hundred";
    if (n >= 2001 && n <= 2009) return "two thousand " + cardinal(lo);
    // 1984 splits into 19 and 84, and 2010 into 20 and 10. Smaller remainders need the "oh" below,
    // so 1905 gives "nineteen oh five".
    if (lo >= 10) return cardinal(hi) + " " + cardinal(lo);
    return cardinal(hi) + " oh " + cardinal(lo);
}

std::string interpretDigits(std::string_view s) {
    std::vector<std::string> words;
    for (const std::string& character : text::graphemes(s)) {
        // Only single-byte ASCII digits have a word in the table; other characters vanish, so text
        // without digits gives an empty result.
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
            words.emplace_back(digitWords[static_cast<std::size_t>(character[0] - '0')]);
        }
    }
    return text::join(words, " ");
}

std::string interpretTelephone(std::string_view s) { return interpretDigits(keepNumeric(s)); }

std::vector<int64_t> extractDateComponents(std::string_view s) {
    std::vector<int64_t> components;
    // The pattern takes no sign, so the hyphens in "2024-03-05" act as separators and the result
    // is 2024, 3, 5. A run of digits that does not fit 64 bits is left out, which moves the later
    // components forward.
    for (const auto& match : digitPattern().matches(s)) {
        if (const auto n = parseInteger(s.substr(match.groups[0].location, match.groups[0].length))) {
            components.push_back(*n);
        }
    }
    return components;
}

std::string interpretDate(std::string_view s, const std::optional<std::string>& format) {
    const auto components = extractDateComponents(s);
    if (components.empty()) return std::string(s);
    // formatDate compares the format letter for letter, so it has to be lower-cased here.
    const std::string order = format ? text::lowercased(*format) : "mdy";
    std::string result = formatDate(components, order);
    // An empty result is formatDate's way of refusing, and the original text then stands in for
    // it.
    if (result.empty()) return std::string(s);
    return result;
}

std::string formatDate(const std::vector<int64_t>& c, std::string_view format) {
    // Each part: 'm' month name, 'd' ordinal day, 'y' year.
    std::string_view order = format;
    // An unknown format is treated as "mdy" too.
    if (order != "mdy" && order != "dmy" && order != "ymd" && order != "md" && order != "dm" && order != "y" &&
        order != "m" && order != "d") {
        order = "mdy";
    }
    // Too few components are refused, while surplus ones are ignored: "md" uses just the first
    // two.
    if (c.size() < order.size()) return {};
    std::vector<std::string> parts;
    // Letter i of the order tells how to read component i, so 3, 5, 2024 under "mdy" become month,
    // ordinal day and year, spoken in that same order.
    for (std::size_t i = 0; i < order.size(); ++i) {
        switch (order[i]) {
            case 'm':
                if (c[i] < 1 || c[i] > 12) return {};
                parts.emplace_back(month(c[i]));
                break;
            case 'd': parts.push_back(ordinalWord(c[i])); break;
            default: parts.push_back(interpretYear(c[i])); break;
        }
    }
    return text::join(parts, " ");
}

std::string interpretTime(std::string_view s) {
    // The quote marks are tested first, so text that has both a quote mark and a colon is read as
    // a duration.
    if (text::contains(s, "'") || text::contains(s, "\"")) return interpretDuration(s);
    if (text::contains(s, ":")) return interpretClockTime(s);
    return std::string(s);
}

std::string interpretDuration(std::string_view s) {
    const int64_t minutes = firstCapturedNumber(minutePattern(), s).value_or(0);
    const int64_t seconds = firstCapturedNumber(secondPattern(), s).value_or(0);
    std::vector<std::string> parts;
    // A part that is zero is not spoken: 0'30" gives only the seconds. If both are zero or absent,
    // the text is returned as it came.
    if (minutes >= 1) parts.push_back(cardinal(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) parts.push_back(cardinal(seconds) + (seconds == 1 ? " second" : " seconds"));
    if (parts.empty()) return std::string(s);
    return text::join(parts, " ");
}

std::string interpretClockTime(std::string_view s) {
    std::vector<int64_t> numbers;
    for (const std::string& piece : splitDroppingEmpty(s, ':')) {
        // Leading zeros do no harm, as "05" parses to 5. A piece with anything besides a number is
        // skipped, so "7:30 pm" leaves one number and is returned unchanged.
        if (const auto n = parseInteger(piece)) numbers.push_back(*n);
    }
    if (numbers.size() < 2) return std::string(s);
    const int64_t h = numbers[0];
    const int64_t m = numbers[1];
    // 7:00 gives "seven o'clock" and 7:05 gives "seven oh five". Numbers after the second, such as
    // seconds, are not spoken.
    if (m == 0) return cardinal(h) + " o'clock";
    if (m >= 1 && m <= 9) return cardinal(h) + " oh " + cardinal(m);
    return cardinal(h) + " " + cardinal(m);
}

std::string interpretFraction(std::string_view s) {
    // Turning "+" into a blank lets "1+3/4" and "1 3/4" take the same path; both give the pieces
    // "1" and "3/4" and then "one and three quarters".
    const std::vector<std::string> pieces = splitDroppingEmpty(text::replacingOccurrences(s, "+", " "), ' ');
    if (pieces.size() == 2) {
        if (const auto whole = parseInteger(pieces[0])) {
            if (const auto fraction = parseFractionPart(pieces[1])) return cardinal(*whole) + " and " + *fraction;
        }
    }
    // Also catches a fraction written with blanks, such as "3 / 4": it has three pieces above, but
    // here it is split at the slash and each side trimmed.
    if (auto fraction = parseFractionPart(s)) return *fraction;
    return std::string(s);
}

std::optional<std::string> parseFractionPart(std::string_view s) {
    const std::vector<std::string> pieces = splitDroppingEmpty(s, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = parseInteger(text::trimmingWhitespace(pieces[0]));
    const auto denominator = parseInteger(text::trimmingWhitespace(pieces[1]));
    // A zero or negative denominator is refused; the numerator may carry a sign.
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::string spellFraction(int64_t n, int64_t d) {
    // Halves and quarters have words of their own. Other denominators use the ordinal, with an "s"
    // unless the numerator is 1: 1/3 gives "one third" and 2/3 "two thirds".
    if (d == 2) return n == 1 ? "one half" : cardinal(n) + " halves";
    if (d == 4) return n == 1 ? "one quarter" : cardinal(n) + " quarters";
    if (n == 1) return cardinal(1) + " " + ordinalWord(d);
    return cardinal(n) + " " + ordinalWord(d) + "s";
}

}  // namespace ostrelline::SayAsInterpreter
