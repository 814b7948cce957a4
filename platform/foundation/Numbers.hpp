#pragma once

#include <optional>
#include <string>
#include <string_view>

// Number text as the platform prints and parses it (C locale).
namespace platform::numbers {

/// Swift's description of a Double: shortest round-trip digits, ".0" for
/// integral values ("16000.0", "0.1", "1e-05", "inf", "-inf", "nan").
std::string describe(double value);
/// Swift's description of a Float, shortest digits that round-trip as float.
std::string describe(float value);

/// printf("%.Nf") in the C locale.
std::string fixed(double value, int decimals);
/// printf with a C-locale format of one floating-point argument.
std::string format(const char* printfFormat, double value);

/// Strict parsing of the whole text (no leading or trailing junk, C locale).
std::optional<double> parseDouble(std::string_view text);
std::optional<float> parseFloat(std::string_view text);
std::optional<long long> parseInt(std::string_view text);

}  // namespace platform::numbers
