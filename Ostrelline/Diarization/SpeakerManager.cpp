// The speaker database: assignment of embeddings, lookups, initialisation from known speakers and reset.
#include "Ostrelline/Diarization/SpeakerManager.hpp"

#include <algorithm>
#include <limits>

#include "Ostrelline/Diarization/SpeakerUtilities.hpp"
#include "Ostrelline/Foundation/VDSPOperations.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

namespace {

// Groups embeddings by voice: an incoming one either extends the nearest known speaker or, when
// nothing is near enough and the speech is long enough, founds a new one. assignSpeaker drives
// this through findClosestSpeaker, then updateExistingSpeaker or allocateSpeakerId. The other
// lookups measure or filter the same database without changing it and hand out copies or ids.
// initializeKnownSpeakers and reset rebuild its contents and finish by setting the number
// counters, from which allocateSpeakerId takes the next id.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Weight of the embedding already held; a new segment counts for the other 0.1.
constexpr float kUpdateAlpha = 0.9f;

std::string describe(float value) { return platform::numbers::describe(value); }

}  // namespace

// The two thresholds answer different questions: speakerThreshold whether a voice belongs to a
// speaker, embeddingThreshold whether it is close enough to reshape that speaker's embedding.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration) {}

SpeakerManager::Closest SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
    Closest best{std::nullopt, kInfinity};
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // The strict comparison keeps the first of equally near speakers and turns away NaN or
        // infinite distances, so speakerId stays empty if no speaker has a finite distance.
        if (distance < best.distance) best = {id, distance};
    }
    return best;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    const auto found = speakerDatabase_.find(speakerId);
    if (found == speakerDatabase_.end()) {
        logger_.error("Speaker " + speakerId + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    // Below this limit the segment enters the history and the embedding; from it upwards only time
    // is credited, so a doubtful match cannot pull the embedding away. With a limit of 0.45, a
    // distance of 0.5 adds duration but leaves updateCount alone.
    if (distance < embeddingThreshold) {
        // A quiet embedding changes nothing at all.
        speaker.updateMainEmbedding(duration, embedding, platform::UUID::random(), kUpdateAlpha);
        return;
    }
    speaker.duration += duration;
    speaker.updatedAt = std::chrono::system_clock::now();
}

std::string SpeakerManager::allocateSpeakerId() {
    // A number already in use (kept or initialised speakers) is passed over.
    while (speakerDatabase_.contains(std::to_string(nextSpeakerId_)) &&
           nextSpeakerId_ < std::numeric_limits<std::int64_t>::max()) {
        ++nextSpeakerId_;
    }
    const std::int64_t number = nextSpeakerId_;
    nextSpeakerId_ = platform::saturatingAdd<std::int64_t>(number, 1);
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    return std::to_string(number);
}

// A maxId of 0 stands for no numbered speaker and makes 1 the next number.
void SpeakerManager::setCountersFrom(std::int64_t maxId) {
    highestSpeakerId_ = maxId;
    nextSpeakerId_ = platform::saturatingAdd<std::int64_t>(maxId, 1);
}

std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     const std::optional<std::string>& /*newName*/) {
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const std::vector<float> normalised = VDSPOperations::l2Normalize(embedding);
    // Zeros (no magnitude, or squares that overflow) or NaN would become a
    // speaker that nothing ever matches.
    if (!SpeakerUtilities::validateEmbedding(normalised, 0.5f)) {
        logger_.error("Invalid embedding: it does not normalise to unit length");
        return std::nullopt;
    }
    const float limit = threshold.value_or(speakerThreshold);
    const Closest closest = findClosestSpeaker(normalised);
    // Strictly below the limit, whereas findSpeaker also accepts a distance equal to it. The match
    // is tried before the duration check, so even a short segment can extend a known speaker.
    if (closest.speakerId && closest.distance < limit) {
        updateExistingSpeaker(*closest.speakerId, normalised, speechDuration, closest.distance);
        return getSpeaker(*closest.speakerId);
    }
    // Written as a negation so that a NaN duration, which fails every ordered comparison, is
    // turned away as well.
    if (!(speechDuration >= minSpeechDuration)) {
        logger_.debug("Audio segment too short (" + describe(speechDuration) + "s) to create new speaker");
        return std::nullopt;
    }
    const std::string id = allocateSpeakerId();
    Speaker speaker(id, "Speaker " + id, normalised, speechDuration);
    // Seeds the history with the founding embedding; without it the first later update would
    // recalculate the mean from the new segment alone. It has to precede the move into the
    // database.
    speaker.addRawEmbedding(RawEmbedding(platform::UUID::random(), normalised));
    const auto [stored, inserted] = speakerDatabase_.emplace(id, std::move(speaker));
    logger_.info("Created new speaker " + id + " (distance to closest: " + describe(closest.distance) + ")");
    return stored->second;
}

