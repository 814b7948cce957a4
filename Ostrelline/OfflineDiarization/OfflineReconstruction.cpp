// The clustering of a whole recording turned back into timed speaker segments on one frame grid.
#include "Ostrelline/OfflineDiarization/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>

#include "Ostrelline/OfflineDiarization/ZeroVoteReembedder.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

using platform::numbers::format;

// Lays the per-window speaker weights of a recording onto one shared frame grid and turns them
// into labelled time segments. The per-frame sums decide how many speakers a frame holds and which
// clusters they are; consecutive frames of one cluster then become a run with a mean score. The
// runs pass through `mergeSegments`, `sanitize` and, when configured, `excludeOverlaps`, in that
// order, because each step works on what the one before left. `buildSpeakerDatabase` is called
// separately on a segment list. The methods are const and share only the configuration and the
// logger.
float clampUnit(double value) {
    if (!(value > 0)) return 0;
    return value < 1 ? static_cast<float>(value) : 1.0f;
}

// Labels count from one, so cluster 0 is "S1"; the log line in `applyZeroVoteReembed` builds the
// same form by hand and has to stay in step.
std::string label(std::int64_t cluster) { return "S" + std::to_string(cluster + 1); }

// A cluster without a centroid gives an empty embedding. This happens when there are no centroids
// at all, since the grid still keeps one column for cluster 0.
std::vector<float> embeddingOf(const std::vector<std::vector<double>>& centroids, std::int64_t cluster) {
    if (cluster < 0 || static_cast<std::size_t>(cluster) >= centroids.size()) return {};
    const auto& centroid = centroids[static_cast<std::size_t>(cluster)];
    return std::vector<float>(centroid.begin(), centroid.end());
}

// The sort is stable, so segments with the same start keep the order in which they came in and the
// result is repeatable.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
}

// Far beyond any recording the pipeline holds in memory (about 78 hours of
// 17 ms frames); a longer grid comes from offsets or a frame duration that
// cannot be real, and its per-frame arrays could not be allocated.
constexpr std::int64_t kMaxGridFrames = std::int64_t{1} << 24;

// A run of consecutive frames in which one cluster is active. `frameCount` starts at 1 when the
// run opens, so the mean score never divides by zero.
struct Accumulator {
    double start;
    double end;
    double scoreSum;
    std::int64_t frameCount;
};

}  // namespace

