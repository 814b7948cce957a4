// Runs of frames without a cluster vote, embedded again and given the nearest cluster.
#include "Ostrelline/OfflineDiarization/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>

namespace ostrelline::ZeroVoteReembedder {

// Finds stretches of frames where one speaker is counted but no cluster has any activation, and
// picks a cluster for an embedding by cosine similarity. The two functions share no state:
// detectRuns yields frame ranges, and assignment compares one embedding with the centroids it is
// given.
std::vector<FrameRun> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                                 const std::vector<std::vector<double>>& activationSums, double frameDuration,
                                 double minDurationSeconds) {
    std::vector<FrameRun> runs;
    // Written as a negation so that a NaN duration is refused along with zero and negative ones.
    if (!(frameDuration > 0)) return runs;
    const std::size_t frames = std::min(speakerCountPerFrame.size(), activationSums.size());
    const auto zeroVote = [&](std::size_t t) {
        // all_of is true for an empty row, so a frame with one speaker and no clusters at all also
        // counts as without a vote.
        return speakerCountPerFrame[t] == 1 &&
               std::all_of(activationSums[t].begin(), activationSums[t].end(), [](double v) { return v == 0; });
    };
    const auto keep = [&](std::size_t first, std::size_t end) {
        // With frames of 0.5 s and a minimum of 1 s, the run [4, 6) is kept and [4, 5) is dropped.
        if (static_cast<double>(end - first) * frameDuration >= minDurationSeconds) {
            runs.emplace_back(static_cast<std::int64_t>(first), static_cast<std::int64_t>(end));
        }
    };
    std::size_t t = 0;
    while (t < frames) {
        if (!zeroVote(t)) {
            ++t;
            continue;
        }
        const std::size_t first = t;
        while (t < frames && zeroVote(t)) ++t;
        // Here t is one past the run, at a frame that fails the test or at the end, so a run
        // reaching the last frame is handled too.
        keep(first, t);
    }
    return runs;
}

std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
    double embeddingNorm = 0;
    for (double v : embedding) embeddingNorm += v * v;
    Assignment result;
    for (const auto& centroid : centroids) {
        // One unusable centroid voids the whole result, so a returned value has exactly one cosine
        // per centroid.
        if (centroid.size() != embedding.size()) return std::nullopt;
        double dot = 0, centroidNorm = 0;
        for (std::size_t k = 0; k < embedding.size(); ++k) {
            dot += embedding[k] * centroid[k];
            centroidNorm += centroid[k] * centroid[k];
        }
        const double cosine = dot / std::sqrt(embeddingNorm * centroidNorm);
        // An all-zero embedding or centroid gives 0 / 0. As the first cosine, that NaN would make
        // every later comparison false and leave cluster 0 chosen.
        if (!std::isfinite(cosine)) return std::nullopt;
        if (result.cosines.empty() || cosine > result.cosines[static_cast<std::size_t>(result.clusterIndex)]) {
            // The size before push_back is the index of the cosine appended below, so the two
            // steps must stay in this order.
            result.clusterIndex = static_cast<std::int64_t>(result.cosines.size());
        }
        result.cosines.push_back(cosine);
    }
    return result;
}

}  // namespace ostrelline::ZeroVoteReembedder
