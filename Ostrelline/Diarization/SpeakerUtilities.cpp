// The speaker assignment rules: distance, checks, decisions, creation and history upkeep.
#include "Ostrelline/Diarization/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/VDSPOperations.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

// Scores embeddings against each other and decides from distance and speech length whether a
// segment joins a speaker, updates it or may found a new one. `validateEmbedding` guards the paths
// that take in a new embedding, and what passes is scaled to unit length before it is blended or
// stored. The history functions take the list by const reference and return a changed copy, so a
// caller must store the result for it to take effect. Nothing is kept between calls except the
// logger and the fixed presets. Rejected input comes back as none, false, a failure reason or an
// infinite distance.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Strictly below this, `shouldAssignSpeaker` accepts a match however short the speech is.
constexpr float kVeryHighConfidenceDistance = 0.2f;
// Applied to the squared length, so a vector counts as unit length when its sum of squares lies
// within about 0.999 to 1.001.
constexpr float kUnitTolerance = 0.001f;
// Shared by creation, blending and history, so all of them turn away the same embeddings. The
// length must exceed this value; reaching it is not enough.
constexpr float kMinMagnitude = 0.1f;
constexpr std::size_t kHistoryLimit = 50;

// Built on first use, which avoids depending on the initialisation order of globals in other
// source files.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

}  // namespace

// The preset is a function-local static, so the returned reference stays valid for the whole run.
// It differs from the iOS one only in its first value, 0.65 against 0.55.
const SpeakerUtilities::AssignmentConfig& SpeakerUtilities::AssignmentConfig::macOS() {
    static const AssignmentConfig preset{0.65f, 0.45f, 4.0f, 1.0f};
    return preset;
}

const SpeakerUtilities::AssignmentConfig& SpeakerUtilities::AssignmentConfig::iOS() {
    static const AssignmentConfig preset{0.55f, 0.45f, 4.0f, 1.0f};
    return preset;
}

const SpeakerUtilities::AssignmentConfig& SpeakerUtilities::AssignmentConfig::current() { return macOS(); }

SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                                               float duration, std::vector<float> embedding,
                                                               SpeakerDate createdAt, SpeakerDate updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt), updatedAt(updatedAt) {
    // Reads the member `id` because the parameter of the same name has already been moved from.
    // Without a name, id "3" becomes "Speaker 3".
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

// One minus the cosine similarity: 0 for the same direction, 1 for perpendicular, 2 for opposite.
// For (3, 4) and (4, 3) the dot product is 24 and both squared lengths are 25, so the similarity
// is 0.96 and the distance about 0.04. Vectors that can't be compared give infinity, which loses
// every "closer than" test.
float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return kInfinity;
    }
    float dot = 0, sa = 0, sb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        sa += a[i] * a[i];
        sb += b[i] * b[i];
    }
    // Written as a negated comparison so that a NaN sum is caught together with zero.
    if (!(sa > 0) || !(sb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return kInfinity;
    }
    // Unit vectors need no square roots or division, as their dot product already is the
    // similarity.
    const bool unit = std::fabs(sa - 1) <= kUnitTolerance && std::fabs(sb - 1) <= kUnitTolerance;
    const float similarity = unit ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
    // Rounding, or the tolerance above, can push the similarity slightly past ±1. Clamping keeps
    // the distance from going below 0 or above 2.
    if (similarity <= -1) return 2;
    return 1 - std::min(similarity, 1.0f);
}

// The order of checks decides which message is logged: a NaN value makes the magnitude NaN and
// fails the first comparison, while an infinite value passes it and is caught by the scan.
bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    float sum = 0;
    for (const float v : embedding) sum += v * v;
    const float magnitude = std::sqrt(sum);
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + platform::numbers::describe(magnitude));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(), [](float v) { return !std::isfinite(v); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    // Finite values whose squares overflow: normalising them gives zeros.
    if (!std::isfinite(magnitude)) {
        logger().error("Embedding magnitude overflows: " + platform::numbers::describe(magnitude));
        return false;
    }
    return true;
}

// Answers two separate questions: whether the segment joins the speaker, and whether it may also
// change the speaker's embedding. The confidence is not clamped, so a distance of 1.5 gives -0.5.
SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    if (distance < kVeryHighConfidenceDistance) {
        // Short speech may join here, but it must still reach the speaker minimum to alter the
        // embedding.
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        // The update has stricter conditions than the assignment, so a fairly distant or shortish
        // segment joins without pulling the embedding towards itself.
        const bool update = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
        return {true, update, confidence, "Sufficient confidence and duration"};
    }
    // If the distance would have been accepted, the duration must have been what failed; that
    // picks the reason.
    return {false, false, confidence,
            distance < config.maxDistanceForAssignment ? "Duration too short" : "Distance too far"};
}

// The comparison is strict, so on a tie the earlier candidate wins. No candidates, or none
// comparable, leaves no speaker and an infinite distance.
SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(const std::vector<float>& embedding,
                                                                      const std::vector<Speaker>& candidates) {
    ClosestSpeaker best{std::nullopt, kInfinity};
    for (const Speaker& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < best.distance) best = {candidate, distance};
    }
    return best;
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration,
    const std::vector<float>& embedding, const AssignmentConfig& config) {
    // The negated form also rejects a NaN duration, which `duration < minimum` would let through.
    if (!(duration >= config.minSpeakerDuration)) {
        return SpeakerCreationResult::failure("Duration " + platform::numbers::describe(duration) + " < minimum " +
                                              platform::numbers::describe(config.minSpeakerDuration));
    }
    if (!validateEmbedding(embedding, kMinMagnitude)) {
        return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
    }
    // A single clock reading serves both dates, so a new speaker starts with equal creation and
    // update times.
    const SpeakerDate now = std::chrono::system_clock::now();
    return SpeakerCreationResult::success(
        SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, const std::vector<float>& embedding,
                                                       const AssignmentConfig& config) {
    SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (!result.isSuccess()) {
        logger().error("Failed to create speaker: " + result.reason);
        return std::nullopt;
    }
    // The parameters may be read only after the success check above; a failure carries a reason
    // instead.
    const SpeakerCreationParams& params = *result.params;
    // The record normalises the embedding it is given.
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt,
                   false);
}

