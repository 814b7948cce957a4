#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// An explicit pronunciation from a phoneme tag.
struct TtsPhoneticOverride {
    /// Words of the output text before the tag's content (the 0-based index
    /// of the word the content starts).
    int wordIndex = 0;
    /// The pronunciation split at blanks (one token when it has none).
    std::vector<std::string> tokens;
    /// The pronunciation as written, one text per Unicode scalar.
    std::vector<std::string> scalarTokens;
    /// The pronunciation exactly as written.
    std::string raw;
    /// The tag's content without surrounding white space.
    std::string word;

    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;

    bool operator==(const SSMLProcessingResult&) const = default;
};

/// Characters that count as letters inside a word: U+0027, U+02BC, U+201B,
/// U+2035 and U+2032 (not U+2019).
const std::vector<std::string>& phoneticApostropheCharacters();

/// Whether a character (grapheme cluster) is an emoji: some scalar has the
/// Emoji or Emoji_Presentation property (so digits, "#" and "*" are).
bool isEmoji(std::string_view character);

/// Plain text and phonetic overrides from text holding phoneme, sub and
/// say-as tags; every other markup stays as written. Stateless.
namespace SSMLProcessor {

SSMLProcessingResult process(std::string_view text);

/// Words of `text` before byte offset `index`: a run of word characters
/// (letters, numbers, phonetic apostrophes, emoji) counts once the first
/// other character follows it.
int countWordsBeforeIndex(std::string_view text, std::size_t index);

/// Trims white space; splits at blanks, dropping empty pieces, when there is
/// one; otherwise the single remaining token (empty for a blank value).
std::vector<std::string> tokenizePhonemes(std::string_view ph);

}  // namespace SSMLProcessor

}  // namespace ostrelline
