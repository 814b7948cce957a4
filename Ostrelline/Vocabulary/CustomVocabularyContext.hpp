#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Ostrelline/Vocabulary/CtcModels.hpp"

namespace ostrelline {

/// One vocabulary entry: the term as written, its lower-cased key and the
/// token ids under which it is spotted.
struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int>> tokenIds;
    std::optional<std::vector<int>> ctcTokenIds;
    /// In [0, 1] when present (below 0 and NaN become 0, above 1 becomes 1).
    std::optional<float> minSimilarity;
    /// `text` with full Unicode lower-casing, computed on construction.
    std::string textLowercased;

    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                                  std::optional<float> minSimilarity = std::nullopt);

    bool operator==(const CustomVocabularyTerm&) const = default;

    /// {"text", then "weight", "aliases", "tokenIds", "ctcTokenIds",
    /// "minSimilarity" when present}; `textLowercased` is never written.
    std::string toJSON() const;
    /// Throws platform::json::JsonError for malformed text, a missing "text"
    /// or a value of the wrong type; unknown keys are ignored.
    static CustomVocabularyTerm fromJSON(std::string_view json);
};

/// The top-level object of a JSON vocabulary file.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int> minTermLength;

    bool operator==(const CustomVocabularyConfig&) const = default;

    std::string toJSON() const;
    /// Throws platform::json::JsonError; "terms" is required.
    static CustomVocabularyConfig fromJSON(std::string_view json);
};

/// A custom vocabulary: its terms in order and the thresholds of matching.
/// Stored as given: no clamping and no defaults.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha;
    float minCtcScore;
    float minSimilarity;
    float minCombinedConfidence;
    /// A term whose text has fewer characters is never spotted.
    int minTermLength;

    CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore,
                            float minSimilarity, float minCombinedConfidence, int minTermLength)
        : terms(std::move(terms)),
          alpha(alpha),
          minCtcScore(minCtcScore),
          minSimilarity(minSimilarity),
          minCombinedConfidence(minCombinedConfidence),
          minTermLength(minTermLength) {}

    static constexpr float defaultAlpha = 0.5f;
    static constexpr float defaultMinCtcScore = -12.0f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr int defaultMinTermLength = 3;

    /// Reads a JSON vocabulary file, sanitising every term and alias; terms
    /// with warnings are logged, terms empty after sanitisation are dropped.
    /// Fails with the platform's file error or the JSON decoding error.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    /// Reads a simple-format file: one term a line, "term: alias, alias",
    /// "#" comments. Fails with the platform's file or text-encoding error.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    /// JSON when the first byte that is not a blank or line break is "{",
    /// the simple format otherwise.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);

    /// Makes sure the variant's CTC models are in the cache, loads them and
    /// the vocabulary file at `path`, and gives every term the CTC token ids
    /// of its text (terms that encode to nothing are dropped, `tokenIds` are
    /// cleared). The tokenizer is read from the folder the models came from.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                          CtcModelVariant ctcVariant);

    /// The text with control characters' white space removed, and the
    /// warnings about it, in order.
    static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(std::string_view text);
};

}  // namespace ostrelline
