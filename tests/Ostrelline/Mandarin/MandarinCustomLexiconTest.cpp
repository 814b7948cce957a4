// The Mandarin user lexicon: its text format and faults, file reading, longest-word match and merge.
#include <gtest/gtest.h>

#include "Ostrelline/Mandarin/MandarinCustomLexicon.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using Token = MandarinCustomLexicon::Token;

Token pinyin(std::string base, int tone) { return Token::makeSyllable({std::move(base), tone, false}); }

// Returns the message of the expected error, or a marker that matches no expected text, so a build
// that wrongly succeeds fails the comparison. Other exception types are not caught here and fail
// the test by themselves.
std::string failure(const std::function<void()>& build) {
    try {
        build();
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        return error.text();
    }
    return "(no error)";
}

// Blank lines and comments are skipped, even when indented, and a CRLF ending, a tab or an
// ideographic space works as a separator. Pinyin is stored in lower case with ü as v. One entry
// may mix pinyin and bopomofo, and its token count need not match the word's length: 中国 has three
// tokens here.
TEST(MandarinCustomLexicon, ParsesLines) {
    const auto lexicon = MandarinCustomLexicon::parse(
        "# user words\n\n  # indented comment\n银行 yin2 HANG2\r\n女 nü3\n你 @ㄋㄧ3\n中国\tzhong1\u3000guo2 @ㄍㄨㄛ2\n");
    EXPECT_EQ(lexicon.count(), 4u);
    // Counted in characters, not bytes: 银行 takes six bytes in UTF-8 but counts as 2.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2u);
    EXPECT_EQ(lexicon.entries().at("银行"), (std::vector<Token>{pinyin("yin", 2), pinyin("hang", 2)}));
    EXPECT_EQ(lexicon.entries().at("女"), std::vector<Token>{pinyin("nv", 3)});
    EXPECT_EQ(lexicon.entries().at("你"), std::vector<Token>{Token::makeBopomofo("ㄋㄧ3")});
    EXPECT_EQ(lexicon.entries().at("中国"),
              (std::vector<Token>{pinyin("zhong", 1), pinyin("guo", 2), Token::makeBopomofo("ㄍㄨㄛ2")}));

    for (const char* empty : {"", "# only a comment\n\n   \n"}) {
        const auto none = MandarinCustomLexicon::parse(empty);
        EXPECT_TRUE(none.isEmpty());
        EXPECT_EQ(none.maxKeyCharCount(), 0u);
        EXPECT_FALSE(none.longestMatch({"中"}, 0));
    }
}

TEST(MandarinCustomLexicon, Faults) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"\n中国 zhong1\n中\n", "MandarinCustomLexicon: line 3 has no tokens: '中'"},
        {"中 zhong1\n国 guo2\n中 zhong4\n", "MandarinCustomLexicon: duplicate word '中' on line 3"},
        {"中 zhong1 #", "MandarinCustomLexicon: '中' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
        {"子 zi0", "MandarinCustomLexicon: '子' has invalid pinyin token 'zi0' (expected base+tone-digit, e.g. 'zi4')"},
        {"子 zi", "MandarinCustomLexicon: '子' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"略 lue4", "MandarinCustomLexicon: '略' token 'lue4' parsed but MandarinBopomofoMap can't encode it"},
        {"你 @", "MandarinCustomLexicon: '你' has a bare '@' token"},
        {"你 @abc", "MandarinCustomLexicon: '你' bopomofo token contains char 'a' that is not in the v1.1-zh vocab"},
        {"你 @ㄋㄧ3\uFF0C", "MandarinCustomLexicon: '你' bopomofo token contains char '\uFF0C' that is not in the v1.1-zh vocab"},
        // Tokens are checked in line order, after the whole text has been read.
        {"甲 zz1\n乙 q#1\n丙\n", "MandarinCustomLexicon: line 3 has no tokens: '丙'"},
        {"甲 zz1\n乙 q#1\n", "MandarinCustomLexicon: '甲' token 'zz1' parsed but MandarinBopomofoMap can't encode it"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { MandarinCustomLexicon::parse(c.text); }), c.message) << c.text;
    }
    // The ASCII comma is accepted in a bopomofo token, while the fullwidth one above is refused.
    EXPECT_EQ(MandarinCustomLexicon::parse("你 @ㄋㄧ3,").count(), 1u);
    EXPECT_EQ(MandarinCustomLexicon::parse("子 ZI4").entries().at("子"), MandarinCustomLexicon::parse("子 zi4").entries().at("子"));

    // Entries given as a map do not pass through the line format, so an empty word, an empty list
    // and an empty token each need a message of their own, without a line number.
    const struct {
        std::map<std::string, std::vector<std::string>> entries;
        std::string message;
    } mapCases[] = {
        {{{"", {"zi4"}}}, "MandarinCustomLexicon: empty word"},
        {{{"子", {}}}, "MandarinCustomLexicon: '子' has no tokens"},
        {{{"子", {""}}}, "MandarinCustomLexicon: '子' has an empty token"},
        // Key order: 乙 (U+4E59) before 甲 (U+7532).
        {{{"甲", {"lue4"}}, {"乙", {"yo1"}}}, "MandarinCustomLexicon: '乙' token 'yo1' parsed but MandarinBopomofoMap can't encode it"},
    };
    for (const auto& c : mapCases) {
        EXPECT_EQ(failure([&] { MandarinCustomLexicon::fromTokenTexts(c.entries); }), c.message);
    }
}

