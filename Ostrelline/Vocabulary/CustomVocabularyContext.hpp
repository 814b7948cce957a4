#pragma once

#include <optional>
#include <string>
#include <vector>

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
};

}  // namespace ostrelline
