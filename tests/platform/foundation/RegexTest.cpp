/*
 * Checks the regular expression wrapper: matches report byte ranges for each group, options change
 * how a pattern reads, and replacement expands group references from a template.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Regex.hpp"

using platform::Regex;

TEST(Regex, MatchOffsetsAreUTF8Bytes) {
    Regex regex("(\\p{L}+)(\\d)?");
    // The accented letter takes two bytes, so the first word is three characters but five bytes
    // long. The lone 9 has no letter before it and cannot match.
    const std::string subject = "\xC3\xA9t\xC3\xA9 9 ab1";
    auto matches = regex.matches(subject);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].groups[0].location, 0u);
    EXPECT_EQ(matches[0].groups[0].length, 5u);
    EXPECT_FALSE(matches[0].groups[2].found);  // optional group did not take part
    EXPECT_EQ(subject.substr(matches[1].groups[0].location, matches[1].groups[0].length), "ab1");
    EXPECT_TRUE(matches[1].groups[2].found);
}

TEST(Regex, OptionsAndReplacement) {
    // Case folding turns the sharp s into ss, which lets it meet SS. The literal is split because
    // e would otherwise extend the hex escape.
    Regex insensitive("stra\xC3\x9F" "e", {.caseInsensitive = true});
    EXPECT_TRUE(insensitive.matchesAny("STRASSE"));
    Regex lines("^x$", {.multiline = true});
    EXPECT_EQ(lines.matches("x\ny\nx").size(), 2u);
    Regex dot("a.b", {.dotMatchesLineSeparators = true});
    EXPECT_TRUE(dot.matchesAny("a\nb"));
    EXPECT_FALSE(Regex("a.b").matchesAny("a\nb"));

    Regex swap("(\\w+) (\\w+)");
    EXPECT_EQ(swap.replacingMatches("one two, three four", "$2 $1"), "two one, four three");
    // A group that took no part expands to nothing, hence the empty brackets for a.
    EXPECT_EQ(Regex("(a)|(b)").replacingMatches("ab", "[$2]"), "[][b]");
    // The pattern matches emptily at four places: before each letter and at the end.
    EXPECT_EQ(Regex("x*").replacingMatches("abc", "-"), "-a-b-c-");
    EXPECT_EQ(Regex("\\s+").replacingMatches("a \t b", " "), "a b");
}

TEST(Regex, BadPatternThrowsAndCopiesWork) {
    try {
        Regex bad("(unclosed");
        FAIL() << "expected RegexError";
    } catch (const platform::RegexError& e) {
        EXPECT_EQ(e.pattern(), "(unclosed");
        EXPECT_NE(e.reason().find("U_REGEX"), std::string::npos);
        EXPECT_NE(e.description().find("(unclosed"), std::string::npos);
    }
    Regex original("b+");
    Regex copy = original;
    EXPECT_EQ(copy.pattern(), "b+");
    EXPECT_EQ(copy.replacingMatches("abbbc", "B"), "aBc");
    EXPECT_FALSE(copy.firstMatch("xyz"));
}
