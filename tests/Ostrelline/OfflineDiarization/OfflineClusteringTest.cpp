// The clustering stage: training rows, centroids, assignment, the slot table, chunk embeddings, timings, the stage
// through the manager on hand-made records, and the embeddings export file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Ostrelline/OfflineDiarization/OfflineClustering.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
using namespace ostrelline::offlinetest;
namespace fs = std::filesystem;
namespace oc = ostrelline::OfflineClustering;
using velmora::testsupport::LogCapture;
using Rows = oc::Rows;
using Labels = std::vector<std::int64_t>;

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

/// A 256-value embedding pointing along `axis`, with `tilt` on axis 10.
std::vector<float> along(std::size_t axis, float tilt = 0.0f) {
    // The base vector is a unit vector, so embeddings on different axes are orthogonal and clearly
    // two voices, while a small tilt keeps two embeddings of one voice close without making them
    // identical.
    std::vector<float> v(256, 0.0f);
    v[axis] = 1.0f;
    // A NaN or infinite tilt spoils just this one value, which is enough for the whole row to
    // count as not finite.
    v[10] += tilt;
    return v;
}

// Builds the embedding of one local speaker in one window. Its times run from `chunk` to `chunk +
// 1` seconds and its frames from 0 to 9, which matches the one-second, ten-frame windows that
// `windows()` lays out.
TimedEmbedding timed(std::int64_t chunk, std::int64_t speaker, std::vector<float> embedding) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.startFrame = 0;
    e.endFrame = 9;
    e.startTime = double(chunk);
    e.endTime = double(chunk) + 1.0;
    e.frameWeights = std::vector<float>(10, 1.0f);
    // The first 128 values stand in for the rho vector. They must be copied before `embedding` is
    // moved from below, and the embedding must hold at least 128 values.
    e.rho128.assign(embedding.begin(), embedding.begin() + 128);
    // Non-finite values become 0 here, so a NaN embedding differs from a usable one in
    // `embedding256` alone; the tests of the training filter depend on that.
    for (double& x : e.rho128) x = std::isfinite(x) ? x : 0.0;
    e.embedding256 = std::move(embedding);
    return e;
}

/// `chunks` one-second windows of 10 frames, local speaker s active in
/// window c when `active[c][s]`.
SegmentationOutput windows(const std::vector<std::vector<bool>>& active) {
    SegmentationOutput s;
    s.numChunks = static_cast<std::int64_t>(active.size());
    s.numFrames = 10;
    s.numSpeakers = 3;
    // Ten frames of 0.1 s fill one second, and window c starts at c seconds, so these windows
    // touch without overlapping.
    s.frameDuration = 0.1;
    for (std::size_t c = 0; c < active.size(); ++c) {
        std::vector<std::vector<float>> weights(10, std::vector<float>(3, 0.0f));
        for (auto& frame : weights) {
            // A row of `active` may name at most three speakers, the width of a frame; a shorter
            // row leaves the remaining speakers at 0.
            for (std::size_t sp = 0; sp < active[c].size(); ++sp) frame[sp] = active[c][sp] ? 1.0f : 0.0f;
        }
        s.speakerWeights.push_back(weights);
        // The log probabilities are the same for all seven classes, so they favour none of them;
        // who speaks is told by the weights alone.
        s.logProbs.push_back(std::vector<std::vector<float>>(10, std::vector<float>(7, -1.0f)));
        s.chunkOffsets.push_back(double(c));
    }
    return s;
}

std::vector<std::string> speakerIds(const DiarizationResult& result) {
    std::vector<std::string> ids;
    // `chunkEmbeddings` is dereferenced unchecked, so the result must come from a run with
    // `exposeChunkEmbeddings` on, as `run()` below sees to. The ids keep the order of the
    // embeddings put in.
    for (const auto& e : *result.chunkEmbeddings) ids.push_back(e.speakerId);
    return ids;
}

}  // namespace

