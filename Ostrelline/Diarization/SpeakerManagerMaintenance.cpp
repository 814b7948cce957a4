// Speaker database upkeep: permanence, merging, removal, insertion, reassignment and statistics.
#include <algorithm>
#include <cmath>

#include "Ostrelline/Diarization/SpeakerManager.hpp"
#include "Ostrelline/Diarization/SpeakerUtilities.hpp"
#include "platform/foundation/Dates.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

// Edits the speaker map in place: it flags speakers, folds one into another, removes, inserts or
// updates them, moves history entries and sums up the database. The permanent flag is what the
// merge and removal calls check, by default, before a speaker may leave. `findMergeablePairs` only
// proposes pairs and changes nothing; carrying one out takes a call to `mergeSpeaker`. Of these
// calls only an insertion moves the id counters, so removing or merging speakers leaves the
// numbering where it was. Outside insertion, an id that is not in the database changes nothing.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    found->second.isPermanent = true;
}

// Clears the flag and nothing else: the speaker stays, but later merges and removals no longer
// spare it.
void SpeakerManager::revokePermanence(const std::string& id) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    found->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

// Equal ids must be refused first: the speaker would otherwise absorb itself and then be erased.
// Only the source's flag can stop the merge, because the destination stays in the database either
// way.
void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    if (source == destination) return;
    const auto from = speakerDatabase_.find(source);
    const auto into = speakerDatabase_.find(destination);
    if (from == speakerDatabase_.end() || into == speakerDatabase_.end()) return;
    if (stopIfPermanent && from->second.isPermanent) return;
    // The source is read here, so it may be erased only afterwards. Erasing from a map leaves
    // references to its other entries valid, so the destination is unaffected.
    into->second.mergeWith(from->second, mergedName);
    speakerDatabase_.erase(from);
}

// Compares each unordered pair once. Pairs may overlap: three close speakers "1", "2" and "3" give
// 2→1, 3→1 and 3→2. Once 3 has been merged into 1, the last pair names an absent id, which
// `mergeSpeaker` ignores.
std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                              bool excludeIfBothPermanent) const {
    const float limit = threshold.value_or(speakerThreshold);
    // Pointers give the map index access for the double loop without copying embeddings; they hold
    // because nothing changes the map during this const call.
    std::vector<const Speaker*> speakers;
    for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(&speaker);
    std::vector<MergeablePair> pairs;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        for (std::size_t j = i + 1; j < speakers.size(); ++j) {
            const Speaker& a = *speakers[i];
            const Speaker& b = *speakers[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id + " and " + b.id + " as both are permanent");
                continue;
            }
            // The limit itself does not count as close. Embeddings of unequal length, empty or all
            // zeros have infinite distance, so they never form a pair.
            if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < limit) {
                // `b` is the destination only when it is permanent; otherwise `a`, the earlier id
                // in text order, absorbs it. With neither permanent, "10" and "2" give 2→10, since
                // "10" sorts before "2". If both are permanent and not excluded, `b` is the
                // destination.
                pairs.push_back(b.isPermanent ? MergeablePair{a.id, b.id} : MergeablePair{b.id, a.id});
            }
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    if (keepIfPermanent && found->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    logger_.info("Removing speaker: " + id);
    speakerDatabase_.erase(found);
}

// `erase_if` removes entries during the walk without invalidating it. A speaker updated exactly at
// `since` stays, because only strictly earlier dates qualify.
void SpeakerManager::removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent) {
    std::erase_if(speakerDatabase_, [&](const auto& entry) {
        const Speaker& speaker = entry.second;
        if (!(speaker.updatedAt < since) || (keepIfPermanent && speaker.isPermanent)) return false;
        logger_.info("Removing speaker " + entry.first + " due to inactivity");
        return true;
    });
}

