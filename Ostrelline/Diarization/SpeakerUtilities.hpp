#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/Speaker.hpp"
#include "platform/foundation/Uuid.hpp"

namespace ostrelline {

/// Stateless rules over speaker embeddings and records: the cosine distance
/// of the speaker database, embedding checks, the assignment decision,
/// creation, history upkeep, merging and averaging. No function throws;
/// unusable input gives +∞, false or none with a log line (category
/// "SpeakerUtilities"). Safe to call from any thread.
struct SpeakerUtilities {
    SpeakerUtilities() = delete;

    struct AssignmentConfig {
        /// Distance below which a segment may be assigned.
        float maxDistanceForAssignment;
        /// Distance at or below which an assigned segment may update the speaker.
        float maxDistanceForUpdate;
        /// Seconds a segment needs to update a speaker, and to create one.
        float minSpeakerDuration;
        /// Seconds a segment needs to be assigned at all (not consulted below
        /// the very-high-confidence distance).
        float minSegmentDuration;

        /// 0.65, 0.45, 4.0, 1.0.
        static const AssignmentConfig& macOS();
        /// 0.55, 0.45, 4.0, 1.0.
        static const AssignmentConfig& iOS();
        /// The preset of this platform: `macOS`.
        static const AssignmentConfig& current();
        bool operator==(const AssignmentConfig&) const = default;
    };

    struct AssignmentDecision {
        bool shouldAssign = false;
        bool shouldUpdate = false;
        /// 1 − distance.
        float confidence = 0;
        std::string reason;
    };

    struct SpeakerCreationParams {
        std::string id;
        std::string name;
        float duration = 0;
        std::vector<float> embedding;
        SpeakerDate createdAt;
        SpeakerDate updatedAt;

        /// No name: "Speaker <id>". The embedding is stored as given.
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                              std::vector<float> embedding, SpeakerDate createdAt, SpeakerDate updatedAt);
    };

    /// `success` with the parameters or `failure` with a reason.
    struct SpeakerCreationResult {
        std::optional<SpeakerCreationParams> params;
        std::string reason;

        static SpeakerCreationResult success(SpeakerCreationParams params) { return {std::move(params), {}}; }
        static SpeakerCreationResult failure(std::string reason) { return {std::nullopt, std::move(reason)}; }
        bool isSuccess() const { return params.has_value(); }
    };

    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration = 0;
        bool shouldRecalculate = false;
    };

    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        float distance;
    };

    struct HistoryAppend {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate = false;
    };

    struct HistoryRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate = false;
    };

    struct HistoryMerge {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration = 0;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    /// 0 to 2, or +∞ for arrays of different or zero length or without magnitude.
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
    /// Not empty, magnitude above `minMagnitude`, every value finite.
    static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = 0.1f);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
    /// The candidate strictly closest (ties to the earlier one); none and +∞ when none qualifies.
    static ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                             const std::vector<Speaker>& candidates);
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                         float duration, const std::vector<float>& embedding,
                                                         const AssignmentConfig& config);
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, const std::vector<float>& embedding,
                                                const AssignmentConfig& config);
    /// The normalised blend alpha × current + (1 − alpha) × new of both normalised.
    static std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                             const std::vector<float>& newEmbedding, float alpha);
    /// The history with one normalised entry appended (the first dropped at
    /// `maxCapacity`, at least 1).
    static std::optional<HistoryAppend> addRawEmbedding(const std::vector<RawEmbedding>& to,
                                                        const platform::UUID& segmentId,
                                                        const std::vector<float>& embedding, SpeakerDate timestamp,
                                                        std::size_t maxCapacity);
    static HistoryRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from, const platform::UUID& segmentId);
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
        const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
        float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
        const platform::UUID& segmentId, float alpha, float minSegmentDuration);
    /// Both histories, the `maxCapacity` newest first when they hold more.
    static HistoryMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                      const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                      std::size_t maxCapacity);
    /// The normalised mean of the embeddings as long as the first; none for
    /// an empty list or an empty first embedding.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
};

}  // namespace ostrelline
