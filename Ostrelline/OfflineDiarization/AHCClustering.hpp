#pragma once

#include <cstdint>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

/// The first speaker partition of a recording: centroid linkage over the
/// L2-normalised embeddings, cut at a distance threshold. Its labels are the
/// warm start of VBx.
struct AHCClustering {
    AppLogger logger{"OfflineAHC"};

    /// One label per row, numbered 0, 1, 2, … in order of first appearance.
    /// A failure of the linkage routine is logged and gives every row its
    /// own cluster. Never throws.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

    /// The threshold used for the cut: NaN becomes 0 and a value outside
    /// [0, 2] is clamped, each with a warning.
    double clampDistanceThreshold(double threshold) const;
};

namespace ahc {

/// Row-major copy of the rows (`dimension` values each) scaled to unit
/// length; a zero row stays zero and a row holding NaN becomes NaN. Values a
/// short row lacks count as 0.
std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, std::size_t dimension);

/// Top-down cut of a linkage (rows of smaller node, larger node, distance,
/// size, as the centroid-linkage routine writes them) over `count` leaves: a
/// subtree whose top merge is at or below the threshold is one cluster.
/// Labels are in the order the cut reaches the clusters (right subtrees
/// first). Malformed rows (children out of range, repeated nodes) never read
/// out of bounds; leaves they leave unlabelled get their own labels.
std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::int64_t count,
                                                    double distanceThreshold);

/// Renumbers labels 0, 1, 2, … in order of first appearance.
std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);

}  // namespace ahc

}  // namespace ostrelline