TEST(OfflineClusteringSteps, TrainingRowsAreTheFiniteOnes) {
    const std::vector<TimedEmbedding> mixed = {timed(0, 0, along(1)), timed(0, 1, along(2, kNaNf)),
                                               timed(1, 0, along(3, std::numeric_limits<float>::infinity())),
                                               timed(1, 1, along(4))};
    // Rows 1 and 2 carry a NaN and an infinity, so the indices left are 0 and 3. They index the
    // input, not a compacted list.
    EXPECT_EQ(oc::selectTrainingEmbeddings(mixed), (std::vector<std::size_t>{0, 3}));
    const std::vector<TimedEmbedding> none = {timed(0, 0, along(1, kNaNf)), timed(0, 1, along(2, kNaNf))};
    // With no finite row at all, the selection falls back to every index instead of returning
    // none, so a non-empty input never leaves the training empty.
    EXPECT_EQ(oc::selectTrainingEmbeddings(none), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(oc::selectTrainingEmbeddings({}).empty());
}

TEST(OfflineClusteringSteps, Centroids) {
    const Rows rows = {{1, 0}, {3, 0}, {0, 2}};
    VBxOutput adjusted;
    adjusted.wasAdjusted = true;
    // Centroids of an adjusted output are taken as they are. Weighting the rows by `gamma` would
    // give {4/3, 2/3} here, so {9, 9} shows that no mean was computed.
    adjusted.centroids = {{9, 9}};
    adjusted.gamma = {{1}, {1}, {1}};
    adjusted.pi = {1};
    EXPECT_EQ(oc::computeCentroids(rows, adjusted, {0, 0, 1}), (Rows{{9, 9}}));
    // No rows means no centroids, even when the adjusted output brings its own.
    EXPECT_TRUE(oc::computeCentroids({}, adjusted, {}).empty());

    VBxOutput vbx;
    // Column 0 weighs row 0 with 1 and row 1 with 0.5: (1 * 1 + 0.5 * 3) / 1.5 = 5/3. Column 2
    // takes row 2 alone and gives {0, 2}.
    vbx.gamma = {{1, 0, 0}, {0.5, 0, 0}, {0, 0, 1}};
    vbx.pi = {0.6, 1e-8, 0.4};  // the middle column is inactive
    EXPECT_EQ(oc::computeCentroids(rows, vbx, {0, 0, 1}), (Rows{{5.0 / 3.0, 0}, {0, 2}}));
    // The middle column now passes the activity limit and keeps its place, but its weights sum to
    // 0; the result must be zeros and not the NaN of a division by 0.
    vbx.pi = {0.6, 0.3, 0.4};  // active but without weight: zeros
    EXPECT_EQ(oc::computeCentroids(rows, vbx, {0, 0, 1})[1], (std::vector<double>{0, 0}));
    vbx.pi = {0, 0, 0};  // no active column: the initial clusters
    // Cluster 0 holds row 2 alone, {0, 2}; cluster 1 is the mean of {1, 0} and {3, 0}, {2, 0}. The
    // centroids are ordered by label, not by first appearance.
    EXPECT_EQ(oc::computeCentroids(rows, vbx, {1, 1, 0}), (Rows{{0, 2}, {2, 0}}));
    // A default output has no columns, so the initial clusters serve here too: rows 0 and 2
    // average to {0.5, 1}.
    EXPECT_EQ(oc::computeCentroids(rows, VBxOutput{}, {0, 1, 0}), (Rows{{0.5, 1}, {3, 0}}));

    // Two labels for three rows cannot be matched up, so the result is empty rather than a mean
    // over some of them.
    EXPECT_TRUE(oc::computeCentroidsFromClusters(rows, {0, 1}).empty());
    EXPECT_TRUE(oc::computeCentroidsFromClusters({}, {}).empty());
    // The fallback is one centroid, the mean of all rows: (1 + 3 + 0) / 3 and (0 + 0 + 2) / 3.
    EXPECT_EQ(oc::computeFallbackCentroids(rows), (Rows{{4.0 / 3.0, 2.0 / 3.0}}));
    EXPECT_TRUE(oc::computeFallbackCentroids({}).empty());
}

TEST(OfflineClusteringSteps, ScoresAndBestScoreAssignment) {
    const Rows centroids = {{2, 0}, {0, 3}};
    // The scores are cosines: {1, 1} against {2, 0} gives 2 / (sqrt(2) * 2) = sqrt(0.5), and {0,
    // 3} gives the same, so a centroid's length has no influence. Rows that cannot be scored still
    // get a line of zeros, which keeps rows and scores aligned.
    const Rows scores = oc::centroidScores({{1, 1}, {0, 0}, {1, 0, 0}, {}}, centroids);
    ASSERT_EQ(scores.size(), 4u);
    EXPECT_NEAR(scores[0][0], std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(scores[0][1], std::sqrt(0.5), 1e-12);
    EXPECT_EQ(scores[1], (std::vector<double>{0, 0}));  // a zero row stays unscaled
    EXPECT_EQ(scores[2], (std::vector<double>{0, 0}));  // another length
    EXPECT_EQ(scores[3], (std::vector<double>{0, 0}));
    // One NaN component makes both scores of its row NaN, since NaN times 0 is NaN as well. The
    // row {-1, -1} scores about -0.71 twice, so it is a tie and not a failure.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ties keep the lower index; an all-NaN row gets 0.
    EXPECT_EQ(oc::assignEmbeddings({{1, 1}, {0, 5}, {nan, 1}, {-1, -1}}, centroids), (Labels{0, 1, 0, 0}));
    // Without centroids each row still gets a label, 0, so the labels stay as many as the
    // embeddings.
    EXPECT_EQ(oc::assignEmbeddings({{1, 1}, {0, 5}}, {}), (Labels{0, 0}));
    EXPECT_TRUE(oc::assignEmbeddings({}, centroids).empty());
}

TEST(OfflineClusteringSteps, SlotTableChunkEmbeddingsAndTimings) {
    const auto segmentation = windows({{true, true, false}, {true, false, false}});
    // The third and fourth embeddings share window 1, speaker 0; the last two point to a window
    // and to a speaker that the segmentation does not have.
    const std::vector<TimedEmbedding> embeddings = {timed(0, 0, along(1)), timed(0, 1, along(2)), timed(1, 0, along(1)),
                                                    timed(1, 0, along(2)), timed(5, 0, along(1)), timed(1, 7, along(1))};
    // -2 marks a slot without a cluster. For window 1, speaker 0 the later label 1 replaces the
    // earlier 0, and the two embeddings outside the table are ignored instead of written out of
    // bounds.
    EXPECT_EQ(oc::buildChunkAssignments(segmentation, embeddings, {0, -2, 0, 1, 0, 0}, 2),
              (std::vector<Labels>{{0, -2, -2}, {1, -2, -2}}));
    // With two clusters, label 2 is out of range and leaves its slot at -2. Only two labels are
    // given, so the embeddings after them fill nothing.
    EXPECT_EQ(oc::buildChunkAssignments(segmentation, embeddings, {2, 1}, 2),
              (std::vector<Labels>{{-2, 1, -2}, {-2, -2, -2}}));

    LogCapture logs;
    // A public id is "S" followed by the label plus one: 1 becomes "S2", and the unassigned -2
    // becomes "S-1". `speakerIndex` stays the local speaker of the window and is unrelated to that
    // number.
    const auto chunks = oc::buildPublicChunkEmbeddings({embeddings[0], embeddings[1]}, {1, -2}, AppLogger("Test"));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].speakerId, "S2");
    EXPECT_EQ(chunks[1].speakerId, "S-1");
    EXPECT_EQ(chunks[1].speakerIndex, 1);
    EXPECT_EQ(chunks[1].endTimeSeconds, 1.0);
    EXPECT_EQ(chunks[1].rho128, embeddings[1].rho128);
    // Six embeddings against one label is not an error that throws: the list comes back empty, and
    // the warning is the only sign of it.
    EXPECT_TRUE(oc::buildPublicChunkEmbeddings(embeddings, {0}, AppLogger("Test")).empty());
    EXPECT_TRUE(logs.contains("buildPublicChunkEmbeddings: timedEmbeddings.count (6) != assignments.count (1); "
                              "chunkEmbeddings will be empty"));

    // The labels are listed in ascending order, with -2 counted like the others, so the text does
    // not depend on the order of the input.
    EXPECT_EQ(oc::assignmentHistogram({1, 0, 1, -2, 1}), "[-2: 1, 0: 1, 1: 3]");
    EXPECT_EQ(oc::assignmentHistogram({}), "[]");
    // The expected 4 is 10 + 2 seconds of wall time less the 4 + 3 + 1 seconds of the stages.
    EXPECT_DOUBLE_EQ(oc::postProcessingSeconds(10, 2, 4, 3, 1), 4.0);
    // The stages overlapped by more than the clustering's own wall time: 0.
    EXPECT_EQ(oc::postProcessingSeconds(5, 1.5, 4, 3, 1), 0.0);
    // A NaN time gives 0 too, so it cannot spread into the reported timings.
    EXPECT_EQ(oc::postProcessingSeconds(std::numeric_limits<double>::quiet_NaN(), 1, 0, 0, 0), 0.0);
}