SpeakerManager::Lookup SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                   std::optional<float> threshold) const {
    const Closest closest = findClosestSpeaker(embedding);
    // A miss reports infinity even if some speaker was only just too far, so the returned distance
    // cannot be used to judge near misses.
    if (closest.speakerId && closest.distance <= threshold.value_or(speakerThreshold)) {
        return {closest.speakerId, closest.distance};
    }
    return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::Match> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                        std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<Match> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // NaN fails this test and so never reaches the sort, whose comparison needs a consistent
        // order.
        if (distance <= limit) matches.push_back({id, distance});
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (predicate(speaker)) ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    return findSpeakers([](const Speaker&) { return true; });
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> speakers;
    speakers.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(speaker);
    return speakers;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) return std::nullopt;
    return found->second;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    using Mode = SpeakerInitializationMode;
    // After a reset, an id can still be present because a permanent speaker was kept or because
    // the list repeats it; the overwrite branch below handles both.
    if (mode == Mode::reset) reset(preserveIfPermanent);
    // Gathers the highest number among the speakers this call takes in; those passed over by
    // continue do not count. Taking in "3" and "x" gives 3, so the next number is 4, and
    // allocateSpeakerId steps over numbers held by speakers already present.
    std::int64_t maxId = 0;
    for (const Speaker& speaker : speakers) {
        const std::string& id = speaker.id;
        if (speaker.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id + " - invalid embedding size: " +
                            std::to_string(speaker.currentEmbedding.size()));
            continue;
        }
        // The rule assignment applies: zeros, NaN or a magnitude whose squares
        // overflow would make a speaker that nothing ever matches.
        if (!SpeakerUtilities::validateEmbedding(VDSPOperations::l2Normalize(speaker.currentEmbedding), 0.5f)) {
            logger_.warning("Skipping speaker " + id + " - invalid embedding: it does not normalise to unit length");
            continue;
        }
        const auto existing = speakerDatabase_.find(id);
        if (existing != speakerDatabase_.end()) {
            Speaker& stored = existing->second;
            const bool protectedSpeaker = stored.isPermanent && preserveIfPermanent;
            // Comes before the permanence tests: this mode leaves a speaker that is already
            // present alone, permanent or not.
            if (mode == Mode::skip) {
                logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                continue;
            }
            if (mode == Mode::merge) {
                if (protectedSpeaker) {
                    logger_.warning("Failed to merge Speaker " + id + " into Speaker " + stored.id +
                                    " because the existing speaker is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                stored.mergeWith(speaker, speaker.name);
            } else {
                // Reached for overwrite and also for reset. Without protection, the later of two
                // list entries with the same id wins.
                if (protectedSpeaker) {
                    logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                stored = speaker;
            }
        } else {
            speakerDatabase_.emplace(id, speaker);
        }
        if (const std::optional<std::int64_t> number = numericSpeakerId(id); number && *number > maxId) maxId = *number;
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(speaker.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    setCountersFrom(maxId);
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
    std::int64_t maxId = 0;
    if (!keepIfPermanent) {
        speakerDatabase_.clear();
    } else {
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
        for (const auto& [id, speaker] : speakerDatabase_) {
            // Starting from 0 leaves out negative ids, and text ids have no number. Kept speakers
            // "2", "5" and "guest" give 5, so numbering goes on at 6.
            if (const std::optional<std::int64_t> number = numericSpeakerId(id); number && *number > maxId) {
                maxId = *number;
            }
        }
    }
    setCountersFrom(maxId);
    logger_.info("Speaker database reset");
}

}  // namespace ostrelline
