#pragma once

#include <optional>
#include <string>

namespace platform::numbers {

/// A whole number in English words, as the platform's spell-out number
/// formatter gives it for the en_US_POSIX locale (CLDR rule-based spell-out:
/// "twenty-one", "one hundred one", "minus five"). From 10^18 up the rules
/// give the grouped digits ("1,000,000,000,000,000,000"). Nothing when the
/// formatter cannot be made or fails. Safe to call from any thread.
std::optional<std::string> spellOut(long long value);

}  // namespace platform::numbers
