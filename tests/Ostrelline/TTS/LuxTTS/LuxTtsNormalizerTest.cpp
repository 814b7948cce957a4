#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"

using namespace ostrelline;
namespace N = LuxTtsEnglishNormalizer;

TEST(LuxTtsNormalizer, Table) {
    struct Case {
        std::string input, result;
    };
    const std::vector<Case> cases = {
        // The full stop of a title before a name does not end the sentence.
        {"Dr. Smith paid $12.50 on the 21st.",
         "doctor Smith paid   twelve  dollars,  fifty  cents  on the  twenty-first ."},
        {"Mrs. Jones", "misess Jones"},
        {"MR. X", "mister X"},
        {"btw etc", "by the way et cetera"},
        {"1,000,000 people", " one million  people"},
        {"1,5", " fifteen "},
        {"It costs \u00A31,250", "It costs  twelve fifty  pounds"},
        {"\u00A31", " one  pounds"},
        {"$1", "  one  dollar "},
        {"$0.01", "  one  cent "},
        {"$0", " zero dollars "},
        {"$.5", "  five  cents "},
        {"$1.2.3", "  one  point  two . three  dollars "},
        {"1/2", " one half "},
        {"3/4", " three quarters "},
        {"3/2", " three halves "},
        {"1/3", " one third "},
        {"0/0", " zero zeroth "},
        {"2.5%", " two  point  five  percent"},
        {"20%", " twenty  percent"},
        {"2nd", " second "},
        {"3rd", " third "},
        {"11th", " eleventh "},
        {"12th", " twelfth "},
        {"22nd", " twenty-second "},
        {"1ST", " one ST"},
        {"abc1stdef", "abc first def"},
        {"2005", " two thousand five "},
        {"2019", " twenty nineteen "},
        {"2100", " twenty-one hundred "},
        {"1001", " ten oh one "},
        {"999", " nine hundred ninety-nine "},
        {"Mr Bean...", "mister Bean\u2026"},
        {"", ""},
        {"Plain words stay.", "Plain words stay."},
        {"12345678901234567890", " zero "},
        {"a\uFF0Cb\u3002c\uFF01\uFF1F", "a,b.c!?"},
        {"\u201Cit\u2019s\u201D \u22EF \u00B7\u00B7\u00B7", "\"it's\" \u2026 \u2026"},
        {"1999 1905 1900 2010 1250 1000 3000",
         " nineteen ninety-nine   nineteen oh five   nineteen hundred   twenty ten   twelve fifty   one thousand   "
         "three thousand "},
        // Clock times, with a meridiem spelled as letters; its full stop ends the sentence only where one ends.
        {"at 10:30 a.m. today", "at  ten thirty AM  today"},
        {"at 10:30 a.m.", "at  ten thirty AM. "},
        {"at 10:30 a.m. Then", "at  ten thirty AM.  Then"},
        {"9:45", " nine forty-five "},
        {"9:05 and 9:00", " nine oh five  and  nine o'clock "},
        {"14:00 or 23:59", " fourteen hundred  or  twenty-three fifty-nine "},
        {"7pm, 7 PM, 12 A.M., 11:15am", " seven PM ,  seven PM ,  twelve AM ,  eleven fifteen AM "},
        {"the a.m. shift", "the AM shift"},
        // Not a clock time (hour out of range, seconds, one-digit minutes): the number rules as before.
        {"24:00 12:30:15 3:5 13 pm", " twenty-four : zero   twelve : thirty : fifteen   three : five   thirteen  pm"},
        // Initialisms and Latin abbreviations.
        {"the U.S. economy and the U.K. one", "the US economy and the UK one"},
        {"She lives in the U.S.", "She lives in the US."},
        {"the U.S.A. team", "the USA team"},
        {"fruit, e.g. apples, i.e. food", "fruit, for example apples, that is food"},
        {"e.g., this", "for example, this"},
        // St. and Dr.: saint and doctor before a name, street and drive after one or after a number.
        {"Main St. is long", "Main street is long"},
        {"He lives on Main St.", "He lives on Main street."},
        {"St. Louis and St Paul", "saint Louis and saint Paul"},
        {"5th St. and 42 Dr", " fifth  street and  forty-two  drive"},
        {"Dr. Jones lives on Oak Dr.", "doctor Jones lives on Oak drive."},
        {"Ask Dr. Who", "Ask doctor Who"},
        {"the dr. said", "the doctor said"},
        // A closing quote or bracket after the full stop: the sentence ends there, as after "Mr.".
        {"Go see the Dr. \"", "Go see the doctor. \""},
        {"He said \"Main St.\" Then", "He said \"Main street.\" Then"},
        {"(see Oak Dr.) Then (the St.\u201D)", "(see Oak drive.) Then (the saint.\")"},
        {"Go see the Mr. \"", "Go see the mister. \""},
        {"Go to 5 Elm Dr.\" 20 minutes later", "Go to  five  Elm drive.\"  twenty  minutes later"},
        {"\"Main St.\" said he, \"the Dr.\" said she", "\"Main street.\" said he, \"the doctor.\" said she"},
        {"Ask Mr.\" 20 minutes later", "Ask mister.\"  twenty  minutes later"},
        // A mark outside ASCII before a title is no letter: the title reads before the name.
        {"\u2014Dr. Smith", "\u2014doctor Smith"},
        {"\u00ABDr. Who\u00BB", "\u00ABdoctor Who\u00BB"},
        {"\u2014Mr. Smith and \u00ABSt. Paul\u00BB", "\u2014mister Smith and \u00ABsaint Paul\u00BB"},
        {"caf\u00E9St. Paul", "caf\u00E9St. Paul"},
        // No. before a number.
        {"No. 5 and no.7", "number  five  and number seven "},
        {"No. way", "No. way"},
        // After a name, an abbreviation's full stop ends the sentence only before a capital.
        {"Acme Co. and Smith Jr. said etc. so", "Acme company and Smith junior said et cetera so"},
        {"etc. The end", "et cetera. The end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(N::normalize(c.input), c.result);
    }
}

TEST(LuxTtsNormalizer, WordsAndOrdinals) {
    EXPECT_EQ(N::cardinalWords(1234567), "one million, two hundred thirty-four thousand, five hundred sixty-seven");
    EXPECT_EQ(N::cardinalWords(1000000), "one million");
    EXPECT_EQ(N::cardinalWords(101), "one hundred one");
    EXPECT_EQ(N::cardinalWords(-21), "minus twenty-one");
    EXPECT_EQ(N::cardinalWords(1000000000000000), "one thousand trillion");
    EXPECT_EQ(N::cardinalWords(std::numeric_limits<int64_t>::min()),
              "minus nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, thirty-six "
              "billion, eight hundred fifty-four million, seven hundred seventy-five thousand, eight hundred eight");
    EXPECT_EQ(N::ordinalize("twenty-one"), "twenty-first");
    EXPECT_EQ(N::ordinalize("one hundred"), "one hundredth");
    EXPECT_EQ(N::ordinalize("twenty"), "twentieth");
    EXPECT_EQ(N::ordinalize("zero"), "zeroth");
    EXPECT_EQ(N::ordinalWords("3th"), "third");
    EXPECT_EQ(N::ordinalWords("th"), "th");
    EXPECT_EQ(N::ordinalWords("99999999999999999999th"), "99999999999999999999th");
}
