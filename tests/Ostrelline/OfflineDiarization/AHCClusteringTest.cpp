/*
 * Checks grouping embedding rows by direction: rows are scaled to unit length, linked into a
 * dendrogram, cut at a distance threshold and numbered by first appearance. The cut, the
 * renumbering and the scaling are tested alone first, on small hand-worked inputs. The later tests
 * run the whole path through cluster, including its log messages, a failing linkage and a larger
 * random set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "Ostrelline/OfflineDiarization/AHCClustering.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
using Labels = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// A linkage row is four numbers: two children, the merge height and the merged size. Ids below the
// leaf count are leaves, and count + i is the node made by row i, so with three leaves the first
// merge is node 3.
TEST(AHCClustering, DendrogramCuts) {
    struct Case {
        const char* label;
        std::vector<double> linkage;
        std::int64_t count;
        double threshold;
        Labels raw, remapped;
    };
    // Raw labels follow the walk, which takes the right child first. In "nothing" the root joins 2
    // and 3, so node 3 is opened first: its right leaf 1 gets 0, leaf 0 gets 1, and leaf 2 comes
    // last with 2. Remapping then gives {0, 1, 2}.
    const Case cases[] = {
        {"right subtree first", {1, 2, 0.1, 2, 0, 3, 0.9, 3}, 3, 0.5, {1, 0, 0}, {0, 1, 1}},
        {"cut between the two merges", {0, 1, 1.0, 2, 2, 3, 1.5, 3}, 3, 1.2, {0, 0, 1}, {0, 0, 1}},
        {"the threshold equal to a height merges", {0, 1, 1.0, 2, 2, 3, 1.5, 3}, 3, 1.0, {0, 0, 1}, {0, 0, 1}},
        {"everything", {0, 1, 1.0, 2, 2, 3, 1.5, 3}, 3, 2.0, {0, 0, 0}, {0, 0, 0}},
        {"nothing", {0, 1, 1.0, 2, 2, 3, 1.5, 3}, 3, 0.0, {1, 0, 2}, {0, 1, 2}},
        // Centroid linkage is not monotone: a low top merge takes a higher one inside it.
        {"a subtree within the threshold is one cluster", {0, 1, 0.9, 2, 2, 3, 0.4, 3}, 3, 0.5, {0, 0, 0}, {0, 0, 0}},
        {"one leaf", {}, 1, 0.5, {0}, {0}},
        {"no leaves", {}, 0, 0.5, {}, {}},
        {"children out of range leave leaves to the tail", {7, -3, 0.9, 2}, 2, 0.5, {0, 1}, {0, 1}},
        {"a missing row: the leaves get their own labels", {0, 1, 0.2, 2}, 3, 0.5, {1, 2, 3}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Labels raw = ahc::assignmentsFromDendrogram(c.linkage, c.count, c.threshold);
        EXPECT_EQ(raw, c.raw);
        EXPECT_EQ(ahc::remapClusterIds(raw), c.remapped);
    }
    // New ids are handed out in order of first sight, not by size of the old id: 5 becomes 0, 2
    // becomes 1 and 9 becomes 2.
    EXPECT_EQ(ahc::remapClusterIds({5, 5, 2, 9, 2}), (Labels{0, 0, 1, 2, 1}));
}

TEST(AHCClustering, NormalisedFeatures) {
    // The result is one row-major array of 4 rows by 2 values. Row {3, 4} has length 5, giving 0.6
    // and 0.8; the zero row stays zero instead of being divided by its length.
    const std::vector<double> flat = ahc::normalizeFeatures({{3, 4}, {0, 0}, {kNaN, 1}, {2}}, 2);
    ASSERT_EQ(flat.size(), 8u);
    EXPECT_DOUBLE_EQ(flat[0], 0.6);
    EXPECT_DOUBLE_EQ(flat[1], 0.8);
    EXPECT_EQ(flat[2], 0.0);
    EXPECT_EQ(flat[3], 0.0);
    EXPECT_TRUE(std::isnan(flat[4]));  // the scale of a NaN row is 0
    EXPECT_EQ(flat[5], 0.0);
    EXPECT_EQ(flat[6], 1.0);  // the short row counts its missing value as 0
    EXPECT_EQ(flat[7], 0.0);
}

TEST(AHCClustering, ClustersAndThresholds) {
    velmora::testsupport::LogCapture log;
    const AHCClustering ahc;
    EXPECT_EQ(ahc.logger.category(), "OfflineAHC");
    EXPECT_EQ(ahc.cluster({}, 0.6), Labels{});
    EXPECT_EQ(ahc.cluster({{1, 2}}, 0.6), Labels{0});
    // An empty first row puts every row in cluster 0, even though the others hold values.
    EXPECT_EQ(ahc.cluster({{}, {1}, {2}}, 0.6), (Labels{0, 0, 0}));

    // Directions: 0 and 1 identical, 2 close to them, 3 and 4 far away.
    const Rows rows = {{1, 0}, {2, 0}, {1, 0.1}, {0, 1}, {-0.1, 3}};
    struct Case {
        double threshold;
        Labels labels;
        const char* warning;  // "" for none
    };
    // Rows 0 and 1 both scale to {1, 0}, so they merge even at threshold 0, where row 2 already
    // stands alone. Out-of-range thresholds give the labels of the nearest limit, and NaN gives
    // those of 0.
    const Case cases[] = {
        {0.6, {0, 0, 0, 1, 1}, ""},
        {2.0, {0, 0, 0, 0, 0}, ""},
        {3.0, {0, 0, 0, 0, 0}, "Clustering threshold 3.0 outside [0, 2]; clamping"},
        {0.0, {0, 0, 1, 2, 3}, ""},
        {-1.0, {0, 0, 1, 2, 3}, "Clustering threshold -1.0 outside [0, 2]; clamping"},
        {kNaN, {0, 0, 1, 2, 3}, "Clustering threshold is NaN; disabling AHC merging"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        // Without this a warning from an earlier case would be counted against the next one.
        log.clear();
        EXPECT_EQ(ahc.cluster(rows, c.threshold), c.labels);
        const auto messages = log.messages("OfflineAHC");
        if (*c.warning == '\0') {
            EXPECT_TRUE(messages.empty());
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{c.warning});
        }
    }
}

TEST(AHCClustering, LinkageFailureGivesOneClusterPerRow) {
    velmora::testsupport::LogCapture log;
    const AHCClustering ahc;
    // Rows 0 and 2 are identical, yet stay apart: the NaN fails the linkage as a whole, and the
    // fallback merges nothing.
    EXPECT_EQ(ahc.cluster({{1, 0}, {1, kNaN}, {1, 0}}, 0.6), (Labels{0, 1, 2}));
    ASSERT_EQ(log.messages("OfflineAHC"), std::vector<std::string>{"fastcluster failed with status 5"});
    EXPECT_EQ(log.records().back().level, platform::os::LogLevel::error);
}

TEST(AHCClustering, SpeakersAroundFourCentres) {
    // The fixed seed repeats the engine's sequence, but the standard leaves the normal
    // distribution's algorithm open, so the values can differ between standard libraries.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    Rows centres(4, std::vector<double>(32));
    for (auto& c : centres)
        for (auto& v : c) v = normal(rng);
    Rows rows;
    Labels speaker;
    for (int i = 0; i < 120; ++i) {
        // The speakers start 0, 3, 2, 1, 0, 0, so their ids are not in order of first appearance
        // and must be remapped before the comparison.
        const std::size_t s = (i * 7 + i / 5) % 4;
        std::vector<double> row = centres[s];
        // Noise of 0.2 against centre values of spread 1 leaves scaled rows of one speaker roughly
        // 0.28 apart and those of different speakers about 1.4, on either side of the 0.6
        // threshold.
        for (auto& v : row) v += 0.2 * normal(rng);
        rows.push_back(row);
        speaker.push_back(static_cast<std::int64_t>(s));
    }
    const Labels labels = AHCClustering{}.cluster(rows, 0.6);
    // The same partition as the speakers, numbered by first appearance.
    EXPECT_EQ(labels, ahc::remapClusterIds(speaker));
}
