// The speaker database: assignment, lookups, known speakers, reset, identifier allocation and maintenance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Ostrelline/Diarization/SpeakerManager.hpp"
#include "Ostrelline/Diarization/SpeakerUtilities.hpp"
#include "tests/support/LogCapture.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::LogCapture;
using Mode = SpeakerInitializationMode;
using Ids = std::vector<std::string>;
// The distance reported when no stored speaker qualifies.
constexpr float inf = std::numeric_limits<float>::infinity();

// A vector with a single nonzero value. Two with the same index are at distance 0 whatever their
// length, and two with different indices are at distance 1, so the tests can choose a match or a
// miss exactly.
std::vector<float> axis(std::size_t index, std::size_t size = 256, float value = 1.0f) {
    std::vector<float> v(size, 0.0f);
    v[index] = value;
    return v;
}

// A speaker of 3 seconds without raw embeddings. Giving two of them the same direction puts them
// at distance 0, which is how the tie and merge tests build their pairs.
Speaker known(const std::string& id, std::size_t direction, bool permanent = false) {
    return Speaker(id, "Known " + id, axis(direction), 3.0f, std::nullopt, std::nullopt, permanent);
}

class SpeakerManagerTest : public ::testing::Test {
protected:
    // Declared before the manager, so the capture is in place when the manager is constructed and
    // is still there when it is destroyed.
    LogCapture logs;
    // Test distances are mostly 0 or 1, well clear of 0.5 and 0.3. The 1.0 is the shortest
    // segment, in seconds, that may create a speaker, and the bound itself is allowed.
    SpeakerManager manager{0.5f, 0.3f, 1.0f, 2.0f};
};

TEST_F(SpeakerManagerTest, FirstSpeakerAndMatches) {
    EXPECT_EQ(manager.speakerCount(), 0u);
    // Length 3 goes in and the unit vector is expected back, so assignment normalises before it
    // stores.
    const auto first = manager.assignSpeaker(axis(0, 256, 3.0f), 1.0f);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(first->currentEmbedding, axis(0));
    // With an empty database there is no closest speaker, and the distance is logged as inf.
    EXPECT_TRUE(logs.contains("Created new speaker 1 (distance to closest: inf)"));

    // Distance 0: the stored speaker absorbs the segment.
    const auto again = manager.assignSpeaker(axis(0), 2.0f);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, "1");
    EXPECT_EQ(again->rawEmbeddings.size(), 2u);
    EXPECT_EQ(again->updateCount, 2);
    EXPECT_EQ(again->duration, 3.0f);
    // Reads the speaker back, to show that the 1 + 2 seconds reached the database and not only the
    // returned value.
    EXPECT_EQ(manager.getSpeaker("1")->duration, 3.0f);

    // With an embedding threshold of 0 only the duration and date move.
    manager.embeddingThreshold = 0;
    // Distance 0 is not strictly below an embedding threshold of 0, so no raw embedding is added
    // and the update count stays 2, while the duration still grows from 3 to 4.
    const auto counted = manager.assignSpeaker(axis(0), 1.0f);
    EXPECT_EQ(counted->rawEmbeddings.size(), 2u);
    EXPECT_EQ(counted->updateCount, 2);
    EXPECT_EQ(counted->duration, 4.0f);
    // Equality is accepted because two calls in quick succession may read the same clock value.
    EXPECT_GE(counted->updatedAt, again->updatedAt);

    const auto second = manager.assignSpeaker(axis(1), 1.0f);
    EXPECT_EQ(second->id, "2");
    EXPECT_TRUE(logs.contains("Created new speaker 2 (distance to closest: 1.0)"));
}

