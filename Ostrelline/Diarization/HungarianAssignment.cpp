// Minimum-cost one-to-one assignment (the Hungarian method) and the maximum-score form over it.
#include "Ostrelline/Diarization/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrelline::HungarianAssignment {

std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::int64_t n) {
    if (n <= 0) return {};
    const std::size_t size = static_cast<std::size_t>(n);
    constexpr std::int64_t infinity = 2305843009213693951;  // 2^61 − 1
    const auto cost = [&](std::size_t row, std::size_t column) -> std::int64_t {
        const std::size_t index = row * size + column;
        return index < costSquare.size() ? costSquare[index] : 0;
    };
    // 1-based rows and columns; p[j] is the row matched to column j, p[0]
    // the row being inserted; way[j] the previous column on the path.
    std::vector<std::int64_t> u(size + 1, 0), v(size + 1, 0), minv(size + 1);
    std::vector<std::size_t> p(size + 1, 0), way(size + 1, 0);
    std::vector<char> used(size + 1);
    for (std::size_t i = 1; i <= size; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), infinity);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            std::int64_t delta = infinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= size; ++j) {
                if (used[j]) continue;
                const std::int64_t current = cost(i0 - 1, j - 1) - u[i0] - v[j];
                if (current < minv[j]) {
                    minv[j] = current;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= size; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::int64_t> assignment(size, -1);
    for (std::size_t j = 1; j <= size; ++j) {
        if (p[j] != 0) assignment[p[j] - 1] = static_cast<std::int64_t>(j - 1);
    }
    return assignment;
}

std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    const std::size_t rows = scores.size();
    if (rows == 0) return {};
    const std::size_t columns = scores[0].size();
    if (columns == 0) return std::vector<std::int64_t>(rows, -1);

    // A value a short row lacks counts like a non-finite one.
    bool anyFinite = false;
    double largest = 0, smallest = 0;
    for (const auto& row : scores) {
        for (std::size_t j = 0; j < columns && j < row.size(); ++j) {
            const double value = row[j];
            if (!std::isfinite(value)) continue;
            if (!anyFinite) {
                largest = smallest = value;
                anyFinite = true;
            } else {
                largest = std::max(largest, value);
                smallest = std::min(smallest, value);
            }
        }
    }
    const double top = anyFinite ? largest : 0.0;
    const double fill = anyFinite ? smallest - 1 : -1.0;

    // Costs top − value in millionths, or, for a matrix whose scores span more
    // than 2^40 millionths, scaled so that its span is 2^40: the potentials
    // stay far from overflowing, and every difference the span allows still
    // counts. Halves keep the differences of extreme values finite.
    constexpr double limit = 1099511627776.0;  // 2^40
    const double halfSpan = top * 0.5 - fill * 0.5;
    const double scale = std::min(2000000.0, limit / halfSpan);  // per half
    const std::size_t m = std::max(rows, columns);
    std::vector<std::int64_t> cost(m * m, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < columns; ++j) {
            double value = j < scores[i].size() ? scores[i][j] : fill;
            if (!std::isfinite(value)) value = fill;
            cost[i * m + j] = std::llround(std::min((top * 0.5 - value * 0.5) * scale, limit));
        }
    }
    const std::vector<std::int64_t> assignment = solve(cost, static_cast<std::int64_t>(m));
    std::vector<std::int64_t> result(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        result[i] = assignment[i] < static_cast<std::int64_t>(columns) ? assignment[i] : -1;
    }
    return result;
}

}  // namespace ostrelline::HungarianAssignment
