#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/Mandarin/MandarinPinyinNormalizer.hpp"

namespace ostrelline {

/// The user's pronunciations of Mandarin words: each word maps to pinyin
/// syllables with tone digits (which take part in erhua, sandhi and encoding)
/// or hand-written bopomofo copied into the output. Consulted by the pipeline
/// before its dictionary, longest word first. Words are kept in composed
/// form, so canonically equal spellings are one word.
class MandarinCustomLexicon {
public:
    class Token {
    public:
        enum class Kind { syllable, bopomofo };
        static Token makeSyllable(MandarinPinyinNormalizer::Syllable syllable);
        static Token makeBopomofo(std::string text);

        Kind kind() const { return kind_; }
        const MandarinPinyinNormalizer::Syllable& syllable() const { return syllable_; }
        const std::string& bopomofo() const { return bopomofo_; }
        bool operator==(const Token&) const = default;

    private:
        Kind kind_ = Kind::syllable;
        MandarinPinyinNormalizer::Syllable syllable_;
        std::string bopomofo_;
    };

    using Entries = std::map<std::string, std::vector<Token>>;

    struct Match {
        std::size_t length = 0;
        std::vector<Token> tokens;
    };

    /// The lexicon without entries.
    MandarinCustomLexicon() = default;
    /// Takes the entries as they are (words are not checked).
    explicit MandarinCustomLexicon(Entries entries);
    /// Checks every word and parses its token texts, in key order; every
    /// fault is `KokoroAneError::inputProcessingFailed`.
    static MandarinCustomLexicon fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries);
    /// The text format: one word and its tokens per line, "#" comments.
    static MandarinCustomLexicon parse(std::string_view text);
    /// Reads and parses a file (read errors are the platform's file errors).
    static MandarinCustomLexicon load(const std::filesystem::path& file);
    static const MandarinCustomLexicon& empty();

    /// The longest word starting at character `from` of `chars`.
    std::optional<Match> longestMatch(const std::vector<std::string>& chars, std::size_t from) const;
    /// Both lexicons' entries; the argument's win.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    const Entries& entries() const { return entries_; }
    std::size_t maxKeyCharCount() const { return maxKeyCharCount_; }
    std::size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }
    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    Entries entries_;
    std::size_t maxKeyCharCount_ = 0;
};

}  // namespace ostrelline
