#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace ostrelline {

/// A run of `length` matching elements starting at `leftStartIndex` in the
/// previous list and `rightStartIndex` in the current one.
struct SequenceMatch {
    int leftStartIndex = 0;
    int rightStartIndex = 0;
    int length = 0;
    bool operator==(const SequenceMatch&) const = default;
};

/// Bounded searches for the overlap of two token lists.
namespace SequenceMatcher {

namespace detail {
template <class T, class Matcher>
bool runsMatch(const std::vector<T>& a, std::size_t aStart, const std::vector<T>& b, std::size_t bStart,
               std::size_t length, Matcher& matcher) {
    for (std::size_t i = 0; i < length; ++i) {
        if (!matcher(a[aStart + i], b[bStart + i])) return false;
    }
    return true;
}
}  // namespace detail

/// The longest L (2 <= L <= maxOverlap) for which the last L elements of
/// `previous` match the first L of `current`; a one-element overlap is never
/// reported.
template <class T, class Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous,
                                                   const std::vector<T>& current, int maxOverlap,
                                                   Matcher matcher) {
    const int a = std::min(static_cast<int>(previous.size()), maxOverlap);
    const int b = std::min(static_cast<int>(current.size()), maxOverlap);
    if (a <= 1 || b <= 1) return std::nullopt;
    const int p = static_cast<int>(previous.size());
    for (int length = std::min(a, b); length >= 2; --length) {
        if (detail::runsMatch(previous, static_cast<std::size_t>(p - length), current, 0,
                              static_cast<std::size_t>(length), matcher)) {
            return SequenceMatch{p - length, 0, length};
        }
    }
    return std::nullopt;
}

/// The longest run (at least 2) shared by the last `maxSearchLength`
/// elements of `previous` and a window of `current` starting within its
/// first `boundarySearchFrames` positions; then the earliest window in
/// `previous`, then the earliest start in `current`.
template <class T, class Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous,
                                                       const std::vector<T>& current, int maxSearchLength,
                                                       int boundarySearchFrames, Matcher matcher) {
    const int p = static_cast<int>(previous.size());
    const int c = static_cast<int>(current.size());
    if (p <= 1 || c <= 1) return std::nullopt;
    for (int length = std::min(c, maxSearchLength); length >= 2; --length) {
        for (int j = std::max(p - maxSearchLength, 0); j <= p - length; ++j) {
            const int starts = std::min(c - length + 1, boundarySearchFrames);
            for (int k = 0; k < starts; ++k) {
                if (detail::runsMatch(previous, static_cast<std::size_t>(j), current,
                                      static_cast<std::size_t>(k), static_cast<std::size_t>(length),
                                      matcher)) {
                    return SequenceMatch{j, k, length};
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace SequenceMatcher

}  // namespace ostrelline