TEST_F(SpeakerManagerTest, RefusedAndShortSegments) {
    // Five seconds would be long enough, so only the size of 255 can be the reason for the
    // refusal.
    EXPECT_FALSE(manager.assignSpeaker(axis(0, 255), 5.0f));
    EXPECT_TRUE(logs.contains("Invalid embedding size: 255"));
    EXPECT_EQ(manager.speakerCount(), 0u);

    EXPECT_FALSE(manager.assignSpeaker(axis(0), 0.99f));
    EXPECT_TRUE(logs.contains("Audio segment too short (0.99s) to create new speaker"));
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_TRUE(manager.assignSpeaker(axis(0), 1.0f));
    // Nothing stored is near this direction and half a second is too short to create a speaker, so
    // the segment gets none.
    EXPECT_FALSE(manager.assignSpeaker(axis(1), 0.5f));
    EXPECT_EQ(manager.speakerCount(), 1u);

    // Embeddings that normalise to zeros or NaN make no speaker, however often they come.
    for (const auto& useless : {std::vector<float>(256, 1e20f), std::vector<float>(256, 0.0f), axis(3, 256, std::nanf(""))}) {
        // Squaring 1e20 exceeds the float range, so the length becomes infinite and the division
        // leaves zeros. A zero vector has no direction, and a single NaN spreads through the
        // length to every value. The repeated call shows that the first left nothing behind to
        // match.
        EXPECT_FALSE(manager.assignSpeaker(useless, 5.0f));
        EXPECT_FALSE(manager.assignSpeaker(useless, 5.0f));
    }
    EXPECT_TRUE(logs.contains("Invalid embedding: it does not normalise to unit length"));
    EXPECT_EQ(manager.speakerCount(), 1u);
}

TEST_F(SpeakerManagerTest, ThresholdBounds) {
    manager.assignSpeaker(axis(0), 1.0f);
    // Distance 0 equals a threshold of 0.
    manager.speakerThreshold = 0;
    // Lookups accept a distance equal to the threshold, unlike assignment, which is tested below
    // with the same numbers.
    EXPECT_EQ(manager.findSpeaker(axis(0)).id, "1");
    EXPECT_EQ(manager.findMatchingSpeakers(axis(0)), (std::vector<SpeakerManager::Match>{{"1", 0.0f}}));
    // The only speaker is at distance 1, beyond 0.5. A miss gives no id and an infinite distance,
    // not the distance of the nearest speaker.
    const auto missed = manager.findSpeaker(axis(1), 0.5f);
    EXPECT_FALSE(missed.id);
    EXPECT_EQ(missed.distance, inf);
    // Assignment needs a distance strictly below: a new speaker.
    EXPECT_EQ(manager.assignSpeaker(axis(0), 1.0f)->id, "2");
    // A threshold of this call alone; of "1" and "2", both at distance 0, the lower id wins.
    EXPECT_EQ(manager.assignSpeaker(axis(0), 1.0f, 1.0f, 0.5f)->id, "1");
    // The 0.5 passed to the call before must not be written back to the manager.
    EXPECT_EQ(manager.speakerThreshold, 0.0f);
    // This direction is at distance 1 from both stored speakers, so a third is created. It is
    // named after its new id and the name passed in is not used.
    EXPECT_EQ(manager.assignSpeaker(axis(1), 1.0f, 0.1f, std::nullopt, "ignored")->name, "Speaker 3");
}

TEST_F(SpeakerManagerTest, MatchesAreClosestFirstAndTiesGoToTheLowerId) {
    manager.initializeKnownSpeakers({known("2", 0), known("10", 0), known("1", 1)}, Mode::skip, true);
    // Ids are ordered as strings, not as numbers, so "10" comes before "2".
    EXPECT_EQ(manager.speakerIds(), (Ids{"1", "10", "2"}));
    // Returns the ids, although these speakers carry names such as "Known 1".
    EXPECT_EQ(manager.getCurrentSpeakerNames(), (Ids{"1", "10", "2"}));
    // "10" and "2" are both at distance 0; "10" comes first in id order.
    EXPECT_EQ(manager.findSpeaker(axis(0)).id, "10");
    // The bound is inclusive, so speaker "1" at distance exactly 1 still appears, last.
    const auto matches = manager.findMatchingSpeakers(axis(0), 1.0f);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].id, "10");
    EXPECT_EQ(matches[1].id, "2");
    EXPECT_EQ(matches[2].id, "1");
    EXPECT_EQ(manager.findSpeakers([](const Speaker& s) { return s.currentEmbedding[1] > 0.5f; }), (Ids{"1"}));
    EXPECT_EQ(manager.getSpeakerList().front().id, "1");
    EXPECT_TRUE(manager.hasSpeaker("10"));
    EXPECT_FALSE(manager.getSpeaker("3"));
}

