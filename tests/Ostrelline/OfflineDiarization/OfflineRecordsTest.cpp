/*
 * Checks two counts read from a hand-filled VBxOutput: the active one comes from the weights in
 * pi, or numClusters when there are none, and the assigned one from the distinct columns that win
 * rows of gamma, or the active count when no row holds a value.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Ostrelline/OfflineDiarization/VBxOutput.hpp"

using namespace ostrelline;

TEST(VBxOutput, ClusterCounts) {
    struct Case {
        const char* label;
        std::vector<std::vector<double>> gamma;
        std::vector<double> pi;
        std::int64_t numClusters;
        std::int64_t active, assigned;
    };
    const Case cases[] = {
        {"one zero weight", {}, {0.5, 0.5, 0.0}, 3, 2, 2},
        {"the epsilon itself is not active", {}, {0.0, 1e-7}, 2, 0, 0},
        {"no weights: numClusters", {}, {}, 4, 4, 4},
        {"two winning columns", {{0.3, 0.7}, {0.9, 0.1}, {0.2, 0.8}}, {0.4, 0.6}, 2, 2, 2},
        {"column 0 wins ties", {{0.5, 0.5}, {0.5, 0.5}}, {0.5, 0.5}, 2, 2, 1},
        {"no rows: falls back to the active count", {}, {0.6, 0.4}, 2, 2, 2},
        {"empty rows are skipped", {{}, {0.1, 0.2, 0.7}, {}}, {0.2, 0.3, 0.5}, 3, 3, 1},
        {"only empty rows", {{}, {}}, {0.2, 0.8}, 2, 2, 2},
        {"a one-value row is won by column 0", {{0.4}, {0.1, 0.9}}, {0.5, 0.5}, 2, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // In the "two winning columns" case the rows are won by columns 1, 0 and 1, which makes
        // two distinct winners.
        VBxOutput output{.gamma = c.gamma, .pi = c.pi, .numClusters = c.numClusters};
        EXPECT_EQ(output.activeClusterCount(), c.active);
        EXPECT_EQ(output.assignedClusterCount(), c.assigned);
        // Neither field is set above, so both must still hold their defaults after counting.
        EXPECT_FALSE(output.wasAdjusted);
        EXPECT_FALSE(output.originalClusterCount);
    }
}