// Works in passes over the grid: accumulate the windows, estimate the speaker count per frame,
// pick that many clusters, optionally re-embed frames without votes, then join frames into runs.
// Later passes rely on the bounds set by earlier ones, above all that a frame's speaker count
// never exceeds the number of columns.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double frameDuration = segmentation.frameDuration;
    // The negated comparison also turns away a frame duration that is not a number.
    if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(frameDuration > 0) ||
        !std::isfinite(frameDuration)) {
        return {};
    }
    const auto chunks = static_cast<std::size_t>(segmentation.numChunks);
    // An offset that is not a number or infinite says nothing about where the
    // window lies: it counts as missing.
    const auto offsetOf = [&](std::size_t k) {
        if (k < segmentation.chunkOffsets.size() && std::isfinite(segmentation.chunkOffsets[k])) {
            return segmentation.chunkOffsets[k];
        }
        // Without an offset the windows are laid end to end: with 10 s windows, window 3 is put at
        // 30 s.
        const double fallback = config.segmentation.windowDurationSeconds * static_cast<double>(k);
        return std::isfinite(fallback) ? fallback : 0.0;
    };

    // The grid reaches to the end of the latest window, whatever order the windows come in.
    // Starting from 0 keeps negative offsets from giving a negative length.
    double end = 0;
    for (std::size_t k = 0; k < chunks; ++k) {
        end = std::max(end, offsetOf(k) + frameDuration * static_cast<double>(segmentation.numFrames));
    }
    // A partly covered last frame still needs a slot: 10 s at 0.04 s per frame gives exactly 250
    // frames, 10.01 s gives 251.
    const double frames = std::max(std::ceil(end / frameDuration), 1.0);
    // Written as a negation so that a value that is not a number is refused as well. The test must
    // come before the cast below, which is undefined for values `std::size_t` cannot hold.
    if (!(frames <= static_cast<double>(kMaxGridFrames))) {
        logger.error("A frame grid of " + format("%.0f", frames) + " frames cannot be held (at most " +
                     std::to_string(kMaxGridFrames) + ")");
        return {};
    }
    const auto grid = static_cast<std::size_t>(frames);
    const std::size_t K = centroids.size();
    // At least one column exists even without centroids, so speech can still be reported, as "S1".
    const std::size_t N = std::max<std::size_t>(K, 1);

    // Per frame and cluster, `A` sums the weights and `V` counts the window frames that gave a
    // positive one. Per frame, `W` sums the weights of all local speakers and `C` counts the
    // window frames that landed there.
    std::vector<std::vector<double>> A(grid, std::vector<double>(N, 0.0)), V(grid, std::vector<double>(N, 0.0));
    std::vector<double> W(grid, 0.0), C(grid, 0.0);
    std::vector<double> best(N);
    for (std::size_t k = 0; k < chunks && k < segmentation.speakerWeights.size(); ++k) {
        const auto& window = segmentation.speakerWeights[k];
        if (window.empty()) continue;
        // Negative entries match no cluster, so such a window adds nothing to `A` or `V`. Its
        // weights still enter `W` and `C`, which lets a frame have a speaker count above zero and
        // no votes.
        const std::vector<std::int64_t> unclustered(static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0)), -2);
        const std::vector<std::int64_t>& row = k < hardClusters.size() ? hardClusters[k] : unclustered;
        const double offset = offsetOf(k);
        for (std::size_t f = 0; f < window.size(); ++f) {
            const std::vector<float>& w = window[f];
            // Window frames snap to the nearest grid frame: offset 1.0 s, frame duration 0.02 s
            // and f = 3 give 1.06 / 0.02, so frame 53.
            const double position = std::round((offset + frameDuration * static_cast<double>(f)) / frameDuration);
            // Positions outside the grid fall on its first or last frame. The cap at 9e18 keeps
            // the cast to an integer defined for very large positions.
            const std::size_t t = position <= 0 ? 0 : std::min(static_cast<std::size_t>(std::min(position, 9e18)), grid - 1);
            std::fill(best.begin(), best.end(), 0.0);
            for (std::size_t s = 0; s < row.size() && s < w.size(); ++s) {
                const std::int64_t c = row[s];
                if (c < 0 || static_cast<std::size_t>(c) >= N) continue;
                // Two local speakers of one window assigned to the same cluster count once, with
                // the larger weight: 0.4 and 0.9 give 0.9, not 1.3. With the running value as
                // first argument, a weight that is not a number leaves it unchanged and so stays
                // out of the sums.
                best[static_cast<std::size_t>(c)] = std::max(best[static_cast<std::size_t>(c)], static_cast<double>(w[s]));
            }
            for (float weight : w) W[t] += weight;
            C[t] += 1;
            for (std::size_t c = 0; c < N; ++c) {
                if (best[c] > 0) {
                    A[t][c] += best[c];
                    V[t][c] += 1;
                }
            }
        }
    }

    std::vector<std::vector<double>> M(grid, std::vector<double>(N, 0.0));
    for (std::size_t t = 0; t < grid; ++t) {
        // The mean runs over the window frames that voted for the cluster, not over all that cover
        // the frame. It becomes the quality score, while the ranking below uses the plain sums in
        // `A`.
        for (std::size_t c = 0; c < N; ++c) M[t][c] = V[t][c] == 0 ? 0.0 : A[t][c] / V[t][c];
    }

    // Bounding the count by `N` keeps the copy from `order` below within its range.
    const double cap = static_cast<double>(std::min<std::int64_t>(segmentation.numSpeakers, static_cast<std::int64_t>(N)));
    std::vector<std::int64_t> S(grid, 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t t = 0; t < grid; ++t) {
        // Frames no window touched keep a count of 0 and stay out of the histogram.
        if (!(C[t] > 0)) continue;
        // The count is the mean total weight per window frame. In the default rounding mode halves
        // go to the even number: 3 / 2 gives 2, but 1 / 2 gives 0.
        const double count = std::nearbyint(W[t] / C[t]);
        // A negative speaker count would make the upper bound smaller than the lower one, which
        // `std::clamp` does not allow, hence the inner maximum.
        S[t] = static_cast<std::int64_t>(std::clamp(std::isnan(count) ? 0.0 : count, 0.0, std::max(cap, 0.0)));
        ++histogram[S[t]];
    }
    if (!histogram.empty()) {
        std::string text = "Speaker-count histogram ";
        for (auto it = histogram.begin(); it != histogram.end(); ++it) {
            if (it != histogram.begin()) text += ", ";
            text += std::to_string(it->first) + ":" + std::to_string(it->second);
        }
        logger.debug(text);
    }

    std::vector<std::vector<std::int64_t>> P(grid);
    std::vector<std::int64_t> order(N);
    for (std::size_t t = 0; t < grid; ++t) {
        if (S[t] == 0) continue;
        for (std::size_t c = 0; c < N; ++c) order[c] = static_cast<std::int64_t>(c);
        // Stability settles ties in favour of the lower cluster index. In a frame without votes
        // every sum is 0, so cluster 0 is taken first; this is the tie-break the re-embedding may
        // replace.
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
            return A[t][static_cast<std::size_t>(a)] > A[t][static_cast<std::size_t>(b)];
        });
        // With a count of 2 and sums {0.2, 1.5, 0.9}, clusters 1 and 2 are active.
        P[t].assign(order.begin(), order.begin() + S[t]);
    }

    // Has to run between the choice of clusters and the building of runs, since it rewrites `P` in
    // place.
    if (config.zeroVoteReembed.enabled && spanEmbedder && K > 0) {
        applyZeroVoteReembed(P, S, A, frameDuration, centroids, spanEmbedder);
    }

    std::vector<TimedSpeakerSegment> segments;
    const auto yield = [&](std::int64_t cluster, const Accumulator& run, double until) {
        segments.emplace_back(label(cluster), embeddingOf(centroids, cluster), static_cast<float>(run.start),
                              static_cast<float>(until),
                              clampUnit(run.scoreSum / static_cast<double>(run.frameCount)));
    };
    // Ordered by cluster: runs closing together are yielded lower cluster first.
    std::map<std::int64_t, Accumulator> open;
    for (std::size_t t = 0; t < grid; ++t) {
        const double s = frameDuration * static_cast<double>(t);
        const double e = s + frameDuration;
        const auto& active = P[t];
        // Runs whose cluster is no longer active are closed before the frame's clusters are added.
        // They end at the start of this frame: a run over frames 3 to 7 is closed at frame 8 and
        // ends at 8 times the frame duration.
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(active.begin(), active.end(), it->first) != active.end()) {
                ++it;
                continue;
            }
            if (it->second.start < s) yield(it->first, it->second, s);
            it = open.erase(it);
        }
        for (std::int64_t c : active) {
            const double m = M[t][static_cast<std::size_t>(c)];
            auto found = open.find(c);
            if (found != open.end()) {
                found->second.end = e;
                found->second.scoreSum += m;
                found->second.frameCount += 1;
            } else {
                open.emplace(c, Accumulator{s, e, m, 1});
            }
        }
    }
    // Runs that reach the last grid frame have no later frame to close them, so they end at their
    // own recorded end.
    for (const auto& [cluster, run] : open) {
        if (run.start < run.end) yield(cluster, run, run.end);
    }

    // The larger of the two gap settings wins: 0.1 s and 0.3 s bridge pauses up to 0.3 s.
    const double gap = std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(segments), gap));
}