// Turns the duration into a cutoff date and hands over to the date overload: 60 means everyone
// last updated more than a minute ago. A negative duration puts the cutoff in the future, so even
// a speaker updated just now qualifies.
void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    if (!std::isfinite(seconds)) return;
    // Through seconds, which the date conversion keeps within the clock's range.
    namespace dates = platform::dates;
    removeSpeakersInactive(
        dates::fromTimeIntervalSince1970(dates::timeIntervalSince1970(std::chrono::system_clock::now()) - seconds),
        keepIfPermanent);
}

// The predicate is asked first, so it also sees permanent speakers that are then kept.
void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
    std::erase_if(speakerDatabase_, [&](const auto& entry) {
        const Speaker& speaker = entry.second;
        if (!predicate(speaker) || (keepIfPermanent && speaker.isPermanent)) return false;
        logger_.info("Removing speaker " + entry.first + " based on predicate");
        return true;
    });
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id, speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

// An existing id is updated in place, a new one is built and counted. An update keeps the
// speaker's creation date, keeps its name when none is given, and can set the permanent flag but
// not clear it; `revokePermanence` does that.
void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt,
                                   bool isPermanent) {
    const SpeakerDate now = std::chrono::system_clock::now();
    if (const auto found = speakerDatabase_.find(id); found != speakerDatabase_.end()) {
        Speaker& speaker = found->second;
        speaker.currentEmbedding = currentEmbedding;
        speaker.duration = duration;
        speaker.rawEmbeddings = rawEmbeddings;
        speaker.updateCount = updateCount;
        speaker.updatedAt = updatedAt.value_or(now);
        if (name) speaker.name = *name;
        if (isPermanent) speaker.isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    Speaker speaker(id, name, currentEmbedding, duration, createdAt.value_or(now), updatedAt.value_or(now),
                    isPermanent);
    // The constructor takes neither history nor update count, so both are set before the record
    // enters the map.
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speakerDatabase_.emplace(id, std::move(speaker));
    // Keeps later automatic numbers clear of this id. With the next number at 3, inserting "7"
    // makes the highest 7 and the next 8; inserting "2" moves neither back. Ids without a number
    // leave both alone. The saturating add keeps the largest 64-bit id from overflowing.
    if (const std::optional<std::int64_t> number = numericSpeakerId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *number);
        nextSpeakerId_ = std::max(nextSpeakerId_, platform::saturatingAdd<std::int64_t>(*number, 1));
    }
    logger_.info("Inserted new speaker: " + id);
}

// Both speakers and the entry are checked before anything changes, so a false result means nothing
// moved. Only the history lists change; main embeddings, durations and update counts stay as they
// are.
bool SpeakerManager::reassignSegment(const platform::UUID& segmentId, const std::string& from, const std::string& to) {
    const auto source = speakerDatabase_.find(from);
    const auto destination = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    std::vector<RawEmbedding>& history = source->second.rawEmbeddings;
    const auto entry = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (entry == history.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
        return false;
    }
    // The entry is taken out before the erase, which invalidates `entry`, and before the append.
    // With `from` equal to `to`, it therefore just goes to the end of the same list.
    RawEmbedding moved = std::move(*entry);
    history.erase(entry);
    destination->second.rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
    return true;
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    // Returning zeros here also avoids dividing by a speaker count of zero below.
    if (speakerDatabase_.empty()) return {};
    GlobalStats stats;
    stats.totalSpeakers = static_cast<int>(speakerDatabase_.size());
    std::int64_t updates = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        stats.totalDuration += speaker.duration;
        updates = platform::saturatingAdd(updates, speaker.updateCount);
        if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
    }
    // Average updates per speaker, divided by ten: 12 updates over 3 speakers give 4, hence 0.4.
    // The log line shows the uncapped value, so 45 updates over 3 speakers log 1.50 while the
    // caller gets 1.
    const float ratio = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
                 ", Duration: " + platform::numbers::format("%.1f", stats.totalDuration) +
                 "s, Avg confidence: " + platform::numbers::format("%.2f", ratio) +
                 ", With history: " + std::to_string(stats.speakersWithHistory));
    stats.averageConfidence = std::min(ratio, 1.0f);
    return stats;
}

}  // namespace ostrelline
