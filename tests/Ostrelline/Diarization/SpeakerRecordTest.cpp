// The speaker record: construction, history upkeep, merging, snapshots and its JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "Ostrelline/Diarization/Speaker.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline {
namespace {

namespace json = platform::json;
using std::chrono::seconds;

/// `size` values, `value` at `index` and 0 elsewhere.
std::vector<float> recordAxis(std::size_t index, std::size_t size = 256, float value = 1.0f) {
    std::vector<float> v(size, 0.0f);
    v[index] = value;
    return v;
}

/// Entries along axes first … first + count − 1, one second apart from `start`.
std::vector<RawEmbedding> history(std::size_t first, std::size_t count, SpeakerDate start) {
    std::vector<RawEmbedding> entries;
    for (std::size_t i = 0; i < count; ++i) {
        // Timestamps rise by one second per entry, so position in the list is also age order. The
        // axis identifies an entry after sorting or trimming: history(100, 30, start) covers axes
        // 100 to 129. Because recordAxis indexes without a bounds check, first + count must not
        // exceed the vector size of 256.
        entries.emplace_back(platform::UUID::random(), recordAxis(first + i), start + seconds(static_cast<int>(i)));
    }
    return entries;
}

TEST(SpeakerRecordTest, Construction) {
    const Speaker anonymous;
    // Asserted rather than expected, because the next line dereferences the parse result.
    ASSERT_TRUE(platform::UUID::parse(anonymous.id));
    EXPECT_EQ(anonymous.id, platform::UUID::parse(anonymous.id)->uuidString());  // upper-case canonical
    EXPECT_EQ(anonymous.name, anonymous.id);
    EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());
    EXPECT_FALSE(anonymous.isPermanent);

    // The constructor scales its input to unit length: {3, 4} has magnitude 5, so 3/5 and 4/5 are
    // stored. Without a name, the id serves as the name.
    const Speaker seven("7", std::nullopt, {3, 4});
    EXPECT_EQ(seven.name, "7");
    EXPECT_EQ(seven.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));

    // Equality and hash by id alone.
    const Speaker other("7", "Someone", {1, 0}, 9.0f);
    EXPECT_EQ(seven, other);
    EXPECT_EQ(std::hash<Speaker>{}(seven), std::hash<Speaker>{}(other));
    // The set needs hash and equality to agree. These two differ in name, embedding and duration,
    // yet the second insertion is dropped as a duplicate.
    EXPECT_EQ((std::unordered_set<Speaker>{seven, other}.size()), 1u);
}

TEST(SpeakerRecordTest, HistoryStaysAtTheLimit) {
    const SpeakerDate start = std::chrono::system_clock::now();
    Speaker speaker("1", std::nullopt, recordAxis(0));
    speaker.rawEmbeddings = history(0, 50, start);
    // Copied before the append, since dropping the front entry shifts every index down by one.
    const platform::UUID second = speaker.rawEmbeddings[1].segmentId;
    speaker.addRawEmbedding(RawEmbedding(platform::UUID::random(), recordAxis(200)));
    // 50 + 1 − 1 = 50: the entry at the front makes room and the new one goes to the back.
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, second);
    EXPECT_EQ(speaker.rawEmbeddings.back().embedding, recordAxis(200));

    // A decoded history over the limit loses one entry per append.
    speaker.rawEmbeddings = history(0, 60, start);
    speaker.addRawEmbedding(RawEmbedding(platform::UUID::random(), recordAxis(200)));
    // 60 + 1 − 1 = 60, so an append does not cut an oversized history back to 50 in one go.
    EXPECT_EQ(speaker.rawEmbeddings.size(), 60u);
}

TEST(SpeakerRecordTest, QuietEmbeddingsChangeNothing) {
    // Both dates start at the clock's epoch, so any refresh of updatedAt from the current time
    // would show up below.
    Speaker speaker("1", std::nullopt, recordAxis(0), 2.0f, SpeakerDate{}, SpeakerDate{});
    // Three ways to fail the magnitude check: exactly zero, 0.09, and a single NaN that makes the
    // whole magnitude NaN.
    for (const auto& quiet : {std::vector<float>(256, 0.0f), recordAxis(3, 256, 0.09f),
                              recordAxis(3, 256, std::numeric_limits<float>::quiet_NaN())}) {
        speaker.addRawEmbedding(RawEmbedding::stored(platform::UUID::random(), quiet, SpeakerDate{}));
        speaker.updateMainEmbedding(5.0f, quiet, platform::UUID::random(), 0.9f);
    }
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.updatedAt, SpeakerDate{});
    // A rejected segment adds no speech time either: three updates of 5 seconds would otherwise
    // give 17.
    EXPECT_EQ(speaker.duration, 2.0f);
    EXPECT_EQ(speaker.updateCount, 1);
}

