// The speaker assignment rules: distance, validation, decisions, creation, history upkeep, merging and averaging.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Ostrelline/Diarization/SpeakerUtilities.hpp"
#include "tests/support/LogCapture.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::LogCapture;
using Config = SpeakerUtilities::AssignmentConfig;
// The distance reported when no comparison is possible; it loses against every finite distance.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

std::vector<float> utilityAxis(std::size_t index, std::size_t size = 256, float value = 1.0f) {
    std::vector<float> v(size, 0.0f);
    v[index] = value;
    return v;
}

std::vector<RawEmbedding> entries(std::size_t count, SpeakerDate start = std::chrono::system_clock::now(),
                                  std::size_t first = 0) {
    std::vector<RawEmbedding> list;
    for (std::size_t i = 0; i < count; ++i) {
        // Each entry gets its own axis and is one second newer than the one before, so tests can
        // tell from the axis which entries survived.
        list.emplace_back(platform::UUID::random(), utilityAxis(first + i), start + std::chrono::seconds(static_cast<int>(i)));
    }
    return list;
}

TEST(SpeakerUtilitiesTest, CosineDistance) {
    // Must exist before the calls under test so that their messages are collected.
    LogCapture logs;
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    // The distance is 1 minus the cosine, so it runs from 0 for the same direction through 1 for a
    // right angle to 2 for opposite directions. Magnitude cancels out: {2, 0} and {4, 0} give 1 −
    // 8/(2 × 4) = 0. Different lengths, empty input and a zero vector give infinity.
    const Case cases[] = {
        {{3, 4}, {3, 4}, 0}, {{1, 0}, {-1, 0}, 2}, {{1, 0}, {0, 1}, 1}, {{2, 0}, {4, 0}, 0},
        {utilityAxis(0, 256), utilityAxis(0, 192), kInfinity}, {{}, {}, kInfinity}, {{0, 0}, {1, 0}, kInfinity},
    };
    for (const Case& c : cases) EXPECT_EQ(SpeakerUtilities::cosineDistance(c.a, c.b), c.expected);
    EXPECT_TRUE(logs.contains("Invalid embeddings: a.count=256, b.count=192"));
    EXPECT_TRUE(logs.contains("Invalid embeddings: a.count=0, b.count=0"));
    // Only the {0, 0} case gets this far; the empty pair is already turned away by the length
    // check and its own message.
    EXPECT_EQ(logs.count("Zero magnitude embedding detected"), 1u);
    // Infinity divided by infinity is NaN, and it is passed on. Callers must therefore expect NaN
    // as well as infinity.
    EXPECT_TRUE(std::isnan(SpeakerUtilities::cosineDistance({1, 0}, {kInfinity, 0})));
}

TEST(SpeakerUtilitiesTest, ValidateEmbedding) {
    LogCapture logs;
    // √(0.05² + 0.05²) ≈ 0.0707, below the minimum of 0.1.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({0.05f, 0.05f}, 0.1f));
    EXPECT_TRUE(logs.contains("Low magnitude embedding: 0.0707"));
    // An infinite magnitude passes the minimum, so the separate check for non-finite values has to
    // catch it.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({1, kInfinity}, 0.1f));
    EXPECT_TRUE(logs.contains("Embedding contains NaN or Inf"));
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({}, 0.1f));
    EXPECT_TRUE(logs.contains("Empty embedding"));
    // A NaN makes the magnitude NaN: reported as low magnitude.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({1, std::nanf("")}, 0.1f));
    // NaN compares false with everything, so a plain "magnitude < minimum" would let it through to
    // the next check and a different message.
    EXPECT_TRUE(logs.contains("Low magnitude embedding: nan"));
    EXPECT_TRUE(SpeakerUtilities::validateEmbedding({0.6f, 0.8f}, 0.1f));
    // Finite values whose sum of squares overflows would normalise to zeros.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({1e20f, -1e20f}, 0.1f));
    EXPECT_TRUE(logs.contains("Embedding magnitude overflows: inf"));
    // The squares add up to 2e36, which still fits a float with its maximum of about 3.4e38; 1e20
    // squared is 1e40 and does not.
    EXPECT_TRUE(SpeakerUtilities::validateEmbedding({1e18f, -1e18f}, 0.1f));
}

