/*
 * Fixes how floating-point values turn into text and how text turns into numbers. describe gives
 * short digits at the precision of its argument type, fixed and format follow printf, and the
 * parsers accept a whole string or return nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/foundation/Numbers.hpp"

namespace numbers = platform::numbers;

TEST(Numbers, DoubleDescription) {
    struct Case {
        double value;
        const char* text;
    };
    // Plain notation holds from 0.0001 up to below 1e16; outside that the exponent form takes
    // over, so 0.00001 becomes 1e-05.
    const Case cases[] = {
        {16000.0, "16000.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {1.2345678901234567e20, "1.2345678901234567e+20"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(numbers::describe(c.value), c.text);
}

TEST(Numbers, FloatPrintsAsFloat) {
    EXPECT_EQ(numbers::describe(0.1f), "0.1");
    // Once widened, the value is described at double precision and the rounding error of the float
    // shows.
    EXPECT_EQ(numbers::describe(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(numbers::describe(16000.0f), "16000.0");
    // Floats switch to an exponent much sooner than doubles: 2^24 is still plain, 1e8 is not.
    EXPECT_EQ(numbers::describe(16777216.0f), "16777216.0");
    EXPECT_EQ(numbers::describe(1e8f), "1e+08");
    EXPECT_EQ(numbers::describe(3.4028235e38f), "3.4028235e+38");
    EXPECT_EQ(numbers::describe(1e-5f), "1e-05");
}

TEST(Numbers, FixedAndFormatUseTheCLocale) {
    EXPECT_EQ(numbers::fixed(0.1234, 3), "0.123");
    EXPECT_EQ(numbers::fixed(2.5, 0), "2");  // round half to even, as printf does
    // The sign stays even though the digits round to zero.
    EXPECT_EQ(numbers::fixed(-0.0004, 3), "-0.000");
    EXPECT_EQ(numbers::fixed(12.34, 1), "12.3");
    EXPECT_EQ(numbers::fixed(std::numeric_limits<double>::infinity(), 2), "inf");
    EXPECT_EQ(numbers::format("%.1f%%", 12.34), "12.3%");
    EXPECT_EQ(numbers::format("%08.3f", 3.14159), "0003.142");
    // One digit, the point and 300 decimals make 302 characters, so long results must not be cut.
    EXPECT_EQ(numbers::format("%.300f", 1.0).size(), 302u);
}

TEST(Numbers, StrictParsing) {
    EXPECT_EQ(numbers::parseDouble("1.5"), 1.5);
    EXPECT_EQ(numbers::parseDouble("+2"), 2.0);
    EXPECT_EQ(numbers::parseDouble("-1e3"), -1000.0);
    EXPECT_FALSE(numbers::parseDouble(""));
    EXPECT_FALSE(numbers::parseDouble(" 1"));
    EXPECT_FALSE(numbers::parseDouble("1 "));
    EXPECT_FALSE(numbers::parseDouble("1,5"));
    // Only one sign may lead the number.
    EXPECT_FALSE(numbers::parseDouble("+-1"));
    EXPECT_EQ(numbers::parseFloat("0.1"), 0.1f);
    EXPECT_EQ(numbers::parseInt("-42"), -42);
    EXPECT_EQ(numbers::parseInt("+7"), 7);
    EXPECT_FALSE(numbers::parseInt("4.2"));
    // Twenty nines exceed 64 bits, which yields nothing rather than a clamped value.
    EXPECT_FALSE(numbers::parseInt("99999999999999999999"));
}