TEST(SpeakerRecordTest, RecalculationAveragesEntriesOfTheFirstLength) {
    // The starting embedding lies on axis 5, which no history entry uses, so a result on axes 0
    // and 1 can only come from the history.
    Speaker speaker("1", std::nullopt, recordAxis(5), 0, SpeakerDate{}, SpeakerDate{});
    speaker.rawEmbeddings = {RawEmbedding(platform::UUID::random(), recordAxis(0)),
                             RawEmbedding(platform::UUID::random(), recordAxis(1)),
                             RawEmbedding(platform::UUID::random(), recordAxis(2, 192))};
    speaker.recalculateMainEmbedding();
    // The mean of axes 0 and 1 is (0.5, 0.5) with length 1/√2; scaling it to unit length gives
    // 1/√2 ≈ 0.7071 on each.
    const float half = 1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(speaker.currentEmbedding[0], half, 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], half, 1e-6);
    // Exactly zero, because the entry with 192 values is skipped: the first entry sets the length
    // at 256.
    EXPECT_EQ(speaker.currentEmbedding[2], 0.0f);
    EXPECT_NE(speaker.updatedAt, SpeakerDate{});

    // An empty first entry leaves no length to match. The whole recalculation then does nothing,
    // even though a usable entry follows, and both the embedding and updatedAt stay as they were.
    Speaker emptyFirst("2", std::nullopt, recordAxis(5), 0, SpeakerDate{}, SpeakerDate{});
    emptyFirst.rawEmbeddings = {RawEmbedding::stored(platform::UUID::random(), {}, SpeakerDate{}),
                                RawEmbedding(platform::UUID::random(), recordAxis(0))};
    emptyFirst.recalculateMainEmbedding();
    EXPECT_EQ(emptyFirst.currentEmbedding, recordAxis(5));
    EXPECT_EQ(emptyFirst.updatedAt, SpeakerDate{});
}

TEST(SpeakerRecordTest, SegmentUpdateBlendsAndCounts) {
    Speaker speaker("1", std::nullopt, recordAxis(0), 1.0f);
    speaker.addRawEmbedding(RawEmbedding(platform::UUID::random(), recordAxis(0)));
    const platform::UUID segment = platform::UUID::random();
    // The segment has magnitude 3 but enters the history at unit length, so a loud segment weighs
    // no more than a quiet one. The last argument is the share kept from the old embedding.
    speaker.updateMainEmbedding(2.0f, recordAxis(1, 256, 3.0f), segment, 0.9f);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, segment);
    EXPECT_EQ(speaker.rawEmbeddings.back().embedding, recordAxis(1));
    // 0.9 × the history's mean (both axes at 1/√2) + 0.1 × axis 1, normalised.
    const float h = 1.0f / std::sqrt(2.0f);
    // The new entry joins the history and the mean is retaken before the blend, so the segment
    // counts in both steps. That gives about (0.654, 0.757) after scaling; blending straight into
    // axis 0 would give about (0.994, 0.110).
    const float x = 0.9f * h, y = 0.9f * h + 0.1f;
    EXPECT_NEAR(speaker.currentEmbedding[0], x / std::hypot(x, y), 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], y / std::hypot(x, y), 1e-6);
    EXPECT_EQ(speaker.duration, 3.0f);
    // The count goes from 1 to 2: the segment update raises it, while the plain append above did
    // not.
    EXPECT_EQ(speaker.updateCount, 2);

    // Removal recomputes the main embedding from the entries that remain. Only axis 0 is left, so
    // the result is exactly that axis and no trace of the earlier blend survives.
    const auto removed = speaker.removeRawEmbedding(segment);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->segmentId, segment);
    EXPECT_EQ(speaker.currentEmbedding, recordAxis(0));
    // A copy to compare with, since removing an unknown segment must leave both the history and
    // updatedAt untouched.
    const Speaker before = speaker;
    EXPECT_FALSE(speaker.removeRawEmbedding(platform::UUID::random()));
    EXPECT_EQ(speaker.rawEmbeddings.size(), before.rawEmbeddings.size());
    EXPECT_EQ(speaker.updatedAt, before.updatedAt);
}