// MARK: The stage through the manager

namespace {

class OfflineClusterStageTest : public ::testing::Test {
protected:
    OfflineClusterStageTest() {
        writeOfflineModelSet(tmp.path());
        const auto load = [&](const char* name) { return coreml::MLModel::load(tmp.path() / name); };
        // The models can be loaded only once their files are written, hence the optional filled in
        // the constructor body. The 0.125 is the compilation time that must come back in the
        // timings; it is exact in binary, so it can be compared with equality.
        set.emplace(load("Segmentation.mlmodelc"), load("FBank.mlmodelc"), load("Embedding.mlmodelc"),
                    load("PldaRho.mlmodelc"), std::vector<double>(128, 1.0), 0.125);
    }

    DiarizationResult run(OfflineDiarizerConfig config, const PreparedDiarization& prepared) {
        // Switched on for each run, because `speakerIds()` reads the chunk embeddings. The manager
        // is new each time, so a test can compare configurations without one run affecting the
        // next.
        config.exposeChunkEmbeddings = true;
        OfflineDiarizerManager manager(std::move(config));
        manager.initialize(*set);
        return manager.cluster(prepared);
    }

    /// Two speakers along axes 1 and 2 over four windows; window 0 holds both.
    PreparedDiarization record() const {
        PreparedDiarization p;
        // 280 samples at the small windows' 70 per second are the four seconds that the four
        // windows cover.
        p.audioSource = std::make_shared<const ArrayAudioSampleSource>(std::vector<float>(280, 0.0f));
        p.segmentation = windows({{true, true, false}, {true, false, false}, {false, true, false}, {true, false, false}});
        // One embedding for each active slot of the segmentation above. The tilts of 0.1, 0.05 and
        // 0 keep the embeddings of one voice similar but distinct.
        p.timedEmbeddings = {timed(0, 0, along(1, 0.1f)), timed(0, 1, along(2, 0.1f)), timed(1, 0, along(1, 0.05f)),
                             timed(2, 1, along(2, 0.05f)), timed(3, 0, along(1))};
        p.segmentationSeconds = 0.5;
        p.embeddingExtractionSeconds = 0.5;
        // 0.6 s of wall time is less than the 0.5 + 0.5 s of the two stages, as when they run side
        // by side.
        p.prepareWallSeconds = 0.6;
        return p;
    }

