#pragma once

#include <cstdint>
#include <vector>

namespace ostrelline {

/// Minimum-cost one-to-one assignment.
namespace HungarianAssignment {

/// The column of each row for the square cost matrix `costSquare` (n·n
/// values, row-major) with the least total cost; among equal reduced costs
/// the lowest column wins. Missing entries of a short matrix count as 0.
/// Costs must stay small enough that no potential overflows (below 2^40 is safe).
std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::int64_t n);

/// The column of each row with the largest total score, −1 for a row left
/// over when there are more rows than columns. The first row fixes the
/// column count. NaN, infinite and missing values score below every real
/// score. Scores closer than half a millionth count as equal; where the
/// finite scores span s ≥ 1.1e6 or so, closer than (s + 1) × 2^-41.
std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);

}  // namespace HungarianAssignment

}  // namespace ostrelline
