#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrelline {

/// The configuration of the chunked speaker diarizer.
struct DiarizerConfig {
    /// Base speaker-distance threshold of the speaker database.
    float clusteringThreshold = 0.7f;
    /// Seconds: shortest reported segment, and the speech a new speaker needs.
    float minSpeechDuration = 1.0f;
    /// Seconds; kept by the speaker database.
    float minEmbeddingUpdateDuration = 2.0f;
    /// Seconds; carried for callers.
    float minSilenceGap = 0.5f;
    /// Clusters a caller asks for, -1 for none; carried for callers.
    std::int64_t numClusters = -1;
    /// Segmentation frames a local speaker needs within one chunk.
    float minActiveFramesCount = 10.0f;
    /// The result also carries the speaker database and the timings.
    bool debugMode = false;
    /// Seconds of audio per chunk (rounded to whole seconds when used).
    float chunkDuration = 10.0f;
    /// Seconds shared by consecutive chunks (rounded to whole seconds when used).
    float chunkOverlap = 0.0f;

    static const DiarizerConfig& defaults();
};

/// The two model locations of the chunked diarizer, kept together for callers.
struct ModelPaths {
    std::filesystem::path segmentationPath{};
    std::filesystem::path embeddingPath{};
};

/// The answer of audio validation.
struct AudioValidationResult {
    bool isValid = false;
    /// The audio's length at 16 kHz.
    float durationSeconds = 0;
    /// Human-readable findings, in the order they were found.
    std::vector<std::string> issues{};
};

}  // namespace ostrelline
