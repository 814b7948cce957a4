// Bundle identifiers and process names turned into readable names.
#include "VelmoraCore/Health/HumanizeIdentifier.hpp"

#include <optional>
#include <utility>

#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora {

namespace {

/// Compiled once; a pattern that does not compile leaves no expression and
/// its step is skipped.
std::optional<platform::Regex> compileOnce(std::string_view pattern) {
    try {
        return platform::Regex(pattern);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// A run of capitals followed by a capitalised word.
const std::optional<platform::Regex>& acronymBoundaryRegex() {
    static const std::optional<platform::Regex> regex = compileOnce("([A-Z]+)([A-Z][a-z])");
    return regex;
}

/// A lower-case letter or digit followed by a capital.
const std::optional<platform::Regex>& camelCaseBoundaryRegex() {
    static const std::optional<platform::Regex> regex = compileOnce("([a-z0-9])([A-Z])");
    return regex;
}

/// Whether `text` ends with the ASCII `suffix`, ignoring ASCII case. Only
/// ASCII capitals lower-case to the letters of ".app" and ".appex".
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

std::string humanizeIdentifier(std::string_view identifier) {
    std::string_view stem = identifier;
    if (endsWithIgnoringCase(stem, ".appex")) {
        stem.remove_suffix(6);
    } else if (endsWithIgnoringCase(stem, ".app")) {
        stem.remove_suffix(4);
    }
    std::string text = platform::text::replacingOccurrences(stem, "_", " ");
    if (text.empty()) return std::string(identifier);

    if (const auto& regex = acronymBoundaryRegex()) text = regex->replacingMatches(text, "$1 $2");
    if (const auto& regex = camelCaseBoundaryRegex()) text = regex->replacingMatches(text, "$1 $2");

    static constexpr std::pair<std::string_view, std::string_view> kMends[] = {
        {"Widget Extension", "Widget"}, {"Widgets Extension", "Widgets"}, {"mac OS", "macOS"}, {"i OS", "iOS"},
        {"i Cloud", "iCloud"},
    };
    for (const auto& [target, replacement] : kMends) {
        text = platform::text::replacingOccurrences(text, target, replacement);
    }
    return platform::text::trimmingWhitespaceAndNewlines(text);
}

}  // namespace velmora
