#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ostrelline::ZeroVoteReembedder {

/// The cluster chosen for a fresh embedding and its cosine to every centroid.
struct Assignment {
    std::int64_t clusterIndex = 0;
    std::vector<double> cosines{};
};

/// A half-open range [first, second) of grid frames.
using FrameRun = std::pair<std::int64_t, std::int64_t>;

/// The maximal runs of frames holding one speaker and no cluster vote (all
/// activation sums 0), at least `minDurationSeconds` long.
std::vector<FrameRun> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                                 const std::vector<std::vector<double>>& activationSums, double frameDuration,
                                 double minDurationSeconds);

/// The centroid of largest cosine similarity (the lower index on ties);
/// nothing for an empty or non-finite embedding, no centroids, a centroid of
/// another length or a non-finite cosine.
std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids);

}  // namespace ostrelline::ZeroVoteReembedder
