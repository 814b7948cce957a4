// Text and ordering helpers shared by the health sources.
#include "VelmoraCore/Health/HealthText.hpp"

#include <cmath>

#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora::health {

namespace {
// The bytes are read as unsigned on purpose: where char is signed, those from 0x80 up would be
// negative and pass as ASCII.
bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}
}  // namespace

bool textEqual(std::string_view lhs, std::string_view rhs) {
    if (lhs == rhs) return true;
    // Distinct ASCII texts are never canonically equivalent.
    if (isASCII(lhs) && isASCII(rhs)) return false;
    // Reached only when at least one side has non-ASCII bytes, which keeps the costlier comparison
    // rare.
    return platform::text::canonicallyEqual(lhs, rhs);
}

bool optionalTextEqual(const std::optional<std::string>& lhs, const std::optional<std::string>& rhs) {
    if (lhs.has_value() != rhs.has_value()) return false;
    // Both sides hold a text or neither does by now, so an empty `lhs` means two absent values,
    // which are equal.
    return !lhs || textEqual(*lhs, *rhs);
}

bool textLess(std::string_view lhs, std::string_view rhs) {
    // UTF-8 byte order is scalar-value order.
    if (isASCII(lhs) && isASCII(rhs)) return lhs < rhs;
    // NFC leaves ASCII unchanged, so this agrees with the shortcut above when only one side is
    // ASCII.
    return platform::text::nfc(lhs) < platform::text::nfc(rhs);
}

std::string canonicalKey(std::string_view text) {
    return isASCII(text) ? std::string(text) : platform::text::nfc(text);
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return platform::text::lowercased(text);
}

bool containsText(std::string_view haystack, std::string_view needle) {
    // `find` reports an empty needle at position 0, hence the separate test.
    return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/a/b/" has become "/a/b" here and gives "b"; "///" has shrunk to "/".
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int compareHeaviestFirst(double lhs, double rhs) {
    const bool lhsMissing = std::isnan(lhs);
    const bool rhsMissing = std::isnan(rhs);
    // A NaN on the left alone gives 1 and sorts last; two give 0.
    if (lhsMissing || rhsMissing) return static_cast<int>(lhsMissing) - static_cast<int>(rhsMissing);
    if (lhs > rhs) return -1;
    if (rhs > lhs) return 1;
    return 0;
}

std::string wholeNumber(double value) { return platform::numbers::format("%.0f", value); }

}  // namespace velmora::health
