#pragma once
// Word classes for the inverse normaliser's masking of ambiguous words.
#include <cstddef>
#include <string_view>

namespace ostrelline {

enum class LexicalClass { noun, verb, adjective, adverb, pronoun, determiner, preposition, number, other };

/// Tags the word of a text that starts at a byte offset.
class LexicalClassTagger {
public:
    virtual ~LexicalClassTagger() = default;
    virtual LexicalClass tag(std::string_view text, std::size_t byteOffset) const = 0;
};

/// A word right after a determiner or a possessive is a noun; anything else
/// is other.
class DeterminerNounTagger final : public LexicalClassTagger {
public:
    LexicalClass tag(std::string_view text, std::size_t byteOffset) const override;
};

}  // namespace ostrelline
