#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

/// Seeded, reproducible k-means on L2-normalised rows.
namespace KMeansClustering {

/// A generator whose whole state is one 64-bit integer.
struct SeededRNG {
    std::uint64_t state = 0;

    explicit SeededRNG(std::uint64_t seed = 0) : state(seed) {}
    /// Advances the state (× 6364136223846793005 + 1442695040888963407) and returns it.
    std::uint64_t next();
    /// An unbiased draw below `bound` (> 0), by the nearly divisionless method.
    std::uint64_t below(std::uint64_t bound);
    /// Shuffles `values` in place: position i swaps with i + a draw below n − i.
    void shuffle(std::vector<std::int64_t>& values);
};

struct Result {
    /// One label per row.
    std::vector<std::int64_t> clusters;
    /// One row per cluster: means of unit-length rows (not normalised again).
    std::vector<std::vector<double>> centroids;
};

const AppLogger& logger();

/// One run from `seed` (0 when none). k ≥ n gives every row its own cluster
/// with the rows themselves as centroids; k ≤ 0 or empty rows give all
/// labels 0 and no centroids. Values a row shorter than the first lacks
/// count as 0. A run ends when an assignment repeats the one before it, or
/// after `maxIterations` updates with every row labelled by the nearest of
/// the centroids returned; `maxIterations` ≤ 0 gives all labels 0 and the
/// initial centroids.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed);

/// `nInit` runs from the seeds baseSeed, baseSeed + 1, …; the run of least
/// inertia wins, the earliest of equal ones.
Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                 std::int64_t maxIterations, std::int64_t nInit, std::uint64_t baseSeed);

}  // namespace KMeansClustering

}  // namespace ostrelline