    // Declared before the models, the directory is destroyed after them, so their files exist for
    // as long as they do.
    testsupport::TemporaryDirectory tmp{"offline-cluster"};
    std::optional<OfflineDiarizerModels> set;
    LogCapture logs;
};

}  // namespace

TEST_F(OfflineClusterStageTest, ErrorsBeforeAnyWork) {
    OfflineDiarizerManager bare(smallWindows());
    // `bare` was never given models; clustering a finished record still demands them and does not
    // load them on its own.
    EXPECT_EQ(errorOf([&] { bare.cluster(record()); }), OfflineDiarizationError::modelNotLoaded("offline-diarizer"));
    PreparedDiarization empty = record();
    empty.timedEmbeddings.clear();
    EXPECT_EQ(errorOf([&] { run(smallWindows(), empty); }).kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    // Both refusals come before the training rows are chosen, which is when this line is logged.
    EXPECT_FALSE(logs.contains("Clustering will use"));
}

TEST_F(OfflineClusterStageTest, TwoSpeakersWithTimingsAndDatabase) {
    const auto result = run(smallWindows(), record());
    // The ids follow the record: axis 1, 2, 1, 2, 1. That makes three embeddings of cluster 0 and
    // two of cluster 1, the counts in the histogram below.
    EXPECT_EQ(speakerIds(result), (std::vector<std::string>{"S1", "S2", "S1", "S2", "S1"}));
    EXPECT_TRUE(logs.contains("Clustering will use 5/5 embeddings (NaN filtered)"));
    EXPECT_TRUE(logs.contains("centroids (assignment histogram: [0: 3, 1: 2])"));
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    std::set<std::string> speakers;
    for (const auto& segment : result.segments) speakers.insert(segment.speakerId);
    EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));
    const auto& t = *result.timings;
    EXPECT_EQ(t.modelCompilationSeconds, 0.125);
    EXPECT_EQ(t.segmentationSeconds, 0.5);
    EXPECT_EQ(t.embeddingExtractionSeconds, 0.5);
    EXPECT_GE(t.speakerClusteringSeconds, 0.0);
    // 0.6 s of wall time for 1 s of stage time: the stages overlapped.
    EXPECT_EQ(t.postProcessingSeconds, 0.0);
}

