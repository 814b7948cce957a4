// The BK-tree index of vocabulary terms under edit distance.
#include "Ostrelline/Vocabulary/BKTree.hpp"

#include <algorithm>

#include "Ostrelline/Vocabulary/StringUtils.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

// Stores vocabulary terms in a tree where a child hangs under the edit distance between its key
// and its parent's key, so that a lookup can pass over whole subtrees by distance alone. The
// constructor pairs each term with its lower-cased text for `buildTree`, and `search` later walks
// the finished nodes. Both split text with the same canonical-character function, since distances
// compare only if the two sides are cut alike. The count is the size of the input, repeated terms
// included.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    std::vector<std::pair<CustomVocabularyTerm, std::string>> pairs;
    pairs.reserve(terms.size());
    for (const CustomVocabularyTerm& term : terms) pairs.emplace_back(term, term.textLowercased);
    root_ = buildTree(std::move(pairs));
}

std::unique_ptr<BKTree::Node> BKTree::buildTree(std::vector<std::pair<CustomVocabularyTerm, std::string>> pairs) {
    // Insertion one key at a time, iteratively: recursion depth would grow with
    // the vocabulary when keys form a chain of distinct distances.
    std::unique_ptr<Node> root;
    for (auto& [term, key] : pairs) {
        // The characters are taken before the next line moves the key away.
        std::vector<std::string> characters = StringUtils::canonicalCharacters(key);
        auto node = std::unique_ptr<Node>(new Node{std::move(term), std::move(key), std::move(characters), {}});
        if (!root) {
            root = std::move(node);
            continue;
        }
        Node* current = root.get();
        for (;;) {
            const int distance = StringUtils::levenshteinDistance(current->characters, node->characters);
            // Indexing creates an empty slot when no child has this distance, and the new node
            // fills it at once. Equal keys have distance 0 and so form a chain under slot 0
            // instead of replacing each other.
            std::unique_ptr<Node>& child = current->children[distance];
            if (!child) {
                child = std::move(node);
                break;
            }
            current = child.get();
        }
    }
    return root;
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_) return results;
    const std::vector<std::string> characters =
        StringUtils::canonicalCharacters(platform::text::lowercased(query));
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const int distance = StringUtils::levenshteinDistance(characters, node->characters);
        if (distance <= maxDistance) results.push_back({node->term, node->normalizedText, distance});
        // By the triangle inequality a match can only sit under a child whose distance is within
        // `maxDistance` of this node's. With distance 5 and `maxDistance` 2, the children 3 to 7
        // are visited.
        const int low = std::max(0, distance - maxDistance);
        // The sum is formed in 64 bits so that a very large `maxDistance` cannot overflow `int`.
        const long long high = static_cast<long long>(distance) + maxDistance;
        for (auto child = node->children.lower_bound(low); child != node->children.end() && child->first <= high;
             ++child) {
            stack.push_back(child->second.get());
        }
    }
    return results;
}

}  // namespace ostrelline
