/*
 * Checks the conversion of say-as content into spoken English words. The interpret-as key, trimmed
 * and lower-cased, selects a category, and each category picks the digits or characters it needs
 * out of the content. Content that a category cannot read comes back as text instead of raising an
 * error. Besides the main entry point, the tests call the integer parser and the year and ordinal
 * helpers directly, and run the conversion from several threads.
 */
#include "Ostrelline/TextFrontEnd/SayAsInterpreter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrelline {
namespace {

struct SayAsCase {
    const char* label;
    std::string content;
    std::string interpretAs;
    // nullopt means the tag had no format. For dates that is read as mdy, and so is a format that
    // is not known.
    std::optional<std::string> format;
    std::string expected;
};

// Numbers are read from what is left after other characters are dropped, so "3.5" becomes 35 and
// "1st" becomes 1, but a leading minus is kept for cardinals. Years are read in pairs where that
// is usual: 1066 is ten sixty-six, 1905 takes an oh, and 1800 ends in hundred. 2007, 999 and 12345
// are read as plain numbers. A fraction's denominator is singular only after a numerator of one,
// hence "zero sevenths".
TEST(SayAsInterpreterTest, InterpretsEveryCategory) {
    // The fallbacks differ in their blanks: an unknown key or a year without digits returns the
    // content untrimmed, a cardinal without digits returns it trimmed. From 10^18 up a cardinal
    // comes out as grouped digits, and an ordinal adds th to them. Times with a colon drop the
    // seconds, while the marks ' and " make a duration. Spelling out joins characters with blanks
    // and treats a blank as a character too, so "A B" gets three blanks between its letters.
    const std::vector<SayAsCase> cases = {
        {"unknown key keeps the untrimmed content", "  hello ", "shout", std::nullopt, "  hello "},
        {"key is lower-cased and trimmed", " 42 ", " \tCARDINAL ", std::nullopt, "forty-two"},
        {"cardinal", "42", "cardinal", std::nullopt, "forty-two"},
        {"number is a cardinal", "1234", "number", std::nullopt, "one thousand two hundred thirty-four"},
        {"cardinal without digits gives the trimmed content", " abc ", "cardinal", std::nullopt, "abc"},
        {"cardinal drops separators", "1,000,000", "cardinal", std::nullopt, "one million"},
        {"cardinal keeps the minus", "-7", "cardinal", std::nullopt, "minus seven"},
        {"cardinal drops the decimal point", "3.5", "cardinal", std::nullopt, "thirty-five"},
        {"cardinal of one hundred one", "101", "cardinal", std::nullopt, "one hundred one"},
        {"cardinal from 10^18 up gives the formatter's digits", "1000000000000000000", "cardinal", std::nullopt,
         "1,000,000,000,000,000,000"},
        {"cardinal below 10^18", "999999999999999999", "cardinal", std::nullopt,
         "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion nine hundred ninety-nine billion "
         "nine hundred ninety-nine million nine hundred ninety-nine thousand nine hundred ninety-nine"},
        {"cardinal beyond 64 bits stays", "99999999999999999999", "cardinal", std::nullopt, "99999999999999999999"},
        {"ordinal 1", "1", "ordinal", std::nullopt, "first"},
        {"ordinal 22", "22", "ordinal", std::nullopt, "twenty-second"},
        {"ordinal 23", "23", "ordinal", std::nullopt, "twenty-third"},
        {"ordinal 111", "111", "ordinal", std::nullopt, "one hundred eleventh"},
        {"ordinal 112", "112", "ordinal", std::nullopt, "one hundred twelfth"},
        {"ordinal 113", "113", "ordinal", std::nullopt, "one hundred thirteenth"},
        {"ordinal drops letters", "1st", "ordinal", std::nullopt, "first"},
        {"ordinal 21", "21", "ordinal", std::nullopt, "twenty-first"},
        {"ordinal 100", "100", "ordinal", std::nullopt, "one hundredth"},
        {"ordinal 0", "0", "ordinal", std::nullopt, "zeroth"},
        {"ordinal 20", "20", "ordinal", std::nullopt, "twentieth"},
        {"ordinal 25", "25", "ordinal", std::nullopt, "twenty-fifth"},
        {"ordinal 38", "38", "ordinal", std::nullopt, "thirty-eighth"},
        {"ordinal 49", "49", "ordinal", std::nullopt, "forty-ninth"},
        {"ordinal 24", "24", "ordinal", std::nullopt, "twenty-fourth"},
        {"ordinal 10^18", "1000000000000000000", "ordinal", std::nullopt, "1,000,000,000,000,000,000th"},
        {"ordinal without digits", "first", "ordinal", std::nullopt, "first"},
        {"year 2000", "2000", "year", std::nullopt, "two thousand"},
        {"year 2007", "2007", "year", std::nullopt, "two thousand seven"},
        {"year 2010", "2010", "year", std::nullopt, "twenty ten"},
        {"year 2024", "2024", "year", std::nullopt, "twenty twenty-four"},
        {"year 1066", "1066", "year", std::nullopt, "ten sixty-six"},
        {"year 1800", "1800", "year", std::nullopt, "eighteen hundred"},
        {"year 1905", "1905", "year", std::nullopt, "nineteen oh five"},
        {"year 999", "999", "year", std::nullopt, "nine hundred ninety-nine"},
        {"year 12345", "12345", "year", std::nullopt, "twelve thousand three hundred forty-five"},
        {"year with letters", "AD 1999", "year", std::nullopt, "nineteen ninety-nine"},
        {"year without digits keeps the untrimmed content", " AD ", "year", std::nullopt, " AD "},
        {"digits", "0042", "digits", std::nullopt, "zero zero four two"},
        {"digits skip other characters", "555-12", "digits", std::nullopt, "five five five one two"},
        {"date without format is mdy", "12/25/2024", "date", std::nullopt, "December twenty-fifth twenty twenty-four"},
        {"date dmy", "25/12/2024", "date", "dmy", "twenty-fifth December twenty twenty-four"},
        {"date ymd", "2024-12-25", "date", "ymd", "twenty twenty-four December twenty-fifth"},
        {"date format in upper case", "2024-12-25", "date", "YMD", "twenty twenty-four December twenty-fifth"},
        {"date without month 13", "13/01/2024", "date", "mdy", "13/01/2024"},
        {"date day not checked", "12/45/2024", "date", std::nullopt, "December forty-fifth twenty twenty-four"},
        {"date md", "7/4", "date", "md", "July fourth"},
        {"date dm", "4/7", "date", "dm", "fourth July"},
        {"date y", "1999", "date", "y", "nineteen ninety-nine"},
        {"date m", "3", "date", "m", "March"},
        {"date d", "3", "date", "d", "third"},
        {"date unknown format is mdy", "1/2/2003", "date", "xyz", "January second two thousand three"},
        {"date too few components", "12/25", "date", std::nullopt, "12/25"},
        {"date without digits", "today", "date", std::nullopt, "today"},
        {"time o'clock", "10:00", "time", std::nullopt, "ten o'clock"},
        {"time oh", "10:05", "time", std::nullopt, "ten oh five"},
        {"time seconds ignored", "23:59:30", "time", std::nullopt, "twenty-three fifty-nine"},
        {"time 14:00", "14:00", "time", std::nullopt, "fourteen o'clock"},
        {"duration", "2'30\"", "time", std::nullopt, "two minutes thirty seconds"},
        {"duration of one minute", "1'", "time", std::nullopt, "one minute"},
        {"duration of one second", "1\"", "time", std::nullopt, "one second"},
        {"duration of nothing", "0'0\"", "time", std::nullopt, "0'0\""},
        {"time without separator", "10", "time", std::nullopt, "10"},
        {"time with one number", "10:", "time", std::nullopt, "10:"},
        {"telephone", "(555) 123-4567", "telephone", std::nullopt, "five five five one two three four five six seven"},
        {"fraction half", "1/2", "fraction", std::nullopt, "one half"},
        {"fraction quarters", "3/4", "fraction", std::nullopt, "three quarters"},
        {"fraction halves", "3/2", "fraction", std::nullopt, "three halves"},
        {"fraction one quarter", "1/4", "fraction", std::nullopt, "one quarter"},
        {"mixed fraction", "2 3/4", "fraction", std::nullopt, "two and three quarters"},
        {"mixed fraction with plus", "1+1/2", "fraction", std::nullopt, "one and one half"},
        {"fraction eighths", "3/8", "fraction", std::nullopt, "three eighths"},
        {"fraction third", "1/3", "fraction", std::nullopt, "one third"},
        {"fraction thirds", "2/3", "fraction", std::nullopt, "two thirds"},
        {"fraction tenths", "3/10", "fraction", std::nullopt, "three tenths"},
        {"fraction zero sevenths", "0/7", "fraction", std::nullopt, "zero sevenths"},
        {"fraction hundredth", "1/100", "fraction", std::nullopt, "one one hundredth"},
        {"fraction blanks around parts", "1 / 2", "fraction", std::nullopt, "one half"},
        {"fraction by zero", "1/0", "fraction", std::nullopt, "1/0"},
        {"fraction without slash", "5", "fraction", std::nullopt, "5"},
        {"characters", "AB", "characters", std::nullopt, "A B"},
        {"spell-out with a blank", "A B", "spell-out", std::nullopt, "A   B"},
        {"characters keep combining marks", "e\u0301a", "characters", std::nullopt, "e\u0301 a"},
        {"characters of nothing", "", "characters", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Compared as whole strings, so blanks and hyphens count: "forty two" would not match
        // "forty-two".
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, c.format), c.expected);
    }
}