TEST_F(OfflineClusterStageTest, OffsetsThatCannotBeRealNeitherCrashNorThrow) {
    // A record a caller kept or built: an infinite offset counts as missing; one of 1e300 makes a grid that
    // cannot be held, refused with no segments.
    for (const double offset : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300, 1e19}) {
        SCOPED_TRACE(offset);
        PreparedDiarization p = record();
        // Only the last window is moved; the other three keep usable offsets.
        p.segmentation.chunkOffsets[3] = offset;
        DiarizationResult result;
        ASSERT_NO_THROW(result = run(smallWindows(), p));
        EXPECT_EQ(speakerIds(result).size(), 5u);
        // Infinity and NaN drop out as missing and leave segments, whereas 1e300 and 1e19 are
        // finite, are taken at their word and leave none. The chunk embeddings come back in all
        // four cases.
        EXPECT_EQ(result.segments.empty(), std::isfinite(offset));
    }
}

TEST_F(OfflineClusterStageTest, ZeroVoteSpeechIsEmbeddedFromTheAudio) {
    // Window 4 holds speech of a local speaker without an embedding: its second is a zero-vote run, embedded
    // afresh from the audio through the stage's span embedder and given the nearer centroid.
    PreparedDiarization p = record();
    // 350 samples are five seconds, one more than in `record()`, so window 4 has audio behind it.
    // The sine gives the embedder something other than silence.
    std::vector<float> samples(350);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.9f * static_cast<float>(i));
    p.audioSource = std::make_shared<const ArrayAudioSampleSource>(samples);
    p.segmentation = windows({{true, true, false}, {true, false, false}, {false, true, false}, {true, false, false},
                              {false, false, true}});
    OfflineDiarizerConfig config = smallWindows();
    config.zeroVoteReembed.enabled = true;
    config.embedding.minSegmentDurationSeconds = 0;
    const auto result = run(config, p);
    // The dash is written as its UTF-8 bytes, and the literal is split after it: a hex escape
    // takes in every hex digit that follows, so the 5 would otherwise become part of it.
    EXPECT_TRUE(logs.contains("Zero-vote re-embed [4.00s\xE2\x80\x93" "5.00s]: assigned S"));
    // The re-embedded second is speech of a cluster: some segment runs to its end.
    EXPECT_TRUE(std::any_of(result.segments.begin(), result.segments.end(),
                            [](const TimedSpeakerSegment& s) { return std::fabs(s.endTimeSeconds - 5.0f) < 1e-5f; }));

    config.zeroVoteReembed.enabled = false;
    // The first run has logged the very message whose absence is checked next, so the capture must
    // be emptied in between.
    logs.clear();
    (void)run(config, p);
    EXPECT_FALSE(logs.contains("Zero-vote re-embed"));
}