TEST(SpeakerRecordTest, MergeKeepsTheNewestFifty) {
    const SpeakerDate start = std::chrono::system_clock::now();
    Speaker first("1", "First", recordAxis(0), 2.0f);
    first.rawEmbeddings = history(0, 30, start);  // seconds 0 … 29
    first.updateCount = 3;
    Speaker second("2", "Second", recordAxis(100), 5.0f);
    second.rawEmbeddings = history(100, 30, start + seconds(10));  // seconds 10 … 39
    second.updateCount = 4;

    // Merging changes its target, so a copy is used and `first` stays available for the
    // comparisons and the second merge below.
    Speaker merged = first;
    merged.mergeWith(second);
    // 30 + 30 = 60 entries exceed the limit, so the ten oldest go: seconds 0 to 9, all from the
    // first history.
    ASSERT_EQ(merged.rawEmbeddings.size(), 50u);
    EXPECT_EQ(merged.rawEmbeddings.front().embedding, recordAxis(129));  // second 39
    EXPECT_EQ(merged.rawEmbeddings.back().timestamp, start + seconds(10));
    // A merge that has to trim leaves the newest entry at the front, the reverse of the append
    // order that history() builds.
    for (std::size_t i = 1; i < 50; ++i) {
        EXPECT_GE(merged.rawEmbeddings[i - 1].timestamp, merged.rawEmbeddings[i].timestamp);
    }
    // At second 10 … 29 both histories have an entry: the stable sort keeps this speaker's first.
    EXPECT_EQ(merged.rawEmbeddings[48].embedding, recordAxis(10));
    // Seconds 39 to 30 fill indices 0 to 9 from the second history alone. Seconds 29 to 10 then
    // come in pairs, so the pair for second 10 lands on 48 and 49.
    EXPECT_EQ(merged.rawEmbeddings[49].embedding, recordAxis(100));
    EXPECT_EQ(merged.name, "First");
    EXPECT_EQ(merged.duration, 7.0f);
    // The two counts are added, 3 + 4; the number of merged entries plays no part.
    EXPECT_EQ(merged.updateCount, 7);
    EXPECT_EQ(merged.id, "1");
    EXPECT_EQ(merged.createdAt, first.createdAt);
    // The 50 entries lie on 50 different axes, so each axis averages 1/50. Dividing by the length
    // of that mean, 1/√50, leaves 1/√50 ≈ 0.141 on each.
    EXPECT_NEAR(merged.currentEmbedding[129], 1.0f / std::sqrt(50.0f), 1e-6);

    Speaker small = first;
    small.rawEmbeddings = history(0, 10, start + seconds(100));
    Speaker other = second;
    other.rawEmbeddings = history(100, 20, start);
    small.mergeWith(other, "Both");
    ASSERT_EQ(small.rawEmbeddings.size(), 30u);
    // 10 + 20 = 30 entries fit the limit, so the lists are simply joined without sorting. Sorted
    // newest first, the front would be axis 9 instead of axis 0.
    EXPECT_EQ(small.rawEmbeddings.front().embedding, recordAxis(0));
    EXPECT_EQ(small.rawEmbeddings[10].embedding, recordAxis(100));
    EXPECT_EQ(small.name, "Both");
}

