#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Tokenizer.hpp"

namespace ostrelline {

/// Decoded text without language tags, with the language of the first tag.
struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;

    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

/// The vocabulary of a multilingual variant with the ids of its
/// language-tag tokens (pieces "<" + code + ">"). Immutable after
/// construction, so one instance serves every engine of a shared preload
/// from any thread.
class NemotronMultilingualTokenizer {
public:
    /// Reads the vocabulary file; its errors are thrown unchanged.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);

    const Tokenizer& base() const { return *base_; }
    const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

    /// The text of the ids that are not tags (the base decoding, runs of
    /// spaces made one), and the language of the first tag that has a piece:
    /// the piece without its angle brackets when it has them, else the piece.
    NemotronMultilingualDecoded decode(const std::vector<int>& ids) const;
    /// The piece of an id as stored, tags included; none for an unknown id.
    std::optional<std::string> rawToken(int id) const;
    /// The tag id whose piece is "<" + code + ">" (case kept); none when no tag has it.
    std::optional<int> langTagTokenId(const std::string& languageCode) const;

private:
    std::shared_ptr<const Tokenizer> base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace ostrelline