TEST(MandarinCustomLexicon, LoadsFiles) {
    velmora::testsupport::TemporaryDirectory dir;
    EXPECT_EQ(MandarinCustomLexicon::load(dir.write("words.txt", "银行 yin2 hang2\n")).count(), 1u);
    // The byte 0xFF never occurs in valid UTF-8. The whole file is refused, and the message names
    // its path.
    const auto bad = dir.write("bad.txt", "银行 yin2 \xFF\n");
    EXPECT_EQ(failure([&] { MandarinCustomLexicon::load(bad); }),
              "MandarinCustomLexicon: file is not valid UTF-8 at " + bad.string());
    // A file that cannot be read raises the platform's error type, not the lexicon's, so a caller
    // has to expect both.
    EXPECT_THROW(MandarinCustomLexicon::load(dir.path() / "missing.txt"), platform::PlatformError);
}

TEST(MandarinCustomLexicon, LongestMatchAndMerge) {
    const auto lexicon = MandarinCustomLexicon::parse("中 zhong1\n中国 zhong1 guo2\n");
    const std::vector<std::string> chars = {"中", "国", "人"};
    ASSERT_TRUE(lexicon.longestMatch(chars, 0));
    // 中 alone matches too, but the longer word wins.
    EXPECT_EQ(lexicon.longestMatch(chars, 0)->length, 2u);
    EXPECT_FALSE(lexicon.longestMatch(chars, 2));
    // A start beyond the end of the text is no match, not an error.
    EXPECT_FALSE(lexicon.longestMatch(chars, 7));
    // Near the end of the text the search falls back to words that still fit.
    EXPECT_EQ(lexicon.longestMatch({"中"}, 0)->length, 1u);
    // Words match under canonical equivalence.
    const auto accented = MandarinCustomLexicon::parse("e\u0301 e2");
    EXPECT_TRUE(accented.longestMatch({"\u00E9"}, 0));

    const auto mine = MandarinCustomLexicon::parse("中国 zhong1 guo2");
    const auto theirs = MandarinCustomLexicon::parse("中国 @ㄓㄨㄥ1\n中华人民 zhong1 hua2 ren2 min2");
    // On a shared word the argument's entry replaces the receiver's tokens as a whole. Both
    // lexicons hold 中国, so the union has two words, and the longest key grows from 2 to 4
    // characters with 中华人民; longer words could not be found if that length stayed at 2.
    const auto merged = mine.merged(theirs);
    EXPECT_EQ(merged.entries().at("中国"), std::vector<Token>{Token::makeBopomofo("ㄓㄨㄥ1")});
    EXPECT_EQ(merged.count(), 2u);
    EXPECT_EQ(merged.maxKeyCharCount(), 4u);
    EXPECT_EQ(MandarinCustomLexicon::empty().count(), 0u);
}

}  // namespace
}  // namespace ostrelline
