// The first speaker partition of a recording: centroid linkage over normalised embeddings, cut at a threshold.
#include "Ostrelline/OfflineDiarization/AHCClustering.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>

#include "fastcluster/fastcluster.h"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

// Early returns cover no rows (empty result), rows without values (one shared cluster 0) and a
// single row, so the linkage routine runs only with at least two rows of nonzero width. Otherwise
// the rows are flattened to unit length, merged into a dendrogram, cut at the clamped threshold
// and renumbered. The first row fixes the width for all rows.
std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const std::size_t dim = embeddingFeatures[0].size();
    if (dim == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};

    const std::vector<double> features = ahc::normalizeFeatures(embeddingFeatures, dim);
    // Joining n rows takes n - 1 merges of four values each, so 3 rows need 8 doubles.
    std::vector<double> linkage(4 * (n - 1), 0.0);
    const int status = fastcluster_compute_centroid_linkage(features.data(), n, dim, linkage.data(), linkage.size());
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        std::vector<std::int64_t> singletons(n);
        // Labels 0 to n - 1 already stand in order of first appearance, so this path needs no
        // renumbering.
        std::iota(singletons.begin(), singletons.end(), std::int64_t{0});
        return singletons;
    }
    const double cut = clampDistanceThreshold(threshold);
    return ahc::remapClusterIds(ahc::assignmentsFromDendrogram(linkage, static_cast<std::int64_t>(n), cut));
}

double AHCClustering::clampDistanceThreshold(double threshold) const {
    // NaN has to be caught first: both range comparisons below are false for it, so it would be
    // returned unchanged.
    if (std::isnan(threshold)) {
        logger.warning("Clustering threshold is NaN; disabling AHC merging");
        return 0;
    }
    // Two unit vectors are at most 2 apart, when they point in opposite directions, which gives
    // the range its upper end.
    if (threshold < 0 || threshold > 2) {
        logger.warning("Clustering threshold " + platform::numbers::describe(threshold) + " outside [0, 2]; clamping");
        return threshold < 0 ? 0.0 : 2.0;
    }
    return threshold;
}

namespace ahc {

std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, std::size_t dimension) {
    std::vector<double> flat(rows.size() * dimension, 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double>& row = rows[i];
        // Values past the dimension are neither copied nor counted in the length.
        const std::size_t present = std::min(row.size(), dimension);
        double squared = 0;
        for (std::size_t k = 0; k < present; ++k) squared += row[k] * row[k];
        // The row 3, 4 has squared length 25 and scale 0.2, giving 0.6, 0.8. The test avoids
        // dividing by zero for a zero row.
        const double scale = squared > 0 ? 1 / std::sqrt(squared) : 0;
        double* out = flat.data() + i * dimension;
        for (std::size_t k = 0; k < present; ++k) out[k] = row[k] * scale;
    }
    return flat;
}

std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::int64_t count,
                                                    double distanceThreshold) {
    if (count < 1) return {};
    if (count == 1) return {0};
    const std::size_t n = static_cast<std::size_t>(count);
    // Leaves are nodes 0 to n - 1 and merge k creates node n + k, so the root is node 2n - 2.
    const std::size_t nodes = 2 * n - 1;
    std::vector<std::int64_t> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    const auto child = [&](double value) -> std::int64_t {
        // The range is checked before the cast because converting an out-of-range double to an
        // integer is undefined. NaN fails both comparisons and also becomes -1, meaning no child.
        return value >= 0 && value < static_cast<double>(nodes) ? static_cast<std::int64_t>(value) : -1;
    };
    for (std::size_t k = 0; k + 1 < n && 4 * k + 3 < linkage.size(); ++k) {
        left[n + k] = child(linkage[4 * k]);
        right[n + k] = child(linkage[4 * k + 1]);
        height[n + k] = linkage[4 * k + 2];
    }

    std::vector<std::int64_t> labels(n, -1);
    // Shared by both walks, so a node reached twice, or a cycle in malformed rows, is handled once
    // and the loops end.
    std::vector<char> visited(nodes, 0);
    std::int64_t next = 0;
    // Every embedding below v gets `label`.
    const auto labelSubtree = [&](std::int64_t v, std::int64_t label) {
        std::vector<std::int64_t> stack{v};
        while (!stack.empty()) {
            const std::int64_t u = stack.back();
            stack.pop_back();
            if (u < 0 || visited[static_cast<std::size_t>(u)]) continue;
            visited[static_cast<std::size_t>(u)] = 1;
            if (static_cast<std::size_t>(u) < n) {
                labels[static_cast<std::size_t>(u)] = label;
            } else {
                stack.push_back(left[static_cast<std::size_t>(u)]);
                stack.push_back(right[static_cast<std::size_t>(u)]);
            }
        }
    };

    // For 3 leaves with merges (1, 2 at 0.3) and (0, 3 at 1.2) and threshold 0.5, root 4 is split.
    // Node 3 is popped first and gives leaves 1 and 2 label 0, then leaf 0 gets label 1, so the
    // result is 1, 0, 0.
    std::vector<std::int64_t> stack{static_cast<std::int64_t>(nodes - 1)};
    while (!stack.empty()) {
        const std::int64_t v = stack.back();
        stack.pop_back();
        if (v < 0 || visited[static_cast<std::size_t>(v)]) continue;
        const std::size_t node = static_cast<std::size_t>(v);
        if (node < n) {
            visited[node] = 1;
            if (labels[node] < 0) labels[node] = next++;
        } else if (distanceThreshold >= height[node]) {
            // The node must still be unmarked here, since labelSubtree skips visited nodes and
            // marks this one itself.
            labelSubtree(v, next++);
        } else {
            visited[node] = 1;
            if (left[node] >= 0) stack.push_back(left[node]);
            if (right[node] >= 0) stack.push_back(right[node]);
        }
    }
    // Leaves that the walk from the root never reached become singletons. A subtree without leaves
    // may have used up a number, so labels can have gaps until remapClusterIds closes them.
    for (auto& label : labels) {
        if (label < 0) label = next++;
    }
    return labels;
}

std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::map<std::int64_t, std::int64_t> numbers;
    std::vector<std::int64_t> remapped;
    remapped.reserve(labels.size());
    for (std::int64_t label : labels) {
        // The size is read before the insertion, so the first new label gets 0, and a known label
        // keeps its number. Labels 1, 0, 0 become 0, 1, 1.
        const auto [it, inserted] = numbers.try_emplace(label, static_cast<std::int64_t>(numbers.size()));
        remapped.push_back(it->second);
    }
    return remapped;
}

}  // namespace ahc

}  // namespace ostrelline
