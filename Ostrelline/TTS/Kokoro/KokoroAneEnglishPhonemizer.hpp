#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrelline {

/// Turns normalised English text into the phoneme string the Kokoro
/// vocabulary encodes: words and punctuation are split apart, each word is
/// looked up in the user lexicon, spelled as letter names when it is an
/// override or a short capital acronym, looked up in the case-sensitive and
/// the lower-case lexicons, resolved part by part when hyphenated, and
/// otherwise sent to the caller's fallback (a grapheme-to-phoneme model).
/// Punctuation survives only when the vocabulary can encode it.
///
/// Characters are grapheme clusters (a letter with its marks is a letter);
/// lexicon and user-lexicon keys match under canonical equivalence. An
/// immutable value.
class KokoroAneEnglishPhonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    using CustomLexicon = std::unordered_map<std::string, std::string>;
    /// A word's key to its phoneme pieces, or nothing.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    /// `letterNameOverrides` are the words always spelled as letter names
    /// first (the text front end's English initialisms, "AI" and "US").
    KokoroAneEnglishPhonemizer(const Lexicon& wordToPhonemes, const Lexicon& caseSensitiveWordToPhonemes,
                               const CustomLexicon& customLexicon, const std::set<std::string>& allowedPunctuation,
                               std::set<std::string> letterNameOverrides);

    /// The words' phonemes separated by one space, punctuation attached to
    /// the word before it. Empty text, or text that gives nothing, is
    /// `KokoroAneError::inputProcessingFailed`; an error of the fallback is
    /// thrown on.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    /// Typographic apostrophes (U+2019, U+2018, U+02BC) replaced by "'".
    static std::string normalizeApostrophes(std::string_view text);
    /// Words and single punctuation characters.
    static std::vector<std::string> splitWords(std::string_view text);
    /// The lookup key of a word: lower-cased, only letters, marks, decimal
    /// digits and "'" kept.
    static std::string normalizeKey(std::string_view word);
    /// The characters of `characters` that are neither letters, numbers nor
    /// whitespace: the punctuation a vocabulary with these keys can encode.
    static std::set<std::string> punctuationOf(const std::vector<std::string>& characters);

private:
    std::optional<std::string> resolveWord(const std::string& word, const Fallback& fallback) const;
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, const Fallback& fallback) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;
    /// The entry of `key` (canonical equivalence), if any.
    static const std::vector<std::string>* find(const Lexicon& lexicon, const std::string& key);

    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    CustomLexicon customLexicon_;
    std::set<std::string> allowedPunctuation_;
    std::set<std::string> letterNameOverrides_;
};

}  // namespace ostrelline
