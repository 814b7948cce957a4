// Number text as the platform prints and parses it (C locale).
#include "platform/foundation/Numbers.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace platform::numbers {
namespace {

/// Formats the shortest round-trip digits the way the platform describes a
/// floating-point value: plain decimal with at least one fractional digit,
/// exponential ("1e-05", "1.5e+20") below 1e-4 or above `largeLimit`.
template <typename T>
std::string describeFloatingPoint(T value, T largeLimit) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Comparison treats -0.0 and 0.0 as equal, so only the sign bit tells them apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char buffer[64];
    // With no precision given, to_chars writes the fewest digits that read back as the same T, so
    // the float 0.1f gives "1e-01" and not the longer digits of its double value.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // text is "[-]d[.ddd]e±XX".
    bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    // The copy supplies the terminating null that atoi needs and to_chars does not write; "+04"
    // reads as 4.
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

    std::string out = negative ? "-" : "";
    // The magnitude is compared, so negative values switch at the same limit, and a value equal to
    // largeLimit stays in plain decimal.
    if (exponent < -4 || std::fabs(value) > largeLimit) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char exponentText[16];
        std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exponentText;
        return out;
    }
    if (exponent < 0) {
        out += "0.";
        // 0.00015 arrives as digits "15" with exponent -4, so three zeros follow the point.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    // An exponent of n puts n + 1 digits before the point: 16000 has digits "16" and exponent 4,
    // so three zeros pad it to five, while 123.45 has exponent 2 and splits after "123".
    auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
        out += digits;
        out.append(integerDigits - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, integerDigits);
        out += '.';
        out.append(digits, integerDigits);
    }
    return out;
}

locale_t cLocale() {
    // Created on the first call and kept for the life of the process, so callers must not free it.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

std::string_view withoutPlus(std::string_view text) {
    // A leading "+" is accepted, but not "+-" or "++".
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    return text;
}

template <typename T>
std::optional<T> parseWhole(std::string_view text) {
    text = withoutPlus(text);
    if (text.empty()) return std::nullopt;
    T value{};
    // from_chars ignores the locale, skips no whitespace and reports out-of-range numbers as
    // errors, so " 1" and "1e400" both give no value; the end check turns away trailing text such
    // as "1x".
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string describe(double value) { return describeFloatingPoint(value, 0x1.0p53); }

std::string describe(float value) { return describeFloatingPoint(value, 0x1.0p24f); }

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // printf also treats a negative precision as if none were given, which means six decimals.
    if (decimals < 0) decimals = 6;
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return format("%f", value);
    return std::string(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

std::string format(const char* printfFormat, double value) {
    // uselocale changes only the calling thread; the previous locale must be put back before
    // returning, or later formatting on this thread would stay in the C locale.
    locale_t previous = uselocale(cLocale());
    char buffer[128];
    int length = std::snprintf(buffer, sizeof buffer, printfFormat, value);
    std::string out;
    // snprintf returns the full length without the terminator, so a result of exactly 128
    // characters is already cut short and needs the second pass.
    if (length >= static_cast<int>(sizeof buffer)) {
        out.resize(static_cast<std::size_t>(length) + 1);
        std::snprintf(out.data(), out.size(), printfFormat, value);
        out.resize(static_cast<std::size_t>(length));
    } else if (length > 0) {
        // An error (negative length) or empty output leaves the result empty.
        out.assign(buffer, static_cast<std::size_t>(length));
    }
    uselocale(previous);
    return out;
}

std::optional<double> parseDouble(std::string_view text) { return parseWhole<double>(text); }

std::optional<float> parseFloat(std::string_view text) { return parseWhole<float>(text); }

std::optional<long long> parseInt(std::string_view text) { return parseWhole<long long>(text); }

}  // namespace platform::numbers
