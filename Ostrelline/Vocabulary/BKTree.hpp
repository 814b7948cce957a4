#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"

namespace ostrelline {

/// A Burkhardt-Keller tree over vocabulary terms, keyed by the lower-cased
/// term text under the character-level Levenshtein distance. Only the main
/// text of a term is indexed, not its aliases. Immutable once built.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        /// The matched key.
        std::string normalizedText;
        /// Its edit distance to the lower-cased query.
        int distance;
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    /// Every stored term whose key lies within `maxDistance` of the
    /// lower-cased query, in traversal order (not sorted).
    std::vector<SearchResult> search(const std::string& query, int maxDistance) const;

    bool isEmpty() const { return root_ == nullptr; }
    int count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        /// The key as canonical characters, compared without re-splitting.
        std::vector<std::string> characters;
        std::map<int, std::unique_ptr<Node>> children;
    };

    /// The tree that inserting the pairs one by one, in order, would give.
    static std::unique_ptr<Node> buildTree(std::vector<std::pair<CustomVocabularyTerm, std::string>> pairs);

    std::shared_ptr<const Node> root_;
    int termCount_;
};

}  // namespace ostrelline
