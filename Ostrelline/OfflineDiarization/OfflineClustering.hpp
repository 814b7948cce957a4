#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/ChunkEmbedding.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/OfflineDiarization/SegmentationOutput.hpp"
#include "Ostrelline/OfflineDiarization/TimedEmbedding.hpp"
#include "Ostrelline/OfflineDiarization/VBxOutput.hpp"

namespace ostrelline {

/// The steps of the offline clustering stage between the cluster labels and
/// the reconstruction: training rows, centroids, cosine assignment and the
/// per-slot table. −2 marks "no cluster".
namespace OfflineClustering {

using Rows = std::vector<std::vector<double>>;

/// Ascending indices of the embeddings whose 256 values are all finite; all
/// indices when none is.
std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);

/// The k-means centres of an adjusted VBx output; else the responsibility-
/// weighted means of the active VBx columns (weight above the epsilon; a
/// column without positive weight gives zeros); else the means of the initial
/// clusters. No training rows: none.
Rows computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                      const std::vector<std::int64_t>& initialClusters);
/// One mean per distinct label, in increasing label order; none for no rows
/// or a label count other than the row count.
Rows computeCentroidsFromClusters(const Rows& embeddings, const std::vector<std::int64_t>& clusters);
/// The mean of all rows (none for no rows).
Rows computeFallbackCentroids(const Rows& embeddings);

/// Cosine similarity of every row to every centroid (0 where lengths differ
/// or the row is empty; a zero vector is used unscaled).
Rows centroidScores(const Rows& embeddingFeatures, const Rows& centroids);
/// The best-scoring centroid of every row, the lower index on ties; 0 for a
/// row whose scores are all NaN and for every row without centroids.
std::vector<std::int64_t> assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids);

/// numChunks rows of numSpeakers entries: the assignment of the embedding of
/// each (window, local speaker) slot (the later one wins), −2 for slots
/// without one or with an assignment outside 0 … clusterCount − 1.
std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timedEmbeddings,
                                                             const std::vector<std::int64_t>& assignments,
                                                             std::int64_t clusterCount);

/// One chunk embedding per timed embedding, named "S" + (assignment + 1);
/// empty, with a warning, when the counts differ.
std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments,
                                                       const AppLogger& logger);

/// "[0: 12, 1: 7]": each assignment value and its count, in increasing order.
std::string assignmentHistogram(const std::vector<std::int64_t>& assignments);

/// The timing left to everything but the stages: (prepare wall time + the
/// clustering stage's wall time) − segmentation − embedding − clustering,
/// or 0 when that is negative or not a number.
double postProcessingSeconds(double prepareWallSeconds, double clusterWallSeconds, double segmentationSeconds,
                             double embeddingSeconds, double clusteringSeconds);

/// Writes every timed embedding with its assignment (−1 past the end of
/// `assignments`) as one JSON array to `path`, replacing the file at once.
/// A non-finite value is a platform::json::JsonError, a write failure a
/// platform::PlatformError; both are thrown unchanged.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

}  // namespace OfflineClustering

}  // namespace ostrelline
