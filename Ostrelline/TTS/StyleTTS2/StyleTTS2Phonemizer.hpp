#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

/// English text to IPA, one space-separated group per word or punctuation
/// mark: punctuation passes, the letter-name overrides and short capital
/// acronyms are spelled letter by letter, other words come from the lexicon
/// (case-sensitive map first, then the normalised key) and else from the
/// grapheme-to-phoneme model; a word nobody pronounces passes as its letters.
/// The lexicon's one-letter diphthong shorthand (A, I, O, W, Y) is expanded.
/// Used by StyleTTS2 and Vantrel, each encoding the result with its own
/// symbol table. An immutable value.
class StyleTTS2Phonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    /// A word as written to its phoneme tokens, or nothing; may throw.
    using G2P = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    /// The shared English grapheme-to-phoneme model.
    static G2P sharedG2P();

    StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, G2P g2p = sharedG2P());

    /// Empty or blank text gives "". Fails with
    /// `StyleTTS2Error::phonemizationFailed` when no word resolved.
    std::string phonemize(std::string_view text) const;
    /// The StyleTTS2 ids of `phonemize(text)`, the pad first.
    std::vector<int32_t> encode(std::string_view text) const;

    /// A → eɪ, O → oʊ, I → aɪ, Y → ɔɪ, W → aʊ; every other character stays.
    static std::string expandMisakiShorthand(std::string_view s);
    /// Words of letters, numbers, "'" and "-"; white space separates; any
    /// other character is a word of its own.
    static std::vector<std::string> splitWords(std::string_view text);
    /// Lower-cased, only letters, marks, decimal digits and "'" kept.
    static std::string normalizeKey(std::string_view word);

private:
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

    AppLogger logger_;
    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    G2P g2p_;
};

}  // namespace ostrelline
