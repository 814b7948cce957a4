// The clustering stage's steps: training rows, centroids, cosine assignment, the slot table and the chunk embeddings.
#include "Ostrelline/OfflineDiarization/OfflineClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace ostrelline::OfflineClustering {

namespace {

/// The vector scaled to unit length; a zero (or NaN-length) vector unscaled.
std::vector<double> unitLength(const std::vector<double>& v) {
    double squared = 0;
    for (double x : v) squared += x * x;
    // Written as a negation so that a NaN sum also returns here, before the division.
    if (!(squared > 0)) return v;
    const double norm = std::sqrt(squared);
    std::vector<double> scaled(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) scaled[i] = v[i] / norm;
    return scaled;
}

}  // namespace

// Returns ascending indices into the input, not copies, so callers can map training rows back to
// their embeddings.
std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& values = timedEmbeddings[i].embedding256;
        if (std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); })) indices.push_back(i);
    }
    // With no fully finite embedding, every index is returned, so the result is empty only for
    // empty input.
    if (indices.empty()) {
        indices.resize(timedEmbeddings.size());
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    }
    return indices;
}

// Tries three sources in order: the centroids of an adjusted VBx result, means weighted by gamma,
// then plain means over the initial clusters. The last is used when gamma or pi is empty or no
// component passes the weight test. Row i of gamma belongs to training row i.
Rows computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                      const std::vector<std::int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        const std::size_t dimension = trainingEmbeddings.front().size();
        const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        Rows centroids;
        for (std::size_t j = 0; j < vbxOutput.pi.size(); ++j) {
            // Skipped components leave no gap: if the second of three is dropped, the third one's
            // centroid sits at index 1. Centroid indices are therefore not component indices. The
            // negated test also drops a NaN weight.
            if (!(vbxOutput.pi[j] > VBxOutput::activeClusterEpsilon)) continue;
            std::vector<double> sum(dimension, 0.0);
            double weight = 0;
            for (std::size_t i = 0; i < rows; ++i) {
                const auto& responsibilities = vbxOutput.gamma[i];
                const double g = j < responsibilities.size() ? responsibilities[j] : 0.0;
                // Zero, negative and NaN responsibilities add to neither the sum nor the weight.
                if (!(g > 0)) continue;
                weight += g;
                const auto& row = trainingEmbeddings[i];
                // Dimensions a short row lacks count as 0, because its full weight still enters
                // the divisor.
                for (std::size_t d = 0; d < dimension && d < row.size(); ++d) sum[d] += g * row[d];
            }
            // Rows with values 0 and 4 and responsibilities 0.25 and 0.75 give 3 / 1 = 3. A
            // component that gathered no weight keeps its place as a zero vector.
            if (weight > 0) {
                for (double& x : sum) x /= weight;
            } else {
                std::fill(sum.begin(), sum.end(), 0.0);
            }
            centroids.push_back(std::move(sum));
        }
        if (!centroids.empty()) return centroids;
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

// Centroids come out in ascending label order, since the map is sorted, and the labels themselves
// are dropped: labels 5, 2, 5 put the mean of label 2 at index 0. Index and label agree only if
// labels run from 0 without gaps. A size mismatch gives no centroids.
Rows computeCentroidsFromClusters(const Rows& embeddings, const std::vector<std::int64_t>& clusters) {
    if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
    std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto& [sum, count] = sums[clusters[i]];
        const auto& row = embeddings[i];
        // The sum grows to the widest row of its cluster and shorter rows count as 0 there, so
        // rows (2) and (4, 6) average to (3, 3).
        if (sum.size() < row.size()) sum.resize(row.size(), 0.0);
        for (std::size_t d = 0; d < row.size(); ++d) sum[d] += row[d];
        ++count;
    }
    Rows centroids;
    centroids.reserve(sums.size());
    for (auto& [label, entry] : sums) {
        auto& [sum, count] = entry;
        // An entry exists only once a row was added, so the count is at least 1.
        for (double& x : sum) x /= static_cast<double>(count);
        centroids.push_back(std::move(sum));
    }
    return centroids;
}

Rows computeFallbackCentroids(const Rows& embeddings) {
    if (embeddings.empty()) return {};
    // Giving every row label 0 makes the result a single centroid, the mean of all rows.
    return computeCentroidsFromClusters(embeddings, std::vector<std::int64_t>(embeddings.size(), 0));
}

