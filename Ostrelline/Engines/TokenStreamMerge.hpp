#pragma once

#include <vector>

namespace ostrelline {

/// Joins the token lists of two overlapping windows: the longest run common
/// to the last `windowTokens` tokens of `prefix` and the first `windowTokens`
/// of `suffix` (the first met, scanning prefix positions outside and suffix
/// positions inside) marks the seam. With a run of at least `minMatch`
/// tokens the result is all of `prefix` followed by `suffix` after the run's
/// end; otherwise the plain concatenation. An empty list gives the other one.
std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix, int windowTokens,
                                   int minMatch);

}  // namespace ostrelline
