/*
 * Checks how phoneme text is cut into trimmed chunks of limited length. As long as the rest is too
 * long, the cut falls after the last boundary within the limit, or exactly at the limit if there
 * is none. Lengths count graphemes, not bytes or code points.
 */
#include "Ostrelline/TextFrontEnd/PhonemeChunker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Text.hpp"

namespace ostrelline {
namespace {

struct ChunkCase {
    const char* label;
    std::string text;
    int maxLength;
    std::vector<std::string> expected;
};

TEST(PhonemeChunkerTest, CutsAfterBoundaries) {
    // With limit 10, "abc, def ghi jkl" offers the window "abc, def g". Its last boundary is the
    // blank after def, so the chunk is "abc, def" once trimmed, and the remaining 7 characters fit
    // whole.
    const std::vector<ChunkCase> cases = {
        {"empty text", "", 5, {}},
        {"white space only", "   \n ", 5, {}},
        {"white space longer than the limit", "            ", 3, {}},
        {"short text trimmed", "  ab  ", 10, {"ab"}},
        {"exactly the limit without a boundary", "abcdefghij", 10, {"abcdefghij"}},
        {"hard cuts", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"the example of sixteen characters", "abc, def ghi jkl", 10, {"abc, def", "ghi jkl"}},
        {"punctuation stays with its chunk", "ab.cdefgh", 5, {"ab.", "cdefg", "h"}},
        {"the first character is never a cut point", ".abcdef", 3, {".ab", "cde", "f"}},
        {"leading white space skipped", "   abcdef", 3, {"abc", "def"}},
        {"ellipsis and dash", "ab\u2026cd\u2014ef", 4, {"ab\u2026", "cd\u2014", "ef"}},
        {"combining marks are one character", "e\u0301e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301e\u0301"}},
        {"a limit below one counts as one", "ab c", 0, {"a", "b", "c"}},
        {"a negative limit", "xyz", -4, {"x", "y", "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto chunks = PhonemeChunker::chunk(c.text, c.maxLength);
        EXPECT_EQ(chunks, c.expected);
        for (const auto& chunk : chunks) {
            // The limit is raised to 1 before the cast, because -4 converted to size_t would
            // become a huge number and the check would pass for anything.
            EXPECT_LE(platform::text::graphemeCount(chunk), static_cast<std::size_t>(std::max(c.maxLength, 1)));
            EXPECT_EQ(platform::text::trimmingWhitespaceAndNewlines(chunk), chunk);
        }
    }
}

TEST(PhonemeChunkerTest, TakesItsOwnBoundarySet) {
    EXPECT_EQ(PhonemeChunker::chunk("ab|cdef", 4, {"|"}), (std::vector<std::string>{"ab|", "cdef"}));
    // A set passed in replaces the default one: the comma no longer counts, so the cut falls at 4
    // characters.
    EXPECT_EQ(PhonemeChunker::chunk("ab,cdef", 4, {"|"}), (std::vector<std::string>{"ab,c", "def"}));
    EXPECT_EQ(PhonemeChunker::defaultBoundaryPunctuation().size(), 8u);
}

}  // namespace
}  // namespace ostrelline
