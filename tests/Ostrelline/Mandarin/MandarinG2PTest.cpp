// The Mandarin pipeline on a small dictionary: punctuation, literals, the user lexicon, g2pW overrides and failures.
#include <gtest/gtest.h>

#include "Ostrelline/Mandarin/MandarinBopomofoMap.hpp"
#include "Ostrelline/Mandarin/MandarinG2P.hpp"
#include "platform/foundation/Text.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MandarinTestData.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

MandarinPinyinDict smallDict() {
    return MandarinPinyinDict(
        {
            {"中国", {"zh\u014Dng", "gu\u00F3"}},
            {"银行", {"y\u00EDn", "h\u00E1ng"}},
        },
        {
            {U'中', {"zh\u014Dng"}},         {U'国', {"gu\u00F3"}},          {U'你', {"n\u01D0"}},
            {U'好', {"h\u01CEo", "h\u00E0o"}}, {U'花', {"hu\u0101"}},          {U'儿', {"\u00E9r"}},
            {U'不', {"b\u00F9"}},            {U'是', {"sh\u00EC"}},          {U'哟', {"y\u014D"}},
            {U'三', {"s\u0101n"}},           {U'空', {}},
        });
}

std::string failure(const MandarinG2P& g2p, const std::string& text) {
    try {
        g2p.phonemize(text);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        return error.text();
    }
    return "(no error)";
}

TEST(MandarinG2P, Phonemizes) {
    const MandarinG2P g2p(smallDict(), std::nullopt, nullptr);
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"中国", "ㄓ中1ㄍ我2"},
        {"你好", "ㄋㄧ2ㄏㄠ3"},                   // third-tone sandhi, default reading of 好
        {"你，好。", "ㄋㄧ3,ㄏㄠ3."},             // punctuation ends the sandhi run
        {"「你」", "\u201Cㄋㄧ3\u201D"},
        {"你 \t\n  好", "ㄋㄧ3 ㄏㄠ3"},
        {"  你好\u3000", "ㄋㄧ2ㄏㄠ3"},
        {"ok你", "okㄋㄧ3"},
        {"你3", "ㄋㄧ3ㄙㄢ1"},                     // the digit is spelled out first
        {"你龘空", "ㄋㄧ3龘空"},                    // no reading: copied
        {"花儿", "ㄏ穵ㄦ1"},
        {"不是", "ㄅㄨ2ㄕ十4"},
        {"中国银行", "ㄓ中1ㄍ我2阴2ㄏㄤ2"},
        {"你哟", "ㄋㄧ3"},                         // yo cannot be encoded: dropped
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;

    EXPECT_EQ(failure(g2p, ""), "(empty input)");
    EXPECT_EQ(failure(g2p, " \n\t "), "(empty input)");
    velmora::testsupport::LogCapture logs;
    EXPECT_EQ(failure(g2p, "哟"), "Mandarin G2P produced no phonemes for input '哟'");
    EXPECT_TRUE(logs.contains("Mandarin G2P dropped untranslatable syllable 'yo1'"));
}

TEST(MandarinG2P, SegmentsAndTargets) {
    const MandarinG2P g2p(smallDict(), std::nullopt, nullptr);
    const auto result = g2p.segment({"你", ",", "好", "中", "国"});
    ASSERT_EQ(result.segments.size(), 4u);
    EXPECT_EQ(result.segments[1].kind, MandarinG2P::Segment::Kind::punctuation);
    EXPECT_EQ(result.segments[3].hanziCount, 2u);
    EXPECT_EQ(result.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{.segmentIdx = 2, .charPos = 2}}));
    EXPECT_EQ(MandarinG2P::normalizeText(" 「a」、b\r\n\tc\u3000"), "\u201Ca\u201D,b c");
}

