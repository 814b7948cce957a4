// The inverse normaliser bridge against a native library loaded into the
// process with an allocator of its own, and without any library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "Ostrelline/TextFrontEnd/TextNormalizer.hpp"
#include "tests/support/LogCapture.hpp"

namespace ostrelline {
namespace {

// Gives every word the same class, so a test can switch masking on (noun) or off (other) without
// depending on the installed lexicon.
class EveryWord final : public LexicalClassTagger {
public:
    explicit EveryWord(LexicalClass cls) : cls_(cls) {}
    LexicalClass tag(std::string_view, std::size_t) const override { return cls_; }

private:
    LexicalClass cls_;
};

using LastInput = const char* (*)();
using Released = int (*)();

// The order of the steps matters: the first block needs a process in which the native library is
// not yet loaded, and the library stays loaded once dlopen has run. A test that loads it must
// therefore not run earlier in the same process.
TEST(TextNormalizerBridge, PassesThroughWithoutAndMasksWithTheNativeLibrary) {
    {
        const TextNormalizer none;
        EXPECT_FALSE(none.isNativeAvailable());
        for (const char* t : {"  twenty  dot  ", "send the dot file", ""}) {
            // The double and outer blanks must survive here. With the library present,
            // normalizeSentence re-joins words with single spaces, so an unchanged text shows that
            // no splitting took place.
            EXPECT_EQ(none.normalize(t), t);
            EXPECT_EQ(none.normalizeSentence(t), t);
            EXPECT_EQ(none.normalizeSentence(t, 3), t);
            EXPECT_EQ(none.tnNormalize(t), t);
            EXPECT_EQ(none.tnNormalizeSentence(t), t);
        }
        EXPECT_FALSE(none.removeRule("x"));
        EXPECT_EQ(none.ruleCount(), 0);
        EXPECT_EQ(none.version(), std::nullopt);
        // The metrics are set to a value, so the comparison would notice if the unchanged result
        // were rebuilt without them.
        const ASRResult result{"twenty dot", 0.5f, 1, 2, std::nullopt, ASRPerformanceMetrics{}, std::nullopt, std::nullopt};
        EXPECT_EQ(none.normalize(result), result);
    }

    // RTLD_GLOBAL puts the library's symbols into the process-wide scope, and the normaliser is
    // never handed the handle.
    void* library = dlopen(NATIVE_ITN_TEST_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // Gives the text the library received last, which is how the tests see the placeholders before
    // they are turned back into words. It has to be read straight after the call it belongs to.
    const auto lastInput = reinterpret_cast<LastInput>(dlsym(library, "test_itn_last_input"));

    const TextNormalizer nouns(std::make_shared<EveryWord>(LexicalClass::noun));
    ASSERT_TRUE(nouns.isNativeAvailable());
    // The two directions are reported apart: this library offers the inverse one and not the
    // other.
    EXPECT_FALSE(nouns.isTnAvailable());
    EXPECT_EQ(nouns.version(), "test-itn 1.0");
    const auto released = reinterpret_cast<Released>(dlsym(library, "test_itn_released"));
    // The counter runs for the whole process, so the check compares with its value before the call
    // and not with a fixed number.
    const int releasedBefore = released();
    EXPECT_EQ(nouns.normalize("twenty dot"), "20 .");  // no masking
    EXPECT_EQ(released(), releasedBefore + 1);  // through the library's own free function
    // Masked, converted, restored exactly as written; two occurrences take
    // two placeholders.
    EXPECT_EQ(nouns.normalizeSentence("twenty Dot and dot"), "20 Dot and dot");
    // The tagger calls every word a noun, yet "twenty" and "and" went through as they were: the
    // class matters just for words that name a symbol. The capital in "Dot" comes back because the
    // original spelling is restored.
    EXPECT_STREQ(lastInput(), "twenty \uE000 and \uE001");
    // A single word is never masked.
    EXPECT_EQ(nouns.normalizeSentence("dot"), ".");
    // Private-use characters already in the text are not placeholders.
    EXPECT_EQ(nouns.normalizeSentence("\uE000 dot"), "\uE000 dot");
    // U+E000 is taken by the text itself, so the word gets the next free character, U+E001.
    // Reusing U+E000 would turn the user's own character into "dot" on restoring.
    EXPECT_STREQ(lastInput(), "\uE000 \uE001");

    // With the class "other" nothing is masked, so what comes back is the library's own
    // conversion.
    const TextNormalizer others(std::make_shared<EveryWord>(LexicalClass::other));
    // Not masked, but re-joined with single spaces.
    EXPECT_EQ(others.normalizeSentence("five  dot   five"), "5 . 5");
    EXPECT_EQ(others.normalizeSentence("five dot five", 4), "5 . 5");
    EXPECT_EQ(others.normalizeSentence("refuse", 4), "refuse");  // NULL from the library

    // The default tagger: the English word-class tagger.
    const TextNormalizer defaults;
    // In the first text "dot" is a noun and is kept. In the second it stands between number words,
    // so it reaches the library, which writes "." and "5" but leaves "three" as it is.
    EXPECT_EQ(defaults.normalizeSentence("send the dot file"), "send the dot file");
    EXPECT_EQ(defaults.normalizeSentence("three dot five"), "three . 5");

    // A changed result keeps every field but the metrics; an unchanged one is returned whole.
    const ASRResult heard{"twenty percent", 0.75f, 3.0, 0.5, std::vector<TokenTiming>{{"tw", 1, 0, 0.2, 0.9f}},
                          ASRPerformanceMetrics{}, std::vector<std::string>{"a"}, std::vector<std::string>{"b"}};
    // Each field of the input holds a value that differs from its default, so a field lost on the
    // way shows up in the comparisons below.
    const auto written = others.normalize(heard);
    EXPECT_EQ(written.text, "20 %");
    EXPECT_EQ(written.confidence, heard.confidence);
    EXPECT_EQ(written.duration, heard.duration);
    EXPECT_EQ(written.processingTime, heard.processingTime);
    EXPECT_EQ(written.tokenTimings, heard.tokenTimings);
    EXPECT_EQ(written.performanceMetrics, std::nullopt);
    EXPECT_EQ(written.ctcDetectedTerms, heard.ctcDetectedTerms);
    EXPECT_EQ(written.ctcAppliedTerms, heard.ctcAppliedTerms);
    ASRResult plain = heard;
    plain.text = "nothing here";
    // The text has nothing to convert, so full equality includes the metrics that the changed
    // result above had to drop.
    EXPECT_EQ(others.normalize(plain), plain);

    others.addRule("a", "b");
    others.addRule("c", "d");
    EXPECT_EQ(others.ruleCount(), 2);
    // One rule is left after this removal, so the count of 0 further down can only come from
    // clearRules.
    EXPECT_TRUE(others.removeRule("a"));
    others.clearRules();
    EXPECT_EQ(others.ruleCount(), 0);
    EXPECT_FALSE(others.removeRule("a"));
}

// Symbol names used as nouns, verbs, adjectives or adverbs are masked; as
// signs between numbers, letters or a domain, after a number (percent) they
// reach the inverse normaliser, and so do number words and ordinals.
TEST(TextNormalizerBridge, MasksSymbolNamesByTheirWordClass) {
    // Loading a library again just adds a reference to it, so this test works on its own as well
    // as after the one above.
    void* library = dlopen(NATIVE_ITN_TEST_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // A missing lexicon fails the test at once with the install hint; otherwise the noun and verb
    // rows would fail one by one without saying why.
    ASSERT_TRUE(EnglishWordClassTagger::shared()->isAvailable()) << "scripts/setup installs liblingua-en-tagger-perl";
    const TextNormalizer bridge;
    // Each row gives the input, the text handed to the library and the final text. In "the
    // twenty-first percent" the word follows an ordinal and not a plain number, so it is masked
    // and kept, while "twenty percent" becomes "20 %". The library converts word by word, hence
    // "20 5" for "twenty five".
    const struct {
        const char* text;
        const char* masked;
        const char* written;
    } cases[] = {
        {"I dash home", "I \uE000 home", "I dash home"},                       // verb
        {"they dot the i", "they \uE000 the i", "they dot the i"},             // verb
        {"we slash prices today", "we \uE000 prices today", "we slash prices today"},
        {"what percent of people", "what \uE000 of people", "what percent of people"},  // noun
        {"send the dot file", "send the \uE000 file", "send the dot file"},
        {"a dash of salt", "a \uE000 of salt", "a dash of salt"},
        {"three dot five", "three dot five", "three . 5"},
        {"twenty percent of the vote", "twenty percent of the vote", "20 % of the vote"},
        {"five slash twenty", "five slash twenty", "5 / 20"},
        {"a slash b", "a slash b", "a / b"},
        {"visit example dot com", "visit example dot com", "visit example . com"},
        {"the twenty-first percent", "the twenty-first \uE000", "the twenty-first percent"},
        {"cats plus dogs", "cats plus dogs", "cats plus dogs"},                 // a conjunction
        {"twenty five", "twenty five", "20 5"},
    };
    for (const auto& c : cases) {
        // The masked text is checked as well as the final one, because the final text alone cannot
        // tell a masked word from one the library left alone, as with "plus" between "cats" and
        // "dogs".
        EXPECT_EQ(bridge.maskAmbiguousWords(c.text).text, c.masked) << c.text;
        EXPECT_EQ(bridge.normalizeSentence(c.text), c.written) << c.text;
    }
}

// The same word gets different classes from its neighbours: "dash" is a verb after "I" and a noun
// after "a", and "dot" is a symbol next to a number or after "www".
TEST(EnglishWordClassTagger, ClassesInContext) {
    const auto tagger = EnglishWordClassTagger::shared();
    ASSERT_TRUE(tagger->isAvailable()) << "scripts/setup installs liblingua-en-tagger-perl";
    const struct {
        const char* text;
        const char* word;
        LexicalClass expected;
    } cases[] = {
        {"I dash home", "dash", LexicalClass::verb},
        {"a dash of salt", "dash", LexicalClass::noun},
        {"the plus side is big", "plus", LexicalClass::adjective},
        {"he ran quickly", "quickly", LexicalClass::adverb},
        {"the first hash", "first", LexicalClass::number},
        {"the twenty-first day", "twenty-first", LexicalClass::number},
        {"forty two dot five", "two", LexicalClass::number},
        {"forty two dot five", "dot", LexicalClass::symbol},
        {"hash five", "hash", LexicalClass::symbol},
        {"fifty percent", "percent", LexicalClass::symbol},
        {"go to www dot", "dot", LexicalClass::symbol},
        {"cats plus dogs", "plus", LexicalClass::other},  // a conjunction
        {"Dot the i, then stop.", "stop", LexicalClass::verb},
        {"the dotted line", "dotted", LexicalClass::adjective},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        // The tagger takes the offset at which the word starts. find() returns the first
        // occurrence, so a new row must have its word appear first where it is meant.
        EXPECT_EQ(tagger->tag(text, text.find(c.word)), c.expected) << c.text << " / " << c.word;
    }
    // Offset 4 equals the length of the text, so no word starts there and the answer is "other".
    EXPECT_EQ(tagger->tag("dash", 4), LexicalClass::other);  // past the word
}

TEST(EnglishWordClassTagger, WithoutItsLexicon) {
    // Capturing starts before the tagger exists, so a message logged by its constructor is counted
    // too.
    velmora::testsupport::LogCapture logs;
    const EnglishWordClassTagger tagger("/nonexistent/lexicon");
    EXPECT_FALSE(tagger.isAvailable());
    // Offset 2 is "dash", a verb when the lexicon is there. Symbols between numbers and number
    // words are still recognised without it, as the next two checks show.
    EXPECT_EQ(tagger.tag("I dash home", 2), LexicalClass::other);
    EXPECT_EQ(tagger.tag("three dot five", 6), LexicalClass::symbol);
    EXPECT_EQ(tagger.tag("three dot five", 0), LexicalClass::number);
    // Exactly one message after one construction and three tag calls: the warning is not repeated
    // for each word.
    EXPECT_EQ(logs.count("English word-class lexicon not readable in /nonexistent/lexicon (install "
                         "liblingua-en-tagger-perl): symbol names are left to the inverse normaliser"),
              1u);
}

}  // namespace
}  // namespace ostrelline