TEST_F(OfflineClusterStageTest, NaNEmbeddingsAreLeftOutOfTrainingButAssigned) {
    auto p = record();
    p.timedEmbeddings.push_back(timed(3, 1, along(2, kNaNf)));
    auto plain = smallWindows();
    // Window 3 now holds two embeddings, and the constrained assignment would keep them on
    // different speakers. The plain one looks at each row by itself, so the result shows what NaN
    // scores alone lead to.
    plain.clustering.constrainedAssignment = false;
    const auto result = run(plain, p);
    EXPECT_TRUE(logs.contains("Clustering will use 5/6 embeddings (NaN filtered)"));
    // All its scores are NaN: the plain assignment gives it centroid 0.
    EXPECT_EQ(speakerIds(result).back(), "S1");
    EXPECT_EQ(speakerIds(result).size(), 6u);
}

TEST_F(OfflineClusterStageTest, ConstrainedAndPlainAssignment) {
    // Window 0's second local speaker is the same voice as its first.
    auto p = record();
    // The copy takes over the vector and the times; only the local speaker is put back to 1, so
    // two slots of one window hold exactly the same embedding.
    p.timedEmbeddings[1] = p.timedEmbeddings[0];
    p.timedEmbeddings[1].speakerIndex = 1;
    auto ids = speakerIds(run(smallWindows(), p));
    EXPECT_NE(ids[0], ids[1]) << "one speaker per slot of a window";
    auto plain = smallWindows();
    plain.clustering.constrainedAssignment = false;
    ids = speakerIds(run(plain, p));
    // Equal vectors have equal scores, so without the constraint both slots must get the same
    // speaker.
    EXPECT_EQ(ids[0], ids[1]);
    // Three speakers asked for: VBx's count is adjusted, and then the plain assignment is used.
    logs.clear();
    // The configuration still asks for the constrained assignment, as in the first run, yet the
    // ids agree: the adjusted count switched it off.
    ids = speakerIds(run(smallWindows().withSpeakers(3), p));
    EXPECT_TRUE(logs.contains("re-clustering to 3"));
    EXPECT_EQ(ids[0], ids[1]);
    // One voice throughout: one centroid, everything 0 even with the constrained assignment.
    auto one = record();
    // The indices are read from the old element before the assignment replaces it. Without the
    // tilts all five embeddings are identical.
    for (auto& e : one.timedEmbeddings) e = timed(e.chunkIndex, e.speakerIndex, along(1));
    EXPECT_EQ(speakerIds(run(smallWindows(), one)), (std::vector<std::string>(5, "S1")));
    EXPECT_TRUE(logs.contains("centroids (assignment histogram: [0: 5])"));
}