TEST(SpeakerUtilitiesTest, AssignmentDecisions) {
    EXPECT_EQ(Config::current(), Config::macOS());
    // In order: the largest distance for assignment, the largest distance for an update, the
    // shortest duration for a new speaker and the shortest for an assignment.
    EXPECT_EQ(Config::macOS(), (Config{0.65f, 0.45f, 4.0f, 1.0f}));
    EXPECT_EQ(Config::iOS().maxDistanceForAssignment, 0.55f);
    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
    };
    // A very close match is assigned even at 0.5 seconds, while at distance 0.4 that duration is
    // refused. An update is stricter than an assignment and needs both a close distance and a long
    // segment: 0.5 is too far for it, and 2 seconds is too short.
    const Case cases[] = {
        {0.1f, 0.5f, true, false, "Very high confidence match"},
        {0.1f, 5.0f, true, true, "Very high confidence match"},
        {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
        {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
        {0.4f, 2.0f, true, false, "Sufficient confidence and duration"},
        {0.4f, 0.5f, false, false, "Duration too short"},
        {0.7f, 5.0f, false, false, "Distance too far"},
        {std::nanf(""), 5.0f, false, false, "Distance too far"},
    };
    for (const Case& c : cases) {
        // NaN fails every comparison and must end in the refusal, so a NaN from cosineDistance
        // never leads to an assignment.
        const auto decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, Config::macOS());
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.reason, c.reason) << c.distance << " " << c.duration;
    }
    // Confidence is 1 minus the distance, here 1 − 0.4, compared with tolerance for float
    // rounding.
    EXPECT_FLOAT_EQ(SpeakerUtilities::shouldAssignSpeaker(0.4f, 5.0f, Config::macOS()).confidence, 0.6f);
}

TEST(SpeakerUtilitiesTest, ClosestCandidateAndCreation) {
    LogCapture logs;
    // a and b are equally far from the query, at 1 − 1/√2 ≈ 0.293, so the first one listed must
    // win. The zero speaker comes before both, but its infinite distance must not make it the
    // choice.
    const Speaker a("a", std::nullopt, {1, 1, 0});
    const Speaker b("b", std::nullopt, {1, 0, 1});
    const Speaker zero("z", std::nullopt, {0, 0, 0});
    const auto closest = SpeakerUtilities::findClosestSpeaker({1, 0, 0}, {zero, a, b});
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id, "a");
    const auto none = SpeakerUtilities::findClosestSpeaker({1, 0, 0}, {});
    EXPECT_FALSE(none.speaker);
    // With no candidates the distance is infinite, so a limit check on it fails without a special
    // case.
    EXPECT_EQ(none.distance, kInfinity);

    const auto tooShort = SpeakerUtilities::validateSpeakerCreation("5", std::nullopt, 3.0f, utilityAxis(0), Config::macOS());
    EXPECT_FALSE(tooShort.isSuccess());
    EXPECT_EQ(tooShort.reason, "Duration 3.0 < minimum 4.0");
    const auto valid = SpeakerUtilities::validateSpeakerCreation("5", std::nullopt, 5.0f, utilityAxis(0, 256, 2.0f),
                                                                 Config::macOS());
    ASSERT_TRUE(valid.isSuccess());
    // The default name here is "Speaker " plus the id, whereas the Speaker constructor uses the
    // bare id.
    EXPECT_EQ(valid.params->name, "Speaker 5");
    EXPECT_EQ(valid.params->embedding, utilityAxis(0));
    // The duration is long enough, so the refusal comes from the magnitude of 0.01.
    EXPECT_EQ(SpeakerUtilities::validateSpeakerCreation("5", "N", 5.0f, {0.01f}, Config::macOS()).reason,
              "Invalid embedding: failed quality checks");

    // A duration of exactly 4.0 is accepted: the minimum is inclusive.
    const auto created = SpeakerUtilities::createSpeaker("6", "Six", 4.0f, utilityAxis(1, 256, 5.0f), Config::macOS());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "Six");
    EXPECT_EQ(created->currentEmbedding, utilityAxis(1));
    EXPECT_EQ(created->duration, 4.0f);
    EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, 1.0f, utilityAxis(1), Config::macOS()));
    // createSpeaker returns nothing on refusal, so the validation's reason reaches the outside
    // only through the log.
    EXPECT_TRUE(logs.contains("Failed to create speaker: Duration 1.0 < minimum 4.0"));
}

