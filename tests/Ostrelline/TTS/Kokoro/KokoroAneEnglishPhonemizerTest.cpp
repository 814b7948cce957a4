/*
 * Checks how English text becomes a phoneme string, using tiny lexicons and a fallback that
 * records each word it is asked for. Text is split into words and marks, and a word is looked up
 * in the custom lexicon, the letter names and the bundled words before the fallback sees it.
 * Comparing the recorded words with the output shows which source answered. Further tests cover
 * error texts, log messages, and the splitting and key rules that the lookups rest on.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "Ostrelline/TTS/Kokoro/KokoroAneEnglishPhonemizer.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
using Phonemizer = KokoroAneEnglishPhonemizer;

namespace {

Phonemizer::Lexicon words() {
    // "ai" and "us" are also plain words here, so the result tells whether a capitalised form was
    // spelled out or read as a word.
    return {{"hello", {"h", "ə", "l", "oʊ"}}, {"world", {"w", "ɜː", "l", "d"}}, {"mother", {"m", "ʌ", "ð", "ɚ"}},
            {"law", {"l", "ɔ"}},                {"ai", {"aɪ"}},                     {"us", {"ʌ", "s"}},
            {"dogs", {"d", "ɑ", "ɡ", "z"}},     {"bones", {"b", "oʊ", "n", "z"}}, {"ghost", {"ɡ", "oʊ", "s", "t"}},
            {"'twas", {"t", "w", "ʌ", "z"}},    {"caf\u00e9", {"k", "æ", "f", "eɪ"}}};
}

Phonemizer::Lexicon letters() {
    // Keys are case-sensitive. B is absent, so a lone "B" goes to the fallback, and the empty
    // "Ghost" entry sends that spelling there too, although "ghost" is a known word.
    return {{"A", {"eɪ"}}, {"I", {"aɪ"}}, {"U", {"j", "uː"}}, {"S", {"ɛ", "s"}}, {"N", {"ɛ", "n"}},
            {"in", {"ɪ", "n"}}, {"Ghost", {}}};
}

const std::set<std::string> overrides = {"AI", "US"};

}  // namespace

TEST(KokoroAneEnglishPhonemizer, Cases) {
    struct Case {
        const char* text;
        const char* expected;  // nullptr: fails with inputProcessingFailed
        Phonemizer::CustomLexicon custom = {};
        // Marks outside this set are dropped. A row that writes {} here gets an empty set, not
        // this default.
        std::set<std::string> punctuation = {",", "!", ".", "'"};
        std::vector<std::string> fallbackWords = {};  // the words the fallback was asked for
        bool dropLetterI = false;
    };
    // A compound is spoken part by part only if every part resolves: in "mother-of-law" the
    // fallback refuses "of", so the joined "motheroflaw" is asked next. "NASA" is spelled by
    // letters, but "Nasa" and "NASA1" are not. A skipped word leaves no double space.
    const Case cases[] = {
        {" \n\t ", nullptr},
        {"?", nullptr},
        {"?", "?", {}, {"?"}},
        {"Hello, world!", "həloʊ, wɜːld!"},
        {"hello", "HH", {{"hello", "HH"}}},
        {"Don't", "DONT", {{"don't", "DONT"}}},
        {"Co-op", "KP", {{"coop", "KP"}}},
        {"AI US", "eɪ aɪ juː ɛs"},
        {"AI", "aɪ", {}, {}, {}, true},
        {"NASA", "ɛn eɪ ɛs eɪ"},
        {"Nasa", "<nasa>", {}, {}, {"nasa"}},
        {"NASA1", "<nasa1>", {}, {}, {"nasa1"}},
        {"B", "<b>", {}, {}, {"b"}},
        {"A", "eɪ"},
        {"mother-in-law", "mʌðɚ ɪn lɔ"},
        {"mother-of-law", "<motheroflaw>", {}, {}, {"of", "motheroflaw"}},
        {"Don't", "<don't>", {}, {}, {"don't"}},
        {"U.S.A", "juː. ɛs. eɪ"},
        {"\u2019Twas", "twʌz"},
        {"dogs\u2019 bones", "dɑɡz' boʊnz"},
        {"Ghost", "<ghost>", {}, {}, {"ghost"}},
        {"ghost", "ɡoʊst"},
        {"cafe\u0301", "kæfeɪ"},
        {"hello missing world", "həloʊ wɜːld", {}, {}, {"missing"}},
        {"!!", "!!"},
    };
    for (const Case& c : cases) {
        auto letterLexicon = letters();
        // Without I, "AI" can't be spelled in full, so the whole override gives way to the word
        // entry "aɪ".
        if (c.dropLetterI) letterLexicon.erase("I");
        const Phonemizer phonemizer(words(), letterLexicon, c.custom, c.punctuation, overrides);
        std::vector<std::string> asked;
        const auto fallback = [&asked](const std::string& word) -> std::optional<std::vector<std::string>> {
            asked.push_back(word);
            if (word == "missing" || word == "of") return std::nullopt;
            // The brackets make the exact key visible in the output, such as the lower-cased
            // <nasa>.
            return std::vector<std::string>{"<", word, ">"};
        };
        if (!c.expected) {
            EXPECT_THROW(phonemizer.phonemize(c.text, fallback), KokoroAneError) << c.text;
            continue;
        }
        EXPECT_EQ(phonemizer.phonemize(c.text, fallback), c.expected) << c.text;
        EXPECT_EQ(asked, c.fallbackWords) << c.text;
    }
}

TEST(KokoroAneEnglishPhonemizer, MessagesAndFallbackErrors) {
    velmora::testsupport::LogCapture logs;
    auto lexicon = letters();
    lexicon.erase("I");
    const Phonemizer phonemizer(words(), lexicon, {}, {}, overrides);
    const auto none = [](const std::string&) -> std::optional<std::vector<std::string>> { return std::nullopt; };

    try {
        phonemizer.phonemize("  ", none);
        ADD_FAILURE();
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.description(), "KokoroAne input processing failed: (empty input)");
    }
    try {
        // The fallback refuses "zzz" and the empty punctuation set drops "?", so nothing remains.
        // The message quotes the input trimmed.
        phonemizer.phonemize(" zzz ? ", none);
        ADD_FAILURE();
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.text(), "produced no phonemes for input 'zzz ?'");
    }
    EXPECT_TRUE(logs.contains("G2P returned nil for word 'zzz' \xE2\x80\x94 skipping"));

    EXPECT_EQ(phonemizer.phonemize("AI", none), "aɪ");
    EXPECT_TRUE(logs.contains("Letter-name override 'AI' unspellable (missing per-letter lexicon entries); falling back "
                              "to the bundled pronunciation"));

    const auto failing = [](const std::string&) -> std::optional<std::vector<std::string>> {
        throw std::runtime_error("model broke");
    };
    // A refusal skips the word, but an exception is logged and ends the whole call, even though
    // "hello" had resolved.
    EXPECT_THROW(phonemizer.phonemize("hello qwerty", failing), std::runtime_error);
    EXPECT_TRUE(logs.contains("G2P failed on word 'qwerty': model broke"));
}

TEST(KokoroAneEnglishPhonemizer, SplittingAndKeys) {
    // A leading apostrophe stays only with known short forms such as 'tis and 'Twas, in either
    // case; before "twasn" or "x" it is a token of its own. Inner apostrophes and hyphens never
    // split a word.
    const std::pair<const char*, std::vector<std::string>> splits[] = {
        {"dogs\u2019 bones", {"dogs", "'", "bones"}},
        {"'tis 'Twas 'twasn 'x", {"'tis", "'Twas", "'", "twasn", "'", "x"}},
        {"don't  U.S.A well--known-", {"don't", "U", ".", "S", ".", "A", "well--known-"}},
        {"rock'n'roll 3rd", {"rock'n'roll", "3rd"}},
    };
    for (const auto& [input, tokens] : splits) {
        EXPECT_EQ(Phonemizer::splitWords(Phonemizer::normalizeApostrophes(input)), tokens) << input;
    }
    EXPECT_EQ(Phonemizer::normalizeApostrophes("it\u02BCs \u2018x\u2019"), "it's 'x'");
    EXPECT_EQ(Phonemizer::normalizeApostrophes("plain"), "plain");
    EXPECT_EQ(Phonemizer::normalizeKey("Don't"), "don't");
    EXPECT_EQ(Phonemizer::normalizeKey("Co-op."), "coop");
    // The superscript is dropped, while the plain digit in "nasa1" above is kept.
    EXPECT_EQ(Phonemizer::normalizeKey("Caf\u00e9\u00b2"), "caf\u00e9");
    // A word of hyphens alone gives an empty key.
    EXPECT_EQ(Phonemizer::normalizeKey("--"), "");
}
