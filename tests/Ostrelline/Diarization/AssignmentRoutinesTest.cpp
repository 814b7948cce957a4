/*
 * Checks three routines that match rows to columns: an integer solver for the least cost of a
 * square matrix, a version for the greatest total score that takes rectangular and incomplete
 * input, and a cluster assignment that works window by window. The solver is checked against
 * worked examples and an exhaustive search, the other two against tables. A row left without a
 * column is -1 in the score version but -2 in the cluster version, so callers cannot treat the two
 * markers alike.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "Ostrelline/Diarization/ConstrainedClusterAssignment.hpp"
#include "Ostrelline/Diarization/HungarianAssignment.hpp"

using namespace ostrelline;
using Ints = std::vector<std::int64_t>;
using Scores = std::vector<std::vector<double>>;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

/// The least total cost over every permutation.
std::int64_t bruteForceCost(const Ints& cost, std::size_t n) {
    std::vector<std::size_t> perm(n);
    // next_permutation reaches all n! orders only when it starts from the sorted one.
    std::iota(perm.begin(), perm.end(), 0);
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    do {
        std::int64_t total = 0;
        // Costs are stored row by row; perm[i] is the column given to row i.
        for (std::size_t i = 0; i < n; ++i) total += cost[i * n + perm[i]];
        best = std::min(best, total);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}
}  // namespace

// The answer lists the column for each row. In the 3 by 3 example, columns 1, 0, 2 cost 1 + 2 + 2
// = 5; with negative costs, -3 + 0 beats 5 + 7.
TEST(HungarianAssignment, Solve) {
    EXPECT_EQ(HungarianAssignment::solve({}, 0), Ints{});
    EXPECT_EQ(HungarianAssignment::solve({42}, 1), Ints{0});
    EXPECT_EQ(HungarianAssignment::solve({4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (Ints{1, 0, 2}));
    EXPECT_EQ(HungarianAssignment::solve({1, 1, 1, 1}, 2), (Ints{0, 1}));  // ties: the lowest column
    EXPECT_EQ(HungarianAssignment::solve({5, -3, 0, 7}, 2), (Ints{1, 0}));

    // Against every permutation, with costs up to the saturation of scaled scores.
    std::mt19937_64 rng(3);
    for (std::size_t n = 2; n <= 6; ++n) {
        for (int trial = 0; trial < 20; ++trial) {
            Ints cost(n * n);
            for (auto& c : cost) c = static_cast<std::int64_t>(rng() % (std::uint64_t{1} << 40));
            const Ints a = HungarianAssignment::solve(cost, static_cast<std::int64_t>(n));
            // Sorting a copy shows that each column occurs exactly once. This must hold before the
            // entries of a are used as indices below.
            Ints sorted = a;
            std::sort(sorted.begin(), sorted.end());
            Ints identity(n);
            std::iota(identity.begin(), identity.end(), 0);
            ASSERT_EQ(sorted, identity);
            std::int64_t total = 0;
            for (std::size_t i = 0; i < n; ++i) total += cost[i * n + static_cast<std::size_t>(a[i])];
            // Totals are compared, not assignments, because several permutations may share the
            // least cost.
            ASSERT_EQ(total, bruteForceCost(cost, n)) << "n " << n;
        }
    }
}

TEST(HungarianAssignment, MaxScoreAssignment) {
    struct Case {
        const char* label;
        Scores scores;
        Ints assignment;
    };
    // The total counts, not each row's own best: 0.8 + 0.7 = 1.5 beats 0.9 + 0.1 = 1.0. With more
    // rows than columns, the row that adds least gets -1. A matrix without any finite score is
    // still assigned, in column order.
    const Case cases[] = {
        {"empty", {}, {}},
        {"no columns", {{}, {}}, {-1, -1}},
        {"total 1.5 beats 1.0", {{0.9, 0.8}, {0.7, 0.1}}, {1, 0}},
        {"three rows, two columns", {{0.9, 0.1}, {0.8, 0.2}, {0.1, 0.95}}, {0, -1, 1}},
        {"one row, three columns", {{0.2, 0.7, 0.5}}, {1}},
        {"one row, tied columns", {{0.2, 0.7, 0.7}}, {1}},
        {"NaN never preferred", {{kNaN, 0.1}}, {1}},
        {"infinity counts as missing", {{kInf, -5.0}}, {1}},
        {"nothing finite", {{kNaN, kNaN}, {kNaN, kNaN}}, {0, 1}},
        {"a short row's missing values score lowest", {{0.5, 0.9}, {0.95}}, {1, 0}},
        {"differences below half a millionth are ties", {{0.5, 0.5000004}}, {0}},
        {"huge spreads", {{1e300, -1e300}, {-1e300, 1e300}}, {0, 1}},
        {"the widest spread", {{-1.7e308, 1.7e308}, {1.7e308, -1.7e308}}, {1, 0}},
        // -4e6 against -1e7: scores millions apart do not tie.
        {"millions apart", {{0, -2e6}, {-2e6, -1e7}}, {1, 0}},
        {"millions apart, small differences kept", {{3e6, 3e6 + 0.01}, {0, 0}}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(HungarianAssignment::maxScoreAssignment(c.scores), c.assignment);
    }
}

// Rows of one window must take different clusters, while rows of different windows may share one.
// In the interleaved case, window 5 owns rows 0 and 2 and picks 0.9 + 0.3 over 0.1 + 0.7, giving
// clusters 1 and 0. The result is as long as the longer input, and entries without a partner get
// -2.
TEST(ConstrainedClusterAssignment, OneClusterPerLocalSpeakerOfAWindow) {
    struct Case {
        const char* label;
        Scores scores;
        Ints windows;
        Ints clusters;
    };
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"two speakers of one window preferring cluster 0", {{0.9, 0.6}, {0.8, 0.1}}, {0, 0}, {1, 0}},
        {"alone in its window: its best cluster", {{0.9, 0.6}, {0.8, 0.1}}, {0, 1}, {0, 0}},
        {"more speakers than clusters", {{0.9, 0.1}, {0.8, 0.2}, {0.1, 0.7}}, {3, 3, 3}, {0, -2, 1}},
        {"windows interleaved", {{0.1, 0.9}, {0.2, 0.8}, {0.3, 0.7}, {0.9, 0.1}}, {5, 2, 5, 2}, {1, 1, 0, 0}},
        {"more windows than score rows", {{0.1, 0.9}}, {0, 0, 1}, {1, -2, -2}},
        {"more score rows than windows", {{0.1, 0.9}, {0.9, 0.1}}, {4}, {1, -2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ConstrainedClusterAssignment::assign(c.scores, c.windows), c.clusters);
    }
}