TEST(MandarinG2P, CustomLexicon) {
    MandarinG2P g2p(smallDict(), MandarinCustomLexicon::parse("中国 @ㄓㄨㄥ1ㄍㄨㄛ2\n好 hao3\n银 @ㄧㄣ2 hang2\n"));
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"中国", "ㄓㄨㄥ1ㄍㄨㄛ2"},            // before the dictionary's phrase
        {"龘中国", "龘ㄓㄨㄥ1ㄍㄨㄛ2"},        // after the characters no phrase covers
        {"你好", "ㄋㄧ2ㄏㄠ3"},               // lexicon syllables take part in sandhi
        {"银", "ㄧㄣ2ㄏㄤ2"},                 // bopomofo verbatim, then syllables
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
    g2p.setCustomLexicon(MandarinCustomLexicon::empty());
    EXPECT_EQ(g2p.phonemize("中国"), "ㄓ中1ㄍ我2");
}

TEST(MandarinG2P, PolyphoneModel) {
    velmora::testsupport::TemporaryDirectory dir;
    const MandarinPolyphoneCatalog catalog("好 ㄏㄠˇ\n好 ㄏㄠˋ\n");
    const MandarinBertTokenizer tokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}});
    const auto good = velmora::testsupport::writeG2pwModel(dir.path() / "g2pw.mlmodelc", 8, {0, 0}, {1, 0});
    const MandarinG2P overridden(smallDict(), std::nullopt,
                                 std::make_shared<MandarinG2pwModel>(coreml::MLModel::load(good), tokenizer, catalog, 8));
    // The override ends the syllable run: no sandhi on 你.
    EXPECT_EQ(overridden.phonemize("你好"), "ㄋㄧ3ㄏㄠ3");
    EXPECT_EQ(overridden.phonemize("中国"), "ㄓ中1ㄍ我2");

    const auto bad = velmora::testsupport::writeG2pwModel(dir.path() / "bad.mlmodelc", 8, {0, 0}, {1, 0}, "scores");
    const MandarinG2P failing(smallDict(), std::nullopt,
                              std::make_shared<MandarinG2pwModel>(coreml::MLModel::load(bad), tokenizer, catalog, 8));
    velmora::testsupport::LogCapture logs;
    EXPECT_EQ(failing.phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_EQ(logs.count("g2pW disambiguation failed (g2pW model output 'logits' is missing) \u2014 falling back to dict pick"),
              1u);
}

TEST(MandarinG2P, SegmenterInTheRuns) {
    MandarinJiebaHmmTables::Row start{-0.5, -1e9, -1e9, -0.9};
    std::array<MandarinJiebaHmmTables::Row, 4> trans{};
    for (auto& row : trans) row = {-1, -1, -1, -1};
    MandarinPinyinDict dict({{"你好", {"n\u01D0", "h\u01CEo"}}}, {{U'你', {"n\u01D0"}}, {U'好', {"h\u01CEo"}}});
    const MandarinG2P g2p(std::move(dict), MandarinJiebaHmm(MandarinJiebaHmmTables(start, trans, {})), nullptr);
    // A phrase found at a character is taken before any run forms.
    EXPECT_EQ(g2p.phonemize("你好你"), "ㄋㄧ2ㄏㄠ2ㄋㄧ3");
    // The run 好你 goes through the segmenter as one word, read character by character.
    EXPECT_EQ(g2p.phonemize("好你"), "ㄏㄠ2ㄋㄧ3");
    EXPECT_TRUE(g2p.jiebaHmm().has_value());
}

