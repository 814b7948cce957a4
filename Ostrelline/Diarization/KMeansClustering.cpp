// Seeded, reproducible k-means on L2-normalised rows.
#include "Ostrelline/Diarization/KMeansClustering.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace ostrelline::KMeansClustering {

namespace {

// Serves both as the starting value of minimum searches and as the distance of incomparable rows.
// Since the searches compare with a strict less-than, a candidate at this distance is never
// chosen.
constexpr double kFar = std::numeric_limits<double>::max();
using Rows = std::vector<std::vector<double>>;

/// Rows of D values (missing ones 0), each scaled to unit length when its
/// length is above 1e-10.
Rows normalizeEmbeddings(const Rows& rows, std::size_t dimension) {
    // Values beyond the dimension are dropped, so every row leaves with the same length, which
    // updateCentroids relies on when it indexes rows. For example, (3, 4) has length 5 and becomes
    // (0.6, 0.8). A row of almost no length is kept unscaled, which avoids dividing by zero.
    Rows out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        std::vector<double> v(dimension, 0.0);
        for (std::size_t k = 0; k < dimension && k < row.size(); ++k) v[k] = row[k];
        double squared = 0;
        for (double value : v) squared += value * value;
        const double length = std::sqrt(squared);
        if (length > 1e-10) {
            const double scale = 1 / length;
            for (double& value : v) value *= scale;
        }
        out.push_back(std::move(v));
    }
    return out;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return kFar;
    double sum = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double d = a[k] - b[k];
        sum += d * d;
    }
    return sum;
}

// Shuffles the row indices and takes the first k, so no row is picked twice, although equal rows
// can still give equal centroids. Needs k to be at most the row count; clusterWithCentroids
// handles larger values before calling.
Rows initializeCentroids(const Rows& rows, std::size_t k, SeededRNG& rng) {
    std::vector<std::int64_t> indices(rows.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::int64_t>(i);
    rng.shuffle(indices);
    Rows centroids;
    for (std::size_t j = 0; j < k; ++j) centroids.push_back(rows[static_cast<std::size_t>(indices[j])]);
    return centroids;
}

std::vector<std::int64_t> assignToCentroids(const Rows& rows, const Rows& centroids) {
    std::vector<std::int64_t> labels(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double best = kFar;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double d = squaredDistance(rows[i], centroids[c]);
            // The strict comparison gives ties to the lowest centroid index. This keeps labels
            // repeatable, and the convergence test depends on that.
            if (d < best) {
                best = d;
                labels[i] = static_cast<std::int64_t>(c);
            }
        }
    }
    return labels;
}

Rows updateCentroids(const Rows& rows, const std::vector<std::int64_t>& labels, std::size_t k, std::size_t dimension,
                     SeededRNG& rng) {
    Rows sums(k, std::vector<double>(dimension, 0.0));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto c = static_cast<std::size_t>(labels[i]);
        for (std::size_t d = 0; d < dimension; ++d) sums[c][d] += rows[i][d];
        ++counts[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] > 0) {
            const double scale = 1.0 / static_cast<double>(counts[c]);
            for (double& value : sums[c]) value *= scale;
        } else {
            // A cluster that lost all its rows restarts at a randomly drawn row, since it has no
            // mean. These draws happen in cluster order from the run's own generator, so changing
            // the order or number of draws changes the results for a given seed.
            sums[c] = rows[static_cast<std::size_t>(rng.below(rows.size()))];
        }
    }
    return sums;
}

}  // namespace

