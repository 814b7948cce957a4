/*
 * Pins the cleaner's fixed symbol table and its mapping from UTF-8 text to token ids: known texts
 * are encoded without the pad, then short ones with it, so a reordered table fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

using namespace ostrelline;
namespace cleaner = StyleTTS2TextCleaner;

// Ids are positions in the table: "A" is 17, the 52 letters end with "z" at 17 + 51 = 68, and "a"
// is 17 + 26 = 43. An apostrophe followed by U+0329 is one symbol, 174, not 175 and a dropped
// mark.
TEST(StyleTTS2TextCleaner, SymbolIds) {
    EXPECT_EQ(cleaner::vocabularySize(), 177);
    ASSERT_EQ(cleaner::symbols().size(), 177u);
    struct Row {
        const char* text;
        std::vector<int32_t> ids;  // without the pad
    };
    const Row rows[] = {
        {"$", {0}},
        {";", {1}},
        {" ", {16}},
        {"A", {17}},
        {"z", {68}},
        {"\u0251", {69}},
        {"\u0261", {92}},
        {"\u02C8", {156}},
        {"'\u0329", {174}},
        {"'", {175}},
        {"\u1D7B", {176}},
        {"h\u0259'lo", {50, 83, 175, 54, 57}},
        {"0 9%", {16}},                   // digits and the percent sign are dropped
        {"g\u0303a", {43}},               // g with a combining tilde is one unknown character
        {"\u00E7", {78}},                 // precomposed
        {"c\u0327", {78}},                // the same character, decomposed
    };
    for (const Row& row : rows) EXPECT_EQ(cleaner::encode(row.text, false), row.ids) << row.text;
    EXPECT_EQ(cleaner::encode("", true), std::vector<int32_t>{0});
    EXPECT_TRUE(cleaner::encode("", false).empty());
    EXPECT_EQ(cleaner::encode("a", true), (std::vector<int32_t>{0, 43}));
}
