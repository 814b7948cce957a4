#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The character-level BERT vocabulary of the polyphone model ("vocab.txt",
/// one token per line, the line number its id): one token per character,
/// between "[CLS]" and "[SEP]", padded with "[PAD]".
class MandarinBertTokenizer {
public:
    static constexpr std::size_t defaultMaxLength = 512;

    class LoadError : public platform::Error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(std::string token) {
            return LoadError(Kind::missingSpecialToken, std::move(token));
        }
        static LoadError emptyVocab(const std::filesystem::path& file) { return LoadError(Kind::emptyVocab, file.string()); }
        Kind kind() const { return kind_; }
        std::string errorDescription() const { return description(); }
        std::string description() const override;

    private:
        LoadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
        Kind kind_;
        std::string text_;
    };

    struct Encoded {
        std::vector<int32_t> inputIds;
        std::vector<int32_t> attentionMask;
        std::vector<int32_t> tokenTypeIds;
        /// For each encoded character, the index of its token in `inputIds`.
        std::vector<std::size_t> tokenPositionForChar;
        bool operator==(const Encoded&) const = default;
    };

    /// Reads a vocabulary file (read errors are the platform's); CR LF line
    /// ends read like LF.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);
    /// Finds "[CLS]", "[SEP]", "[PAD]" and "[UNK]", in that order.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab);

    /// The first maxLength − 2 characters, one token each (unknown ones
    /// "[UNK]"), padded to maxLength. A maxLength below 2 counts as 2.
    Encoded encode(const std::vector<std::string>& chars, std::size_t maxLength) const;

    const std::unordered_map<std::string, int32_t>& vocab() const { return vocab_; }
    int32_t clsId() const { return clsId_; }
    int32_t sepId() const { return sepId_; }
    int32_t padId() const { return padId_; }
    int32_t unkId() const { return unkId_; }

private:
    std::unordered_map<std::string, int32_t> vocab_;
    int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

}  // namespace ostrelline