TEST(SpeakerUtilitiesTest, HistoryAppendAndRemoval) {
    LogCapture logs;
    const platform::UUID segment = platform::UUID::random();
    const SpeakerDate when = std::chrono::system_clock::now();
    // Kept in a variable because the expected front of the result is this list's second entry; the
    // function returns a new list and leaves its input alone.
    const std::vector<RawEmbedding> fifty = entries(50);
    const auto full = SpeakerUtilities::addRawEmbedding(fifty, segment, utilityAxis(7, 256, 2.0f), when, 50);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->updated.size(), 50u);
    EXPECT_EQ(full->updated.front().segmentId, fifty[1].segmentId);
    // The segment came in with magnitude 2 and is stored at unit length.
    EXPECT_EQ(full->updated.back().embedding, utilityAxis(7));
    EXPECT_EQ(full->updated.back().timestamp, when);

    const auto two = SpeakerUtilities::addRawEmbedding(entries(1), segment, utilityAxis(7), when, 50);
    EXPECT_EQ(two->updated.size(), 2u);
    // The flag depends on the size after the append: two entries do not ask for a recalculation,
    // three do.
    EXPECT_FALSE(two->shouldRecalculate);
    const auto three = SpeakerUtilities::addRawEmbedding(entries(2), segment, utilityAxis(7), when, 50);
    EXPECT_EQ(three->updated.size(), 3u);
    EXPECT_TRUE(three->shouldRecalculate);
    // The magnitude of about 0.014 is too low, so no list comes back at all and the caller keeps
    // its old history.
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding(entries(2), segment, {0.01f, 0.01f}, when, 50));
    EXPECT_TRUE(logs.contains("Invalid embedding for segment " + segment.uuidString()));

    const std::vector<RawEmbedding> one{RawEmbedding(segment, utilityAxis(3))};
    const auto removed = SpeakerUtilities::removeRawEmbedding(one, segment);
    EXPECT_TRUE(removed.updated.empty());
    ASSERT_TRUE(removed.removed);
    EXPECT_EQ(removed.removed->segmentId, segment);
    // Removing the last entry leaves nothing to average, so no recalculation is requested.
    EXPECT_FALSE(removed.shouldRecalculate);
    const auto kept = SpeakerUtilities::removeRawEmbedding(entries(2), segment);
    EXPECT_EQ(kept.updated.size(), 2u);
    // An unknown segment is not an error: the list comes back whole and `removed` is empty.
    EXPECT_FALSE(kept.removed);
    const auto rest = SpeakerUtilities::removeRawEmbedding({RawEmbedding(segment, utilityAxis(3)), entries(1)[0]}, segment);
    // After a removal a single remaining entry is enough to ask for a recalculation, unlike after
    // an append.
    EXPECT_TRUE(rest.shouldRecalculate);
}