// `alpha` is the weight of the current embedding and the rest goes to the new one. With 0.9, (1,
// 0) and (0, 1) blend to (0.9, 0.1), which scales to about (0.994, 0.110).
std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(const std::vector<float>& current,
                                                                    const std::vector<float>& newEmbedding,
                                                                    float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, kMinMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    // Both sides are scaled first, otherwise the longer vector would count for more than `alpha`
    // allows.
    const std::vector<float> c = VDSPOperations::l2Normalize(current);
    const std::vector<float> n = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> blend(c.size());
    for (std::size_t i = 0; i < blend.size(); ++i) blend[i] = alpha * c[i] + (1 - alpha) * n[i];
    return VDSPOperations::l2Normalize(blend);
}

std::optional<SpeakerUtilities::HistoryAppend> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& to, const platform::UUID& segmentId, const std::vector<float>& embedding,
    SpeakerDate timestamp, std::size_t maxCapacity) {
    if (!validateEmbedding(embedding, kMinMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    HistoryAppend result{to, false};
    // Makes room before the append: at a capacity of 50, a list of 50 drops its front entry and
    // ends at 50 again. The empty check keeps a capacity of 0 from erasing out of an empty list.
    if (!result.updated.empty() && result.updated.size() >= maxCapacity) result.updated.erase(result.updated.begin());
    // Taken before the append, so it counts the earlier entries that remain: one gives false, two
    // give true.
    result.shouldRecalculate = result.updated.size() > 1;
    result.updated.emplace_back(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    return result;
}

// Removes the first entry with this segment id. Without a match the copy comes back unchanged,
// with nothing removed and no recalculation asked for. Removing the last entry asks for none
// either, as nothing is left to average.
SpeakerUtilities::HistoryRemoval SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& from,
                                                                      const platform::UUID& segmentId) {
    HistoryRemoval result{from, std::nullopt, false};
    const auto found = std::find_if(result.updated.begin(), result.updated.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
    if (found == result.updated.end()) return result;
    result.removed = *found;
    result.updated.erase(found);
    result.shouldRecalculate = !result.updated.empty();
    return result;
}

// Works out the speaker's new state without changing the arguments. Speech that is too short or an
// unusable embedding gives none, and then nothing should be stored.
std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
    const platform::UUID& segmentId, float alpha, float minSegmentDuration) {
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, kMinMagnitude)) return std::nullopt;
    const std::vector<float> normalised = VDSPOperations::l2Normalize(segmentEmbedding);
    // Checks the normalised embedding (zeros when the sum of squares overflowed).
    std::optional<HistoryAppend> history = addRawEmbedding(currentRawEmbeddings, segmentId, normalised,
                                                           std::chrono::system_clock::now(), kHistoryLimit);
    if (!history) return std::nullopt;
    // The blended embedding can be none on its own, for instance when the main embedding has
    // another length, while history and duration still advance. Moving the list out leaves the
    // recalculation flag readable.
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, normalised, alpha), std::move(history->updated),
                               currentDuration + segmentDuration, history->shouldRecalculate};
}

// Joins both histories and derives the main embedding from the entries kept, not from the
// speakers' previous main embeddings. Without entries there is no main embedding. The durations
// are added in full even when entries are dropped.
SpeakerUtilities::HistoryMerge SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                               float speaker1Duration,
                                                               const std::vector<RawEmbedding>& speaker2Raw,
                                                               float speaker2Duration, std::size_t maxCapacity) {
    HistoryMerge result;
    result.mergedRaw = speaker1Raw;
    result.mergedRaw.insert(result.mergedRaw.end(), speaker2Raw.begin(), speaker2Raw.end());
    if (result.mergedRaw.size() > maxCapacity) {
        // Sorting newest first makes the cut drop the oldest entries; on equal times the stable
        // sort prefers those of speaker 1. Within the capacity the list stays unsorted, speaker
        // 1's entries first.
        std::stable_sort(result.mergedRaw.begin(), result.mergedRaw.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        result.mergedRaw.resize(maxCapacity);
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(result.mergedRaw.size());
    for (const RawEmbedding& entry : result.mergedRaw) embeddings.push_back(entry.embedding);
    result.newMainEmbedding = averageEmbeddings(embeddings);
    result.mergedDuration = speaker1Duration + speaker2Duration;
    return result;
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t length = embeddings.front().size();
    std::vector<float> sum(length, 0.0f);
    std::size_t count = 0;
    for (const std::vector<float>& embedding : embeddings) {
        // The first embedding sets the length and others of a different length are left out. The
        // first always matches itself, so the count is at least 1 and the division below is sound.
        if (embedding.size() != length) continue;
        for (std::size_t i = 0; i < length; ++i) sum[i] += embedding[i];
        ++count;
    }
    for (float& v : sum) v /= static_cast<float>(count);
    // An average of unit vectors is usually shorter than 1: (1, 0) and (0, 1) average to (0.5,
    // 0.5), which scales to about (0.707, 0.707).
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace ostrelline
