/*
 * Checks the value types behind text insertion: how typed text is cut into chunks, how strategies
 * and retry flags combine into paths, and how these values are spelled as raw strings and JSON.
 * Chunk limits count UTF-16 units, but cuts fall only between whole user-visible characters. A
 * path is a strategy plus a retry flag, and the tests split and rebuild it to show that nothing is
 * lost.
 */
#include <gtest/gtest.h>

#include "VelmoraCore/Insertion/InsertionModels.hpp"
#include "platform/foundation/Json.hpp"

namespace velmora {
namespace {

struct PlanCase {
    const char* name;
    std::string text;
    std::int64_t limit;
    std::vector<std::string> chunks;
};

class TypingPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(TypingPlan, CutsBetweenCharacters) {
    const auto& example = GetParam();
    const SyntheticTypingPlan plan(example.text, example.limit);
    EXPECT_EQ(plan.chunks, example.chunks);
    // Joining the chunks must give back the input byte for byte, so a cut can neither drop nor
    // repeat anything.
    std::string joined;
    for (const auto& chunk : plan.chunks) joined += chunk;
    EXPECT_EQ(joined, example.text);
}

const std::string grinning = "\U0001F600";                                   // 2 UTF-16 units
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";     // 8 units, one character
const std::string wave = "\U0001F44B\U0001F3FD";                             // 4 units, one character
const std::string flag = "\U0001F1EB\U0001F1F7";                             // 4 units, one character
const std::string eAcute = "e\u0301";                                        // 2 units, one character

// A character that no longer fits moves whole to the next chunk: "a" plus an emoji needs 1 + 2 = 3
// units, so a limit of 2 splits them. A character longer than the limit gets a chunk of its own,
// as the 6-unit sequence does under a limit of 4. Limits below 1 act as 1, so cutting still makes
// progress.
INSTANTIATE_TEST_SUITE_P(
    Examples, TypingPlan,
    ::testing::Values(PlanCase{"Empty", "", 4, {}},
                      PlanCase{"Ascii", "abcde", 2, {"ab", "cd", "e"}},
                      PlanCase{"ZeroLimitIsOne", "abc", 0, {"a", "b", "c"}},
                      PlanCase{"NegativeLimitIsOne", "ab", -5, {"a", "b"}},
                      PlanCase{"SurrogatePairFits", "a" + grinning, 3, {"a" + grinning}},
                      PlanCase{"SurrogatePairMovesOn", "a" + grinning, 2, {"a", grinning}},
                      PlanCase{"LongCharacterAlone", "\u2764\uFE0F\u200D\U0001F525\u200D", 4,
                               {"\u2764\uFE0F\u200D\U0001F525\u200D"}},
                      PlanCase{"ZwjSequenceStaysWhole", "a" + family + "b", 4, {"a", family, "b"}},
                      PlanCase{"ModifierAndFlag", wave + flag, 6, {wave, flag}},
                      PlanCase{"CombiningMarkStaysWithItsLetter", "ab" + eAcute + "c", 3, {"ab", eAcute + "c"}},
                      PlanCase{"CrLfIsOneCharacter", "a\r\nb", 2, {"a", "\r\n", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InsertionPaths, StrategiesAndRetries) {
    EXPECT_EQ(insertionPath(InsertionStrategy::pasteboardPaste, true), InsertionPath::retryPasteboardPaste);
    EXPECT_EQ(insertionPath(InsertionStrategy::accessibility, false), InsertionPath::accessibility);
    const InsertionStrategyResolver resolver;
    // The given path contributes just its retry flag; the strategy argument replaces the strategy
    // inside it.
    EXPECT_EQ(resolver.resolvedPath(InsertionPath::retryAccessibility, InsertionStrategy::syntheticTyping),
              InsertionPath::retrySyntheticTyping);
    EXPECT_EQ(resolver.resolvedPath(InsertionPath::pasteboardPaste, InsertionStrategy::accessibility),
              InsertionPath::accessibility);
    EXPECT_EQ(resolver.fallbackStrategy("com.apple.Terminal"), std::nullopt);
    EXPECT_EQ(resolver.fallbackStrategy(std::nullopt), std::nullopt);

    // Splitting a path into strategy and flag and joining them again must return the same path,
    // and so must a trip through its raw string. A new path belongs in this list too.
    for (auto path : {InsertionPath::accessibility, InsertionPath::retryAccessibility, InsertionPath::syntheticTyping,
                      InsertionPath::retrySyntheticTyping, InsertionPath::pasteboardPaste,
                      InsertionPath::retryPasteboardPaste}) {
        EXPECT_EQ(insertionPath(strategy(path), isRetry(path)), path);
        EXPECT_EQ(parse<InsertionPath>(rawValue(path)), path);
    }
}

TEST(InsertionPaths, RawValuesAreExact) {
    EXPECT_EQ(rawValue(InsertionPath::retryAccessibility), "retryAccessibility");
    // Parsing is case-sensitive and answers an unknown spelling with an empty optional, not with
    // an exception.
    EXPECT_EQ(parse<InsertionPath>("RetryAccessibility"), std::nullopt);
    EXPECT_EQ(parse<InsertionStrategy>("syntheticTyping"), InsertionStrategy::syntheticTyping);
    EXPECT_EQ(parse<InsertionStrategy>("paste"), std::nullopt);
    EXPECT_EQ(InsertionFailureReason::parse("emptyTranscript"),
              InsertionFailureReason(InsertionFailureReason::Kind::emptyTranscript));
    EXPECT_EQ(InsertionFailureReason::parse("EmptyTranscript"), std::nullopt);
    EXPECT_STREQ(InsertionFailureReason(InsertionFailureReason::Kind::accessibilityDenied).what(),
                 "accessibilityDenied");
}

TEST(InsertionPaths, JsonFormIsTheRawString) {
    using platform::json::Json;
    EXPECT_EQ(Json(InsertionPath::retryPasteboardPaste), Json("retryPasteboardPaste"));
    EXPECT_EQ(Json("pasteboardPaste").get<InsertionStrategy>(), InsertionStrategy::pasteboardPaste);
    // Unlike parse, the JSON conversion throws, both for an unknown spelling and for a value that
    // is not a string.
    EXPECT_THROW(Json("Accessibility").get<InsertionPath>(), platform::json::JsonError);
    EXPECT_THROW(Json(3).get<InsertionStrategy>(), platform::json::JsonError);
}

}  // namespace
}  // namespace velmora
