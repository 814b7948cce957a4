/*
 * Checks how a buffer cuts its held tokens into segments, offers each segment to a rescoring
 * callback and then lets go of audio it no longer needs. The two static helpers are tested alone
 * first: one finds the token index where a segment ends, the other moves timings to segment time.
 * The later tests drive a whole buffer in order: set the global start, append audio, append
 * timings, then request a step with a lambda that records its arguments. Text leaves the held
 * timings for the transcript whether or not the rescorer changed it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Unified/VocabularySegmentBuffer.hpp"

namespace ostrelline {
namespace {

// Sample positions below are written as seconds times this rate, so 19 * kRate is the global index
// of second 19.
constexpr int kRate = 16000;
// In samples: 122880 / 16000 = 7.68 s. It is the most audio that stays when no token is held.
constexpr int kWindow = 122880;

/// Tokens one 0.08 s frame long, at the given start seconds.
std::vector<TokenTiming> tokens(const std::vector<std::pair<std::string, double>>& pieces) {
    // The id 7 and the confidence 0.9 are fillers; the tests that use this helper check only texts
    // and start times.
    std::vector<TokenTiming> timings;
    for (const auto& [text, start] : pieces) timings.push_back({text, 7, start, start + 0.08, 0.9f});
    return timings;
}

// Reduces timings to their token texts, so that a table row can list what is still held without
// repeating times.
std::vector<std::string> texts(const std::vector<TokenTiming>& timings) {
    std::vector<std::string> out;
    for (const auto& timing : timings) out.push_back(timing.token);
    return out;
}

// The cut is the number of leading tokens that form the segment. A leading space marks a word
// start, and the last such token stays behind because its word may still grow: " a", "b", " c",
// "d" gives 2. A word start at index 0 gives no cut, since nothing would precede it. Force takes
// all tokens, but an empty list still gives no cut.
TEST(VocabularySegmentBufferTest, SegmentCut) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        bool force;
        std::optional<std::size_t> cut;
    } cases[] = {
        {"nothing held", {}, false, std::nullopt},
        {"nothing held, forced", {}, true, std::nullopt},
        {"forced takes everything", {" a", "b", " c"}, true, 3},
        {"up to the last word start", {" a", "b", " c", "d"}, false, 2},
        {"last token starts a word", {" a", " b"}, false, 1},
        {"only the first token starts a word", {" super", "cali", "fragi", "listic"}, false, std::nullopt},
        {"no word start at all", {"a", "b"}, false, std::nullopt},
        {"a word start after a continuation", {"a", " b"}, false, 1},
    };
    for (const auto& c : cases) {
        std::vector<TokenTiming> timings;
        // Every token gets the same id and times, so only the text and the force flag can decide
        // the cut.
        for (const auto& piece : c.pieces) timings.push_back({piece, 1, 0, 0.08, 1});
        EXPECT_EQ(VocabularySegmentBuffer::vocabSegmentCut(timings, c.force), c.cut) << c.name;
    }
}

TEST(VocabularySegmentBufferTest, SegmentLocalTimings) {
    const std::vector<TokenTiming> timings{
        {" early", 1, 9.5, 10.2, 0.5f}, {" on", 2, 10.0, 10.5, 0.6f}, {" odd", 3, 12.0, 9.0, 0.7f}};
    const auto local = VocabularySegmentBuffer::segmentLocalTimings(timings, 10.0);
    const std::vector<TokenTiming> expected{{" on", 2, 0.0, 0.5, 0.6f}, {" odd", 3, 2.0, 0.0, 0.7f}};
    EXPECT_EQ(local, expected) << "timings before the segment are left out; ends never below 0";
}

/// What a rescoring step saw.
struct Call {
    // Text and timings are copied, because the callback receives them by reference and the checks
    // run after it has returned.
    std::string text;
    std::vector<TokenTiming> timings;
    std::size_t audioSamples = 0;
};

// Without force, a step needs 15 s of audio and a finished word; at 30 s even an unfinished word
// is cut. Afterwards the audio is trimmed to one second before the next held word, but never past
// its end or before its start. With " world" at 20.0, 25 s of audio keeps 19 s to 25 s, whereas 15
// s of audio ends before second 19 and is dropped whole.
TEST(VocabularySegmentBufferTest, RescoringSteps) {
    const std::vector<std::pair<std::string, double>> twoWords{{" hello", 2.0}, {"o", 2.1}, {" world", 20.0}};
    const struct {
        const char* name;
        // Non-zero starts show that token times are global. With audio from second 3, " hello" at
        // 2.0 and "o" at 2.1 have no retained audio, so the rescorer is skipped and their text
        // passes unchanged.
        std::int64_t audioStart;  // global index of the first held sample
        std::int64_t audioSamples;
        std::vector<std::pair<std::string, double>> held;
        bool force;
        // What the fake rescorer answers; nullopt means it declines and the original text is used.
        std::optional<std::string> rescored;
        // Expected:
        std::optional<std::string> rescoredText;  // the text handed to the rescorer, if called
        // A replacement without a leading space gets one when it takes the place of text, so
        // "Hallo" becomes " Hallo", while " Hallo" stays as it is.
        std::string transcript;
        std::vector<std::string> stillHeld;
        // Always keptFrom + keptSamples equals audioStart + audioSamples, as audio is only removed
        // from the front. For the 10 s row with nothing held: 160000 - 122880 = 37120 is the new
        // start.
        std::int64_t keptFrom;
        std::int64_t keptSamples;
        // True only if the rescorer supplied different text. Moving a segment to the transcript
        // unchanged, or only trimming audio, gives false.
        bool changed;
    } cases[] = {
        {"14.9 s is not enough", 0, 149 * kRate / 10, twoWords, false, "Hallo", std::nullopt, "",
         {" hello", "o", " world"}, 0, 149 * kRate / 10, false},
        {"15.0 s rescores up to the last word", 0, 15 * kRate, twoWords, false, "Hallo", " helloo", " Hallo",
         {" world"}, 15 * kRate, 0, true},
        {"retained audio starts a second before the next word", 0, 25 * kRate, twoWords, false, "Hallo", " helloo",
         " Hallo", {" world"}, 19 * kRate, 6 * kRate, true},
        {"audio that begins later is kept", 19 * kRate + kRate / 2, 16 * kRate,
         {{" a", 19.6}, {" b", 19.8}, {" c", 20.0}}, false, "x", " a b", " x", {" c"}, 19 * kRate + kRate / 2,
         16 * kRate, true},
        {"timings before the retained audio are not rescored", 3 * kRate, 20 * kRate, twoWords, false, "Hallo",
         std::nullopt, " helloo", {" world"}, 19 * kRate, 4 * kRate, false},
        {"a leading space is not doubled", 0, 15 * kRate, twoWords, false, " Hallo", " helloo", " Hallo", {" world"},
         15 * kRate, 0, true},
        {"rescorer declines", 0, 15 * kRate, twoWords, false, std::nullopt, " helloo", " helloo", {" world"},
         15 * kRate, 0, false},
        {"rescorer returns the same text", 0, 15 * kRate, {{"hi", 2.0}, {" there", 3.0}}, false, "hi", "hi", "hi",
         {" there"}, 2 * kRate, 13 * kRate, false},
        {"one long word waits", 0, 29 * kRate, {{" super", 1.0}, {"cali", 9.0}, {"fragi", 20.0}}, false, "S",
         std::nullopt, "", {" super", "cali", "fragi"}, 0, 29 * kRate, false},
        {"one word never ends: cut at 30 s", 0, 30 * kRate, {{" super", 1.0}, {"cali", 9.0}, {"fragi", 20.0}}, false,
         "S", " supercalifragi", " S", {}, 30 * kRate, 0, true},
        {"finish forces the rest", 0, 3 * kRate, twoWords, true, std::nullopt, " helloo world", " helloo world", {},
         3 * kRate, 0, false},
        {"nothing held: one window of audio stays", 0, 10 * kRate, {}, true, "x", std::nullopt, "", {},
         10 * kRate - kWindow, kWindow, false},
        {"nothing held, short audio untouched", 5, 5 * kRate, {}, false, "x", std::nullopt, "", {}, 5, 5 * kRate,
         false},
    };
    for (const auto& c : cases) {
        VocabularySegmentBuffer buffer(kRate, kWindow);
        // The start must be set before audio is appended, so that the first sample gets this
        // global index.
        buffer.restartAudioAt(c.audioStart);
        buffer.appendAudio(std::vector<float>(static_cast<std::size_t>(c.audioSamples), 0.25f));
        for (const auto& timing : tokens(c.held)) buffer.appendTiming(timing);

        // Stays empty if the rescorer is not called, which keeps that case apart from a call with
        // empty text.
        std::optional<Call> call;
        const bool changed = buffer.maybeRescoreSegment(
            c.force, [&](const std::string& text, const std::vector<TokenTiming>& timings,
                         std::span<const float> audio) -> std::optional<std::string> {
                call = Call{text, timings, audio.size()};
                return c.rescored;
            });

        EXPECT_EQ(call ? std::optional(call->text) : std::nullopt, c.rescoredText) << c.name;
        EXPECT_EQ(buffer.rescoredTranscript(), c.transcript) << c.name;
        EXPECT_EQ(texts(buffer.vocabTimings()), c.stillHeld) << c.name;
        EXPECT_EQ(buffer.vocabAudioGlobalStart(), c.keptFrom) << c.name;
        EXPECT_EQ(static_cast<std::int64_t>(buffer.vocabAudio().size()), c.keptSamples) << c.name;
        EXPECT_EQ(changed, c.changed) << c.name;
    }
}

// Follows one segment from arrival to final text. The audio starts at second 10, so the rescorer
// sees " tally" at 1.0 and not 11.0. It gets all 16 s of audio, including the part under " next",
// which is not in the segment.
TEST(VocabularySegmentBufferTest, TheRescorerSeesSegmentTimeAndAllRetainedAudio) {
    VocabularySegmentBuffer buffer(kRate, kWindow);
    buffer.restartAudioAt(10 * kRate);
    buffer.appendAudio(std::vector<float>(16 * kRate, 0.0f));
    // Ends at 11.5, but the next token starts at 11.4, so the end is cut back to 11.4, which is
    // 1.4 in segment time.
    buffer.appendTiming({" tally", 1, 11.0, 11.5, 0.9f});
    buffer.appendTiming({" a", 2, 11.4, 11.6, 0.8f});
    buffer.appendTiming({" tell", 3, 11.6, 11.9, 0.7f});
    buffer.appendTiming({" next", 4, 12.0, 12.2, 0.6f});

    std::optional<Call> call;
    buffer.maybeRescoreSegment(false, [&](const std::string& text, const std::vector<TokenTiming>& timings,
                                          std::span<const float> audio) -> std::optional<std::string> {
        call = Call{text, timings, audio.size()};
        return "Tagliatelle";
    });
    ASSERT_TRUE(call);
    EXPECT_EQ(call->text, " tally a tell");
    const std::vector<TokenTiming> expected{
        {" tally", 1, 1.0, 1.4, 0.9f}, {" a", 2, 1.4, 1.6, 0.8f}, {" tell", 3, 1.6, 1.9, 0.7f}};
    // Sizes must match before the loop indexes both lists. Times are compared with a tolerance
    // because subtracting 10 from values such as 11.4 is not exact in binary.
    ASSERT_EQ(call->timings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(call->timings[i].token, expected[i].token);
        EXPECT_NEAR(call->timings[i].startTime, expected[i].startTime, 1e-9);
        EXPECT_NEAR(call->timings[i].endTime, expected[i].endTime, 1e-9) << "overlaps are cut back on arrival";
    }
    EXPECT_EQ(call->audioSamples, static_cast<std::size_t>(16 * kRate));
    // The full text is the rescored transcript followed by the tokens still held, here " next".
    EXPECT_EQ(buffer.text(), " Tagliatelle next");

    // A reset clears transcript, held tokens and audio, and also returns the global start from its
    // later position to 0.
    buffer.reset();
    EXPECT_EQ(buffer.text(), "");
    EXPECT_EQ(buffer.vocabAudioGlobalStart(), 0);
    EXPECT_TRUE(buffer.vocabAudio().empty());
}

}  // namespace
}  // namespace ostrelline
