// The English grammars through the C interface: the class tables, a sentence
// mixing classes, and inputs that must never stop the normaliser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fst_text_normalizer/fst_text_normalizer.h"
#include "tests/fst_text_normalizer/EnglishExamples.hpp"

namespace fst_text_normalizer {
namespace {

std::string english(const std::string& text) {
    std::unique_ptr<char, void (*)(char*)> r(nemo_tn_fst(text.c_str(), "en"), nemo_free_string);
    return r ? std::string(r.get()) : std::string("(null)");
}

TEST(EnglishGrammars, ClassTables) {
    for (const auto& cls : testing::englishExamples()) {
        for (const auto& e : cls.examples) {
            SCOPED_TRACE(std::string(cls.name) + ": " + e.written);
            EXPECT_EQ(english(e.written), e.spoken);
        }
    }
}

TEST(EnglishGrammars, ASentenceMixingClasses) {
    EXPECT_EQ(english("On Jan 5, 2024 at 7:30 pm I paid $3.50 for 2 km."),
              "On January fifth twenty twenty four at seven thirty p m I paid three dollars fifty cents for two "
              "kilometers.");
}

TEST(EnglishGrammars, LongAndOddInputsComeBack) {
    // A run of 1,000 digits is read digit by digit.
    const std::string digits(1000, '7');
    const auto spoken = english(digits);
    EXPECT_EQ(spoken.rfind("seven seven", 0), 0u);
    EXPECT_EQ(spoken.size(), 1000 * 6 - 1);
    std::string nested;
    for (int i = 0; i < 200; ++i) nested += "([{";
    nested += "x";
    for (int i = 0; i < 200; ++i) nested += "}])";
    EXPECT_EQ(english(nested), nested);
    std::string longText;
    for (int i = 0; i < 300; ++i) longText += "word \xE4\xB8\xAD\xE6\x96\x87 ";
    EXPECT_FALSE(english(longText).empty());
}

}  // namespace
}  // namespace fst_text_normalizer
