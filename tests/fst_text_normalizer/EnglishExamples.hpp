/*
 * Holds a fixed table of texts paired with the reading expected for each, grouped under a label.
 * One accessor builds the table on its first call and hands out a read-only reference, so a caller
 * walks the groups, then the pairs in each. Nothing here runs a grammar or compares strings; that
 * is left to the caller.
 */
#pragma once
// The English grammars' examples per class: written form and spoken form,
// with negative, zero, boundary and malformed cases.
#include <vector>

namespace fst_text_normalizer::testing {

// An aggregate filled by position: both fields have the same type, so a swapped pair still
// compiles and reverses the example. Both point at string literals, so nothing is owned or freed,
// and == between two of these pointers compares addresses, not text.
struct SpokenExample {
    // UTF-8 bytes. Signs outside ASCII are hex escapes, with the literal split before a following
    // hex digit: an escape takes in each hex digit after it, so "\xAC" "5" joined up would read as
    // the single escape \xAC5, too large for a char.
    const char* written;
    // The whole expected text, punctuation and spacing included. Where it equals the written form,
    // as with "21th" or "13/01/2024", the input is expected back unchanged.
    const char* spoken;
};

struct ClassExamples {
    const char* name;
    std::vector<SpokenExample> examples;
};

// Inline lets several source files include this header and still share one table.
inline const std::vector<ClassExamples>& englishExamples() {
    // Built once, even if threads race to the first call. Limits are pinned by neighbouring rows:
    // 15 digits read as trillions, 16 digits one by one. Bare four-digit numbers differ by value:
    // "2100" is "two thousand one hundred", but "1999" is "nineteen ninety nine".
    static const std::vector<ClassExamples> all = {
        {"cardinal",
         {{"I have 3 cats.", "I have three cats."},
          {"0", "zero"},
          {"-5", "minus five"},
          {"-0", "minus zero"},
          {"1,000", "one thousand"},
          {"-12,345,678", "minus twelve million three hundred forty five thousand six hundred seventy eight"},
          {"123456789012345",
           "one hundred twenty three trillion four hundred fifty six billion seven hundred eighty nine million "
           "twelve thousand three hundred forty five"},
          {"1234567890123456", "one two three four five six seven eight nine zero one two three four five six"},
          {"007", "zero zero seven"},
          {"2100", "two thousand one hundred"},
          {"1,0000", "1,0000"},
          {"A4 and B2", "A4 and B2"}}},
        {"ordinal",
         {{"1st", "first"}, {"2nd", "second"}, {"3rd", "third"}, {"21st", "twenty first"},
          {"101st", "one hundred first"}, {"111th", "one hundred eleventh"}, {"21th", "21th"}, {"1th", "1th"}}},
        {"decimal",
         {{"3.14", "three point one four"},
          {".5", "point five"},
          {"0.5", "zero point five"},
          {"1.5 million", "one point five million"},
          {"1.2.3", "1.2.3"}}},
        {"fraction",
         {{"1/2", "one half"}, {"3/4", "three quarters"}, {"2 1/2", "two and one half"}, {"1/0", "1/0"}}},
        {"money",
         {{"$3.50", "three dollars fifty cents"},
          {"$1", "one dollar"},
          {"$0.50", "fifty cents"},
          {"$1.2 billion", "one point two billion dollars"},
          {"\xE2\x82\xAC" "5", "five euros"},
          {"\xE2\x82\xAC" "1.2 million", "one point two million euros"},
          {"\xC2\xA3" "1.01", "one pound one penny"},
          {"5 USD", "five dollars"},
          {"USD 5", "five dollars"},
          {"1 USD", "one dollar"},
          {"0.00 USD", "zero dollars"},
          {"$", "$"}}},
        {"measure",
         {{"2 km", "two kilometers"},
          {"1 km", "one kilometer"},
          {"2.5 kg", "two point five kilograms"},
          {"1 mph", "one mile per hour"},
          {"10 mph", "ten miles per hour"},
          {"30\xC2\xB0" "C", "thirty degrees Celsius"},
          {"It's 100% true", "It's one hundred percent true"},
          {"5'10\"", "five feet ten inches"}}},
        {"date",
         {{"Jan 5, 2024", "January fifth twenty twenty four"},
          {"Jan 5", "January fifth"},
          {"May 2024", "May twenty twenty four"},
          {"5 January 2024", "fifth of January twenty twenty four"},
          {"2024-01-05", "January fifth twenty twenty four"},
          {"01/05/2024", "January fifth twenty twenty four"},
          {"1999", "nineteen ninety nine"},
          {"2005", "two thousand five"},
          {"1900", "nineteen hundred"},
          {"the 1990s", "the nineteen nineties"},
          {"the '90s", "the nineties"},
          {"2000s", "two thousands"},
          {"500 BC", "five hundred B C"},
          {"AD 1066", "A D ten sixty six"},
          {"1995s", "1995s"},
          {"13/01/2024", "13/01/2024"}}},
        {"time",
         {{"7:30 pm", "seven thirty p m"},
          {"7:30 P.M.", "seven thirty p m"},
          {"12:05am", "twelve oh five a m"},
          {"14:00", "fourteen o'clock"},
          {"12:00", "twelve o'clock"},
          {"7:30:15 pm EST", "seven thirty and fifteen seconds p m E S T"},
          {"13:30 pm", "13:30 pm"},
          {"99:99", "99:99"}}},
        {"telephone",
         {{"(555) 123-4567", "five five five, one two three, four five six seven"},
          {"+1 555-123-4567 ext. 89",
           "plus one, five five five, one two three, four five six seven, extension eight nine"},
          {"+44 20 7946 0958", "plus four four, two zero, seven nine four six, zero nine five eight"}}},
        {"electronic",
         {{"john.doe@example.com", "john dot doe at example dot com"},
          {"https://www.example.com/path/to",
           "h t t p s colon slash slash w w w dot example dot com slash path slash to"}}},
        {"words",
         {{"Dr. Smith vs. Mr. Jones", "doctor Smith versus mister Jones"},
          {"Hello,  world!", "Hello, world!"},
          {"((((((x))))))", "((((((x))))))"}}},
    };
    // The table is static, so the reference stays valid after the call returns.
    return all;
}

}  // namespace fst_text_normalizer::testing