// Compares each segment only with the one being built, so another speaker starting in between
// prevents a join: S1, S2, S1 stays three segments even if the pause between the S1 parts is
// short.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
    if (segments.empty()) return segments;
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const TimedSpeakerSegment& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId != current.speakerId || !(gap <= gapThreshold)) {
            merged.push_back(current);
            current = next;
            continue;
        }
        // The quality is weighted by duration, and the bridged pause does not count: 3 s at 0.8
        // and 1 s at 0.4 give 2.8 / 4 = 0.7. Two segments of zero length fall back to the plain
        // mean.
        const float d1 = current.endTimeSeconds - current.startTimeSeconds;
        const float d2 = next.endTimeSeconds - next.startTimeSeconds;
        const double total = static_cast<double>(d1) + static_cast<double>(d2);
        const double quality = total > 0 ? (static_cast<double>(d1) * current.qualityScore +
                                            static_cast<double>(d2) * next.qualityScore) / total
                                         : (static_cast<double>(current.qualityScore) + next.qualityScore) * 0.5;
        // The first segment's embedding is kept. The maximum of the ends matters when the next
        // segment lies wholly inside the current one.
        current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                      std::max(current.endTimeSeconds, next.endTimeSeconds), clampUnit(quality));
    }
    merged.push_back(current);
    return merged;
}

