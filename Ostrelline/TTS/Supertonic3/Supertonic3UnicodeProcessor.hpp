#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// Text to the models' character ids and text mask: the text is cleaned and
/// normalised, wrapped in language tags, and each Unicode scalar is looked up
/// in the model set's "unicode_indexer.json" (entry i is the id of scalar i).
/// An immutable value, usable from any thread.
class Supertonic3UnicodeProcessor {
public:
    struct Encoded {
        /// One row of 128 ids per text.
        std::vector<std::vector<int64_t>> ids;
        /// One entry per text, holding one row of 128 mask values.
        std::vector<std::vector<std::vector<float>>> mask;
    };

    explicit Supertonic3UnicodeProcessor(std::vector<int64_t> indexer) : indexer_(std::move(indexer)) {}

    /// Decodes "unicode_indexer.json": one JSON array of integers. Throws
    /// `platform::json::JsonError` otherwise.
    static std::vector<int64_t> decodeIndexer(std::string_view json);

    /// Fails with `unsupportedLanguage` for the first language not in the list
    /// (exact, case-sensitive). Scalars past the 128th are not encoded; a
    /// scalar beyond the table is -1.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    /// The cleaned text wrapped as "<lang>" + text + "</lang>"; never fails.
    static std::string preprocess(std::string_view text, std::string_view lang);
    /// The number of scalars `encode` would see for this text.
    static std::size_t processedScalarCount(std::string_view text, std::string_view lang);
    /// One entry per length holding a row of `maxLen` values, 1 in its first min(L, maxLen).
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<int64_t>& lengths, int64_t maxLen);

    const std::vector<int64_t>& indexer() const { return indexer_; }

private:
    std::vector<int64_t> indexer_;
};

}  // namespace ostrelline