TEST_F(OfflineClusterStageTest, ExportThroughTheStage) {
    auto config = smallWindows();
    const fs::path file = tmp.path() / "embeddings.json";
    config.exportOptions.embeddingsPath = file.string();
    run(config, record());
    const auto records = platform::json::parse(platform::files::readContents(file));
    ASSERT_EQ(records.size(), 5u);
    // The file holds the cluster index counted from 0, where the public id of the same embedding
    // is "S2".
    EXPECT_EQ(records[1]["cluster"], 1);
    EXPECT_EQ(records[4]["chunkIndex"], 3);
    EXPECT_TRUE(logs.contains("Exported 5 embeddings to " + file.string()));

    // The parent directory is not created. The error leaves the stage, so a failed export costs
    // the caller the whole result.
    config.exportOptions.embeddingsPath = (tmp.path() / "absent" / "e.json").string();
    EXPECT_THROW(run(config, record()), platform::PlatformError);
}

TEST(OfflineEmbeddingExport, RecordsClustersAndFailures) {
    const testsupport::TemporaryDirectory tmp("offline-export");
    const fs::path file = tmp.path() / "out.json";
    // The file already exists with text that is not JSON, so parsing succeeds only if the export
    // replaces all of it.
    writeText(file, std::string(4096, 'x'));
    auto first = timed(2, 1, along(1));
    first.startFrame = 3;
    first.endFrame = 7;
    first.startTime = 2.3;
    first.endTime = 2.8;
    // 0.1 has no exact binary form, so reading back the same float shows that no precision is lost
    // in the text.
    first.embedding256[5] = 0.1f;
    const std::vector<TimedEmbedding> embeddings = {first, timed(3, 0, along(2)), timed(4, 0, along(3))};
    LogCapture logs;
    // Two labels for three embeddings: -2 is written as it is, and the embedding without a label
    // gets -1, which keeps the two cases apart in the file.
    oc::exportEmbeddings(embeddings, {0, -2}, file.string(), AppLogger("Test"));
    const auto records = platform::json::parse(platform::files::readContents(file));
    ASSERT_TRUE(records.is_array());
    ASSERT_EQ(records.size(), 3u);
    const auto& r = records[0];
    std::vector<std::string> keys;
    // The keys are compared as a sequence, so their order in the file is fixed as well as their
    // names.
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime",
                                              "endTime", "embedding256", "rho128", "cluster"}));
    EXPECT_EQ(r["chunkIndex"], 2);
    EXPECT_EQ(r["speakerIndex"], 1);
    EXPECT_EQ(r["startFrame"], 3);
    EXPECT_EQ(r["endFrame"], 7);
    EXPECT_EQ(r["startTime"].get<double>(), 2.3);
    EXPECT_EQ(r["embedding256"].size(), 256u);
    EXPECT_EQ(r["embedding256"][5].get<float>(), 0.1f);
    EXPECT_EQ(r["rho128"].size(), 128u);
    EXPECT_FALSE(r.contains("frameWeights"));
    EXPECT_EQ(r["cluster"], 0);
    EXPECT_EQ(records[1]["cluster"], -2);
    EXPECT_EQ(records[2]["cluster"], -1);
    EXPECT_TRUE(logs.contains("Exported 3 embeddings to " + file.string()));

    // No embeddings still write a file, an empty array, in place of the longer earlier content.
    oc::exportEmbeddings({}, {}, file.string(), AppLogger("Test"));
    EXPECT_EQ(platform::files::readContents(file), "[]");

    // A NaN cannot be written: the error comes out and the file stays as it was.
    auto bad = embeddings;
    // The bad value sits in the second record, after one that can be written, so output sent
    // straight to the file would already have damaged it.
    bad[1].embedding256[0] = kNaNf;
    EXPECT_THROW(oc::exportEmbeddings(bad, {0, 1, 2}, file.string(), AppLogger("Test")), platform::json::JsonError);
    EXPECT_EQ(platform::files::readContents(file), "[]");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++entries;
    // Only `out.json` may remain in the directory after the failure.
    EXPECT_EQ(entries, 1u) << "no temporary file left";
}