TEST(SpeakerRecordTest, SnapshotIdsAndLabels) {
    struct Case {
        const char* id;
        // Empty for ids that are not a complete decimal number within the signed 64-bit range.
        std::optional<std::int64_t> expected;
    };
    // A leading sign is accepted and both ends of the 64-bit range are covered. Overflow, inner
    // spaces, a lone sign and a hexadecimal prefix all lead to the substitute id.
    const Case cases[] = {
        {"12", 12}, {"+5", 5}, {"-3", -3}, {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"99999999999999999999", std::nullopt}, {"alpha", std::nullopt}, {"", std::nullopt},
        {"1 2", std::nullopt}, {"+", std::nullopt}, {"0x1", std::nullopt},
    };
    for (const Case& c : cases) {
        const SendableSpeaker snapshot = Speaker(c.id, "name").toSendable();
        if (c.expected) {
            EXPECT_EQ(snapshot.id, *c.expected) << c.id;
        } else {
            // The substitute's exact value is left open; the test only requires that it is not
            // negative.
            EXPECT_GE(snapshot.id, 0) << c.id;
        }
    }
    const Speaker speaker("12", "", recordAxis(0), 4.5f);
    const SendableSpeaker snapshot(speaker);
    // An empty name makes the label fall back to the numeric id.
    EXPECT_EQ(snapshot.label(), "Speaker #12");
    EXPECT_EQ(snapshot.mainEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(snapshot.duration, 4.5f);
    EXPECT_EQ(SendableSpeaker(12, "Ann", 0, {}, {}, {}).label(), "Ann");
    // Unlike Speaker, a snapshot's equality looks beyond the id: both have id 12 but differ in
    // name, duration and embedding.
    EXPECT_NE(snapshot, SendableSpeaker(12, "Ann", 0, {}, {}, {}));
    // Equal hashes for unequal snapshots are allowed; the hash contract only demands that equal
    // values hash alike.
    EXPECT_EQ(std::hash<SendableSpeaker>{}(snapshot), std::hash<SendableSpeaker>{}(SendableSpeaker(12, "Ann", 0, {}, {}, {})));
}

TEST(SpeakerRecordTest, JsonRoundTripAndRequiredKeys) {
    // 978307200 is 2001-01-01 UTC in Unix seconds, so createdAt is written as 0 and updatedAt as
    // 60. Whole seconds also survive the trip through a double exactly.
    Speaker speaker("3", "Three", recordAxis(0), 1.5f, SpeakerDate{} + seconds(978307200), SpeakerDate{} + seconds(978307260),
                    true);
    speaker.rawEmbeddings = history(0, 2, SpeakerDate{} + seconds(978307230));
    speaker.updateCount = 4;
    const std::string text = speaker.toJSON();
    const json::Json object = json::parse(text);
    std::vector<std::string> keys;
    // Iteration follows the order of writing, so the comparison fixes the key order too. The same
    // list later drives the check for missing keys.
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                              "updateCount", "rawEmbeddings", "isPermanent"}));
    // Dates are seconds since 2001-01-01.
    EXPECT_EQ(object["createdAt"].get<double>(), 0.0);
    // The history starts 30 seconds after the reference date and its second entry is one second
    // later, hence 31.
    EXPECT_EQ(object["rawEmbeddings"][1]["timestamp"].get<double>(), 31.0);
    EXPECT_EQ(object["rawEmbeddings"][0]["segmentId"].get<std::string>(), speaker.rawEmbeddings[0].segmentId.uuidString());

    const Speaker back = Speaker::fromJSON(text);
    EXPECT_EQ(back.name, "Three");
    EXPECT_EQ(back.currentEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(back.updatedAt, speaker.updatedAt);
    EXPECT_EQ(back.updateCount, 4);
    EXPECT_TRUE(back.isPermanent);
    ASSERT_EQ(back.rawEmbeddings.size(), 2u);
    EXPECT_EQ(back.rawEmbeddings[1].segmentId, speaker.rawEmbeddings[1].segmentId);
    EXPECT_EQ(back.rawEmbeddings[1].timestamp, speaker.rawEmbeddings[1].timestamp);

    // Values are stored as written.
    json::Json raw = object;
    // The constructor would turn {3, 4} into {0.6, 0.8}; decoding must leave it alone.
    raw["currentEmbedding"] = json::Json::array({3, 4});
    raw["rawEmbeddings"][0]["embedding"] = json::Json::array({2, 0});
    const Speaker unnormalised = Speaker::fromJSON(json::dump(raw));
    EXPECT_EQ(unnormalised.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(unnormalised.rawEmbeddings[0].embedding, (std::vector<float>{2, 0}));

    // Each key is removed on its own from a fresh copy, so every failure is down to that one key.
    for (const std::string& key : keys) {
        json::Json missing = object;
        missing.erase(key);
        EXPECT_THROW(Speaker::fromJSON(json::dump(missing)), json::JsonError) << key;
    }
    // Nothing is coerced: text for a flag, a fraction for a count, a number for an id and a date
    // string for seconds are all errors.
    for (const auto& [key, value] : std::vector<std::pair<std::string, json::Json>>{
             {"isPermanent", "yes"}, {"updateCount", 1.5}, {"id", 3}, {"createdAt", "2001-01-01"}}) {
        json::Json wrong = object;
        wrong[key] = value;
        EXPECT_THROW(Speaker::fromJSON(json::dump(wrong)), json::JsonError) << key;
    }
    // One bad entry in the history fails the decoding of the whole speaker.
    json::Json badUuid = object;
    badUuid["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
    EXPECT_THROW(Speaker::fromJSON(json::dump(badUuid)), json::JsonError);
    json::Json noTimestamp = object["rawEmbeddings"][0];
    noTimestamp.erase("timestamp");
    EXPECT_THROW(RawEmbedding::fromJSON(json::dump(noTimestamp)), json::JsonError);

    // JSON has no way to write infinity, so encoding throws instead of producing text that could
    // not be read back.
    Speaker infinite = speaker;
    infinite.duration = std::numeric_limits<float>::infinity();
    EXPECT_THROW((void)infinite.toJSON(), json::JsonError);
}

}  // namespace
}  // namespace ostrelline
