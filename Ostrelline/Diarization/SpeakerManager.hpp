#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/Speaker.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Uuid.hpp"

namespace ostrelline {

/// The in-memory speaker database of the streaming diarizer: every
/// extracted embedding joins its closest known speaker or becomes a new one
/// ("1", "2", …); initialisation from known speakers, reset, lookups and
/// maintenance (permanence, merging, removal, insertion, reassignment,
/// statistics). Speakers are kept by id text, so every walk of the database
/// and every tie goes in code-point order of the ids.
///
/// A plain value without locks: the owner serialises calls. No operation
/// throws; bad input is answered with none, false or no change and a log
/// line (category "SpeakerManager").
class SpeakerManager {
public:
    /// Embeddings of `assignSpeaker` and `initializeKnownSpeakers` hold exactly this many values.
    static constexpr std::size_t embeddingSize = 256;

    struct Match {
        std::string id;
        float distance;
        bool operator==(const Match&) const = default;
    };
    struct Lookup {
        std::optional<std::string> id;
        float distance;
    };
    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergeablePair&) const = default;
    };
    struct GlobalStats {
        int totalSpeakers = 0;
        float totalDuration = 0;
        float averageConfidence = 0;
        int speakersWithHistory = 0;
    };
    using Predicate = std::function<bool(const Speaker&)>;

    /// Distance below which an embedding joins its closest speaker.
    float speakerThreshold;
    /// Distance below which the joined speaker's embedding is updated.
    float embeddingThreshold;
    /// Seconds of speech needed to create a speaker.
    float minSpeechDuration;
    /// Kept for the owner; nothing here reads it.
    float minEmbeddingUpdateDuration;

    /// The diarizer's defaults: 1.2 × and 0.8 × its clustering threshold of 0.7, 1 s and 2 s.
    explicit SpeakerManager(float speakerThreshold = 0.84f, float embeddingThreshold = 0.56f,
                            float minSpeechDuration = 1.0f, float minEmbeddingUpdateDuration = 2.0f);

    // MARK: Assignment and lookups

    /// The speaker the embedding belongs to (after its update), a new one
    /// when none is closer than the threshold and the speech is long
    /// enough, else none. `confidence` and `newName` do not influence the result.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);
    /// The closest speaker when its distance is at most the threshold.
    Lookup findSpeaker(const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    /// Every speaker at most the threshold away, closest first.
    std::vector<Match> findMatchingSpeakers(const std::vector<float>& embedding,
                                            std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const Predicate& predicate) const;

    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.contains(id); }
    std::size_t speakerCount() const { return speakerDatabase_.size(); }
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    const std::map<std::string, Speaker>& getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }

    /// The number the next created speaker gets (before skipping taken ones).
    std::int64_t nextSpeakerId() const { return nextSpeakerId_; }
    std::int64_t highestSpeakerId() const { return highestSpeakerId_; }

    // MARK: Initialisation and reset

    /// Adds known speakers of 256-value embeddings; an id already present is
    /// skipped, merged or overwritten as `mode` says (a permanent one is kept
    /// when `preserveIfPermanent`). The counters follow this call's numeric ids.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    /// Empties the database, or keeps its permanent speakers.
    void reset(bool keepIfPermanent = false);

    // MARK: Maintenance

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    /// The destination absorbs the source, which leaves the database; no
    /// change for equal or absent ids, or a permanent source when `stopIfPermanent`.
    void mergeSpeaker(const std::string& source, const std::string& destination,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    /// Pairs closer than the threshold; a permanent speaker is the destination.
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    /// Removes speakers last updated before `since`.
    void removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent = true);
    /// Removes speakers not updated for `seconds`; a non-finite duration removes nothing.
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const Predicate& predicate, bool keepIfPermanent = true);
    /// Inserts or replaces a speaker with every field of `speaker`.
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt, bool isPermanent);
    /// Moves one history entry from one speaker to the other.
    bool reassignSegment(const platform::UUID& segmentId, const std::string& from, const std::string& to);
    GlobalStats getGlobalSpeakerStats() const;

private:
    struct Closest {
        std::optional<std::string> speakerId;
        float distance;
    };
    Closest findClosestSpeaker(const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                               float distance);
    /// Allocates the next free number.
    std::string allocateSpeakerId();
    /// Sets both counters from the largest numeric id among `ids` (0 if none).
    void setCountersFrom(std::int64_t maxId);

    AppLogger logger_{"SpeakerManager"};
    std::map<std::string, Speaker> speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace ostrelline
