#pragma once
// What every language's grammars share: the tagged-text protocol on both
// sides (tokens, classes, fields), word and punctuation tokens, and the
// sentence built from a language's classes.
#include <optional>
#include <string>
#include <vector>

#include "GrammarKit.hpp"

namespace grammars {

struct LanguageGrammars {
    Fst classify;
    Fst verbalize;
    std::optional<Fst> post;
};

/// Cost of a token that no class reads (a word kept as written).
inline constexpr float wordCost = 100;

// ---- Classify side --------------------------------------------------------

/// ASCII whitespace (space, tab, line breaks).
Fst whitespace();
/// One or more characters that are not ASCII whitespace.
Fst nonSpaceRun();
/// One ASCII punctuation mark.
Fst punctuationMark();
Fst digit();
/// Writes `key: "<value>" `.
Fst field(const std::string& key, const Fst& value);
/// Writes `tokens { <cls> { <fields> } } ` with `cost` added.
Fst classToken(const std::string& cls, const Fst& fields, float cost);
/// Writes `tokens { name: "<word>" } `.
Fst nameToken(const Fst& word);

struct SentenceOptions {
    /// Whitespace between tokens is kept as a token of its own (languages
    /// whose tokens are joined without a separator).
    bool keepSpaces = false;
};

/// The classify grammar over a language's class tokens (each already
/// wrapped by classToken): any text is accepted; runs of punctuation around
/// a class are tokens of their own, and every other word is a name token.
Fst sentence(const Fst& classTokens, const SentenceOptions& options);

// ---- Verbalize side -------------------------------------------------------

/// Reads optional spaces.
Fst skipSpaces();
/// Reads `key: "<value>" ` (spaces flexible) and writes what `value` writes.
Fst readField(const std::string& key, const Fst& value);
/// Reads a field's value and copies it.
Fst copyValue();
/// Reads a class field's value (no double quote in it) and copies it.
Fst copyWords();
/// Writes `preserve_order: true `.
Fst keepOrder();
/// Reads `preserve_order: true `.
Fst readKeepOrder();
/// Reads ` tokens { <cls> { <body> } } ` and writes what `body` writes.
Fst readClass(const std::string& cls, const Fst& body);
/// The verbalizer over a language's class readers: name tokens are copied.
Fst verbalizer(const Fst& classReaders);

/// Collapses runs of spaces into one (a post-process grammar).
Fst spaceCollapser();

}  // namespace grammars