TEST_F(SpeakerManagerTest, KnownSpeakersSetTheCounters) {
    manager.initializeKnownSpeakers({known("3", 0), known("alpha", 1)}, Mode::skip, true);
    EXPECT_EQ(manager.speakerIds(), (Ids{"3", "alpha"}));
    // The counter follows the highest numeric id of the list, 3, and "alpha" plays no part in it.
    EXPECT_EQ(manager.nextSpeakerId(), 4);
    EXPECT_EQ(manager.assignSpeaker(axis(2), 1.0f)->id, "4");
    EXPECT_TRUE(logs.contains("Initialized known speaker: 3 with 0 raw embeddings"));
    EXPECT_TRUE(logs.contains("Initialized with 2 known speakers, next ID will be: 4"));

    // A 192-value embedding is skipped.
    Speaker short192("9", std::nullopt, axis(0, 192));
    manager.initializeKnownSpeakers({short192}, Mode::skip, true);
    EXPECT_FALSE(manager.hasSpeaker("9"));
    EXPECT_TRUE(logs.contains("Skipping speaker 9 - invalid embedding size: 192"));
    // Embeddings that assignment refuses are refused here too, each speaker named.
    const std::pair<const char*, std::vector<float>> refused[] = {
        {"11", std::vector<float>(256, 1e20f)}, {"12", std::vector<float>(256, 0.0f)}, {"13", axis(3, 256, std::nanf(""))}};
    for (const auto& [id, embedding] : refused) {
        // Built with a valid embedding and then overwritten, because the constructor normalises
        // its argument and would change the value under test.
        Speaker speaker(id, std::nullopt, axis(0));
        speaker.currentEmbedding = embedding;  // as a stored record may hold it
        manager.initializeKnownSpeakers({speaker}, Mode::skip, true);
        EXPECT_FALSE(manager.hasSpeaker(id)) << id;
        EXPECT_TRUE(logs.contains(std::string("Skipping speaker ") + id +
                                  " - invalid embedding: it does not normalise to unit length"));
    }
    manager.initializeKnownSpeakers({Speaker("14", std::nullopt, std::vector<float>(256, 1e20f))}, Mode::skip, true);
    EXPECT_FALSE(manager.hasSpeaker("14")) << "the constructor's normalisation overflows to zeros";
    // An empty list sets the counters to 0 and 1.
    EXPECT_EQ(manager.nextSpeakerId(), 1);
    // The refused speaker does not count, so its list leaves the counters as an empty one does,
    // even though speakers of earlier calls are still stored.
    EXPECT_EQ(manager.highestSpeakerId(), 0);
}

