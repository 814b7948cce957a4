#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// A byte-pair-encoding tokenizer read from a model's `tokenizer.json`, with
/// SentencePiece word boundaries ("▁" for a blank). Immutable after loading.
class BpeTokenizer {
public:
    class Error : public platform::Error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

        static Error fileNotFound(std::filesystem::path file) {
            return Error(Kind::fileNotFound, file.string());
        }
        static Error invalidJSON(std::string message) { return Error(Kind::invalidJSON, std::move(message)); }
        static Error missingField(std::string field) { return Error(Kind::missingField, std::move(field)); }
        static Error unsupportedTokenizerType(std::string type) {
            return Error(Kind::unsupportedTokenizerType, std::move(type));
        }

        Kind kind() const { return kind_; }
        /// The file path, message, dotted field path or tokenizer type.
        const std::string& payload() const { return payload_; }
        std::string description() const override;

    private:
        Error(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
        Kind kind_;
        std::string payload_;
    };

    /// Reads `tokenizer.json` in `directory`. Beside this type's errors, file
    /// reading and JSON parsing errors of the platform pass through.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& directory);

    /// Token ids of `text`: lower-cased, NFKC, blanks as "▁", optionally one
    /// "▁" in front, split into Unicode scalars and merged by rank. Pieces
    /// neither map knows become the "<unk>" id, or 0; one for each run of
    /// them when the file sets `model.fuse_unk`. The empty text gives no ids.
    /// `addSpecialTokens` has no effect. Never throws.
    std::vector<int> encode(const std::string& text, bool addSpecialTokens, bool prependWordBoundary) const;

    const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
    /// Merge rules in file order; the index is the rank, lower first.
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

private:
    BpeTokenizer(std::unordered_map<std::string, int> vocab, std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, int> addedTokens, bool fuseUnknown);

    /// The id of a piece, none when neither map knows it.
    std::optional<int> knownId(const std::string& piece) const;
    int unknownId() const;
    /// The rank of the first rule for the pair, or -1.
    long rankOf(const std::string& left, const std::string& right) const;

    std::unordered_map<std::string, int> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, int> addedTokens_;
    /// "left" + '\0' + "right" to the lowest rank of that pair.
    std::unordered_map<std::string, long> ranks_;
    bool fuseUnknown_ = false;
};

}  // namespace ostrelline
