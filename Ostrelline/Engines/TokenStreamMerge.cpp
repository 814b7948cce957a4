// The seam merge of two overlapping windows' token lists.
#include "Ostrelline/Engines/TokenStreamMerge.hpp"

#include <algorithm>
#include <cstddef>

namespace ostrelline {

// Finds the longest common run with a one-row dynamic programming table over the two windows, then
// appends the part of the suffix after that run to a copy of the prefix.
std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix, int windowTokens,
                                   int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const std::size_t window = static_cast<std::size_t>(std::max(windowTokens, 0));
    const std::size_t tailLength = std::min(window, prefix.size());
    const std::size_t headLength = std::min(window, suffix.size());
    const int* tail = prefix.data() + (prefix.size() - tailLength);
    const int* head = suffix.data();

    // row[j + 1]: length of the common run ending at tail[i] and head[j].
    std::vector<std::size_t> row(headLength + 1, 0);
    std::size_t bestLength = 0;
    std::size_t bestEnd = 0;
    for (std::size_t i = 0; i < tailLength; ++i) {
        // Going down keeps row[j] at the previous tail token's value; going up would extend runs
        // with the same tail token twice.
        for (std::size_t j = headLength; j-- > 0;) {
            row[j + 1] = tail[i] == head[j] ? row[j] + 1 : 0;
        }
        for (std::size_t j = 0; j < headLength; ++j) {
            if (row[j + 1] > bestLength) {
                bestLength = row[j + 1];
                bestEnd = j + 1;
            }
        }
    }

    std::vector<int> merged = prefix;
    // Testing minMatch <= 0 first keeps a negative value out of the unsigned cast. For [1,2,3] and
    // [2,3,4] with minMatch 2, bestEnd is 2 and only 4 is appended.
    const bool matched = minMatch <= 0 || bestLength >= static_cast<std::size_t>(minMatch);
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(matched ? bestEnd : 0), suffix.end());
    return merged;
}

}  // namespace ostrelline
