/*
 * Checks how text turns into phonemes, using a phonemizer built from two small lexicons and a
 * scripted G2P callback. Lexicon words are answered without the callback, and a word that neither
 * source resolves stays in the output as written. The callback records what it is asked, so a test
 * can compare both the phoneme string and the list of words that got past the lexicons. Log lines
 * and thrown errors cover the words that fail.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
using Phonemizer = StyleTTS2Phonemizer;
using velmora::testsupport::LogCapture;

namespace {

// The x of "ai" must not turn up in any expected output, because upper-case AI is read by its
// letter names. The empty entry for "silent" counts as a miss, so that word still goes to G2P.
Phonemizer::Lexicon lowerCase() {
    return {{"hello", {"h", "\u0259", "l", "O"}},
            {"us", {"\u028C", "s"}},
            {"boy", {"b", "Y"}},
            {"cow", {"K", "W"}},
            {"wellknown", {"w", "\u025B", "l", "n", "O", "n"}},
            {"ai", {"x"}},
            {"silent", {}}};
}

// The single letters supply the letter names for spelled-out words. US is read from U and S as "ju
// ɛs", so the "us" of its own entry would reveal a wrong lookup order.
Phonemizer::Lexicon caseSensitive() {
    return {{"A", {"A"}}, {"I", {"I"}}, {"U", {"j", "u"}}, {"S", {"\u025B", "s"}},
            {"N", {"\u025B", "n"}}, {"US", {"u", "s"}}, {"Boy", {"B", "O", "I"}}};
}

/// A grapheme-to-phoneme stand-in that records the words it is asked for.
struct FakeG2P {
    std::map<std::string, std::vector<std::string>> answers = {
        {"world", {"w", "\u025C", "l", "d"}}, {"ABCDEF", {"a", "b"}}, {"AI", {"e", "i"}}, {"don't", {"d", "O", "n", "t"}}};
    std::vector<std::string> asked;

    Phonemizer::G2P function() {
        // The lambda captures this, so the FakeG2P has to outlive the phonemizer that holds the
        // callback; the tests declare it first.
        return [this](const std::string& word) -> std::optional<std::vector<std::string>> {
            // Recording comes before the throw and the lookup, so words that fail are listed too.
            asked.push_back(word);
            if (word == "boom") throw std::runtime_error("model exploded");
            const auto it = answers.find(word);
            if (it == answers.end()) return std::nullopt;
            return it->second;
        };
    }
};

}  // namespace

TEST(StyleTTS2Phonemizer, Rules) {
    struct Case {
        const char* text;
        const char* expected;
        std::vector<std::string> asked;
    };
    // An empty list in the third column means G2P was not consulted. NASA has no entry of its own
    // and is spelled N, A, S, A, while ABCDEF goes to G2P whole. The marks , ! and ? pass straight
    // through, but a lone hyphen or typographic apostrophe is offered to G2P first.
    const Case cases[] = {
        {"", "", {}},
        {" \n\t ", "", {}},
        {"Hello, world!", "h\u0259lo\u028A , w\u025Cld !", {"world"}},
        {"AI US us", "e\u026A a\u026A ju \u025Bs \u028Cs", {}},
        {"NASA", "\u025Bn e\u026A \u025Bs e\u026A", {}},
        // A word with a digit is read by the normaliser first (nothing is left
        // as written); the words it says go to G2P one by one.
        {"1995s hello", "one thousand nine hundred ninety five s h\u0259lo\u028A",
         {"one", "thousand", "nine", "hundred", "ninety", "five", "s"}},
        {"ABCDEF", "ab", {"ABCDEF"}},
        {"?!", "? !", {}},
        {"boy cow Boy", "b\u0254\u026A Ka\u028A Bo\u028Aa\u026A", {}},
        {"Well-Known", "w\u025Blno\u028An", {}},
        {"don't", "do\u028Ant", {"don't"}},
        {"silent hello", "silent h\u0259lo\u028A", {"silent"}},
        {"hello\u2019 - hello", "h\u0259lo\u028A \u2019 - h\u0259lo\u028A", {"\u2019", "-"}},
        {"boom hello", "boom h\u0259lo\u028A", {"boom"}},
    };
    for (const Case& c : cases) {
        // A new fake for each case keeps the recorded words of one row out of the next.
        FakeG2P g2p;
        const Phonemizer phonemizer(lowerCase(), caseSensitive(), g2p.function());
        EXPECT_EQ(phonemizer.phonemize(c.text), c.expected) << c.text;
        EXPECT_EQ(g2p.asked, c.asked) << c.text;
    }
}

TEST(StyleTTS2Phonemizer, LogsAndFailures) {
    LogCapture logs;
    FakeG2P g2p;
    const Phonemizer phonemizer(lowerCase(), caseSensitive(), g2p.function());
    (void)phonemizer.phonemize("boom world zzz");
    EXPECT_TRUE(logs.contains("G2P failed for 'boom': model exploded; passing graphemes"));
    EXPECT_TRUE(logs.contains("G2P returned nil for 'zzz'; passing graphemes"));
    // Of the three tokens only "world" is answered. "boom" throws and "zzz" returns nothing, so
    // neither adds to the fallback count.
    EXPECT_TRUE(logs.contains("Phonemized 3 tokens \u2014 lexicon hits: 0, G2P fallback: 1"));

    // The second text is 47 characters long and the message quotes its first 40 untrimmed: two
    // spaces and 38 hashes.
    const std::string hashes(45, '#');
    for (const std::string& text : {std::string("#"), "  " + hashes}) {
        try {
            (void)phonemizer.phonemize(text);
            ADD_FAILURE() << "no failure for " << text;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::phonemizationFailed);
            EXPECT_EQ(error.text(), "no words resolved by lexicon or G2P (input='" + text.substr(0, 40) + "')");
        }
    }
}

TEST(StyleTTS2Phonemizer, EmptyLexiconsSendEveryWordToG2P) {
    LogCapture logs;
    FakeG2P g2p;
    const Phonemizer phonemizer({}, {}, g2p.function());
    // Without letter entries AI cannot be spelled and takes the G2P answer "ei"; NASA has no
    // answer there either and stays as written.
    EXPECT_EQ(phonemizer.phonemize("AI NASA, world"), "ei NASA , w\u025Cld");
    EXPECT_EQ(g2p.asked, (std::vector<std::string>{"AI", "NASA", "world"}));
    EXPECT_TRUE(logs.contains("Letter-name override 'AI' unspellable (missing per-letter lexicon entries); "
                              "falling back to the bundled pronunciation"));
    EXPECT_FALSE(logs.contains("Phonemized"));
}

TEST(StyleTTS2Phonemizer, HelpersAndEncode) {
    EXPECT_EQ(Phonemizer::expandMisakiShorthand("AOIYWBx"), "e\u026Ao\u028Aa\u026A\u0254\u026Aa\u028ABx");
    // A hyphen or straight apostrophe inside a word keeps it whole, whereas the typographic
    // apostrophe becomes a token and splits it.
    EXPECT_EQ(Phonemizer::splitWords("Hello, world! don't well-known\u2019s"),
              (std::vector<std::string>{"Hello", ",", "world", "!", "don't", "well-known", "\u2019", "s"}));
    // Dropping the hyphen is what lets Well-Known find the "wellknown" entry.
    EXPECT_EQ(Phonemizer::normalizeKey("Well-Known's"), "wellknown's");
    FakeG2P g2p;
    const Phonemizer phonemizer(lowerCase(), caseSensitive(), g2p.function());
    // Two phonemes give three ids: a leading 0 is added, but no closing one.
    EXPECT_EQ(phonemizer.encode("us"), (std::vector<int32_t>{0, 138, 61}));
}
