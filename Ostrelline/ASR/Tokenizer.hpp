#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// A token vocabulary file that is JSON but not an object of strings.
class TokenizerError : public platform::Error {
public:
    enum class Kind { notAnObject, nonStringPiece };
    TokenizerError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string detail_;
};

/// Reads a token vocabulary file (a JSON object of decimal token ids to
/// SentencePiece pieces) and turns token-id sequences back into text.
/// Immutable after construction; share it by `std::shared_ptr`.
class Tokenizer {
public:
    /// Throws what reading the file or parsing the JSON throws, or a
    /// `TokenizerError` when the value is not an object of strings.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    /// The file's object as read: member names to pieces.
    const std::unordered_map<std::string, std::string>& vocab() const { return vocab_; }
    /// Token id to piece.
    const TokenVocabulary& idToToken() const { return idToToken_; }
    const TokenVocabulary& vocabulary() const { return idToToken_; }

    /// The pieces of the known ids joined, boundary marks turned into
    /// spaces, spaces and tabs trimmed at both ends. Never fails.
    std::string decode(const std::vector<int>& ids) const;

    /// The piece of `id` exactly as stored, or none.
    std::optional<std::string> piece(int id) const;
    std::optional<std::string> rawToken(int id) const { return piece(id); }

    /// Parses a member name as a token id: an optional single sign, then one
    /// or more ASCII digits, the value fitting the id type.
    static std::optional<int> parseTokenId(const std::string& name);

private:
    std::unordered_map<std::string, std::string> vocab_;
    TokenVocabulary idToToken_;
};

}  // namespace ostrelline