// Readings of numbers, dates and words whose syllables and tones depend on
// the characters and words they come from.
MandarinPinyinDict readingsDict() {
    return MandarinPinyinDict(
        {
            {"然而", {"r\u00E1n", "\u00E9r"}},  {"木耳", {"m\u00F9", "\u011Br"}},
            {"女儿", {"n\u01DA", "\u00E9r"}},   {"哪儿", {"n\u01CE", "\u00E9r"}},
            {"儿子", {"\u00E9r", "zi"}},         {"统一", {"t\u01D2ng", "y\u012B"}},
        },
        {
            {U'一', {"y\u012B"}},  {U'二', {"\u00E8r"}},  {U'三', {"s\u0101n"}},  {U'四', {"s\u00EC"}},
            {U'五', {"w\u01D4"}},  {U'零', {"l\u00EDng"}}, {U'十', {"sh\u00ED"}},  {U'百', {"b\u01CEi"}},
            {U'年', {"ni\u00E1n"}}, {U'月', {"yu\u00E8"}},  {U'日', {"r\u00EC"}},   {U'号', {"h\u00E0o"}},
            {U'第', {"d\u00EC"}},   {U'个', {"g\u00E8"}},   {U'天', {"ti\u0101n"}}, {U'点', {"di\u01CEn"}},
            {U'而', {"\u00E9r"}},   {U'耳', {"\u011Br"}},   {U'尔', {"\u011Br"}},   {U'偶', {"\u01D2u"}},
            {U'花', {"hu\u0101"}},  {U'儿', {"\u00E9r"}},   {U'规', {"gu\u012B"}},  {U'划', {"hu\u00E0"}},
            {U'九', {"ji\u01D4"}},  {U'八', {"b\u0101"}},
        });
}

// "shi2 er4 hua1r" in the output notation: base, tone digit, r for a merged 儿.
std::string bopomofo(const std::string& syllables) {
    std::string out;
    for (const std::string& token : platform::text::split(syllables, " ")) {
        const bool erhua = token.back() == 'r';
        const std::string body = erhua ? token.substr(0, token.size() - 1) : token;
        out += MandarinBopomofoMap::encode(body.substr(0, body.size() - 1), body.back() - '0', erhua).value();
    }
    return out;
}

TEST(MandarinG2P, ErhuaOnlyForTheSuffix) {
    const MandarinG2P g2p(readingsDict(), std::nullopt, nullptr);
    const struct {
        const char* text;
        const char* syllables;
    } cases[] = {
        {"十二", "shi2 er4"},
        {"22", "er4 shi2 er4"},
        {"2024年3月5日", "er4 ling2 er4 si4 nian2 san1 yue4 wu3 ri4"},
        {"然而", "ran2 er2"},
        {"木耳", "mu4 er3"},
        {"偶尔", "ou2 er3"},
        {"女儿", "nv3 er2"},              // a word whose 儿 is a syllable of its own
        {"五儿子", "wu3 er2 zi5"},         // 儿 starting a word
        {"花儿", "hua1r"},                 // the suffix, alone after a syllable
        {"哪儿", "na3r"},                  // the suffix ending a word
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), bopomofo(c.syllables)) << c.text;
}

TEST(MandarinG2P, ToneOfYiByWordAndContext) {
    const MandarinG2P g2p(readingsDict(), std::nullopt, nullptr);
    const struct {
        const char* text;
        const char* syllables;
    } cases[] = {
        // Kept: dates, month and day names, digit by digit, ordinals, inside
        // numbers, before a decimal point, at the end of a word.
        {"一月一日", "yi1 yue4 yi1 ri4"},
        {"2021年", "er4 ling2 er4 yi1 nian2"},
        {"1998年", "yi1 jiu2 jiu3 ba1 nian2"},
        {"一号", "yi1 hao4"},
        {"第一天", "di4 yi1 tian1"},
        {"十一个", "shi2 yi1 ge4"},
        {"1.5", "yi1 dian2 wu3"},
        {"统一规划", "tong3 yi1 gui1 hua4"},
        // Changed: the count word, before hundreds, a day's count.
        {"一个", "yi2 ge4"},
        {"一天", "yi4 tian1"},
        {"100", "yi4 bai3"},
        {"一日", "yi2 ri4"},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), bopomofo(c.syllables)) << c.text;
}

TEST(MandarinG2P, LooksLikeHanzi) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {{"", false}, {"abc", false}, {"ひらがな", false}, {"\u3007", true}, {"abc中def", true},
                 {"\U00020000", true}, {"\u3400", true}, {"\uF900", true}};
    for (const auto& c : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace ostrelline
