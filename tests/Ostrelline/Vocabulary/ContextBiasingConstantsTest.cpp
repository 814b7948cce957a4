/*
 * Checks rescorerConfig and the accessors that read their defaults from environment variables. The
 * default tests put a string in force with ScopedEnv, call the accessor while that object lives,
 * and compare the result; std::nullopt stands for an absent variable. Text that a parser rejects
 * gives the same result as an absent variable.
 */
#include "Ostrelline/Vocabulary/ContextBiasingConstants.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/ScopedEnv.hpp"

namespace ostrelline {
namespace {

// Each tier includes its upper edge: 10 terms still give 0.50 and 11 give 0.55, 100 still give
// 0.55 and 101 give 0.60.
TEST(ContextBiasingConstantsTest, VocabularySizeTiersAreStrict) {
    const struct {
        std::int64_t terms;
        float minSimilarity;
    } cases[] = {{0, 0.50f}, {10, 0.50f}, {11, 0.55f}, {100, 0.55f}, {101, 0.60f}};
    for (const auto& c : cases) {
        const auto config = ContextBiasingConstants::rescorerConfig(c.terms);
        EXPECT_EQ(config.minSimilarity, c.minSimilarity) << c.terms << " terms";
        EXPECT_EQ(config.cbw, 4.5f) << c.terms << " terms";
    }
}

using velmora::testsupport::ScopedEnv;

// The whole string must be one signed decimal integer, so a blank, a fraction or a trailing letter
// gives the default 1. Both int64 limits are read exactly, while one past the upper limit gives 1
// and is not clamped.
TEST(ContextBiasingConstantsTest, TaperPivotReadsWholeSignedIntegers) {
    const struct {
        std::optional<std::string> value;
        std::int64_t expected;
    } cases[] = {
        {std::nullopt, 1},  {"+4", 4},   {"-2", -2}, {" 4", 1}, {"4 ", 1},
        {"4.0", 1},         {"4x", 1},   {"", 1},    {"+", 1},  {"-", 1},
        {"12345678901234567890", 1},     {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 1},
    };
    for (const auto& c : cases) {
        ScopedEnv env("OSTREL_CBW_TAPER_PIVOT", c.value);
        EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), c.expected)
            << "value '" << c.value.value_or("<absent>") << "'";
    }
}

// Exponent and hex forms count as numbers. The 0x1p2 row (1 * 2^2 = 4) tells hex parsing from the
// fallback, because 0x1p1 equals the default 2.0.
TEST(ContextBiasingConstantsTest, FloatsUseTheWholeCConversion) {
    const struct {
        std::optional<std::string> value;
        float expected;
    } cases[] = {
        {std::nullopt, 2.0f}, {"1.5", 1.5f}, {"1e0", 1.0f}, {" 1.5", 2.0f}, {"1.5 ", 2.0f},
        {"\t1.5", 2.0f},      {"", 2.0f},    {"0x1p1", 2.0f}, {"0x1p2", 4.0f}, {"abc", 2.0f},
        {"-0.25", -0.25f},
    };
    for (const auto& c : cases) {
        ScopedEnv env("OSTREL_CBW_TAPER_EXP", c.value);
        EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), c.expected)
            << "value '" << c.value.value_or("<absent>") << "'";
    }
    // An infinite value passes through; it is neither clamped nor replaced by the default.
    ScopedEnv infinity("OSTREL_SPOTTER_MIN_SIM", "inf");
    EXPECT_TRUE(std::isinf(ContextBiasingConstants::defaultSpotterRescueMinSimilarity()));
    ScopedEnv multi("OSTREL_SPOTTER_MIN_SIM_MULTI", "0.4");
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(), 0.4f);
}

// Unknown words, padded words and the empty string give the default true, so only the false rows
// show that a word was recognised.
TEST(ContextBiasingConstantsTest, BooleansAreFixedWordsInAnyCase) {
    const struct {
        std::optional<std::string> value;
        bool expected;
    } cases[] = {
        {std::nullopt, true}, {"OFF", false}, {"No", false},      {"0", false},   {"false", false},
        {"TRUE", true},       {"Yes", true},  {"on", true},       {"1", true},    {"disabled", true},
        {" off", true},       {"off ", true}, {"", true},
    };
    for (const auto& c : cases) {
        ScopedEnv env("OSTREL_SPOTTER_RESCUE", c.value);
        EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueEnabled(), c.expected)
            << "value '" << c.value.value_or("<absent>") << "'";
    }
}

TEST(ContextBiasingConstantsTest, DefaultsAreReadAgainOnEveryAccess) {
    ScopedEnv env("OSTREL_SPOTTER_MIN_SIM", "0.25");
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.25f);
    {
        ScopedEnv changed("OSTREL_SPOTTER_MIN_SIM", "0.75");
        EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.75f);
    }
    // With the variable absent the result is 0.0; a value cached by an earlier call would show up
    // here as 0.25 or 0.75.
    ScopedEnv removed("OSTREL_SPOTTER_MIN_SIM", std::nullopt);
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.0f);
}

}  // namespace
}  // namespace ostrelline