std::uint64_t SeededRNG::next() {
    // Unsigned arithmetic wraps modulo 2^64, which is part of the generator. From state 0 the
    // first value is just the added constant.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

std::uint64_t SeededRNG::below(std::uint64_t bound) {
    // The high 64 bits of the 128-bit product are the draw, which lies below the bound; the low 64
    // bits only decide whether to reject it.
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        // This is 2^64 mod bound, the number of low values that would favour some results. For a
        // bound of 10 it is 6, so low words 0 to 5 are redrawn. The remainder is below the bound,
        // so the division can be skipped whenever the low word is not.
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

void SeededRNG::shuffle(std::vector<std::int64_t>& values) {
    const std::size_t n = values.size();
    if (n < 2) return;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Four values take draws below 4, 3 and 2; the last position has no choice left. A draw of
        // 0 leaves the value in place.
        const auto r = static_cast<std::size_t>(below(n - i));
        if (r != 0) std::swap(values[i], values[i + r]);
    }
}

const AppLogger& logger() {
    static const AppLogger value("KMeansClustering");
    return value;
}

Result clusterWithCentroids(const Rows& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
                            std::optional<std::uint64_t> seed) {
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t dimension = embeddings[0].size();
    if (dimension == 0 || numClusters <= 0) return {std::vector<std::int64_t>(n, 0), {}};
    // The cast is sound because non-positive counts have already returned. The centroids returned
    // here are the input rows as given, not scaled to unit length as in a normal run.
    if (static_cast<std::uint64_t>(numClusters) >= n) {
        Result result{std::vector<std::int64_t>(n), embeddings};
        for (std::size_t i = 0; i < n; ++i) result.clusters[i] = static_cast<std::int64_t>(i);
        return result;
    }
    const auto k = static_cast<std::size_t>(numClusters);
    // One generator serves both the starting centroids and the later restarts of empty clusters,
    // so the seed fixes the whole run.
    SeededRNG rng(seed.value_or(0));
    const Rows rows = normalizeEmbeddings(embeddings, dimension);
    Rows centroids = initializeCentroids(rows, k, rng);
    if (maxIterations <= 0) return {std::vector<std::int64_t>(n, 0), centroids};
    // The first assignment has nothing to repeat: the run converges only when
    // an assignment equals the one before it.
    std::vector<std::int64_t> previous;
    for (std::int64_t r = 1;; ++r) {
        std::vector<std::int64_t> labels = assignToCentroids(rows, centroids);
        // Repeated labels mean the current centroids were already computed from this very
        // assignment, so another update would bring nothing new for clusters that have rows.
        if (labels == previous) return {std::move(labels), std::move(centroids)};
        centroids = updateCentroids(rows, labels, k, dimension, rng);
        if (r >= 82) logger().warning("K-Means slow convergence at iteration " + std::to_string(r));
        // Stopped before converging: each row with the centroid nearest to it
        // among those returned.
        if (r == maxIterations) return {assignToCentroids(rows, centroids), std::move(centroids)};
        previous = std::move(labels);
    }
}

Result clusterWithCentroidsNInit(const Rows& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
                                 std::int64_t nInit, std::uint64_t baseSeed) {
    const std::size_t n = embeddings.size();
    // Restarts are worthwhile only when the seed can change the outcome. With one run requested,
    // as many clusters as rows, or empty input, the single call at the end covers the case.
    if (numClusters < static_cast<std::int64_t>(n) && nInit > 1 && n > 0 && !embeddings[0].empty()) {
        // The runs cluster unit-length rows internally, so inertia must be measured on rows
        // normalised the same way, not on the raw embeddings.
        const Rows rows = normalizeEmbeddings(embeddings, embeddings[0].size());
        std::optional<Result> kept;
        double bestInertia = kFar;
        for (std::int64_t i = 0; i < nInit; ++i) {
            Result run = clusterWithCentroids(embeddings, numClusters, maxIterations,
                                              baseSeed + static_cast<std::uint64_t>(i));
            double inertia = 0;
            for (std::size_t r = 0; r < n; ++r) {
                const auto label = static_cast<std::size_t>(run.clusters[r]);
                // A run for a non-positive cluster count returns labels but no centroids; such
                // rows add nothing to the inertia.
                if (label >= run.centroids.size()) continue;
                inertia += squaredDistance(rows[r], run.centroids[label]);
            }
            // The strict comparison keeps the earliest of equal runs. If no inertia compares below
            // the starting value, nothing is kept and the plain run from the base seed is returned
            // instead.
            if (inertia < bestInertia) {
                bestInertia = inertia;
                kept = std::move(run);
            }
        }
        if (kept) return std::move(*kept);
    }
    return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

}  // namespace ostrelline::KMeansClustering