// Expects merged input: dropping short pieces before `mergeSegments` would lose parts that could
// have joined into a long enough segment. The sort gives `excludeOverlaps` the start order it
// depends on.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    const float minimum = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
    }
    return config.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Needs segments sorted by start. The earlier segment keeps the contested time, and a dropped one
// does not move the limit for those after it, because only the last kept end counts.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const float minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& segment : segments) {
        const float start =
            kept.empty() ? segment.startTimeSeconds : std::max(segment.startTimeSeconds, kept.back().endTimeSeconds);
        const float end = segment.endTimeSeconds;
        if (!(start < end) || !(end - start >= minimum)) continue;
        // The score shrinks with the share that is kept: a segment from 2 s to 6 s at 0.8, cut to
        // start at 3 s, gets 0.8 * 3 / 4 = 0.6. The divisor is positive, since the check above
        // ensures start < end and the cut never moves the start back.
        float quality = segment.qualityScore * (end - start) / (end - segment.startTimeSeconds);
        quality = std::min(quality, 1.0f);
        if (!(quality >= 0)) quality = 0;
        kept.emplace_back(segment.speakerId, segment.embedding, start, end, quality);
    }
    return kept;
}

// Sums first and divides at the end. Segments count equally whatever their length, and the map
// orders labels as text, so "S10" comes before "S2".
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    std::map<std::string, std::vector<float>> sums;
    std::map<std::string, std::size_t> counts;
    for (const auto& segment : segments) {
        auto found = sums.find(segment.speakerId);
        if (found == sums.end()) {
            // The first segment fixes the expected length. If its embedding is empty, the
            // speaker's result stays empty and later non-empty ones are skipped.
            sums.emplace(segment.speakerId, segment.embedding);
            counts[segment.speakerId] = 1;
            continue;
        }
        if (found->second.size() != segment.embedding.size()) {
            logger.warning("Skipping an embedding of " + segment.speakerId + " with " +
                           std::to_string(segment.embedding.size()) + " values; the speaker's first has " +
                           std::to_string(found->second.size()));
            continue;
        }
        for (std::size_t k = 0; k < segment.embedding.size(); ++k) found->second[k] += segment.embedding[k];
        // Counted only after the length check, so skipped embeddings do not pull the mean down.
        ++counts[segment.speakerId];
    }
    for (auto& [speaker, sum] : sums) {
        const float scale = 1.0f / static_cast<float>(counts[speaker]);
        for (float& value : sum) value *= scale;
    }
    return sums;
}

// Gives runs of frames without votes a cluster by the sound of the span itself instead of the
// tie-break. The runs are half open: frames 100 to 150 at 0.02 s cover 2.00 s to 3.00 s.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                                                 const std::vector<std::int64_t>& speakerCountPerFrame,
                                                 const std::vector<std::vector<double>>& activationSums,
                                                 double frameDuration, const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, frameDuration,
                                                     config.zeroVoteReembed.minDurationSeconds);
    for (const auto& [first, end] : runs) {
        const double start = static_cast<double>(first) * frameDuration;
        const double stop = static_cast<double>(end) * frameDuration;
        const std::string span = "Zero-vote re-embed [" + format("%.2f", start) + "s\xE2\x80\x93" + format("%.2f", stop) + "s]: ";
        std::optional<ZeroVoteReembedder::Assignment> chosen;
        // When the embedder returns nothing, `chosen` stays empty and the run keeps the clusters
        // `buildSegments` picked.
        if (const auto embedding = spanEmbedder(start, stop)) {
            chosen = ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
        }
        if (!chosen) {
            logger.warning(span + "embedding failed; keeping tie-break assignment");
            continue;
        }
        // Replaces the frame's whole list with one cluster, even where the speaker count was
        // higher. The scores are not touched, so a frame without votes still adds 0 to its run's
        // quality.
        for (std::int64_t t = first; t < end && static_cast<std::size_t>(t) < perFrameClusters.size(); ++t) {
            perFrameClusters[static_cast<std::size_t>(t)] = {chosen->clusterIndex};
        }
        std::string cosines;
        for (std::size_t i = 0; i < chosen->cosines.size(); ++i) {
            if (i > 0) cosines += ", ";
            cosines += format("%.3f", chosen->cosines[i]);
        }
        logger.info(span + "assigned S" + std::to_string(chosen->clusterIndex + 1) + " (cosines [" + cosines + "])");
    }
}

}  // namespace ostrelline
