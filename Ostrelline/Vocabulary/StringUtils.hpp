#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

struct StringUtils {
    StringUtils() = delete;

    /// Edit distance with unit cost for insertion, deletion and substitution;
    /// when either sequence is empty, the other's length.
    template <typename T>
    static int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        if (a.empty()) return static_cast<int>(b.size());
        if (b.empty()) return static_cast<int>(a.size());
        // Two rows of the (m + 1) x (n + 1) table are enough.
        std::vector<int> previous(b.size() + 1);
        std::vector<int> current(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
        for (std::size_t i = 1; i <= a.size(); ++i) {
            current[0] = static_cast<int>(i);
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
                current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            }
            std::swap(previous, current);
        }
        return previous[b.size()];
    }

    /// The distance over user-perceived characters (grapheme clusters),
    /// two characters being equal when they are canonically equivalent.
    static int levenshteinDistance(std::string_view a, std::string_view b);

    /// The characters of `text`, each in its canonical decomposition, so that
    /// plain equality of the pieces is canonical equivalence.
    static std::vector<std::string> canonicalCharacters(std::string_view text);
};

}  // namespace ostrelline