// The result has one line per embedding and one column per centroid. Both sides are scaled to unit
// length, so the dot product is the cosine: row (1, 0) against centroid (3, 4) scores 0.6.
Rows centroidScores(const Rows& embeddingFeatures, const Rows& centroids) {
    Rows unitCentroids;
    unitCentroids.reserve(centroids.size());
    for (const auto& c : centroids) unitCentroids.push_back(unitLength(c));
    Rows scores;
    scores.reserve(embeddingFeatures.size());
    for (const auto& row : embeddingFeatures) {
        const auto e = unitLength(row);
        std::vector<double> rowScores(unitCentroids.size(), 0.0);
        for (std::size_t c = 0; c < unitCentroids.size(); ++c) {
            // A width mismatch leaves the score at 0 rather than dropping the column, so column
            // numbers stay equal to centroid indices.
            if (e.empty() || e.size() != unitCentroids[c].size()) continue;
            double dot = 0;
            for (std::size_t d = 0; d < e.size(); ++d) dot += e[d] * unitCentroids[c][d];
            rowScores[c] = dot;
        }
        scores.push_back(std::move(rowScores));
    }
    return scores;
}

std::vector<std::int64_t> assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids) {
    if (embeddingFeatures.empty()) return {};
    // Without centroids, all embeddings fall into cluster 0.
    if (centroids.empty()) return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    std::vector<std::int64_t> assignments;
    assignments.reserve(embeddingFeatures.size());
    for (const auto& scores : centroidScores(embeddingFeatures, centroids)) {
        std::int64_t best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < scores.size(); ++c) {
            // The strict comparison gives ties to the lowest index: scores 0.2, 0.7, 0.7 choose 1.
            // NaN never compares greater, so a row with only NaN scores gets 0.
            if (scores[c] > bestScore) {
                bestScore = scores[c];
                best = static_cast<std::int64_t>(c);
            }
        }
        assignments.push_back(best);
    }
    return assignments;
}

std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timedEmbeddings,
                                                             const std::vector<std::int64_t>& assignments,
                                                             std::int64_t clusterCount) {
    // Negative counts become 0 before the cast, which would otherwise turn them into huge sizes.
    const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks, 0));
    const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
    // A slot keeps -2 unless an embedding with a valid assignment fills it.
    std::vector<std::vector<std::int64_t>> table(chunks, std::vector<std::int64_t>(speakers, -2));
    const std::size_t count = std::min(timedEmbeddings.size(), assignments.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t chunk = timedEmbeddings[i].chunkIndex;
        const std::int64_t speaker = timedEmbeddings[i].speakerIndex;
        const std::int64_t a = assignments[i];
        // The sign is tested first because a negative index cast to unsigned would become a large
        // number.
        if (chunk < 0 || static_cast<std::uint64_t>(chunk) >= chunks) continue;
        if (speaker < 0 || static_cast<std::uint64_t>(speaker) >= speakers) continue;
        if (a < 0 || a >= clusterCount) continue;
        // When several embeddings share a chunk and speaker, the last one in input order wins.
        table[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(speaker)] = a;
    }
    return table;
}

std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments,
                                                       const AppLogger& logger) {
    // Embeddings and assignments are paired by index, so unequal lengths give an empty result and
    // a warning instead of a partial pairing.
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") " + "!= assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> result;
    result.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& e = timedEmbeddings[i];
        ChunkEmbedding chunk;
        // Public speaker ids count from 1, so assignment 0 becomes S1.
        chunk.speakerId = "S" + std::to_string(assignments[i] + 1);
        chunk.chunkIndex = e.chunkIndex;
        chunk.speakerIndex = e.speakerIndex;
        chunk.startTimeSeconds = e.startTime;
        chunk.endTimeSeconds = e.endTime;
        chunk.embedding256 = e.embedding256;
        chunk.rho128 = e.rho128;
        result.push_back(std::move(chunk));
    }
    return result;
}

std::string assignmentHistogram(const std::vector<std::int64_t>& assignments) {
    std::map<std::int64_t, std::size_t> counts;
    for (std::int64_t a : assignments) ++counts[a];
    std::string text = "[";
    for (const auto& [value, count] : counts) {
        // Only the opening bracket is present before the first entry, so that one gets no comma.
        // Assignments 0, 1, 0 give [0: 2, 1: 1], and empty input gives [].
        if (text.size() > 1) text += ", ";
        text += std::to_string(value) + ": " + std::to_string(count);
    }
    return text + "]";
}

double postProcessingSeconds(double prepareWallSeconds, double clusterWallSeconds, double segmentationSeconds,
                             double embeddingSeconds, double clusteringSeconds) {
    const double rest =
        (prepareWallSeconds + clusterWallSeconds) - segmentationSeconds - embeddingSeconds - clusteringSeconds;
    // Stage times can add up to more than the wall times: 4 + 2 - 5 - 2 - 1 is -2 and is reported
    // as 0. A NaN remainder also fails the test and gives 0.
    return rest >= 0 ? rest : 0.0;
}

}  // namespace ostrelline::OfflineClustering