// The parser takes the whole string or nothing: an optional sign, then at least one ASCII digit,
// within the 64-bit range. Both ends of that range are accepted.
TEST(SayAsInterpreterTest, ParsesOnlyWholeSignedDecimals) {
    EXPECT_EQ(SayAsInterpreter::parseInteger("+5"), 5);
    EXPECT_EQ(SayAsInterpreter::parseInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(SayAsInterpreter::parseInteger("9223372036854775807"), INT64_MAX);
    for (const char* bad : {"", "-", "+", "9223372036854775808", " 5", "5 ", "1e3", "\u0663"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SayAsInterpreter::parseInteger(bad), std::nullopt);
    }
}

TEST(SayAsInterpreterTest, ExtremeNumbersStayText) {
    // The smallest 64-bit number has no positive counterpart; its words come
    // from the formatter like any other negative number.
    EXPECT_EQ(SayAsInterpreter::interpretYear(-5), "minus five");
    EXPECT_EQ(SayAsInterpreter::ordinalWord(-3), "minus threeth");
    // The exact words are left open; what matters is that the smallest number, whose negation
    // would overflow, is handled and still gives some text.
    EXPECT_FALSE(SayAsInterpreter::interpret("-9223372036854775808", "cardinal").empty());
    // Twenty digits exceed the 64-bit maximum of about 9.2 * 10^18, so parsing fails and the
    // content is returned as it came.
    EXPECT_EQ(SayAsInterpreter::interpret("99999999999999999999", "ordinal"), "99999999999999999999");
}

// Callers may convert from several threads without a lock of their own, so anything the
// conversions share must bear simultaneous use.
TEST(SayAsInterpreterTest, SpellsOutFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes only its own element and the vector never
    // reallocates, so the test needs no mutex.
    std::vector<std::string> results(8);
    for (std::size_t t = 0; t < results.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs;
        // results outlives the threads, as they are joined below.
        threads.emplace_back([&results, t] {
            std::string last;
            // Repeats the call so that the threads are likely to overlap. Only the last of the 200
            // results is kept and checked.
            for (int i = 0; i < 200; ++i) last = SayAsInterpreter::interpret("1234", "cardinal");
            results[t] = last;
        });
    }
    // Joining must come before the results are read, and before the vector is destroyed, since
    // destroying a joinable std::thread ends the program.
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "one thousand two hundred thirty-four");
}

}  // namespace
}  // namespace ostrelline
