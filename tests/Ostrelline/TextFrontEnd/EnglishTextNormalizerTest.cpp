// The English front-end normaliser: the seven rules on their own examples,
// the same examples through the grammars first, and the typed front door.
#include <gtest/gtest.h>

#include "Ostrelline/TextFrontEnd/EnglishTextNormalizer.hpp"
#include "Ostrelline/TextFrontEnd/NemoTextNormalizer.hpp"

namespace ostrelline {
namespace {

struct Example {
    const char* input;
    const char* spoken;
    // What the grammars say where they read more than the rules: a full
    // stop that ends the text is kept, a letter with a digit is a code, and
    // nothing is left as written (digits and marks no class reads are
    // spoken).
    const char* grammarSpoken = nullptr;
};

// The rules' own examples; the grammars read them the same way but for the
// rows that say otherwise.
const Example ruleExamples[] = {
    {"7:30 pm", "seven thirty p m"},
    {"7:30 P.M.", "seven thirty p m", "seven thirty p m."},
    {"12:05am", "twelve oh five a m"},
    {"13:30 pm", "13:30 pm", "thirteen:thirty pm"},
    {"the 1990s", "the nineteen nineties"},
    {"the '90s", "the nineties"},
    {"1995s", "1995s", "one thousand nine hundred ninety five s"},
    {"3.14", "three point one four"},
    {"1.2.3", "1.2.3", "one point two point three"},
    {"21st", "twenty first"},
    {"21th", "21th", "twenty one th"},
    {"1th", "1th", "one th"},
    {"007", "zero zero seven"},
    {"1999", "nineteen ninety nine"},
    {"2100", "two thousand one hundred"},
    {"0999", "zero nine nine nine"},
    {"A4 and B2", "A4 and B2", "A four and B two"},
};

TEST(EnglishTextNormalizer, RulesReadTheirExamples) {
    for (const auto& e : ruleExamples) {
        SCOPED_TRACE(e.input);
        EXPECT_EQ(EnglishTextNormalizer::normalize(e.input), e.spoken);
    }
}

TEST(EnglishTextNormalizer, FrontendAgreesWithTheRules) {
    for (const auto& e : ruleExamples) {
        SCOPED_TRACE(e.input);
        EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(e.input), e.grammarSpoken ? e.grammarSpoken : e.spoken);
    }
}

TEST(EnglishTextNormalizer, TransformsAndHelpers) {
    EXPECT_EQ(EnglishTextNormalizer::pluralizeLastWord("nineteen twenty"), "nineteen twenties");
    EXPECT_EQ(EnglishTextNormalizer::pluralizeLastWord(" ten "), "tens");
    EXPECT_EQ(EnglishTextNormalizer::pluralizeLastWord("  "), "  ");
    EXPECT_TRUE(EnglishTextNormalizer::containsDigit("x\u0663"));  // Arabic-Indic three
    EXPECT_TRUE(EnglishTextNormalizer::containsDigit("\u00BD"));   // one half
    EXPECT_FALSE(EnglishTextNormalizer::containsDigit("seven"));
    // A decade must end in 0 and not be 0; an ordinal's suffix must fit.
    EXPECT_EQ(EnglishTextNormalizer::spellDecade({"00s", "00"}), std::nullopt);
    EXPECT_EQ(EnglishTextNormalizer::spellOrdinal({"12nd", "12", "nd"}), std::nullopt);
    EXPECT_EQ(EnglishTextNormalizer::spellOrdinal({"112TH", "112", "TH"}), "one hundred twelfth");
    EXPECT_EQ(EnglishTextNormalizer::spellOrdinal({"x", "99999999999999999999", "th"}), std::nullopt);
    EXPECT_EQ(EnglishTextNormalizer::spellYear({"2099", "2099"}), "twenty ninety nine");
    EXPECT_EQ(EnglishTextNormalizer::spellYear({"0999", "0999"}), std::nullopt);
    EXPECT_EQ(EnglishInitialisms::letterNameOverrides(), (std::set<std::string>{"AI", "US"}));
}

TEST(NemoTextNormalizer, LanguagesAndNullResults) {
    EXPECT_EQ(NemoTextNormalizer::parse("zh"), NemoTextNormalizer::Language::mandarin);
    EXPECT_EQ(NemoTextNormalizer::parse("ZH"), std::nullopt);
    EXPECT_EQ(NemoTextNormalizer::rawValue(NemoTextNormalizer::Language::hindi), "hi");
    EXPECT_EQ(NemoTextNormalizer::normalize("plain", NemoTextNormalizer::Language::german), "plain");
    // Invalid UTF-8 gets NULL from the library: the input comes back.
    EXPECT_EQ(NemoTextNormalizer::normalize("bad \xff", NemoTextNormalizer::Language::english), "bad \xff");
}

}  // namespace
}  // namespace ostrelline
