#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrelline {

/// The English grapheme-to-phoneme converter of LuxTTS: normalised English
/// text to the phoneme string of the LuxTTS tokenizer, from a pronunciation
/// lexicon (a default form and up to six context variants per headword) and
/// auxiliary tables (phrases, homographs, context word lists, letter names).
/// Immutable once made; any number of threads may use it at once.
class LuxTtsG2p {
public:
    struct Row {
        std::string mid;
        std::optional<std::string> final, unstr, vowel, pause, start, rvar;
        /// The word said alone, where its stress differs from `final`'s.
        std::optional<std::string> alone;
    };
    struct PhraseEntry {
        std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
        bool atEndOnly = false;
        std::vector<std::string> flagWords;
    };
    /// One token group of a clause.
    struct Item {
        enum class Kind { word, hyph, literal };
        Kind kind;
        /// The word as written, or the literal phoneme string.
        std::string text;
        /// The parts of a hyphenated group, in order.
        std::vector<std::string> parts;

        static Item word(std::string w) { return {Kind::word, std::move(w), {}}; }
        static Item hyph(std::vector<std::string> p) { return {Kind::hyph, {}, std::move(p)}; }
        static Item literal(std::string s) { return {Kind::literal, std::move(s), {}}; }
    };
    struct RawToken {
        std::string text;
        /// Offsets in Unicode scalars, end exclusive.
        int64_t start;
        int64_t end;
    };

    /// Loads the bundled "luxtts_en_us_lexicon.tsv.zz" and
    /// "luxtts_en_us_g2p_aux.json"; either missing is
    /// `tokenizerFailed("bundled G2P resources missing (looked in: <folders>)")`.
    LuxTtsG2p();
    /// Loads a raw-DEFLATE lexicon and the auxiliary JSON. Read and JSON syntax
    /// errors pass unchanged; other problems are `tokenizerFailed`.
    LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL);

    /// The row of the word with "’" as "'", as written, else lower-cased.
    const Row* lookup(std::string_view word) const;

    /// Normalises, then `phonemizeNormalized`.
    std::string phonemize(std::string_view text) const;
    /// Clause by clause: units separated by spaces, clause marks written
    /// (one space after , ; :), quotes, brackets and other symbols dropped.
    std::string phonemizeNormalized(std::string_view text) const;
    static std::vector<RawToken> rawTokens(std::string_view text);

    /// One pronunciation per unit (phrases group several words).
    std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                             const std::vector<bool>& breakBefore) const;

    /// A word without a row: a possessive or plural of a lexicon word, case
    /// parts, a word made of lexicon words (a stem and a suffix, a prefix and
    /// a word, two words), a word read from its spelling, or its letters
    /// spelled (initialisms, short words, words without a vowel). `saidAlone`: the word is a clause of its own,
    /// a possessive or plural taking its stem's form alone.
    std::string oovPron(std::string_view word, bool saidAlone = false) const;
    static std::vector<std::string> camelParts(std::string_view word);
    std::string spellLetters(std::string_view word) const;
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);
    static std::string suffixS(std::string_view pronunciation);
    /// The possessive 's after `stem` said `pronunciation`: as the plural's ending, but ɪz after a written ch
    /// said tʃ or ʃ (church's, Bosch's).
    static std::string possessiveS(std::string_view stem, std::string_view pronunciation);

    const std::unordered_map<std::string, Row>& entries() const { return entries_; }
    const std::unordered_map<std::string, PhraseEntry>& phrases() const { return phrases_; }
    std::size_t maxPhraseLength() const { return maxPhraseLength_; }
    const std::map<std::string, std::map<std::string, std::string>>& homographs() const { return homographs_; }
    const std::set<std::string>& pauseWords() const { return pauseWords_; }
    const std::set<std::string>& allcapsWords() const { return allcapsWords_; }
    const std::map<std::string, std::string>& letters() const { return letters_; }

private:
    struct Counters;
    enum class UnitKind { phrase, word, hyph, literal };
    struct Unit {
        UnitKind kind;
        const PhraseEntry* entry;
        std::size_t start;
        std::size_t length;
    };
    struct Following;

    std::vector<Unit> groupUnits(const std::vector<Item>& items, bool clauseInitial,
                                 const std::vector<bool>& breakBefore) const;
    bool accepts(const PhraseEntry& entry, bool atEnd, bool atStart) const;
    void applyContext(const std::string& written, Counters& counters) const;
    bool opensWithVerb(const std::vector<Item>& items, const std::vector<bool>& breakBefore) const;
    std::string selectPhrase(const Unit& unit, const std::vector<Item>& items, bool atEnd, bool atStart,
                             const Following& next) const;
    std::string selectWord(const std::string& word, const std::optional<std::string>& key, bool atEnd, bool atStart,
                           Following& next) const;
    std::string selectHyph(const std::vector<std::string>& parts, bool atEnd, bool atStart, Following& next) const;
    std::string chooseFromRow(const Row& row, bool atEnd, bool atStart, bool stressFollows,
                              const Following& next) const;
    bool spelledAsCapitals(const std::string& word) const;
    /// The plural in -men or -women of a lexicon word in -man or -woman.
    std::optional<std::string> menPlural(const std::string& word) const;
    /// A lower-case word made of lexicon words: a stem and a suffix, a prefix
    /// and a word, or two words; `depth` bounds how many affixes it peels.
    std::optional<std::string> derivedPron(const std::string& word, int depth) const;
    /// A prefix and a word `known` reads (un-, re-, over-, ...).
    static std::optional<std::string> prefixed(
        const std::string& word, const std::function<std::optional<std::string>(const std::string&)>& known);
    /// Two stressed words of the lexicon, the more even split first.
    std::optional<std::string> compoundPron(const std::string& word) const;

    std::unordered_map<std::string, Row> entries_;
    std::unordered_map<std::string, PhraseEntry> phrases_;
    std::size_t maxPhraseLength_ = 1;
    std::map<std::string, std::map<std::string, std::string>> homographs_;
    std::set<std::string> verbf_, verbsf_, nounf_, pastf_, verbextend_;
    /// Determiners and object pronouns after which a clause-opening homograph is its verb.
    std::set<std::string> verbobj_;
    std::set<std::string> pauseWords_;
    std::set<std::string> allcapsWords_;
    std::map<std::string, std::string> letters_;
};

}  // namespace ostrelline
