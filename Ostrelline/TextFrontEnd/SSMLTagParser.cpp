// Finding the phoneme, sub and say-as tags of SSML text.
#include "Ostrelline/TextFrontEnd/SSMLTagParser.hpp"

#include <algorithm>

#include "platform/foundation/Regex.hpp"

namespace ostrelline::SSMLTagParser {

namespace {

// Finds phoneme, sub and say-as tags with regular expressions, one pattern for each kind of tag
// and one for each attribute. The parse function runs the three tag patterns over the whole text
// and hands the attribute text and content of each match to the builder for that kind. A builder
// pulls out its attributes and refuses the tag when the required one is absent. The surviving tags
// are then sorted from the back of the text to the front, the order in which SSMLProcessor
// replaces them.
platform::Regex caseInsensitive(const char* pattern) {
    platform::Regex::Options options;
    options.caseInsensitive = true;
    return platform::Regex(pattern, options);
}

// In the tag patterns, group 1 is the attribute text and group 2 the content. The content may not
// hold '<', which rules out nested markup, and the attribute text ends at the first '>', even one
// inside quotes. An attribute value ends at the first quote of either kind.
struct Patterns {
    platform::Regex phoneme = caseInsensitive(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)");
    platform::Regex sub = caseInsensitive(R"(<sub\s+([^>]+)>([^<]*)</sub>)");
    platform::Regex sayAs = caseInsensitive(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)");
    platform::Regex ph = caseInsensitive(R"(\bph\s*=\s*["']([^"']*)["'])");
    platform::Regex alphabet = caseInsensitive(R"(\balphabet\s*=\s*["']([^"']*)["'])");
    platform::Regex alias = caseInsensitive(R"(\balias\s*=\s*["']([^"']*)["'])");
    platform::Regex interpretAs = caseInsensitive(R"(\binterpret-as\s*=\s*["']([^"']*)["'])");
    platform::Regex format = caseInsensitive(R"(\bformat\s*=\s*["']([^"']*)["'])");
};

// Compiled once, on the first call, and shared by later calls; initialising a local static is
// thread-safe in C++.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// The result is a view into `subject` and must not outlive it.
std::string_view group(std::string_view subject, const platform::Regex::Range& range) {
    return subject.substr(range.location, range.length);
}

/// Group 1 of the first match of an attribute pattern.
std::optional<std::string> attribute(const platform::Regex& pattern, std::string_view attributes) {
    // An attribute written with an empty value is still found and gives an empty string; only a
    // missing one gives nullopt.
    const auto match = pattern.firstMatch(attributes);
    if (!match || match->groups.size() < 2 || !match->groups[1].found) return std::nullopt;
    return std::string(group(attributes, match->groups[1]));
}

using Builder = std::optional<SSMLParsedTag::TagType> (*)(std::string_view attributes, std::string content);

std::optional<SSMLParsedTag::TagType> phonemeTag(std::string_view attributes, std::string content) {
    auto ph = attribute(patterns().ph, attributes);
    if (!ph) return std::nullopt;
    return SSMLParsedTag::Phoneme{attribute(patterns().alphabet, attributes).value_or("ipa"), std::move(*ph),
                                  std::move(content)};
}

std::optional<SSMLParsedTag::TagType> subTag(std::string_view attributes, std::string content) {
    auto alias = attribute(patterns().alias, attributes);
    if (!alias) return std::nullopt;
    return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
}

std::optional<SSMLParsedTag::TagType> sayAsTag(std::string_view attributes, std::string content) {
    auto interpretAs = attribute(patterns().interpretAs, attributes);
    if (!interpretAs) return std::nullopt;
    return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(patterns().format, attributes), std::move(content)};
}

}  // namespace

std::vector<SSMLParsedTag> parse(std::string_view text) {
    // The order of this table settles the order of tags with equal starts, since the sort below is
    // stable.
    const std::pair<const platform::Regex*, Builder> kinds[] = {
        {&patterns().phoneme, phonemeTag}, {&patterns().sub, subTag}, {&patterns().sayAs, sayAsTag}};
    std::vector<SSMLParsedTag> tags;
    for (const auto& [pattern, build] : kinds) {
        for (const auto& match : pattern->matches(text)) {
            // Both groups must be present before their ranges are used to cut the text.
            if (match.groups.size() < 3 || !match.groups[1].found || !match.groups[2].found) continue;
            auto type = build(group(text, match.groups[1]), std::string(group(text, match.groups[2])));
            if (!type) continue;
            const auto& whole = match.groups[0];
            tags.push_back(SSMLParsedTag{std::move(*type), whole.location, whole.location + whole.length});
        }
    }
    // Replacing from the back keeps the byte offsets of the tags still to come valid.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.start > b.start; });
    return tags;
}

}  // namespace ostrelline::SSMLTagParser
