/*
 * Checks how a requested speaker count is resolved against the number of embeddings, and how
 * K-means groups rows by direction. The resolver is driven by a table of requests with their
 * expected results and log lines. The clustering tests start from the seeded generator, whose
 * exact shuffle decides the initial centroids, and go on to edge cases, converged and stopped
 * runs, restarts and the slow convergence warnings. Because a seed fixes a run completely, results
 * can be compared between calls, and kmeansSlowArc can arrange its rows to suit seed 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "Ostrelline/Diarization/KMeansClustering.hpp"
#include "Ostrelline/Diarization/SpeakerCountConstraints.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
using Ints = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;
using std::nullopt;

TEST(SpeakerCountConstraints, Resolve) {
    // One request and its outcome. The first four fields go into resolve, the next three are the
    // expected result, and warning is the message expected ahead of the summary line, if there is
    // one.
    struct Case {
        std::int64_t embeddings;
        std::optional<std::int64_t> num, min, max;
        std::optional<std::int64_t> resolvedNum;
        std::int64_t resolvedMin, resolvedMax;
        const char* warning;
    };
    // Traced by row: 12 requested speakers for 10 embeddings become 10, and 0 become 1. Bounds 5
    // and 3 clamp the minimum to 3, and equal bounds then count as an exact request for 3. A
    // maximum of 4 with 2 embeddings drops to 2 but leaves a range of 1 to 2, so no exact count
    // results. Without embeddings everything resolves to 1.
    const Case cases[] = {
        {10, nullopt, nullopt, nullopt, nullopt, 1, 10, ""},
        {10, 3, nullopt, nullopt, 3, 3, 3, ""},
        {10, 12, nullopt, nullopt, 10, 10, 10, ""},
        {10, 0, nullopt, nullopt, 1, 1, 1, ""},
        {10, nullopt, 5, 3, 3, 3, 3, "minSpeakers (5) > maxSpeakers (3); clamping minSpeakers to 3"},
        {2, nullopt, nullopt, 4, nullopt, 1, 2, ""},
        {0, 4, nullopt, nullopt, 1, 1, 1, ""},
        {0, nullopt, 3, 7, 1, 1, 1, ""},
        {10, nullopt, 2, 2, 2, 2, 2, ""},
        {10, 4, 1, 9, 4, 4, 4, ""},  // the exact count wins over the bounds
    };
    velmora::testsupport::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.embeddings);
        // The capture is shared by all rows, so it is emptied for each one. Otherwise the message
        // count and front() would refer to earlier rows.
        log.clear();
        const auto r = SpeakerCountConstraints::resolve(c.embeddings, c.num, c.min, c.max);
        EXPECT_EQ(r.numSpeakers, c.resolvedNum);
        EXPECT_EQ(r.minSpeakers, c.resolvedMin);
        EXPECT_EQ(r.maxSpeakers, c.resolvedMax);
        const auto messages = log.messages("SpeakerCountConstraints");
        // Fatal, because front() and back() below need at least one message.
        ASSERT_FALSE(messages.empty());
        if (*c.warning) {
            EXPECT_EQ(messages.front(), c.warning);
        } else {
            EXPECT_EQ(messages.size(), 1u);
        }
        // With a start position of 0, rfind can match only at the beginning, so this tests the
        // prefix and leaves the numbers to the full comparison below.
        EXPECT_EQ(messages.back().rfind("Resolved constraints: numSpeakers=", 0), 0u);
    }
    // Bounds that differ, 2 and 5 within 10 embeddings, stay a range, and the unset exact count is
    // printed as nil.
    log.clear();
    (void)SpeakerCountConstraints::resolve(10, nullopt, 2, 5);
    EXPECT_EQ(log.messages("SpeakerCountConstraints"),
              std::vector<std::string>{"Resolved constraints: numSpeakers=nil, min=2, max=5"});
}

TEST(KMeansClustering, GeneratorAndShuffle) {
    KMeansClustering::SeededRNG rng(0);
    // From seed 0 the first value is just the constant added in each step. The second is that
    // value times the multiplier plus the constant, wrapped modulo 2^64 by unsigned arithmetic.
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    EXPECT_EQ(rng.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
    // A new generator, since rng has already advanced by two draws and would give another order.
    KMeansClustering::SeededRNG shuffler(0);
    Ints values = {0, 1, 2, 3};
    shuffler.shuffle(values);
    // Pins the exact order. Any change to the shuffle also changes the initial rows of each seeded
    // run, and with them the tests below that rely on a particular seed.
    EXPECT_EQ(values, (Ints{0, 1, 3, 2}));
    // Draws below a bound stay below it and are spread over it.
    KMeansClustering::SeededRNG spread(7);
    // The draw is used directly as an index, so it must lie in 0 to 2. An even spread of 300 draws
    // gives about 100 per value, which leaves the limit of 50 a wide margin.
    std::vector<int> seen(3, 0);
    for (int i = 0; i < 300; ++i) ++seen[spread.below(3)];
    for (int count : seen) EXPECT_GT(count, 50);
}

TEST(KMeansClustering, DegenerateRequests) {
    const Rows rows = {{3, 4}, {0, 2}, {1, 1}};
    // With as many clusters as rows, or more as in the request for 7, each row becomes its own
    // cluster and is returned as it came: {3, 4} keeps its length of 5.
    auto own = KMeansClustering::clusterWithCentroids(rows, 3, 100, nullopt);
    EXPECT_EQ(own.clusters, (Ints{0, 1, 2}));
    EXPECT_EQ(own.centroids, rows);  // not normalised
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 7, 100, 1).clusters, (Ints{0, 1, 2}));
    // Zero clusters still give every row a label, 0, but there is no centroid for that label to
    // index.
    auto none = KMeansClustering::clusterWithCentroids(rows, 0, 100, nullopt);
    EXPECT_EQ(none.clusters, (Ints{0, 0, 0}));
    EXPECT_TRUE(none.centroids.empty());
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 100, nullopt).clusters.empty());
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1, 100, nullopt).clusters, (Ints{0, 0}));
    // No iterations: all labels 0 and the shuffled initial rows, normalised.
    auto start = KMeansClustering::clusterWithCentroids(rows, 2, 0, 0);
    EXPECT_EQ(start.clusters, (Ints{0, 0, 0}));
    ASSERT_EQ(start.centroids.size(), 2u);
    // The rows have lengths 5, 2 and about 1.41, so a length of 1 can come only from normalising,
    // whichever row the shuffle puts first.
    EXPECT_NEAR(std::hypot(start.centroids[0][0], start.centroids[0][1]), 1.0, 1e-12);
}

TEST(KMeansClustering, SeparatedGroupsAndRestarts) {
    // Rows 0, 1, 3 point one way, rows 2, 4 another; a short row counts its missing value as 0.
    const Rows rows = {{1, 0.1}, {1, -0.1}, {0.1, 1}, {2}, {-0.1, 1}};
    // Which group gets label 0 depends on the seed, so labels are compared only with each other
    // and never with fixed numbers.
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
        const auto r = KMeansClustering::clusterWithCentroids(rows, 2, 100, seed);
        SCOPED_TRACE(seed);
        EXPECT_EQ(r.clusters[0], r.clusters[1]);
        EXPECT_EQ(r.clusters[0], r.clusters[3]);
        EXPECT_EQ(r.clusters[2], r.clusters[4]);
        EXPECT_NE(r.clusters[0], r.clusters[2]);
        const auto& a = r.centroids[static_cast<std::size_t>(r.clusters[2])];
        // Rows 2 and 4 scale to (0.1, 1) and (-0.1, 1) divided by the root of 1.01. Their mean is
        // (0, about 0.995), shorter than 1, so centroids are not normalised again after averaging.
        EXPECT_NEAR(a[0], 0.0, 1e-12);  // the mean of the two unit rows
        EXPECT_NEAR(a[1], 1 / std::sqrt(1.01), 1e-12);
    }
    // nInit 1 is one run with the base seed; more restarts keep the best.
    const auto single = KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 1, 4);
    // The last argument is the base seed, so a single restart must reproduce the plain run with
    // seed 4 label by label.
    EXPECT_EQ(single.clusters, KMeansClustering::clusterWithCentroids(rows, 2, 100, 4).clusters);
    const auto best = KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 10, 0);
    EXPECT_EQ(best.clusters[0], best.clusters[3]);
    EXPECT_NE(best.clusters[0], best.clusters[2]);
}

namespace {

/// The unit-length copy of a row of two values.
std::vector<double> kmeansUnit(const std::vector<double>& row) {
    // The row needs two values that are not both zero, as the length is a divisor.
    const double length = std::hypot(row[0], row[1]);
    return {row[0] / length, row[1] / length};
}

// Squared distance. The callers only ask which of two distances is smaller, and leaving out the
// root does not change that.
double kmeansDistance(const std::vector<double>& a, const std::vector<double>& b) {
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
}

/// 300 points along one radian of the unit circle, started from the 12
/// lowest angles: the boundaries creep one point at a time, needing more
/// than 100 updates.
Rows kmeansSlowArc() {
    constexpr std::size_t n = 300;
    Ints order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int64_t>(i);
    // Repeats the shuffle that a run with seed 0 applies to its row indices, so order[j] is the
    // row drawn at position j. Callers must therefore cluster these rows with seed 0.
    KMeansClustering::SeededRNG(0).shuffle(order);
    Rows rows(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Angles run from 0 to 299/300 radian. Storing angle j at row order[j] makes the first 12
        // rows drawn the 12 lowest angles, 0 to 11/300, crowded at one end of the arc.
        const double angle = static_cast<double>(j) / static_cast<double>(n);
        rows[static_cast<std::size_t>(order[j])] = {std::cos(angle), std::sin(angle)};
    }
    return rows;
}

}  // namespace

TEST(KMeansClustering, RowsEndNearestTheirCentroidsAndConvergedCentroidsAreTheirMeans) {
    struct Case {
        const char* name;
        Rows rows;
        std::int64_t k, maxIterations;
        // Rows of equal group share a label, rows of different groups do not; empty for a run stopped by
        // maxIterations, whose centroids are the means of the assignment before the last.
        Ints groups;
    };
    // In the second case the shuffle of four indices from seed 0 gives 0, 1, 3, 2, so both initial
    // centroids are (1, 0). The run must still end with the last row in a cluster of its own.
    const Case cases[] = {
        // Every row starts in cluster 0: the first assignment repeats nothing.
        {"one cluster", {{1, 0}, {0, 1}, {0.6, 0.8}}, 1, 100, {0, 0, 0}},
        {"both initial rows alike", {{1, 0}, {1, 0}, {1, 0}, {0, 1}}, 2, 100, {0, 0, 0, 1}},
        {"separated groups", {{1, 0.1}, {1, -0.1}, {0.1, 1}, {2, 0}, {-0.1, 1}}, 2, 100, {0, 0, 1, 0, 1}},
        {"stopped by maxIterations", kmeansSlowArc(), 12, 100, {}},
        {"stopped after one update", kmeansSlowArc(), 12, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = KMeansClustering::clusterWithCentroids(c.rows, c.k, c.maxIterations, 0);
        ASSERT_EQ(r.centroids.size(), static_cast<std::size_t>(c.k));
        ASSERT_EQ(r.clusters.size(), c.rows.size());
        // Counts the rows that have some centroid strictly nearer than their own. Ties are
        // allowed, and a row's own centroid never counts against it because its distance equals
        // own.
        std::size_t nearerAnother = 0;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const auto row = kmeansUnit(c.rows[i]);
            const double own = kmeansDistance(row, r.centroids[static_cast<std::size_t>(r.clusters[i])]);
            for (const auto& centroid : r.centroids)
                if (kmeansDistance(row, centroid) < own) {
                    ++nearerAnother;
                    break;
                }
        }
        // Holds for the stopped runs as well, since their last step is an assignment to the
        // centroids being returned.
        EXPECT_EQ(nearerAnother, 0u);
        if (c.groups.empty()) continue;
        // Compares every pair of rows, so the expected groups and the labels may use different
        // numbers as long as they split the rows alike.
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            for (std::size_t j = 0; j < c.rows.size(); ++j)
                EXPECT_EQ(c.groups[i] == c.groups[j], r.clusters[i] == r.clusters[j]) << i << " " << j;
        for (std::size_t label = 0; label < r.centroids.size(); ++label) {
            // members is a double, so the divisions below need no cast.
            double sum[2] = {0, 0}, members = 0;
            for (std::size_t i = 0; i < c.rows.size(); ++i) {
                if (static_cast<std::size_t>(r.clusters[i]) != label) continue;
                const auto row = kmeansUnit(c.rows[i]);
                sum[0] += row[0];
                sum[1] += row[1];
                ++members;
            }
            // Reported without ending the test, and skipped, because the means below would divide
            // by zero.
            if (members == 0) {
                ADD_FAILURE() << "cluster " << label << " is empty";
                continue;
            }
            // For the single cluster the unit rows (1, 0), (0, 1) and (0.6, 0.8) sum to (1.6,
            // 1.8), which gives a centroid of about (0.533, 0.6).
            EXPECT_NEAR(r.centroids[label][0], sum[0] / members, 1e-12) << label;
            EXPECT_NEAR(r.centroids[label][1], sum[1] / members, 1e-12) << label;
        }
    }
}

TEST(KMeansClustering, RestartsKeepTheRunOfLeastInertia) {
    // Five groups on the unit circle for three clusters: runs from different seeds settle in different local
    // optima, so neither the first nor the last run is the answer in general, only the best.
    Rows rows;
    const double angles[] = {0.0, 1.2, 2.4, 3.6, 4.8};
    const int sizes[] = {9, 2, 7, 3, 8};
    for (std::size_t g = 0; g < 5; ++g)
        for (int i = 0; i < sizes[g]; ++i) {
            // The largest group spans 0.08 radian, while groups start 1.2 apart, so each stays a
            // tight bundle and the runs differ only in which bundles they join.
            const double a = angles[g] + 0.01 * i;
            rows.push_back({std::cos(a), std::sin(a)});
        }
    // The sum of squared distances to the assigned centroids. The rows already have unit length,
    // so they can be compared with the centroids without normalising.
    const auto inertia = [&](const KMeansClustering::Result& r) {
        double sum = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& c = r.centroids[static_cast<std::size_t>(r.clusters[i])];
            sum += (rows[i][0] - c[0]) * (rows[i][0] - c[0]) + (rows[i][1] - c[1]) * (rows[i][1] - c[1]);
        }
        return sum;
    };
    constexpr std::int64_t restarts = 12;
    for (std::uint64_t base : {0u, 5u, 40u}) {
        SCOPED_TRACE(base);
        std::vector<double> runs;
        std::size_t best = 0;
        for (std::int64_t k = 0; k < restarts; ++k) {
            runs.push_back(inertia(KMeansClustering::clusterWithCentroids(rows, 3, 100, base + static_cast<std::uint64_t>(k))));
            // The margin keeps the earliest run when several reach the same optimum up to
            // rounding. The index is also the seed offset of that run, which is how it is repeated
            // below.
            if (runs.back() < runs[best] - 1e-12) best = runs.size() - 1;
        }
        // If every seed ended in the same optimum, keeping any run at all would pass, so the data
        // must give at least two different results.
        ASSERT_GT(*std::max_element(runs.begin(), runs.end()), runs[best] + 1e-6) << "every restart found the same optimum";
        const auto chosen = KMeansClustering::clusterWithCentroidsNInit(rows, 3, 100, restarts, base);
        // Equal labels, not just equal inertia, show that the first of the best runs was kept, as
        // a tied run may number its clusters differently.
        EXPECT_EQ(chosen.clusters, KMeansClustering::clusterWithCentroids(rows, 3, 100, base + best).clusters);
        EXPECT_NEAR(inertia(chosen), runs[best], 1e-9);
    }
}

TEST(KMeansClustering, SlowConvergenceWarnsOnEveryIterationFrom82) {
    const Rows rows = kmeansSlowArc();
    velmora::testsupport::LogCapture log;
    // The same rows, cluster count and seed as the stopped case above, so the run uses all 100
    // iterations.
    const auto r = KMeansClustering::clusterWithCentroids(rows, 12, 100, 0);
    EXPECT_EQ(r.centroids.size(), 12u);
    const auto messages = log.messages("KMeansClustering");
    // One message for each iteration from 82 to 100, both included, makes 19.
    ASSERT_EQ(messages.size(), 19u);
    EXPECT_EQ(messages.front(), "K-Means slow convergence at iteration 82");
    EXPECT_EQ(messages.back(), "K-Means slow convergence at iteration 100");
}
