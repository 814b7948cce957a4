/*
 * Checks the replacement of phoneme, sub and say-as tags by plain text, and the pronunciation
 * overrides collected on the way. The parser returns tags with their positions, last one first;
 * the processor puts the content, alias or spoken form in place of each and records an override
 * for phoneme tags. Each override points to its word by index in the finished text, not in the
 * input. Tags that lack their required attribute or contain other markup stay in the text as they
 * are.
 */
#include "Ostrelline/TextFrontEnd/SSMLProcessor.hpp"
#include "Ostrelline/TextFrontEnd/SSMLTagParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrelline {
namespace {

struct OverrideExpectation {
    // Counts from zero over the words of the output text, so words that an alias or say-as adds
    // before the tag shift it.
    int wordIndex;
    std::string word;
    // The ph value exactly as written, including blanks at its ends.
    std::string raw;
};

struct SSMLCase {
    const char* label;
    std::string input;
    std::string text;
    std::vector<OverrideExpectation> overrides;
};

TEST(SSMLProcessorTest, ReplacesTagsAndCountsWordsOnTheOutput) {
    // The index is the number of words before the replacement. After "one thousand two hundred
    // thirty-four" it is 6, because the hyphen separates thirty and four. A tag glued to the word
    // before it shares that word's index: "hello" directly followed by "there" gives 0, and after
    // a blank it gives 1. An apostrophe U+0027 keeps don't as one word, while U+2019 makes it two,
    // so the next word gets index 2.
    const std::vector<SSMLCase> cases = {
        {"no markup, even with > and &", "a > b & c", "a > b & c", {}},
        {"other markup kept", "<speak>Hello <break time=\"1s\"/>world</speak>",
         "<speak>Hello <break time=\"1s\"/>world</speak>", {}},
        {"speak element around a sub", "<speak><sub alias=\"World Wide Web\">WWW</sub></speak>",
         "<speak>World Wide Web</speak>", {}},
        {"phoneme", "say <phoneme alphabet=\"ipa\" ph=\"t\u0259\u02C8m\u0251to\u028A\">tomato</phoneme> now",
         "say tomato now", {{1, "tomato", "t\u0259\u02C8m\u0251to\u028A"}}},
        {"names and attributes in any case", "<PHONEME PH='a'>x</Phoneme>", "x", {{0, "x", "a"}}},
        {"quotes need not agree", "<phoneme ph=\"a'>x</phoneme>", "x", {{0, "x", "a"}}},
        {"phoneme without ph stays", "<phoneme alphabet=\"ipa\">x</phoneme>", "<phoneme alphabet=\"ipa\">x</phoneme>", {}},
        {"sub without alias stays", "<sub title=\"a\">x</sub>", "<sub title=\"a\">x</sub>", {}},
        {"say-as without interpret-as stays", "<say-as format=\"mdy\">1/2/2003</say-as>",
         "<say-as format=\"mdy\">1/2/2003</say-as>", {}},
        {"markup inside is not matched", "<phoneme ph=\"a\"><b>x</b></phoneme>", "<phoneme ph=\"a\"><b>x</b></phoneme>", {}},
        {"self-closing phoneme without a closing tag", "<phoneme ph=\"a\"/> x", "<phoneme ph=\"a\"/> x", {}},
        {"nested tags: the inner one is replaced", "<sub alias=\"a\"><sub alias=\"b\">c</sub></sub>",
         "<sub alias=\"a\">b</sub>", {}},
        {"unmatched closing tag stays", "x</phoneme> <sub alias=\"y\">z</sub>", "x</phoneme> y", {}},
        {"say-as content passed untrimmed", "<say-as interpret-as=\"shout\"> hi </say-as>!", " hi !", {}},
        {"say-as with format", "on <say-as interpret-as=\"date\" format=\"dmy\">25/12/2024</say-as>",
         "on twenty-fifth December twenty twenty-four", {}},
        {"say-as characters", "<say-as interpret-as=\"characters\">AB</say-as>", "A B", {}},
        {"after one word and a blank", "hello <phoneme ph=\"p\">there</phoneme>", "hello there", {{1, "there", "p"}}},
        {"glued to the preceding word", "hello<phoneme ph=\"p\">there</phoneme>", "hellothere", {{0, "there", "p"}}},
        {"after a two-word alias", "<sub alias=\"World Wide\">WW</sub> <phoneme ph=\"p\">web</phoneme>",
         "World Wide web", {{2, "web", "p"}}},
        {"after a say-as of four words", "<say-as interpret-as=\"cardinal\">1234</say-as> <phoneme ph=\"p\">x</phoneme>",
         "one thousand two hundred thirty-four x", {{6, "x", "p"}}},
        {"U+0027 keeps a word whole", "don't <phoneme ph=\"p\">x</phoneme>", "don't x", {{1, "x", "p"}}},
        {"U+2019 splits a word", "don\u2019t <phoneme ph=\"p\">x</phoneme>", "don\u2019t x", {{2, "x", "p"}}},
        {"U+02BC and prime are letters", "a\u02BCb c\u2032d <phoneme ph=\"p\">x</phoneme>", "a\u02BCb c\u2032d x",
         {{2, "x", "p"}}},
        {"an emoji is a word", "\U0001F600 <phoneme ph=\"p\">x</phoneme>", "\U0001F600 x", {{1, "x", "p"}}},
        {"a number sign is a word", "# <phoneme ph=\"p\">x</phoneme>", "# x", {{1, "x", "p"}}},
        {"an asterisk is a word", "* <phoneme ph=\"p\">x</phoneme>", "* x", {{1, "x", "p"}}},
        {"punctuation alone is no word", "- <phoneme ph=\"p\">x</phoneme>", "- x", {{0, "x", "p"}}},
        {"back-to-back tags share the index, the later first",
         "go <phoneme ph=\"a\">foo</phoneme><phoneme ph=\"b\">bar</phoneme>", "go foobar",
         {{1, "bar", "b"}, {1, "foo", "a"}}},
        {"overrides sorted by index",
         "<phoneme ph=\"a\">one</phoneme> two <phoneme ph=\"b\">three</phoneme>", "one two three",
         {{0, "one", "a"}, {2, "three", "b"}}},
        {"content trimmed for the word", "<phoneme ph=\"a\">  x  </phoneme>", "  x  ", {{0, "x", "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text);
        // Has to be an ASSERT: the loop below indexes the result by the expected count and would
        // read past the end if fewer overrides came back.
        ASSERT_EQ(result.phoneticOverrides.size(), c.overrides.size());
        for (std::size_t i = 0; i < c.overrides.size(); ++i) {
            // Order matters in this comparison. Overrides are sorted by index, and those with
            // equal indexes keep the parser's order, so in "go foobar" bar comes before foo, both
            // at 1.
            EXPECT_EQ(result.phoneticOverrides[i].wordIndex, c.overrides[i].wordIndex) << i;
            EXPECT_EQ(result.phoneticOverrides[i].word, c.overrides[i].word) << i;
            EXPECT_EQ(result.phoneticOverrides[i].raw, c.overrides[i].raw) << i;
        }
    }
}

TEST(SSMLProcessorTest, SplitsPronunciationsIntoTokensAndScalars) {
    const auto spaced = SSMLProcessor::process("<phoneme ph=\" h \u0259 l o\u028A \">hello</phoneme>");
    ASSERT_EQ(spaced.phoneticOverrides.size(), 1u);
    const auto& override = spaced.phoneticOverrides[0];
    EXPECT_EQ(override.tokens, (std::vector<std::string>{"h", "\u0259", "l", "o\u028A"}));
    EXPECT_EQ(override.scalarTokens,
              (std::vector<std::string>{" ", "h", " ", "\u0259", " ", "l", " ", "o", "\u028A", " "}));
    EXPECT_EQ(override.raw, " h \u0259 l o\u028A ");

    const auto glued = SSMLProcessor::process("<phoneme ph=\"h\u0259lo\u028A\">hello</phoneme>");
    // Without blanks the whole value is one token; it is not divided into single phonemes.
    EXPECT_EQ(glued.phoneticOverrides.at(0).tokens, (std::vector<std::string>{"h\u0259lo\u028A"}));
    const auto blank = SSMLProcessor::process("<phoneme ph=\"  \">hello</phoneme>");
    // A value of blanks yields one empty token rather than an empty list, so a caller cannot rely
    // on the list being empty to detect it.
    EXPECT_EQ(blank.phoneticOverrides.at(0).tokens, (std::vector<std::string>{""}));
    EXPECT_EQ(blank.phoneticOverrides.at(0).scalarTokens, (std::vector<std::string>{" ", " "}));
}

TEST(SSMLProcessorTest, ParserReadsAlphabetsAndSortsLastFirst) {
    const std::string text =
        "<say-as interpret-as='date' format='ymd'>x</say-as> <phoneme alphabet=\"x-sampa\" ph=\"a\">b</phoneme> "
        "<phoneme ph=\"c\">d</phoneme> <sub alias=\"e\">f</sub>";
    const auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 4u);
    // The sub tag stands last in the text and comes first here. Replacing from the end backwards
    // leaves the positions of the earlier tags valid.
    EXPECT_EQ(std::get<SSMLParsedTag::Sub>(tags[0].type), (SSMLParsedTag::Sub{"e", "f"}));
    // The tag names no alphabet, so ipa is filled in; a named one such as x-sampa is passed
    // through unchanged.
    EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[1].type), (SSMLParsedTag::Phoneme{"ipa", "c", "d"}));
    EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[2].type), (SSMLParsedTag::Phoneme{"x-sampa", "a", "b"}));
    EXPECT_EQ(std::get<SSMLParsedTag::SayAs>(tags[3].type), (SSMLParsedTag::SayAs{"date", "ymd", "x"}));
    EXPECT_EQ(tags[3].start, 0u);
    // start and end enclose the whole element from the opening to the closing tag, with end one
    // past the last byte, so the range can be replaced directly.
    EXPECT_EQ(text.substr(tags[0].start, tags[0].end - tags[0].start), "<sub alias=\"e\">f</sub>");
    // A missing format stays distinct from an empty one.
    EXPECT_EQ(std::get<SSMLParsedTag::SayAs>(SSMLTagParser::parse("<say-as interpret-as=\"digits\">1</say-as>")[0].type)
                  .format,
              std::nullopt);
}

TEST(SSMLProcessorTest, EmojiIncludesDigitsAndSigns) {
    // Unicode gives digits, the number sign and the asterisk the Emoji property, so they count
    // although they look like plain text. This agrees with the word count above, where # and * are
    // words and a hyphen is not.
    for (const char* yes : {"\U0001F600", "#", "*", "7", "\u00A9", "\u00AE", "\u2764\uFE0F", "1\uFE0F\u20E3"}) {
        SCOPED_TRACE(yes);
        EXPECT_TRUE(isEmoji(yes));
    }
    for (const char* no : {"a", "-", " ", "\u00E9"}) {
        SCOPED_TRACE(no);
        EXPECT_FALSE(isEmoji(no));
    }
}

}  // namespace
}  // namespace ostrelline