TEST_F(SpeakerManagerTest, ModesForPresentSpeakers) {
    manager.initializeKnownSpeakers({known("5", 0)}, Mode::skip, true);
    // Same id but another direction and name, so it shows which record survives in each mode.
    Speaker newer = known("5", 1);
    newer.name = "Newer";

    manager.initializeKnownSpeakers({newer}, Mode::skip, true);
    EXPECT_EQ(manager.getSpeaker("5")->name, "Known 5");
    EXPECT_TRUE(logs.contains("Speaker 5 is already initialized. Skipping new speaker."));
    EXPECT_EQ(manager.nextSpeakerId(), 1);  // a skipped speaker does not count

    // Merging adds the durations, 3 + 3, and takes the newcomer's name. The speaker now counts, so
    // the next id moves from 1 to 6.
    manager.initializeKnownSpeakers({newer}, Mode::merge, true);
    EXPECT_EQ(manager.getSpeaker("5")->name, "Newer");
    EXPECT_EQ(manager.getSpeaker("5")->duration, 6.0f);
    EXPECT_EQ(manager.nextSpeakerId(), 6);

    manager.makeSpeakerPermanent("5");
    Speaker replacement = known("5", 2);
    // With true as the last argument a permanent speaker is protected in both modes, so the record
    // must stay as the merge left it.
    for (const Mode mode : {Mode::overwrite, Mode::merge}) {
        manager.initializeKnownSpeakers({replacement}, mode, true);
        EXPECT_EQ(manager.getSpeaker("5")->name, "Newer");
    }
    EXPECT_TRUE(logs.contains("Failed to overwrite Speaker 5 because it is permanent. Skipping"));
    EXPECT_TRUE(logs.contains("Failed to merge Speaker 5 into Speaker 5 because the existing speaker is permanent. Skipping"));
    // With false the protection is off. The whole record is replaced, including the permanent
    // flag, which the replacement does not carry.
    manager.initializeKnownSpeakers({replacement}, Mode::overwrite, false);
    EXPECT_EQ(manager.getSpeaker("5")->name, "Known 5");
    EXPECT_FALSE(manager.getSpeaker("5")->isPermanent);

    // Reset mode starts afresh first.
    manager.initializeKnownSpeakers({known("8", 3)}, Mode::reset, false);
    EXPECT_EQ(manager.speakerIds(), (Ids{"8"}));
}

TEST_F(SpeakerManagerTest, ResetAndIdentifierReuse) {
    manager.initializeKnownSpeakers({known("2", 0, true), known("7", 1, true), known("4", 2), known("x", 3, true)},
                                    Mode::skip, true);
    manager.reset(true);
    EXPECT_EQ(manager.speakerIds(), (Ids{"2", "7", "x"}));
    // "4" was dropped as not permanent. The counter is worked out from the ids that stay, so 7
    // gives 8 and "x" is passed over.
    EXPECT_EQ(manager.nextSpeakerId(), 8);
    EXPECT_TRUE(logs.contains("Speaker database reset"));

    // A kept permanent "9" and known "1" … "3": creation passes over "9".
    SpeakerManager reuse(0.5f, 0.3f, 1.0f, 2.0f);
    reuse.initializeKnownSpeakers({known("9", 9, true)}, Mode::skip, true);
    reuse.reset(true);
    // This list sets the counter from its own highest id, 3, although the permanent "9" is still
    // stored. The next ids therefore run up to one that is taken.
    reuse.initializeKnownSpeakers({known("1", 1), known("2", 2), known("3", 3)}, Mode::skip, true);
    Ids created;
    // Directions 20 to 25 are at distance 1 from each other and from all stored speakers, so each
    // of the six calls has to create a speaker.
    for (std::size_t i = 0; i < 6; ++i) created.push_back(reuse.assignSpeaker(axis(20 + i), 1.0f)->id);
    EXPECT_EQ(created, (Ids{"4", "5", "6", "7", "8", "10"}));
    EXPECT_EQ(reuse.getSpeaker("9")->name, "Known 9");
    EXPECT_EQ(reuse.highestSpeakerId(), 10);

    // Without an argument the reset drops permanent speakers as well and starts the ids at 1
    // again.
    manager.reset();
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_EQ(manager.nextSpeakerId(), 1);
}

