// The strict number readers of the vocabulary components.
#include "Ostrelline/Vocabulary/NumberText.hpp"

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace ostrelline::numbertext {

// Turns a whole text into a number or nothing: the integer reader walks the digits itself, while
// the float reader hands the text to strtof_l under a cached C locale and then checks that all of
// it was consumed.
std::optional<std::int64_t> parseDecimalInt(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate negatively so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t minValue = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, so the signed arithmetic cannot overflow: at
        // -922337203685477580 the digit 8 passes and lands exactly on the minimum, while 9 moves
        // the bound to -922337203685477579 and is refused.
        if (value < (minValue + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" without a minus gets this far, but its negation does not fit.
        if (value == minValue) return std::nullopt;
        value = -value;
    }
    return value;
}

namespace {

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<float> parseCFloat(std::string_view text) {
    // strtof_l skips leading white space by itself, so only this test refuses it.
    if (text.empty() || isCSpace(text.front())) return std::nullopt;
    const std::string owned(text);  // strtof needs a terminated string
    char* end = nullptr;
    const float value = strtof_l(owned.c_str(), &end, cLocale());
    // Catches trailing characters and also an embedded NUL, where the conversion stops short of
    // the real size.
    if (end != owned.c_str() + owned.size()) return std::nullopt;
    return value;
}

}  // namespace ostrelline::numbertext
