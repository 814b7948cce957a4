#pragma once
// Word classes for the inverse normaliser's masking of ambiguous words.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// `symbol`: the spoken name of a sign in the role the inverse normaliser
/// writes as that sign (the dot of "three dot five", the percent of "twenty
/// percent").
enum class LexicalClass { noun, verb, adjective, adverb, pronoun, determiner, preposition, number, symbol, other };

/// Tags the word of a text that starts at a byte offset.
class LexicalClassTagger {
public:
    virtual ~LexicalClassTagger() = default;
    virtual LexicalClass tag(std::string_view text, std::size_t byteOffset) const = 0;
};

/// An English part-of-speech tagger: a bigram hidden Markov model decoded
/// with Viterbi over the trained lexicon (word -> tag counts, with suffix
/// classes for unknown words) and tag-transition table that Debian ships
/// with liblingua-en-tagger-perl (Penn Treebank tags). On top of the
/// model's class, number words and ordinals are numbers, and a symbol name
/// between two operands (numbers, digits, single letters; a web domain
/// after dot), percent after a number and hash before one are symbols.
///
/// The lexicon is read once, on the first call that needs it. When it
/// cannot be read, one warning is logged and every word outside a symbol
/// role is `other`, so nothing is masked.
class EnglishWordClassTagger final : public LexicalClassTagger {
public:
    static constexpr const char* defaultLexiconDirectory = "/usr/share/perl5/Lingua/EN/Tagger";

    struct TaggedWord {
        std::size_t begin = 0;  // byte range in the text
        std::size_t end = 0;
        std::string tag;        // Penn tag in lower case ("nn", "vbp"); empty without a lexicon
        LexicalClass lexicalClass = LexicalClass::other;
    };

    /// Reads words.yml, unknown.yml and tags.yml from `lexiconDirectory`.
    explicit EnglishWordClassTagger(std::filesystem::path lexiconDirectory = defaultLexiconDirectory);
    ~EnglishWordClassTagger() override;

    /// The tagger over the default lexicon, shared by the process.
    static std::shared_ptr<const EnglishWordClassTagger> shared();

    /// The class of the word that holds `byteOffset` (other past the end or on a blank).
    LexicalClass tag(std::string_view text, std::size_t byteOffset) const override;
    /// Every token of the text (words, and punctuation split off them) with its tag and class.
    std::vector<TaggedWord> tagWords(std::string_view text) const;
    /// Whether the lexicon was read (reads it if not yet done).
    bool isAvailable() const;

private:
    struct Model;
    const Model* model() const;

    std::filesystem::path directory_;
    mutable std::once_flag loaded_;
    mutable std::unique_ptr<Model> model_;
};

}  // namespace ostrelline
