#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrelline {

/// One of the three understood SSML tags, with the range of the whole tag
/// (opening `<` to closing `>`) in byte offsets of the parsed text.
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    std::size_t start = 0;  // byte offset of '<'
    std::size_t end = 0;    // byte offset just past the closing '>'

    bool operator==(const SSMLParsedTag&) const = default;
};

/// Finds phoneme, sub and say-as tags (names and attributes in any letter
/// case). A tag without its required attribute (ph, alias, interpret-as),
/// with markup inside or without its closing tag is not found.
namespace SSMLTagParser {

/// The tags of `text`, sorted by start, last first (equal starts keep the
/// order phoneme, sub, say-as).
std::vector<SSMLParsedTag> parse(std::string_view text);

}  // namespace SSMLTagParser

}  // namespace ostrelline
