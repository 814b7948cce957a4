/*
 * Checks how per-window speaker activity becomes timed segments. Windows are placed on a common
 * time grid by their offsets, local speakers vote for clusters, and the averaged speaker count
 * decides how many clusters a frame keeps; runs of frames then become segments named S1, S2 and so
 * on, after the cluster index plus one. Merging, dropping short segments, cutting overlaps and
 * averaging embeddings per speaker are also tested on hand-made segments. Tests of the raw cut
 * start from plain(), so that those later steps do not hide a change in it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/OfflineDiarization/OfflineReconstruction.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
using Weights = std::vector<std::vector<float>>;  // [frame][local speaker]
using Clusters = std::vector<std::vector<std::int64_t>>;
using Centroids = std::vector<std::vector<double>>;

namespace {

/// A reconstruction that keeps every segment as it is cut.
OfflineReconstruction plain() {
    // With both limits at zero no segment is too short and no gap is bridged, and overlapping
    // speakers stay uncut, so expected spans follow directly from the frame numbers.
    OfflineReconstruction r;
    r.config.embedding.minSegmentDurationSeconds = 0;
    r.config.postProcessing.minGapDurationSeconds = 0;
    r.config.postProcessing.exclusiveSegments = false;
    return r;
}

/// Windows of `frames` frames at 0.1 s per frame with three local speakers.
SegmentationOutput windows(std::vector<Weights> weights, std::vector<double> offsets, std::int64_t frames = 10) {
    SegmentationOutput s;
    // Has to be read before `weights` is moved from on the next line, or the count would come from
    // an emptied vector.
    s.numChunks = static_cast<std::int64_t>(weights.size());
    s.speakerWeights = std::move(weights);
    s.numFrames = frames;
    s.numSpeakers = 3;
    s.chunkOffsets = std::move(offsets);
    s.frameDuration = 0.1;
    return s;
}

/// One window whose frames f in [from, to) carry `active` and the others silence.
Weights frames(std::size_t count, std::size_t from, std::size_t to, std::vector<float> active) {
    // Starts all silent, so equal `from` and `to` give a window without speech.
    Weights w(count, std::vector<float>(3, 0.0f));
    for (std::size_t f = from; f < to; ++f) w[f] = active;
    return w;
}

struct Span {
    std::string speaker;
    float start, end;
};

void expectSpans(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Span>& expected) {
    // Leaves this helper on a mismatch, so the loop cannot index past the end of `segments`.
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(segments[i].speakerId, expected[i].speaker) << i;
        EXPECT_NEAR(segments[i].startTimeSeconds, expected[i].start, 1e-5) << i;
        EXPECT_NEAR(segments[i].endTimeSeconds, expected[i].end, 1e-5) << i;
    }
}

TimedSpeakerSegment segment(const char* speaker, float start, float end, float quality = 1.0f,
                            std::vector<float> embedding = {}) {
    return TimedSpeakerSegment(speaker, std::move(embedding), start, end, quality);
}

}  // namespace

TEST(OfflineReconstruction, OneWindowOneSpeaker) {
    const auto r = plain();
    // Frames 2 to 6 at 0.1 s give 0.2 to 0.7 s. Local speaker 0 belongs to cluster 0, hence S1 and
    // the first centroid as embedding; the -2 entries are local speakers without a cluster.
    const auto segments = r.buildSegments(windows({frames(10, 2, 7, {1, 0, 0})}, {0.0}), {{0, -2, -2}},
                                          {{0.5, -1}, {2, 2}}, nullptr);
    expectSpans(segments, {{"S1", 0.2f, 0.7f}});
    EXPECT_EQ(segments[0].qualityScore, 1.0f);
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{0.5f, -1}));
}

TEST(OfflineReconstruction, OffsetsAndFrameDurationsThatCannotBeRealNeitherCrashNorThrow) {
    // A non-finite offset counts as missing (window 0 then starts at 0); a grid
    // too long to hold is refused with an empty result.
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        double offset, frameDuration;
        bool segments;
    };
    // An offset of 1e19 s is finite, but at 0.1 s per frame it needs 1e20 grid frames, more than a
    // 64-bit integer holds (about 9.2e18). One second in frames of 1e-300 s overflows likewise.
    // This has to be noticed while the count is still a double.
    const Case cases[] = {
        {"+inf offset", inf, 0.1, true},           {"-inf offset", -inf, 0.1, true},
        {"NaN offset", std::nan(""), 0.1, true},   {"offset 1e300", 1e300, 0.1, false},
        {"offset 1e19", 1e19, 0.1, false},         {"+inf frame duration", 0.0, inf, false},
        {"frames of 1e-300 s", 1.0, 1e-300, false},
    };
    const auto r = plain();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto segmentation = windows({frames(10, 2, 7, {1, 0, 0})}, {c.offset});
        segmentation.frameDuration = c.frameDuration;
        std::vector<TimedSpeakerSegment> segments;
        ASSERT_NO_THROW(segments = r.buildSegments(segmentation, {{0, -2, -2}}, {{1, 0}}, nullptr));
        if (c.segments) {
            expectSpans(segments, {{"S1", 0.2f, 0.7f}});
        } else {
            EXPECT_TRUE(segments.empty());
        }
    }
}

TEST(OfflineReconstruction, VotesCountsAndActiveClusters) {
    const auto r = plain();
    const Centroids two = {{1, 0}, {0, 1}};
    struct Case {
        const char* label;
        SegmentationOutput segmentation;
        Clusters clusters;
        Centroids centroids;
        std::vector<Span> spans;
    };
    // Halves round to even, so 1.5 and 2.5 both give 2 while 0.5 gives 0; the number of centroids
    // then caps the count. Speech without a usable vote, from a missing row or from cluster 7 of
    // 2, leaves the clusters tied at zero, and the lowest index wins as S1. In the last case the
    // second window starts at 10 s, not at the 1 s its 10 frames span, so the fallback does not
    // come from the frame count.
    const Case cases[] = {
        // Windows at 0, 0.1 and 0.2 s all cover grid frame 3 with cluster 1: one speaker, mean activation 1.
        {"three windows vote for one frame",
         windows({frames(10, 3, 4, {1, 0, 0}), frames(10, 2, 3, {1, 0, 0}), frames(10, 1, 2, {1, 0, 0})}, {0.0, 0.1, 0.2}),
         {{1, -2, -2}, {1, -2, -2}, {1, -2, -2}}, two, {{"S2", 0.3f, 0.4f}}},
        {"1.5 speakers round to 2", windows({frames(10, 0, 4, {1, 0.5f, 0})}, {0.0}), {{0, 1, -2}}, two,
         {{"S1", 0.0f, 0.4f}, {"S2", 0.0f, 0.4f}}},
        {"2.5 speakers round to 2, the two strongest",
         windows({frames(10, 0, 4, {1, 0.5f, 1})}, {0.0}), {{0, 1, 2}}, {{1, 0}, {0, 1}, {1, 1}},
         {{"S1", 0.0f, 0.4f}, {"S3", 0.0f, 0.4f}}},
        {"0.5 speakers round to 0", windows({frames(10, 0, 4, {0.5f, 0, 0})}, {0.0}), {{0, -2, -2}}, two, {}},
        {"two clusters cap three speakers at two", windows({frames(10, 0, 4, {1, 1, 1})}, {0.0}), {{0, 1, -2}}, two,
         {{"S1", 0.0f, 0.4f}, {"S2", 0.0f, 0.4f}}},
        {"a window without a cluster row falls to cluster 0",
         windows({frames(10, 5, 8, {0, 1, 0})}, {0.0}), {}, two, {{"S1", 0.5f, 0.8f}}},
        {"clusters outside the centroids vote for nothing", windows({frames(10, 5, 8, {1, 0, 0})}, {0.0}), {{7, -2, -2}},
         two, {{"S1", 0.5f, 0.8f}}},
        {"a missing offset falls back to the window duration",
         windows({frames(10, 0, 0, {1, 0, 0}), frames(10, 0, 2, {1, 0, 0})}, {0.0}), {{0, -2, -2}, {1, -2, -2}}, two,
         {{"S2", 10.0f, 10.2f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto segments = r.buildSegments(c.segmentation, c.clusters, c.centroids, nullptr);
        expectSpans(segments, c.spans);
    }
    // Where cluster 0 is absent from the votes, a zero-vote frame's quality is 0.
    const auto fallback = r.buildSegments(windows({frames(10, 5, 8, {0, 1, 0})}, {0.0}), {}, two, nullptr);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].qualityScore, 0.0f);

    SegmentationOutput degenerate = windows({frames(10, 0, 4, {1, 0, 0})}, {0.0});
    // A zero or negative frame duration gives no usable grid, so the result has to be empty.
    degenerate.frameDuration = 0;
    EXPECT_TRUE(r.buildSegments(degenerate, {{0, -2, -2}}, two, nullptr).empty());
    degenerate.frameDuration = -0.1;
    EXPECT_TRUE(r.buildSegments(degenerate, {{0, -2, -2}}, two, nullptr).empty());
    EXPECT_TRUE(r.buildSegments(SegmentationOutput{}, {}, two, nullptr).empty());
}

TEST(OfflineReconstruction, MergeSanitizeAndExclusiveCut) {
    auto r = plain();
    // The input is out of order: it has to be sorted by start before the 0.05 s gap, within the
    // 0.1 s allowed, can be seen.
    expectSpans(r.mergeSegments({segment("S1", 1.05f, 2), segment("S1", 0, 1)}, 0.1), {{"S1", 0, 2}});
    // S2 comes between the two S1 segments in time order, so they stay apart although their gap is
    // again 0.05 s.
    expectSpans(r.mergeSegments({segment("S1", 0, 1), segment("S2", 1.0f, 1.5f), segment("S1", 1.05f, 2)}, 0.1),
                {{"S1", 0, 1}, {"S2", 1.0f, 1.5f}, {"S1", 1.05f, 2}});
    const auto weighted = r.mergeSegments({segment("S1", 0, 1, 1.0f), segment("S1", 1, 4, 0.2f)}, 0.0);
    ASSERT_EQ(weighted.size(), 1u);
    EXPECT_NEAR(weighted[0].qualityScore, 0.4f, 1e-6);  // (1 × 1 + 3 × 0.2) / 4
    EXPECT_TRUE(r.mergeSegments({}, 0.1).empty());

    r.config.embedding.minSegmentDurationSeconds = 1.0;
    // The minimum is inclusive: exactly 1 s stays and 0.999 s goes.
    expectSpans(r.sanitize({segment("S1", 0, 1), segment("S2", 2, 2.999f)}), {{"S1", 0, 1}});
    r.config.embedding.minSegmentDurationSeconds = 0;
    // This second minimum drops short segments even when the embedding minimum is 0.
    r.config.segmentation.minDurationOn = 0.5;
    expectSpans(r.sanitize({segment("S1", 0, 0.4f), segment("S2", 1, 1.5f)}), {{"S2", 1, 1.5f}});

    r.config.segmentation.minDurationOn = 0;
    r.config.embedding.minSegmentDurationSeconds = 1.0;
    r.config.postProcessing.exclusiveSegments = true;
    // S1 starts first and keeps its full span. S2 loses 5 to 10 s, and its quality shrinks to the
    // share that is left: 1.0 × (12 − 10) / (12 − 5) = 2/7. The remaining 2 s still pass the 1 s
    // minimum.
    const auto cut = r.sanitize({segment("S2", 5, 12, 1.0f), segment("S1", 0, 10, 0.8f)});
    expectSpans(cut, {{"S1", 0, 10}, {"S2", 10, 12}});
    EXPECT_EQ(cut[0].qualityScore, 0.8f);
    EXPECT_NEAR(cut[1].qualityScore, 2.0f / 7.0f, 1e-6);
    // S2 lies wholly inside S1, so the cut leaves nothing of it.
    expectSpans(r.sanitize({segment("S1", 0, 10, 0.8f), segment("S2", 2, 9)}), {{"S1", 0, 10}});

    // The default configuration: merge within 0.1 s, drop below 1 s, exclusive.
    const OfflineReconstruction defaults;
    // The 12 active frames last 1.2 s and pass the 1 s minimum; the second window is silent and
    // adds no segment.
    const auto segments = defaults.buildSegments(
        windows({frames(40, 0, 12, {1, 0, 0}), frames(40, 0, 0, {0, 0, 0})}, {0.0, 4.0}, 40), {{0, -2, -2}, {0, -2, -2}},
        {{1, 0}}, nullptr);
    expectSpans(segments, {{"S1", 0, 1.2f}});
    // Merged segments get ids of their own.
    EXPECT_NE(weighted[0].id, segment("S1", 0, 1).id);
}

TEST(OfflineReconstruction, SpeakerDatabase) {
    velmora::testsupport::LogCapture log;
    const OfflineReconstruction r;
    // The mean of {1, 3} and {3, 5} is {2, 4}. A speaker's first embedding fixes the length, so
    // the later {9} is left out and logged.
    const auto database = r.buildSpeakerDatabase({segment("S1", 0, 1, 1, {1, 3}), segment("S2", 1, 2, 1, {7}),
                                                  segment("S1", 2, 3, 1, {3, 5}), segment("S1", 3, 4, 1, {9})});
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4}));
    EXPECT_EQ(database.at("S2"), std::vector<float>{7});
    EXPECT_EQ(log.messages("OfflineReconstruction"),
              std::vector<std::string>{"Skipping an embedding of S1 with 1 values; the speaker's first has 2"});
    EXPECT_TRUE(r.buildSpeakerDatabase({}).empty());
}

TEST(OfflineReconstruction, ZeroVoteFramesReembedded) {
    velmora::testsupport::LogCapture log;
    auto r = plain();
    r.config.zeroVoteReembed.enabled = true;
    r.config.zeroVoteReembed.minDurationSeconds = 0.2;
    // Local speaker 1 has no cluster: frames 10 … 29 hold one speaker and no vote.
    const auto segmentation = windows({frames(40, 10, 30, {0, 1, 0})}, {0.0}, 40);
    std::vector<std::pair<double, double>> asked;
    const Centroids centroids = {{1, 0}, {0, 1}};
    // Records the spans it is asked for, so the test can check that the run is requested once as a
    // whole and not frame by frame.
    const auto second = [&](double start, double end) -> std::optional<std::vector<float>> {
        asked.emplace_back(start, end);
        return std::vector<float>{0.1f, 2};
    };
    // The length of {0.1, 2} is about 2.002, so its cosines are 0.1 / 2.002 ≈ 0.050 with {1, 0}
    // and 2 / 2.002 ≈ 0.999 with {0, 1}. Cluster 1 wins, and S2 replaces the tie-break choice S1.
    expectSpans(r.buildSegments(segmentation, {{0, -2, -2}}, centroids, second), {{"S2", 1.0f, 3.0f}});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NEAR(asked[0].first, 1.0, 1e-12);
    EXPECT_NEAR(asked[0].second, 3.0, 1e-12);
    // The literal is split because a hex escape takes in all hex digits that follow: unbroken, the
    // 3 of 3.00 would become part of \x93.
    EXPECT_EQ(log.messages("OfflineReconstruction").back(),
              "Zero-vote re-embed [1.00s\xE2\x80\x93" "3.00s]: assigned S2 (cosines [0.050, 0.999])");

    log.clear();
    // An empty optional stands for a failed embedding; the run then keeps its tie-break cluster
    // and is not dropped.
    const auto failing = [](double, double) -> std::optional<std::vector<float>> { return std::nullopt; };
    expectSpans(r.buildSegments(segmentation, {{0, -2, -2}}, centroids, failing), {{"S1", 1.0f, 3.0f}});
    EXPECT_EQ(log.messages("OfflineReconstruction").back(),
              "Zero-vote re-embed [1.00s\xE2\x80\x93" "3.00s]: embedding failed; keeping tie-break assignment");

    // Switched off, the run keeps the tie-break cluster without asking.
    r.config.zeroVoteReembed.enabled = false;
    // Forgets the earlier request, so the last check can tell that no new one was made.
    asked.clear();
    expectSpans(r.buildSegments(segmentation, {{0, -2, -2}}, centroids, second), {{"S1", 1.0f, 3.0f}});
    EXPECT_TRUE(asked.empty());
}
