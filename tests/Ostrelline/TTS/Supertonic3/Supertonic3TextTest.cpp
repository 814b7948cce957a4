/*
 * Checks the text side of Supertonic3 without loading a model. Text is cut into chunks, each chunk
 * is normalised and wrapped in language tags, and its scalars are looked up in a table to give 128
 * ids and a mask. The processor tests pin the cleaning rules, the lookup and the errors; the
 * chunker tests pin where text is cut. The last test joins both halves: the manager has to cut
 * again when a chunk that is short in characters grows past 128 scalars after normalising.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrelline/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "platform/foundation/Text.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

using namespace ostrelline;
using Processor = Supertonic3UnicodeProcessor;

namespace {

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(Supertonic3Text, PreprocessingTable) {
    struct Case {
        std::string input, lang, cleaned;
    };
    const std::vector<Case> cases = {
        {"Hello world", "en", "Hello world."},
        {"Is it?", "en", "Is it?"},
        {"Caf\u00E9", "fr", "Cafe\u0301."},
        {"\uFF21\uFF22\uFF23", "en", "ABC."},
        {"Well\u2026", "en", "Well..."},
        {"Hi \U0001F44B\U0001F3FD there", "en", "Hi there."},
        {"A/B test", "en", "A B test."},
        {"x@y", "en", "x at y."},
        {"e.g., this", "en", "for example, this."},
        {"wait\u2014what", "en", "wait-what."},
        {"Wait , what", "en", "Wait, what."},
        {"Wait  , what", "en", "Wait , what."},
        {"\"\"\"\"", "en", "\""},
        {"", "en", ""},
        {" \n\t ", "en", ""},
        {"\u304C\u3002", "ja", "\u304B\u3099\u3002"},
        {"\u2764\uFE0F ok", "en", "\uFE0F ok."},
        {"a_b [c] |d| #e \u2192 f", "en", "a b c d e f."},
        {"\u2665\u00A9x\\y", "en", "xy."},
        {"\u201Cquote\u201D", "en", "\"quote\""},
        {"it\u2019s ''fine''", "en", "it's'fine'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The tags are added even around nothing: an empty English text gives "<en></en>", which
        // is 9 scalars.
        EXPECT_EQ(Processor::preprocess(c.input, c.lang), "<" + c.lang + ">" + c.cleaned + "</" + c.lang + ">");
    }
}

TEST(Supertonic3Text, EncodingLooksUpScalarsAndCutsAt128) {
    // The table covers "<", "e", "n", ">" and "a" only up to 'e' (0x65): 'n' is beyond it.
    std::vector<int64_t> table(0x66, 7);
    // The fill value 7 differs from the named entries, so a wrong lookup shows. "." and "/" keep
    // the 7.
    table['<'] = 1;
    table['e'] = 2;
    table['>'] = 3;
    table['a'] = 4;
    const Processor processor(table);
    const auto short_ = processor.encode({"a"}, {"en"});
    ASSERT_EQ(short_.ids.size(), 1u);
    ASSERT_EQ(short_.ids[0].size(), 128u);
    // "<en>a.</en>": n is 0x6E, beyond the table.
    const std::vector<int64_t> head{1, 2, -1, 3, 4, table['.'], 1, table['/'], 2, -1, 3};
    // The tagged text has 4 + 2 + 5 = 11 scalars, so positions 0 to 10 are real; position 11 is
    // padding, with id 0 and mask 0.
    EXPECT_EQ(std::vector<int64_t>(short_.ids[0].begin(), short_.ids[0].begin() + 11), head);
    EXPECT_EQ(short_.ids[0][11], 0);
    ASSERT_EQ(short_.mask.size(), 1u);
    ASSERT_EQ(short_.mask[0].size(), 1u);
    EXPECT_EQ(short_.mask[0][0][10], 1.0f);
    EXPECT_EQ(short_.mask[0][0][11], 0.0f);

    // A scalar equal to the table's length is -1; the last entry is still looked up.
    const Processor edge(std::vector<int64_t>(0x62, 5));
    const auto edgeIds = edge.encode({"ab"}, {"en"}).ids[0];
    EXPECT_EQ(edgeIds[4], 5);   // 'a' = 0x61, the last entry
    EXPECT_EQ(edgeIds[5], -1);  // 'b' = 0x62

    // The tagged text is far longer than 128, so the tail is dropped, closing tag included: the
    // last id is still that of "a" and no mask entry is 0.
    const auto long_ = processor.encode({repeated("a", 200)}, {"en"});
    EXPECT_EQ(long_.ids[0][127], 4);
    for (float value : long_.mask[0][0]) EXPECT_EQ(value, 1.0f);

    const auto batch = processor.encode({"a", "aa", "aaa"}, {"en", "en", "en"});
    ASSERT_EQ(batch.ids.size(), 3u);
    ASSERT_EQ(batch.mask.size(), 3u);
    // One more "a" moves the end of the mask by one: "aa" has 12 real scalars, "aaa" 13.
    EXPECT_EQ(batch.mask[1][0][11], 1.0f);
    EXPECT_EQ(batch.mask[1][0][12], 0.0f);
    EXPECT_EQ(batch.mask[2][0][12], 1.0f);
}

TEST(Supertonic3Text, UnsupportedLanguagesAndMasks) {
    const Processor processor({});
    // The bad code sits in second place, so a check of the first language alone would miss it.
    // Codes are compared with their case.
    for (const std::string code : {"EN", "xx", "Ja"}) {
        const auto error =
            hubtest::thrown<Supertonic3Error>([&] { processor.encode({"fine", "text"}, {"en", code}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Supertonic3Error::Kind::unsupportedLanguage);
        EXPECT_EQ(error->text(), code);
    }
    EXPECT_EQ(Supertonic3Error::unsupportedLanguage("xx").description(),
              "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, "
              "hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
    EXPECT_TRUE(Supertonic3Constants::isCJKLanguage("ko"));
    EXPECT_FALSE(Supertonic3Constants::isCJKLanguage("KO"));
    EXPECT_FALSE(Supertonic3Constants::isCJKLanguage("zh"));

    // Each length gives that many ones in a row of the given width; 5 is cut to the width 3.
    const auto masks = Processor::mask({0, 2, 5}, 3);
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_EQ(masks[0][0], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(masks[1][0], (std::vector<float>{1, 1, 0}));
    EXPECT_EQ(masks[2][0], (std::vector<float>{1, 1, 1}));
    EXPECT_TRUE(Processor::mask({4}, 0)[0][0].empty());
    EXPECT_TRUE(Processor::mask({}, 4).empty());
}

TEST(Supertonic3Text, IndexerDecoding) {
    // The last number is 2^53 + 1, which a double cannot hold, so a parser that went through
    // double would return another value.
    EXPECT_EQ(Processor::decodeIndexer("[3, -1, 9007199254740993]"), (std::vector<int64_t>{3, -1, 9007199254740993}));
    for (const std::string bad : {"{\"a\": 1}", "[1, \"x\"]", "[1.5]", "not json"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Processor::decodeIndexer(bad), platform::Error);
    }
}

TEST(Supertonic3Chunker, Cases) {
    struct Case {
        std::string text;
        int maxLen;
        std::vector<std::string> chunks;
    };
    const std::string ninety =
        "alpha beta gamma delta epsilon, zeta eta theta iota kappa, lambda mu nu xi omicron pi rho sigma";
    const std::string longWord = repeated("w", 100);
    // Sentences are packed while they fit: "Dr. Smith arrived. He sat down." is 31 characters, one
    // chunk at 70 and two at 20. A sentence that is too long is cut at commas, which vanish at the
    // cut, and then at blanks: 14 times "word" with blanks is 69 characters, and a 15th would make
    // 74. A single newline acts as a blank, an empty line always separates. A run without blanks
    // stays whole, even over the limit.
    const std::vector<Case> cases = {
        {"", 70, {}},
        {" \n \t\n", 70, {}},
        {"  Short enough text.  ", 70, {"Short enough text."}},
        {"One.\n\nTwo.", 70, {"One.", "Two."}},
        {"One.\n \n\n Two.\n\n", 70, {"One.", "Two."}},
        {"Dr. Smith arrived. He sat down.", 20, {"Dr. Smith arrived.", "He sat down."}},
        {"Dr. Smith arrived. He sat down.", 70, {"Dr. Smith arrived. He sat down."}},
        {"He met the dr. at nine. It went fine.", 20, {"He met the dr.", "at nine.", "It went fine."}},
        {"See apples etc. and pears. Fine then.", 30, {"See apples etc. and pears.", "Fine then."}},
        {"Really?\nYes! Pi is 3.14 exactly here.", 20, {"Really? Yes!", "Pi is 3.14 exactly", "here."}},
        {ninety, 70, {"alpha beta gamma delta epsilon, zeta eta theta iota kappa",
                      "lambda mu nu xi omicron pi rho sigma"}},
        {"short, " + repeated("word ", 16) + "end", 70,
         {"short", repeated("word ", 13) + "word", "word word end"}},
        {longWord, 70, {longWord}},
        {repeated("\u3042", 80) + "\u3002" + repeated("\u3044", 10), 57, {repeated("\u3042", 80) + "\u3002" +
                                                                          repeated("\u3044", 10)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.chunks);
    }
    EXPECT_EQ(platform::text::graphemeCount("\U0001F44B\U0001F3FD"), 1u);
    // An emoji with its skin tone counts as one character, so the text has 3 with the blank, over
    // the limit of 2, while each half fits.
    EXPECT_EQ(Supertonic3TextChunker::chunk("\U0001F44B\U0001F3FD \U0001F44B\U0001F3FD", 2).size(), 2u);
}

TEST(Supertonic3Chunker, ManagerLimitsAndResplitOverlongChunks) {
    EXPECT_EQ(Supertonic3Manager::maxChunkLength("ja"), 57);
    EXPECT_EQ(Supertonic3Manager::maxChunkLength("ko"), 57);
    EXPECT_EQ(Supertonic3Manager::maxChunkLength("JA"), 70);
    EXPECT_EQ(Supertonic3Manager::maxChunkLength("en"), 70);

    // 100 characters with the last blank, so both limits force a cut.
    const std::string sentence = repeated("abcdefghi ", 10);
    for (const auto& [language, limit] : std::vector<std::pair<std::string, std::size_t>>{{"ja", 57}, {"en", 70}}) {
        for (const auto& chunk : Supertonic3Manager::chunks(sentence, language))
            EXPECT_LE(platform::text::graphemeCount(chunk), limit) << language;
    }

    // 56 Korean syllables with blanks: 2 or 3 jamo each under NFKD, far above 128 scalars.
    const std::string korean = repeated("\uD55C\uAD6D\uC5B4 ", 14);
    // The chunker counts characters and keeps the 55 that remain after trimming as one chunk; the
    // cut that follows comes from the manager's scalar limit.
    ASSERT_EQ(Supertonic3TextChunker::chunk(korean, 57).size(), 1u);
    ASSERT_GT(Processor::processedScalarCount(Supertonic3TextChunker::chunk(korean, 57)[0], "ko"), 128u);
    const auto pieces = Supertonic3Manager::chunks(korean, "ko");
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (const auto& piece : pieces) {
        EXPECT_LE(Processor::processedScalarCount(piece, "ko"), 128u);
        joined += (joined.empty() ? "" : " ") + piece;
    }
    // Joining the pieces with one blank must give the trimmed input back, so no word is lost or
    // doubled by the second cut.
    EXPECT_EQ(joined, platform::text::trimmingWhitespaceAndNewlines(korean));

    // No blanks: cut between characters ("\u337F" becomes four scalars).
    const std::string squared = repeated("\u337F", 40);
    // 40 characters are within the limit of 57 but become 160 scalars, before the tags are even
    // added.
    const auto cut = Supertonic3Manager::chunks(squared, "ja");
    ASSERT_GT(cut.size(), 1u);
    std::string rejoined;
    for (const auto& piece : cut) {
        EXPECT_LE(Processor::processedScalarCount(piece, "ja"), 128u);
        rejoined += piece;
    }
    EXPECT_EQ(rejoined, squared);
}
