/*
 * Checks two helpers of offline diarization on hand-worked numbers: linear resampling of a weight
 * sequence to another length, and the handling of frames that have a speaker but no votes. For the
 * latter, one function finds the runs of such frames and another picks the closest centroid for an
 * embedding. Unusable input yields an empty or absent result in these cases, not an exception.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "Ostrelline/OfflineDiarization/WeightInterpolation.hpp"
#include "Ostrelline/OfflineDiarization/ZeroVoteReembedder.hpp"

using namespace ostrelline;
using Floats = std::vector<float>;

TEST(WeightInterpolation, Resampling) {
    using WeightInterpolation::InterpolationCoefficients;
    const Floats four = {1, 2, 4, 8};
    const InterpolationCoefficients up(4, 8);
    EXPECT_EQ(up.maxInputIndex, 3);
    EXPECT_EQ(up.outputLength, 8);
    // Sample centres are aligned: output i reads position (i + 0.5) * 4 / 8 - 0.5, held within 0
    // to 3. Output 1 reads 0.25 and gives 1.25; output 0 would read -0.25 and is held at the first
    // value.
    EXPECT_EQ(up.interpolate(four), (Floats{1, 1.25f, 1.75f, 2.5f, 3.5f, 5, 7, 8}));

    const Floats eight = {0, 2, 4, 6, 8, 10, 12, 14};
    // Halving reads midway between neighbours, at 0.5, 2.5, 4.5 and 6.5.
    EXPECT_EQ(InterpolationCoefficients(8, 4).interpolate(eight), (Floats{1, 5, 9, 13}));
    EXPECT_EQ(InterpolationCoefficients(1, 5).interpolate({3}), (Floats{3, 3, 3, 3, 3}));
    EXPECT_EQ(InterpolationCoefficients(8, 8).interpolate(eight), eight);

    EXPECT_TRUE(up.interpolate({}).empty());
    EXPECT_TRUE(up.interpolate({1, 2, 3}).empty());  // not longer than maxInputIndex
    const InterpolationCoefficients none(0, 4);
    EXPECT_TRUE(none.lowerIndices.empty());
    EXPECT_TRUE(none.interpolate(four).empty());
    EXPECT_TRUE(InterpolationCoefficients(4, 0).interpolate(four).empty());
}

TEST(ZeroVoteReembedder, DetectRuns) {
    using ZeroVoteReembedder::FrameRun;
    using Runs = std::vector<FrameRun>;
    const std::vector<std::vector<double>> zeros(5, {0.0, 0.0});
    // Runs are half-open, so {0, 3} covers frames 0 to 2. At 0.5 per frame, the lone frame 4
    // measures 0.5, which is too short for a minimum of 1.0 but just enough for the 0.5 below.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1, 0, 1}, zeros, 0.5, 1.0), (Runs{{0, 3}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1, 0, 1}, zeros, 0.5, 0.5), (Runs{{0, 3}, {4, 5}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({0, 1, 1}, zeros, 0.5, 0.0), (Runs{{1, 3}}));
    // A count of 2 breaks a run just as 0 does: only frames with a count of exactly 1 qualify.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({2, 1, 1}, zeros, 0.5, 0.0), (Runs{{1, 3}}));
    // The single 0.2 excludes frame 1, while an empty row counts as having no votes.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1}, {{0, 0}, {0, 0.2}, {}}, 0.5, 0.0), (Runs{{0, 1}, {2, 3}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1}, zeros, 0.0, 0.0), Runs{});
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1, 1, 1, 1, 1}, zeros, 0.5, 0.0), (Runs{{0, 5}}));  // shorter list
}

TEST(ZeroVoteReembedder, Assignment) {
    const auto a = ZeroVoteReembedder::assignment({1, 0}, {{0, 1}, {1, 0}, {2, 0}});
    ASSERT_TRUE(a);
    // Centroids 1 and 2 both have cosine 1, since length does not matter; the tie goes to the
    // lower index.
    EXPECT_EQ(a->clusterIndex, 1);
    EXPECT_EQ(a->cosines, (std::vector<double>{0, 1, 1}));
    const auto negative = ZeroVoteReembedder::assignment({1, 0}, {{-1, 0}});
    ASSERT_TRUE(negative);
    // The best cosine may be negative: a lone opposite centroid is still chosen.
    EXPECT_EQ(negative->clusterIndex, 0);
    EXPECT_EQ(negative->cosines, std::vector<double>{-1});

    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(ZeroVoteReembedder::assignment({0, 0}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0, 0}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, nan}, {{1, 0}}));
    // One zero centroid rejects the whole request, even though the first matches perfectly.
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{1, 0}, {0, 0}}));
}
