#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/DiarizationResult.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "Ostrelline/OfflineDiarization/SegmentationOutput.hpp"

namespace ostrelline {

/// Turns the clustering of a whole recording back into timed speaker
/// segments over one global frame grid.
struct OfflineReconstruction {
    /// Embeds the audio from `start` to `end` seconds; nothing on failure.
    using SpanEmbedder = std::function<std::optional<std::vector<float>>(double start, double end)>;

    OfflineDiarizerConfig config{};
    AppLogger logger{"OfflineReconstruction"};

    /// Segments sorted by start. `hardClusters` holds one row per window
    /// (the cluster of each local speaker, negative for none; a missing row
    /// counts as unclustered speech), `centroids` one row per cluster.
    /// `spanEmbedder` may be empty; it is used only by the zero-vote
    /// re-embedding. Degenerate input gives an empty list.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder) const;

    /// Label to the mean of its segments' embeddings. An embedding whose
    /// length differs from the label's first is skipped with a warning.
    std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

    // The steps after the frame runs.

    /// Joins same-speaker segments adjacent in start order whose gap is at
    /// most the threshold (overlaps always qualify).
    std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
    /// Drops segments shorter than the minimum duration, then removes the
    /// overlaps when exclusive segments are configured.
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    /// Cuts each segment to start after the previous kept end; drops what
    /// becomes shorter than the minimum segment duration.
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

private:
    void applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                              const std::vector<std::int64_t>& speakerCountPerFrame,
                              const std::vector<std::vector<double>>& activationSums, double frameDuration,
                              const std::vector<std::vector<double>>& centroids,
                              const SpanEmbedder& spanEmbedder) const;
};

}  // namespace ostrelline
