#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.hpp"
#include "platform/foundation/Regex.hpp"

namespace ostrelline {

/// The byte-level BPE tokenizer of the NeuTTS language model (GPT-2 style),
/// configured from the repository's "tokenizer.json": vocabulary, merge
/// ranks, added special tokens, the normalizers and the pre-tokenizers' split
/// patterns. Only encoding is needed. Immutable once made, so it is shared
/// freely.
class NeuTtsBpeTokenizer {
public:
    class TokenizerError : public platform::Error {
    public:
        enum class Kind { malformedTokenizerJson };
        static TokenizerError malformedTokenizerJson(std::string detail) { return TokenizerError(std::move(detail)); }
        Kind kind() const { return Kind::malformedTokenizerJson; }
        const std::string& detail() const { return detail_; }
        std::string description() const override { return "Malformed tokenizer.json: " + detail_; }

    private:
        explicit TokenizerError(std::string detail) : detail_(std::move(detail)) {}
        std::string detail_;
    };

    /// The split pattern used when tokenizer.json names none.
    static constexpr std::string_view defaultSplitPattern =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
        "\\s+(?!\\S)|\\s+";
    /// The pattern the byte-level pre-tokenizer implies (unless its
    /// "use_regex" is false): GPT-2's.
    static constexpr std::string_view byteLevelSplitPattern =
        "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

    /// Reads and parses the file. Failures: the file's read error, the JSON
    /// parser's error, `malformedTokenizerJson`, and `platform::RegexError`
    /// for a split or replacement pattern that does not compile.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL);

    NeuTtsBpeTokenizer(const NeuTtsBpeTokenizer&) = delete;
    NeuTtsBpeTokenizer& operator=(const NeuTtsBpeTokenizer&) = delete;

    /// The ids of the pieces of the normalized text; unknown symbols and text
    /// between matches are dropped. Special-token text is tokenized like any
    /// other text.
    std::vector<int64_t> encode(std::string_view text) const;

    /// The text after the file's normalizers, in their order: "NFC", "NFD",
    /// "NFKC", "NFKD", "Lowercase", "Replace" (of a string or a pattern),
    /// "Prepend" and "Sequence"; other kinds change nothing.
    std::string normalized(std::string_view text) const;
    /// The pieces the split patterns cut the text into, each pattern cutting
    /// the pieces of the one before.
    std::vector<std::string> pieces(std::string_view text) const;
    /// A piece's UTF-8 bytes as their one-character symbols.
    std::vector<std::string> mapBytes(std::string_view piece) const;
    /// Merges the symbols, lowest rank first, leftmost on ties.
    std::vector<std::string> bpe(std::vector<std::string> symbols) const;

    const std::unordered_map<std::string, int64_t>& vocab() const { return vocab_; }
    const std::unordered_map<std::string, int64_t>& addedTokens() const { return addedTokens_; }
    const std::unordered_map<std::string, int64_t>& mergeRank() const { return mergeRank_; }
    /// The split patterns in the order they apply: those of the "Split"
    /// pre-tokenizers and of the byte-level ones using their pattern, a
    /// sequence's in its order; the default pattern when there are none.
    std::vector<std::string> splitPatterns() const;
    /// The id of a token text: the added tokens first, then the vocabulary.
    std::optional<int64_t> specialTokenId(std::string_view text) const;

    /// The GPT-2 byte table: each byte value's one-character UTF-8 string.
    static const std::array<std::string, 256>& bytesToUnicode();

    /// One normalizer of the file.
    struct Normalizer {
        enum class Kind { nfc, nfd, nfkc, nfkd, lowercase, replaceString, replacePattern, prepend };
        Kind kind;
        std::string pattern;  // the string replaced, the one prepended
        std::optional<platform::Regex> regex;
        std::string content;  // the replacement
    };

private:
    std::unordered_map<std::string, int64_t> vocab_;
    std::unordered_map<std::string, int64_t> addedTokens_;
    std::unordered_map<std::string, int64_t> mergeRank_;
    std::vector<Normalizer> normalizers_;
    std::vector<platform::Regex> splitRegexes_;
};

}  // namespace ostrelline
