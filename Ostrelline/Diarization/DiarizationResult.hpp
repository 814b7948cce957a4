#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/ChunkEmbedding.hpp"
#include "Ostrelline/Diarization/PipelineTimings.hpp"
#include "platform/foundation/Uuid.hpp"

namespace ostrelline {

/// One speaker turn. Every segment is a distinct one: two built from equal
/// arguments still differ in `id`.
struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore)
        : speakerId(std::move(speakerId)),
          embedding(std::move(embedding)),
          startTimeSeconds(startTimeSeconds),
          endTimeSeconds(endTimeSeconds),
          qualityScore(qualityScore) {}

    /// A fresh random (version 4) UUID.
    platform::UUID id = platform::UUID::random();
    std::string speakerId;
    /// The embedding the segment was attributed with.
    std::vector<float> embedding;
    /// Absolute seconds on the caller's time line.
    float startTimeSeconds;
    float endTimeSeconds;
    /// The producer's confidence in the segment.
    float qualityScore;

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

/// The result of a diarizer.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments{};
    /// Speaker identifier to embedding, when the producer exposes it.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase{};
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings{};
    std::optional<PipelineTimings> timings{};
};

}  // namespace ostrelline
