#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrelline {

/// The result of VBx clustering.
struct VBxOutput {
    /// Responsibilities: one row per clustered embedding, one column per speaker.
    std::vector<std::vector<double>> gamma{};
    /// The speakers' mixture weights, one per column of `gamma`.
    std::vector<double> pi{};
    /// One row holding the cluster label of every clustered embedding, in
    /// input order (no row when nothing was clustered).
    std::vector<std::vector<std::int64_t>> hardClusters{};
    /// Empty when VBx produced the labels; the k-means centres when the
    /// speaker count was adjusted.
    std::vector<std::vector<double>> centroids{};
    std::int64_t numClusters = 0;
    /// The evidence lower bound after each iteration.
    std::vector<double> elbos{};
    /// The labels were replaced to meet a speaker-count constraint.
    bool wasAdjusted = false;
    /// The cluster count before that adjustment.
    std::optional<std::int64_t> originalClusterCount{};

    static constexpr double activeClusterEpsilon = 1e-7;

    /// Entries of `pi` above the epsilon; `numClusters` when `pi` is empty.
    std::int64_t activeClusterCount() const;
    /// Distinct columns that win a row of `gamma` (first of equal largest
    /// values; empty rows skipped); `activeClusterCount()` when none.
    std::int64_t assignedClusterCount() const;
};

}  // namespace ostrelline
