/*
 * Exercises the Unicode text helpers: segmentation, repair, normalization, case mapping, trimming,
 * splitting and conversion between encodings. Strings are UTF-8 bytes, offsets count bytes, and
 * malformed input is turned into U+FFFD rather than rejected. Most tests use fixed examples; the
 * last one pushes pseudo-random bytes through the operations and checks that their results agree
 * with one another.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace text = platform::text;

TEST(Text, GraphemeClustersOfNonASCIIText) {
    struct Case {
        const char* input;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},                                  // CR LF is one character
        {"e\xCC\x81", 1},                               // e + combining acute
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},        // regional indicators D E: one flag
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // ZWJ family
        {"\xED\x95\x9C\xEA\xB8\x80", 2},                // 한글 precomposed
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 1},    // 한 as conjoining jamo
        {"na\xC3\xAF" "ve", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::graphemeCount(c.input), c.count) << c.input;
        EXPECT_EQ(text::graphemes(c.input).size(), c.count) << c.input;
    }
    auto parts = text::graphemes("ae\xCC\x81z");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], "e\xCC\x81");
    // Boundaries are byte offsets and include both 0 and the end. The accented e fills bytes 1 to
    // 4, one for the letter and two for the mark.
    EXPECT_EQ(text::graphemeBoundaries("ae\xCC\x81z"), (std::vector<std::size_t>{0, 1, 4, 5}));
    // Scalars count the mark separately, so three characters give four.
    EXPECT_EQ(text::scalarCount("ae\xCC\x81z"), 4u);
}

TEST(Text, InvalidUTF8IsRepairedNotCrashedOn) {
    // The literal is split so that b is not read as another digit of the hex escape.
    EXPECT_FALSE(text::isValidUTF8("a\xFF" "b"));
    EXPECT_EQ(text::validUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(text::validUTF8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
    EXPECT_TRUE(text::isValidUTF8("\xE2\x82\xAC"));
    // The bad byte counts as one character, the replacement it turns into.
    EXPECT_EQ(text::graphemeCount("a\xFF"), 2u);
    EXPECT_EQ(text::lowercased("A\xC0"), "a\xEF\xBF\xBD");
    EXPECT_EQ(text::nfc("\xFF"), "\xEF\xBF\xBD");
}

TEST(Text, CanonicalEquivalence) {
    EXPECT_TRUE(text::canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
    EXPECT_FALSE(text::canonicallyEqual("cafe", "caf\xC3\xA9"));
    // Compatibility forms are not canonically equal: the ligature fi is not "fi".
    EXPECT_FALSE(text::canonicallyEqual("\xEF\xAC\x81", "fi"));
    // Zero goes with canonical equality, though the two strings differ in their bytes.
    EXPECT_EQ(text::canonicalCompare("caf\xC3\xA9", "cafe\xCC\x81"), 0);
    EXPECT_LT(text::canonicalCompare("abc", "abd"), 0);
    // Ordered by NFC scalars: "a" + acute composes to U+00E1, after "b".
    EXPECT_LT(text::canonicalCompare("b", "a\xCC\x81"), 0);
    EXPECT_EQ(text::nfd("\xC3\xA9"), "e\xCC\x81");
    EXPECT_EQ(text::nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(text::nfkc("\xEF\xAC\x81"), "fi");
    // The one-half sign decomposes to 1, U+2044 fraction slash and 2, not to an ASCII slash.
    EXPECT_EQ(text::nfkd("\xC2\xBD"), "1\xE2\x81\x84" "2");
}

TEST(Text, FullCaseMapping) {
    struct Case {
        const char* input;
        const char* lower;
        const char* upper;
    };
    // Mappings may change the length of the text. The Greek row ends in a capital sigma that
    // lowers to the ordinary small sigma (CF 83), not to the word-final form (CF 82), so position
    // in the word has no influence.
    const Case cases[] = {
        {"Hello", "hello", "HELLO"},
        {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},          // ß upper-cases to SS
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},   // İ lower-cases to i + dot above
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
        {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},                        // ligature fi
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lowercased(c.input), c.lower) << c.input;
        EXPECT_EQ(text::uppercased(c.input), c.upper) << c.input;
    }
    // The first letter of each word is raised and the rest lowered, so wORLD becomes World.
    EXPECT_EQ(text::capitalized("hello wORLD \xC3\xA9t\xC3\xA9"), "Hello World \xC3\x89t\xC3\xA9");
}

TEST(Text, TheThreeTrimSets) {
    // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator, U+0085 NEL.
    const std::string input = "\xE3\x80\x80\n\t\xC2\xA0 word \xE2\x80\xA8\xC2\x85\t\xC2\xA0";
    EXPECT_EQ(text::trimmingWhitespaceAndNewlines(input), "word");
    // Newlines are not in this set. From the left only U+3000 goes before the line feed stops it;
    // from the right the no-break space and the tab go, then NEL stops it.
    EXPECT_EQ(text::trimmingWhitespace(input), "\n\t\xC2\xA0 word \xE2\x80\xA8\xC2\x85");
    EXPECT_EQ(text::trimmingSpacesAndTabs(input), "\n\t\xC2\xA0 word \xE2\x80\xA8\xC2\x85");
    EXPECT_EQ(text::trimmingSpacesAndTabs("\xE2\x80\x83x\xE2\x80\xAF"), "x");  // em space, narrow no-break space
    EXPECT_EQ(text::trimmingWhitespaceAndNewlines(" \r\n "), "");
    // A combining mark stops trimming: the mark is not white space.
    EXPECT_EQ(text::trimmingWhitespaceAndNewlines(" \xCC\x81 "), "\xCC\x81");
    // Zero-width space is not white space.
    EXPECT_EQ(text::trimmingWhitespaceAndNewlines("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

TEST(Text, CharacterClasses) {
    EXPECT_TRUE(text::isWhitespaceOrNewline(U'\n'));
    // The line feed belongs to the combined class only, which is what keeps the trim sets apart.
    EXPECT_FALSE(text::isWhitespace(U'\n'));
    EXPECT_TRUE(text::isWhitespace(U'\u3000'));
    EXPECT_TRUE(text::isNewline(U'\u2029'));
    EXPECT_TRUE(text::isLetter(U'\u00DF'));
    EXPECT_FALSE(text::isLetter(U'3'));
    EXPECT_TRUE(text::isNumber(U'\u0663'));  // Arabic-Indic three
    EXPECT_TRUE(text::isPunctuation(U'\u3002'));
    EXPECT_TRUE(text::isAlphanumeric(U'\u0301'));  // marks count as alphanumeric
    EXPECT_TRUE(text::isUppercase(U'\u0130'));
    EXPECT_TRUE(text::isLowercase(U'\u00DF'));
}

TEST(Text, SplittingAndReplacing) {
    // Runs of white space act as one separator, and those at the ends give no empty pieces.
    EXPECT_EQ(text::splitWhitespace("  a\u3000b\n\nc "), (std::vector<std::string>{"a", "b", "c"}));
    // Splitting by a separator keeps empty pieces, and an empty input still gives one piece.
    EXPECT_EQ(text::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(text::split("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(text::join({"a", "b", "c"}, ", "), "a, b, c");
    // The search goes from left to right without overlap: the first two letters are replaced and
    // the third is left over.
    EXPECT_EQ(text::replacingOccurrences("aaa", "aa", "b"), "ba");
    // An empty search string changes nothing.
    EXPECT_EQ(text::replacingOccurrences("abc", "", "x"), "abc");
    EXPECT_TRUE(text::startsWith("\xE2\x96\x81word", "\xE2\x96\x81"));
    EXPECT_TRUE(text::endsWith("word.", "."));
}

TEST(Text, UTFConversionsRoundTrip) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(text::toUTF32(s), (std::u32string{U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}));
    EXPECT_EQ(text::fromUTF32(text::toUTF32(s)), s);
    // Four scalars take five UTF-16 units, since the emoji lies above U+FFFF and needs a surrogate
    // pair.
    EXPECT_EQ(text::toUTF16(s).size(), 5u);
    EXPECT_EQ(text::fromUTF16(text::toUTF16(s)), s);
    std::string out;
    text::appendScalar(out, 0xD800);  // a surrogate is not a scalar
    EXPECT_EQ(out, "\xEF\xBF\xBD");
}

TEST(Text, EscapedLiteralsMatchThemselves) {
    const std::string literals[] = {"a.b", "(x)", "1+1=2", "[a-z]", "$10^2", "back\\slash", "a|b?", "{3}", "C++ #1"};
    for (const auto& literal : literals) {
        platform::Regex regex(text::escapeRegexLiteral(literal));
        // The two leading brackets put the literal at offset 2. Unescaped, (x) would be a group
        // that matches just the x at offset 3.
        auto match = regex.firstMatch("<<" + literal + ">>");
        ASSERT_TRUE(match) << literal;
        EXPECT_EQ(match->groups[0].location, 2u) << literal;
        EXPECT_EQ(match->groups[0].length, literal.size()) << literal;
    }
    platform::Regex word("word");
    // The dollar sign and the backslash are special in a replacement template; escaped, they are
    // inserted as they stand.
    EXPECT_EQ(word.replacingMatches("a word", text::escapeRegexTemplate("$1 \\n")), "a $1 \\n");
}

TEST(Text, ArbitraryBytesAreHandledWithoutFaults) {
    // Random byte strings (mostly invalid UTF-8) through every operation: each
    // result is valid UTF-8 and the counts agree with each other.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // Only the top eight bits are used, because the low bits of such a generator repeat after
        // short periods.
        return state >> 24;
    };
    for (int round = 0; round < 500; ++round) {
        std::string bytes;
        // Lengths run from 0 to 23, so empty strings occur too.
        std::size_t length = next() % 24;
        for (std::size_t i = 0; i < length; ++i) {
            // Bias towards UTF-8 lead and continuation bytes and separators.
            unsigned pick = next();
            bytes.push_back(static_cast<char>(pick < 64 ? 0x80 + (pick & 0x3F) : pick < 96 ? 0xE0 + (pick & 0x0F)
                                                                           : pick < 112 ? ' '
                                                                                        : pick));
        }
        const std::string valid = text::validUTF8(bytes);
        ASSERT_TRUE(text::isValidUTF8(valid));
        EXPECT_EQ(text::validUTF8(valid), valid);
        EXPECT_EQ(text::graphemes(bytes).size(), text::graphemeCount(bytes));
        // A grapheme cluster holds at least one scalar.
        EXPECT_LE(text::graphemeCount(valid), text::scalarCount(valid));
        EXPECT_EQ(text::fromUTF32(text::toUTF32(bytes)), valid);
        // Case mapping and normalization receive the raw bytes and must repair them on their own;
        // the two trims start from text that is already valid.
        for (const std::string& out :
             {text::lowercased(bytes), text::uppercased(bytes), text::capitalized(bytes), text::nfc(bytes),
              text::nfd(bytes), text::nfkc(bytes), text::nfkd(bytes), text::trimmingWhitespaceAndNewlines(valid),
              text::trimmingSpacesAndTabs(valid)}) {
            EXPECT_TRUE(text::isValidUTF8(out));
        }
        EXPECT_TRUE(text::canonicallyEqual(bytes, text::nfd(bytes)));
        // The dot stands for one scalar. Without the option it would skip line separators such as
        // U+2028, which the random bytes can form, and the counts would differ.
        platform::Regex any(".", {.dotMatchesLineSeparators = true});
        EXPECT_EQ(any.matches(valid).size(), text::scalarCount(valid));
    }
}