TEST(SpeakerUtilitiesTest, SegmentUpdate) {
    LogCapture logs;
    const platform::UUID segment = platform::UUID::random();
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(utilityAxis(0), {}, 1.0f, 0.5f, utilityAxis(1), segment, 0.9f, 1.0f));
    // 0.5 seconds is below the minimum of 1.0. That is an ordinary outcome, so it returns nothing
    // and logs nothing.
    EXPECT_TRUE(logs.messages().empty());

    const auto blended = SpeakerUtilities::updateSpeakerWithSegment(utilityAxis(0), entries(2), 1.0f, 2.0f,
                                                                    utilityAxis(1, 256, 4.0f), segment, 0.9f, 1.0f);
    ASSERT_TRUE(blended);
    ASSERT_TRUE(blended->updatedMainEmbedding);
    // The segment is scaled from magnitude 4 to 1 before blending, giving 0.9 / 0.906 ≈ 0.994 on
    // axis 0; unscaled it would be about 0.914. The blend starts from the main embedding passed
    // in, not from the history's mean.
    const float x = 0.9f, y = 0.1f;
    EXPECT_NEAR((*blended->updatedMainEmbedding)[0], x / std::hypot(x, y), 1e-6);
    EXPECT_EQ(blended->updatedRawEmbeddings.size(), 3u);
    EXPECT_EQ(blended->updatedRawEmbeddings.back().embedding, utilityAxis(1));
    EXPECT_TRUE(blended->shouldRecalculate);
    EXPECT_EQ(blended->updatedDuration, 3.0f);

    const auto otherLength = SpeakerUtilities::updateSpeakerWithSegment(utilityAxis(0, 192), entries(1), 1.0f, 2.0f, utilityAxis(1),
                                                                        segment, 0.9f, 1.0f);
    ASSERT_TRUE(otherLength);
    // A main embedding of 192 values cannot be blended with a segment of 256. Only that part is
    // left out: the history still grows and the duration still rises from 1 to 3.
    EXPECT_FALSE(otherLength->updatedMainEmbedding);
    EXPECT_EQ(otherLength->updatedRawEmbeddings.size(), 2u);
    EXPECT_EQ(otherLength->updatedDuration, 3.0f);
    EXPECT_TRUE(logs.contains("Invalid embeddings for update"));

    // Long enough at 2 seconds, but the magnitude of 0.01 fails the quality check.
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(utilityAxis(0), {}, 1.0f, 2.0f, {0.01f}, segment, 0.9f, 1.0f));
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding({}, utilityAxis(1), 0.9f));
}

TEST(SpeakerUtilitiesTest, MergeAndAverage) {
    const SpeakerDate start = std::chrono::system_clock::now();
    // The histories do not overlap: axes 0 to 29 cover seconds 0 to 29, and axes 100 to 129 cover
    // seconds 30 to 59.
    const auto merged = SpeakerUtilities::mergeSpeakers(entries(30, start), 2.0f,
                                                        entries(30, start + std::chrono::seconds(30), 100), 3.0f, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    EXPECT_EQ(merged.mergedRaw.front().embedding, utilityAxis(129));
    // The newest 50 are seconds 59 down to 10, so axis 10 is the last one kept and axis 9 the
    // first one dropped.
    EXPECT_EQ(merged.mergedRaw.back().embedding, utilityAxis(10));
    EXPECT_EQ(merged.mergedDuration, 5.0f);
    ASSERT_TRUE(merged.newMainEmbedding);
    EXPECT_NEAR((*merged.newMainEmbedding)[10], 1.0f / std::sqrt(50.0f), 1e-6);
    // Exactly zero, because the average is taken after trimming and dropped entries have no share
    // in it.
    EXPECT_EQ((*merged.newMainEmbedding)[9], 0.0f);

    // The first vector sets the length at 2, so {1, 1, 1} is skipped. The mean (0.5, 0.5) is then
    // scaled to unit length.
    const auto average = SpeakerUtilities::averageEmbeddings({{1, 0}, {0, 1}, {1, 1, 1}});
    ASSERT_TRUE(average);
    EXPECT_NEAR((*average)[0], 0.7071f, 1e-4);
    EXPECT_NEAR((*average)[1], 0.7071f, 1e-4);
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}));
    // An empty first vector yields no average, even though a usable one follows.
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1, 0}}));
}

}  // namespace
}  // namespace ostrelline
