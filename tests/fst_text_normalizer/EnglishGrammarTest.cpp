// The English grammars through the C interface: the class tables, a sentence
// mixing classes, and inputs that must never stop the normaliser.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

// Generated words of letters, digits, symbols and punctuation, a few to a
// text: whatever no class reads is still spoken, so no output holds a digit
// (raised, lowered and fraction characters too), a currency, arithmetic or
// comparison symbol, or a slash other than one between two letters
// (and/or); markup tags (<noise/>) stay as written.
TEST(EnglishGrammars, NothingIsLeftUnread) {
    const std::vector<std::vector<std::string>> kinds = {
        {"a", "b", "c", "x", "y", "z", "K", "Q", "W", "k", "s", "in", "ft", "I", "Sep", "UTC"},
        {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
        {"@", "=", "+", "*", "/", "%", "$", "^", "#", "&", "<", ">", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5",
         "\xE2\x82\xB9", "\xC2\xB0", "\xC3\x97", "\xC3\xB7", "\xE2\x88\x95", "\xE2\x88\x97", "\xE2\x88\x99",
         "\xE2\x8B\x85", "\xE2\x89\xA6", "\xE2\x89\xA7", "\xE2\x88\x92", "\xC2\xB2", "\xC2\xB3", "\xE2\x81\xB4",
         "\xE2\x82\x82", "\xC2\xBD", "\xE2\x85\x9B", "\xE2\x84\x83"},
        {".", ",", "!", "?", ";", ":", "'", "\"", "(", ")", "-", "_", "\xE2\x80\x93", " x ", "x"}};
    std::mt19937 random(20240611);
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int sentence = 0; sentence < 2000; ++sentence) {
        std::string text;
        for (int word = below(5); word >= 0; --word) {
            if (!text.empty()) text += ' ';
            for (int c = below(8); c >= 0; --c) {
                const auto& kind = kinds[static_cast<std::size_t>(below(static_cast<int>(kinds.size())))];
                text += kind[static_cast<std::size_t>(below(static_cast<int>(kind.size())))];
            }
        }
        SCOPED_TRACE(text);
        // The markup tags aside.
        std::string spoken;
        const auto out = english(text);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto end = out.find_first_of("<> ", i + 1);
            if (out[i] == '<' && i + 1 < out.size() && (std::isalpha(static_cast<unsigned char>(out[i + 1])) || out[i + 1] == '/') &&
                end != std::string::npos && out[end] == '>') {
                i = end;
                continue;
            }
            spoken += out[i];
        }
        for (std::size_t i = 0; i < spoken.size(); ++i) {
            const auto c = static_cast<unsigned char>(spoken[i]);
            EXPECT_FALSE(std::isdigit(c)) << spoken;
            if (c == '/') {
                EXPECT_TRUE(i > 0 && i + 1 < spoken.size() && std::isalpha(static_cast<unsigned char>(spoken[i - 1])) &&
                            std::isalpha(static_cast<unsigned char>(spoken[i + 1])))
                    << spoken;
            }
        }
        for (const auto& mark : kinds[2]) {
            if (mark != "/") {
                EXPECT_EQ(spoken.find(mark), std::string::npos) << spoken;
            }
        }
    }
}

}  // namespace
}  // namespace fst_text_normalizer