TEST_F(SpeakerManagerTest, PermanenceAndMerging) {
    // "1" and "2" share a direction and so form the only mergeable pair. "3" is at distance 1 from
    // both.
    manager.initializeKnownSpeakers({known("1", 0), known("2", 0), known("3", 5)}, Mode::skip, true);
    manager.makeSpeakerPermanent("1");
    manager.makeSpeakerPermanent("nobody");
    EXPECT_TRUE(logs.contains("Marking speaker 1 as permanent."));
    EXPECT_TRUE(logs.contains("Failed to mark speaker nobody as permanent (speaker not found)."));
    EXPECT_EQ(manager.permanentSpeakerIds(), (Ids{"1"}));

    // A permanent speaker is the destination of its pair.
    EXPECT_EQ(manager.findMergeablePairs(0.1f), (std::vector<SpeakerManager::MergeablePair>{{"2", "1"}}));
    // With both permanent neither may be the source, so the pair is left out unless the caller
    // passes false for the exclusion.
    manager.makeSpeakerPermanent("2");
    EXPECT_TRUE(manager.findMergeablePairs(0.1f).empty());
    EXPECT_TRUE(logs.contains("findMergeablePairs: Skipping 1 and 2 as both are permanent"));
    EXPECT_EQ(manager.findMergeablePairs(0.1f, false).size(), 1u);
    manager.revokePermanence("2");
    manager.revokePermanence("nobody");
    EXPECT_TRUE(logs.contains("Revoking permanence from speaker 2."));
    EXPECT_TRUE(logs.contains("Failed to revoke permanence from speaker nobody (speaker not found)."));

    // Three merges follow that must change nothing: a speaker into itself, a permanent source, and
    // a source that does not exist.
    const auto before = manager.getAllSpeakers();
    manager.mergeSpeaker("1", "1");
    manager.mergeSpeaker("1", "2");  // permanent source
    manager.mergeSpeaker("9", "2");
    EXPECT_EQ(manager.speakerCount(), before.size());
    // The final false allows a permanent source. The durations add up to 6 and, with no name
    // given, the destination keeps its own.
    manager.mergeSpeaker("1", "2", std::nullopt, false);
    EXPECT_EQ(manager.speakerIds(), (Ids{"2", "3"}));
    EXPECT_EQ(manager.getSpeaker("2")->duration, 6.0f);
    EXPECT_EQ(manager.getSpeaker("2")->name, "Known 2");
    manager.mergeSpeaker("3", "2", "Merged");
    EXPECT_EQ(manager.getSpeaker("2")->name, "Merged");

    manager.makeSpeakerPermanent("2");
    manager.resetPermanentFlags();
    EXPECT_TRUE(manager.permanentSpeakerIds().empty());
}

TEST_F(SpeakerManagerTest, Removals) {
    manager.initializeKnownSpeakers({known("1", 0, true), known("2", 1), known("3", 2), known("4", 3, true)},
                                    Mode::skip, true);
    // Permanent speakers are protected by default. Removing one takes an explicit false.
    manager.removeSpeaker("1");
    EXPECT_TRUE(manager.hasSpeaker("1"));
    EXPECT_TRUE(logs.contains("Failed to remove speaker: 1 (Speaker is permanent)"));
    manager.removeSpeaker("1", false);
    EXPECT_FALSE(manager.hasSpeaker("1"));
    EXPECT_TRUE(logs.contains("Removing speaker: 1"));
    manager.removeSpeaker("nobody");
    EXPECT_TRUE(logs.contains("Failed to remove speaker: nobody (Speaker not found)"));

    // The predicate holds for "2" and "4", but "4" is permanent and stays.
    manager.removeSpeakers([](const Speaker& s) { return s.id != "3"; });
    EXPECT_EQ(manager.speakerIds(), (Ids{"3", "4"}));
    EXPECT_TRUE(logs.contains("Removing speaker 2 based on predicate"));

    // None of these may remove anyone. NaN is not a usable time span, 1e300 seconds is far beyond
    // the range of the system clock's type, and after an hour's limit the speakers, only just
    // created, are still active.
    for (const double seconds : {std::numeric_limits<double>::quiet_NaN(), 1e300, 3600.0}) {
        manager.removeSpeakersInactive(seconds);
        EXPECT_EQ(manager.speakerCount(), 2u) << seconds;
    }
    // A span of zero puts the limit at the present, so "3" counts as inactive. "4" is older than
    // the limit too, but permanent.
    manager.removeSpeakersInactive(0.0);
    EXPECT_EQ(manager.speakerIds(), (Ids{"4"}));
    EXPECT_TRUE(logs.contains("Removing speaker 3 due to inactivity"));
    // The overload with a point in time. A limit one hour ahead covers every speaker, and false
    // extends the removal to permanent ones.
    manager.removeSpeakersInactive(std::chrono::system_clock::now() + std::chrono::hours(1), false);
    EXPECT_EQ(manager.speakerCount(), 0u);
    // Removals leave the counters.
    EXPECT_EQ(manager.nextSpeakerId(), 5);
}

