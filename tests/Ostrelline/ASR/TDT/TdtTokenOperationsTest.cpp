/*
 * Exercises the functions that turn decoded token ids into results: joining vocabulary pieces into
 * text, converting frame numbers into seconds, scoring confidence, and dropping tokens repeated at
 * the start of a following window. The text and timing tests share one small vocabulary, while the
 * deduplication tests work on bare ids. Timing also depends on an environment variable, so a
 * scoped guard has to set or clear it before the call. The confidence tests route logging into a
 * capture sink, because the records count as part of the result.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/TdtTokenOperations.hpp"
#include "platform/os/Log.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace ostrelline {
namespace {

using namespace TdtTokenOperations;

// Ids 3 and 4 hold one and two boundary marks, and 6 holds an empty piece, so each can be tried
// between ordinary words. The literal for "cat" is split because a hex escape takes in every hex
// digit that follows, and "c" and "a" are hex digits.
const TokenVocabulary kTokenVocabulary{
    {1, "\xE2\x96\x81the"}, {2, "\xE2\x96\x81" "cat"}, {3, "\xE2\x96\x81"}, {4, "\xE2\x96\x81\xE2\x96\x81"},
    {5, "s"},               {6, ""},                    {7883, "."},
};

/// Sets (or, with nullptr, unsets) TDT_EMISSION_DELAY_FRAMES for one scope.
struct EmissionDelay {
    // A null pointer and an empty string differ here: null unsets the variable, while "" sets it
    // to an empty value, which is a case of its own below.
    explicit EmissionDelay(const char* value)
        : env("TDT_EMISSION_DELAY_FRAMES", value ? std::optional<std::string>(value) : std::nullopt) {}
    velmora::testsupport::ScopedEnv env;
};

TEST(ConvertTokensToTextTest, JoinsPiecesAndTurnsMarksIntoSpaces) {
    struct Case {
        std::vector<int> ids;
        std::string expected;
    };
    // Marks become spaces first and the outer spaces go last: ids 1, 4, 2 give " the" + "  " + "
    // cat", which ends as "the   cat" with three inner spaces. Two lone marks are nothing but
    // outer spaces, so they end as an empty string.
    const Case cases[] = {
        {{}, ""},
        {{1, 2}, "the cat"},
        {{1, 99, 5, 2}, "thes cat"},   // unknown ids vanish without a gap
        {{1, 3, 2}, "the  cat"},       // a lone mark is one space
        {{1, 4, 2}, "the   cat"},      // two marks are two spaces
        {{1, 6, 7883}, "the."},
        {{3, 3}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(convertTokensToText(c.ids, kTokenVocabulary), c.expected);
}

// Times are in seconds. The token text keeps the leading space that replaced its mark, unlike the
// joined text, which is trimmed.
struct TimingExpectation {
    std::string token;
    int tokenId;
    double start;
    double end;
};

void expectTimings(const std::vector<TokenTiming>& actual, const std::vector<TimingExpectation>& expected) {
    // The fatal check leaves this helper before the loop could index past the shorter list; the
    // calling test still goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].token, expected[i].token);
        EXPECT_EQ(actual[i].tokenId, expected[i].tokenId);
        // Products such as 9 * 0.08 are not exact in binary, hence a tolerance instead of
        // equality.
        EXPECT_NEAR(actual[i].startTime, expected[i].start, 1e-12);
        EXPECT_NEAR(actual[i].endTime, expected[i].end, 1e-12);
    }
}

TEST(CreateTokenTimingsTest, DefaultDelayOfOneFrame) {
    // Clears the variable so that a value in the surrounding environment cannot shift the expected
    // times.
    EmissionDelay delay(nullptr);
    // One frame lasts 0.08 s. Frame 0 less the delay of one frame would be negative, so the start
    // is held at 0.
    expectTimings(createTokenTimings({1}, {0}, {0.5f}, {}, kTokenVocabulary), {{" the", 1, 0.0, 0.08}});
    // Frame 10 less one gives 9 * 0.08 = 0.72, and frame 12 gives 0.88. Without durations a token
    // ends where the next one starts; the last has no successor and gets a single frame, 0.88 +
    // 0.08 = 0.96.
    expectTimings(createTokenTimings({1, 2}, {10, 12}, {0.5f, 0.6f}, {}, kTokenVocabulary),
                  {{" the", 1, 0.72, 0.88}, {" cat", 2, 0.88, 0.96}});
    // Durations are counted in frames: 3 adds 0.24 s, even past the start of the next token. A
    // duration of 0 still yields one frame.
    expectTimings(createTokenTimings({1, 2}, {10, 12}, {0.5f, 0.6f}, {3, 0}, kTokenVocabulary),
                  {{" the", 1, 0.72, 0.72 + 0.24}, {" cat", 2, 0.88, 0.96}});
    // An id without a piece gets a made-up name.
    expectTimings(createTokenTimings({42}, {5}, {1.0f}, {}, kTokenVocabulary), {{"token_42", 42, 0.32, 0.40}});
}

TEST(CreateTokenTimingsTest, MisalignedInputsGiveNothing) {
    // Ids, timestamps and confidences must have the same length, or the result is empty. An empty
    // duration list is no mismatch; it means that no durations are known.
    EXPECT_TRUE(createTokenTimings({1, 2, 5}, {1, 2}, {0.1f, 0.2f, 0.3f}, {}, kTokenVocabulary).empty());
    EXPECT_TRUE(createTokenTimings({1}, {1}, {}, {}, kTokenVocabulary).empty());
    EXPECT_TRUE(createTokenTimings({}, {}, {}, {}, kTokenVocabulary).empty());
    // A shorter duration list truncates the entries.
    EXPECT_EQ(createTokenTimings({1, 2}, {1, 2}, {0.1f, 0.2f}, {1}, kTokenVocabulary).size(), 1u);
}

TEST(CreateTokenTimingsTest, SortsStablyByTimestamp) {
    EmissionDelay delay("0");
    // Ids 2 and 5 share frame 10 and must keep their input order, while id 1 at frame 12 moves to
    // the end. With no delay the starts are 0.80, 0.80 and 0.96.
    const auto timings = createTokenTimings({1, 2, 5}, {12, 10, 10}, {0.1f, 0.2f, 0.3f}, {}, kTokenVocabulary);
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].tokenId, 2);
    EXPECT_EQ(timings[1].tokenId, 5);
    EXPECT_EQ(timings[2].tokenId, 1);
    EXPECT_NEAR(timings[0].endTime, 0.88, 1e-12);  // next start is not later: start + 0.08
    EXPECT_NEAR(timings[1].endTime, 0.96, 1e-12);
    // The confidence has to move with its token: 0.2 was second in the input and belongs to id 2,
    // now first.
    EXPECT_FLOAT_EQ(timings[0].confidence, 0.2f);
}

TEST(CreateTokenTimingsTest, EmissionDelayVariable) {
    struct Case {
        const char* value;
        double start;  // of a token at frame 10
    };
    // The start is (10 - delay) * 0.08, so "-2" gives 12 * 0.08 = 0.96 and "20" is held at 0. Text
    // that is no plain integer, has a leading blank, is empty or does not fit falls back to the
    // delay of 1. Negating the lowest 64-bit value would overflow, so that row expects the largest
    // 64-bit frame instead.
    const Case cases[] = {
        {"0", 0.80},  {"-2", 0.96},  {"+3", 0.56}, {"word", 0.72},
        {" 2", 0.72}, {"", 0.72},    {"20", 0.0},  {"99999999999999999999", 0.72},
        {"-9223372036854775808", 9223372036854775807.0 * 0.08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EmissionDelay delay(c.value);
        const auto timings = createTokenTimings({1}, {10}, {1.0f}, {}, kTokenVocabulary);
        ASSERT_EQ(timings.size(), 1u);
        EXPECT_DOUBLE_EQ(timings[0].startTime, c.start);
    }
}

class CalculateConfidenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<platform::os::CaptureLogSink>();
        platform::os::setLogSink(sink_);
    }
    // The sink is set through a free function and not on the logger, so the setting would outlast
    // this fixture if it were not replaced here.
    void TearDown() override { platform::os::setLogSink(nullptr); }
    std::shared_ptr<platform::os::CaptureLogSink> sink_;
    AppLogger logger_{"ASR"};
};

TEST_F(CalculateConfidenceTest, Cases) {
    // With the flag true the result is 0.1, whatever the confidences say.
    EXPECT_FLOAT_EQ(calculateConfidence(2, true, {0.9f, 0.9f}, logger_), 0.1f);
    // The result is the mean, (0.4 + 0.8) / 2 = 0.6, kept within 0.1 and 1.0: the next two calls
    // go beyond either end.
    EXPECT_FLOAT_EQ(calculateConfidence(2, false, {0.4f, 0.8f}, logger_), 0.6f);
    EXPECT_FLOAT_EQ(calculateConfidence(2, false, {1.2f, 1.2f}, logger_), 1.0f);
    EXPECT_FLOAT_EQ(calculateConfidence(2, false, {0.05f, 0.05f}, logger_), 0.1f);
    EXPECT_TRUE(sink_->records().empty());
    // A count that differs from the number of confidences and an empty list both give 0.5.
    // Together these two calls must leave exactly two records, where the four calls above left
    // none.
    EXPECT_FLOAT_EQ(calculateConfidence(3, false, {0.5f, 0.5f}, logger_), 0.5f);
    EXPECT_FLOAT_EQ(calculateConfidence(1, false, {}, logger_), 0.5f);
    const auto records = sink_->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Expected token confidences but got none - this should not happen");
}

class RemoveDuplicatesTest : public ::testing::Test {
protected:
    // Passes the arguments on in another order, so that a case can leave out the tolerance and the
    // overlap limit. Absent timestamps mean that ids alone decide.
    DedupResult run(const std::vector<int>& previous, const std::vector<int>& current,
                    std::optional<std::vector<int>> previousTimestamps = std::nullopt,
                    std::optional<std::vector<int>> currentTimestamps = std::nullopt, int frameTolerance = 2,
                    int maxOverlap = 4) {
        return removeDuplicateTokenSequence(previous, current, maxOverlap, previousTimestamps, currentTimestamps,
                                            frameTolerance, 20, logger_);
    }
    AppLogger logger_{"ASR"};
};

TEST_F(RemoveDuplicatesTest, Cases) {
    struct Case {
        std::vector<int> previous;
        std::vector<int> current;
        std::optional<std::vector<int>> previousTimestamps;
        std::optional<std::vector<int>> currentTimestamps;
        std::vector<int> deduped;
        int removed;
    };
    // In the first row the tail 6, 7 of the previous window equals the head of the current one, so
    // two tokens go. With timestamps, 6 at frame 11 against 40 is too far apart, while 11 against
    // 12 lies within the tolerance of 2. In the row starting with 9, the match 3, 4 begins one
    // token in and the 9 before it goes too, which makes 1 + 2 = 3.
    const Case cases[] = {
        {{5, 6, 7}, {6, 7, 8}, std::nullopt, std::nullopt, {8}, 2},
        // Too far apart in time for either search.
        {{5, 6, 7}, {6, 7, 8}, std::vector<int>{10, 11, 12}, std::vector<int>{40, 41, 42}, {6, 7, 8}, 0},
        // Within the tolerance.
        {{5, 6, 7}, {6, 7, 8}, std::vector<int>{10, 11, 12}, std::vector<int>{12, 13, 14}, {8}, 2},
        // Timestamps of another count are ignored.
        {{5, 6, 7}, {6, 7, 8}, std::vector<int>{10, 11}, std::vector<int>{40, 41, 42}, {8}, 2},
        // A one-token overlap is not removed.
        {{1, 2}, {2, 3}, std::nullopt, std::nullopt, {2, 3}, 0},
        // A carried punctuation token is dropped and counted on its own.
        {{5, 7883}, {7883, 9, 10}, std::nullopt, std::nullopt, {9, 10}, 1},
        // ... and counted on top of a later overlap.
        {{5, 6, 7883}, {7883, 5, 6, 8}, std::nullopt, std::nullopt, {8}, 3},
        // The bounded search finds a run a little into the current window.
        {{1, 2, 3, 4}, {9, 3, 4, 5}, std::nullopt, std::nullopt, {5}, 3},
        {{}, {1, 2}, std::nullopt, std::nullopt, {1, 2}, 0},
    };
    for (const auto& c : cases) {
        const DedupResult result = run(c.previous, c.current, c.previousTimestamps, c.currentTimestamps);
        EXPECT_EQ(result.deduped, c.deduped);
        // In each row the count equals the length of the current window less what is left of it,
        // so skipped and punctuation tokens are included.
        EXPECT_EQ(result.removedCount, c.removed);
    }
}

}  // namespace
}  // namespace ostrelline