TEST_F(SpeakerManagerTest, UpsertReassignAndStatistics) {
    manager.assignSpeaker(axis(0), 1.0f);
    // Inserting does not insist on 256 values. {3, 4} has length 5 and is stored as {0.6, 0.8},
    // and without a name the id serves as one.
    manager.upsertSpeaker("12", std::nullopt, {3, 4}, 2.0f, {}, 2, std::nullopt, std::nullopt, false);
    EXPECT_EQ(manager.getSpeaker("12")->currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(manager.getSpeaker("12")->name, "12");
    EXPECT_GE(manager.nextSpeakerId(), 13);
    EXPECT_TRUE(logs.contains("Inserted new speaker: 12"));

    manager.makeSpeakerPermanent("12");
    // Both dates are the clock's epoch, which makes it visible which date an update takes over.
    Speaker replacement("12", "Twelve", {1, 1}, 5.0f, std::chrono::system_clock::time_point{},
                        std::chrono::system_clock::time_point{});
    replacement.updateCount = 30;
    // Read before the update, which must keep the stored creation date while taking the
    // replacement's name, update date and update count. The permanent flag set above has to
    // survive as well.
    const SpeakerDate created = manager.getSpeaker("12")->createdAt;
    manager.upsertSpeaker(replacement);
    const Speaker updated = *manager.getSpeaker("12");
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_EQ(updated.name, "Twelve");
    EXPECT_EQ(updated.createdAt, created);
    EXPECT_EQ(updated.updatedAt, SpeakerDate{});
    EXPECT_EQ(updated.updateCount, 30);
    EXPECT_TRUE(logs.contains("Updated existing speaker: 12"));

    // Both values are read before the move, since afterwards the source has no raw embeddings left
    // to read them from.
    const platform::UUID segment = manager.getSpeaker("1")->rawEmbeddings[0].segmentId;
    const std::vector<float> sourceEmbedding = manager.getSpeaker("1")->currentEmbedding;
    EXPECT_TRUE(manager.reassignSegment(segment, "1", "12"));
    EXPECT_TRUE(manager.getSpeaker("1")->rawEmbeddings.empty());
    // Losing its last raw embedding leaves the source's current embedding as it was.
    EXPECT_EQ(manager.getSpeaker("1")->currentEmbedding, sourceEmbedding);
    EXPECT_EQ(manager.getSpeaker("12")->rawEmbeddings.back().segmentId, segment);
    EXPECT_TRUE(logs.contains("Reassigned segment " + segment.uuidString() + " from 1 to 12"));
    // Both speakers exist, but the segment has already moved, so repeating the call finds nothing
    // in the source.
    EXPECT_FALSE(manager.reassignSegment(segment, "1", "12"));
    EXPECT_TRUE(logs.contains("Segment " + segment.uuidString() + " not found in speaker 1"));
    // The segment is missing here as well, yet the message is about the speakers, so their
    // existence is checked first.
    EXPECT_FALSE(manager.reassignSegment(segment, "1", "99"));
    EXPECT_TRUE(logs.contains("One or both speakers not found: from=1, to=99"));

    // Update counts 1 and 30 (30 once more below): 32 / 2 / 10 = 1.6.
    Speaker one = *manager.getSpeaker("1");
    one.updateCount = 2;
    manager.upsertSpeaker(one);
    const SpeakerManager::GlobalStats stats = manager.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    // Durations of 1 and 5 seconds. Moving the segment carried no duration with it.
    EXPECT_EQ(stats.totalDuration, 6.0f);
    // The average of 1.6 is capped at 1 in the result, while the log line below prints it
    // uncapped.
    EXPECT_EQ(stats.averageConfidence, 1.0f);
    // Only "12" counts, as it now holds the moved raw embedding and "1" has none.
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_TRUE(logs.contains("Global stats - Speakers: 2, Duration: 6.0s, Avg confidence: 1.60, With history: 1"));
    EXPECT_EQ(SpeakerManager().getGlobalSpeakerStats().totalSpeakers, 0);
}

}  // namespace
}  // namespace ostrelline
