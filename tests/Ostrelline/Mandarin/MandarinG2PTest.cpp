// The Mandarin pipeline on a small dictionary: punctuation, literals, the user lexicon, g2pW overrides and failures.
#include <gtest/gtest.h>

#include <limits>
#include <map>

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
    // A pipeline whose model picks the label the bias favours.
    const auto withModel = [&](const char* name, const std::vector<double>& bias, const std::string& output = "logits") {
        const auto path = velmora::testsupport::writeG2pwModel(dir.path() / name, 8, {0, 0}, bias, output);
        return MandarinG2P(smallDict(), std::nullopt,
                           std::make_shared<MandarinG2pwModel>(coreml::MLModel::load(path), tokenizer, catalog, 8));
    };
    const MandarinG2P overridden = withModel("g2pw.mlmodelc", {1, 0});
    // The override stands in the run with its tone: its neighbours change by it.
    EXPECT_EQ(overridden.phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_EQ(overridden.phonemize("不好"), "ㄅㄨ4ㄏㄠ3");
    EXPECT_EQ(overridden.phonemize("中国"), "ㄓ中1ㄍ我2");
    const MandarinG2P hao = withModel("fourth.mlmodelc", {0, 1});
    EXPECT_EQ(hao.phonemize("不好"), "ㄅㄨ2ㄏㄠ4");
    EXPECT_EQ(hao.phonemize("你好"), "ㄋㄧ3ㄏㄠ4");
    EXPECT_EQ(hao.phonemize("好,不"), "ㄏㄠ4,ㄅㄨ4");

    const MandarinG2P failing = withModel("bad.mlmodelc", {1, 0}, "scores");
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
    // Characters outside the segmenter's table are words of their own, and
    // no phrase is looked up across them: 你好 reads character by character.
    EXPECT_EQ(g2p.phonemize("你好你"), "ㄋㄧ2ㄏㄠ2ㄋㄧ3");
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
            {"一个", {"y\u00ED", "g\u00E8"}},    {"同一", {"t\u00F3ng", "y\u012B"}},
            {"这一", {"zh\u00E8", "y\u012B"}},   {"小节", {"xi\u01CEo", "ji\u00E9"}},
            {"不一", {"b\u00F9", "y\u012B"}},    {"一样", {"y\u00ED", "y\u00E0ng"}},
            {"星期一", {"x\u012Bng", "q\u012B", "y\u012B"}}, {"一起", {"y\u00EC", "q\u01D0"}},
        },
        {
            {U'一', {"y\u012B"}},  {U'二', {"\u00E8r"}},  {U'三', {"s\u0101n"}},  {U'四', {"s\u00EC"}},
            {U'五', {"w\u01D4"}},  {U'零', {"l\u00EDng"}}, {U'十', {"sh\u00ED"}},  {U'百', {"b\u01CEi"}},
            {U'年', {"ni\u00E1n"}}, {U'月', {"yu\u00E8"}},  {U'日', {"r\u00EC"}},   {U'号', {"h\u00E0o"}},
            {U'第', {"d\u00EC"}},   {U'个', {"g\u00E8"}},   {U'天', {"ti\u0101n"}}, {U'点', {"di\u01CEn"}},
            {U'而', {"\u00E9r"}},   {U'耳', {"\u011Br"}},   {U'尔', {"\u011Br"}},   {U'偶', {"\u01D2u"}},
            {U'花', {"hu\u0101"}},  {U'儿', {"\u00E9r"}},   {U'规', {"gu\u012B"}},  {U'划', {"hu\u00E0"}},
            {U'九', {"ji\u01D4"}},  {U'八', {"b\u0101"}},   {U'不', {"b\u00F9"}},   {U'样', {"y\u00E0ng"}},
            {U'上', {"sh\u00E0ng"}}, {U'午', {"w\u01D4"}},  {U'依', {"y\u012B"}},   {U'赖', {"l\u00E0i"}},
            {U'部', {"b\u00F9"}},   {U'队', {"du\u00EC"}},   {U'是', {"sh\u00EC"}},  {U'好', {"h\u01CEo"}},
            {U'之', {"zh\u012B"}},  {U'分', {"f\u0113n"}},  {U'礼', {"l\u01D0"}},   {U'拜', {"b\u00E0i"}},
            {U'初', {"ch\u016B"}},  {U'去', {"q\u00F9"}},   {U'半', {"b\u00E0n"}},  {U'钟', {"zh\u014Dng"}},
            {U'两', {"li\u01CEng"}}, {U'看', {"k\u00E0n"}},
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

struct Reading {
    const char* text;
    const char* syllables;
};

void expectReadings(const MandarinG2P& g2p, const std::vector<Reading>& cases) {
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), bopomofo(c.syllables)) << c.text;
}

TEST(MandarinG2P, ErhuaOnlyForTheSuffix) {
    const MandarinG2P g2p(readingsDict(), std::nullopt, nullptr);
    const std::vector<Reading> cases = {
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
    expectReadings(g2p, cases);
}

TEST(MandarinG2P, ToneOfYiByWordAndContext) {
    const MandarinG2P g2p(readingsDict(), std::nullopt, nullptr);
    const std::vector<Reading> cases = {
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
    expectReadings(g2p, cases);
}

TEST(MandarinG2P, ToneOfYiAndBuAfterThePhrases) {
    const MandarinG2P g2p(readingsDict(), std::nullopt, nullptr);
    const std::vector<Reading> cases = {
        // Other characters read yi or bu keep their tones.
        {"依赖", "yi1 lai4"},
        {"部队", "bu4 dui4"},
        // A phrase's yí is decided again: after 第 the ordinal keeps yī.
        {"第一个", "di4 yi1 ge4"},
        // 一 ending a word that counts what follows takes the next syllable's tone.
        {"同一个", "tong2 yi2 ge4"},
        {"这一小节", "zhe4 yi4 xiao3 jie2"},
        {"不一样", "bu4 yi2 yang4"},
        // Unchanged: the phrases' own sandhi, 一 ending a word that is the
        // number (统一, 星期一) or ending the text, and 不 by the next tone.
        {"一个", "yi2 ge4"},
        {"一起", "yi4 qi3"},
        {"一样", "yi2 yang4"},
        {"星期一上午", "xing1 qi1 yi1 shang4 wu3"},
        {"不一", "bu4 yi1"},
        {"不是", "bu2 shi4"},
        {"不好", "bu4 hao3"},
    };
    expectReadings(g2p, cases);
}

TEST(MandarinG2P, ToneOfYiInWholesDaysClockTimesAndRepeatedVerbs) {
    const MandarinG2P g2p(readingsDict(), std::nullopt, nullptr);
    const std::vector<Reading> cases = {
        // Kept: one of a whole, days of the week and month, the hour.
        {"三分之一是", "san1 fen1 zhi1 yi1 shi4"},
        {"礼拜一上午", "li3 bai4 yi1 shang4 wu3"},
        {"初一去", "chu1 yi1 qu4"},
        {"一点半", "yi1 dian3 ban4"},
        {"1点钟", "yi1 dian3 zhong1"},
        // Changed: one or two counts; neutral between a verb said twice.
        {"一两天", "yi4 liang3 tian1"},
        {"看一看", "kan4 yi5 kan4"},
        // Unchanged: a little, a count said twice, a number's digits.
        {"一点", "yi4 dian3"},
        {"一天一天", "yi4 tian1 yi4 tian1"},
        {"十一", "shi2 yi1"},
    };
    expectReadings(g2p, cases);
}

TEST(MandarinG2P, PhrasesWithinTheSegmentersWords) {
    // Each character's states: B begins a word, E ends one, M is inside, S
    // stands alone; 明, 当 and 了 take either of two. 银 and 行 are not in the table.
    constexpr double no = -100;
    const std::map<std::string, std::string> states = {
        {"出", "S"}, {"声", "B"}, {"明", "BE"}, {"了", "ES"}, {"实", "B"}, {"际", "M"}, {"上", "E"}, {"相", "B"},
        {"当", "BE"}, {"的", "S"}, {"前", "E"}, {"值", "S"}, {"很", "S"}, {"不", "B"}, {"得", "E"},
    };
    std::unordered_map<std::string, MandarinJiebaHmmTables::Row> emit;
    for (const auto& [character, allowed] : states) {
        MandarinJiebaHmmTables::Row row{no, no, no, no};
        for (const char state : allowed) row[std::string_view("BMES").find(state)] = 0;
        emit[character] = row;
    }
    const double inf = std::numeric_limits<double>::infinity();
    const MandarinJiebaHmmTables::Row start{-0.5, -inf, -inf, -0.9};
    const std::array<MandarinJiebaHmmTables::Row, 4> trans{{{-inf, -2.0, -0.2, -inf},
                                                            {-inf, -1.0, -0.5, -inf},
                                                            {-0.6, -inf, -inf, -0.8},
                                                            {-0.7, -inf, -inf, -0.7}}};
    MandarinPinyinDict dict(
        {
            {"出声", {"ch\u016B", "sh\u0113ng"}}, {"声明", {"sh\u0113ng", "m\u00EDng"}},
            {"明了", {"m\u00EDng", "li\u01CEo"}}, {"实际", {"sh\u00ED", "j\u00EC"}},
            {"上相", {"sh\u00E0ng", "xi\u00E0ng"}}, {"相当", {"xi\u0101ng", "d\u0101ng"}},
            {"的当", {"d\u00ED", "d\u00E0ng"}},   {"当前", {"d\u0101ng", "qi\u00E1n"}},
            {"不得", {"b\u00F9", "d\u00E9"}},     {"不得了", {"b\u00F9", "d\u00E9", "li\u01CEo"}},
            {"银行", {"y\u00EDn", "h\u00E1ng"}},
        },
        {
            {U'出', {"ch\u016B"}}, {U'声', {"sh\u0113ng"}}, {U'明', {"m\u00EDng"}}, {U'了', {"le", "li\u01CEo"}},
            {U'实', {"sh\u00ED"}}, {U'际', {"j\u00EC"}},    {U'上', {"sh\u00E0ng"}}, {U'相', {"xi\u0101ng", "xi\u00E0ng"}},
            {U'当', {"d\u0101ng", "d\u00E0ng"}}, {U'的', {"de", "d\u00ED", "d\u00EC"}}, {U'前', {"qi\u00E1n"}},
            {U'值', {"zh\u00ED"}}, {U'很', {"h\u011Bn"}},   {U'不', {"b\u00F9"}},    {U'得', {"d\u00E9", "de"}},
            {U'银', {"y\u00EDn"}}, {U'行', {"x\u00EDng", "h\u00E1ng"}},
        });
    const MandarinG2P g2p(std::move(dict), MandarinJiebaHmm(MandarinJiebaHmmTables(start, trans, std::move(emit))), nullptr);
    const std::vector<Reading> cases = {
        // The segmenter's words 出|声明|了, 实际上|相当, 的|当前|值: no phrase
        // from inside one word into the next, nor from a word that is no phrase.
        {"出声明了", "chu1 sheng1 ming2 le5"},
        {"实际上相当", "shi2 ji4 shang4 xiang1 dang1"},
        {"的当前值", "de5 dang1 qian2 zhi2"},
        // A polyphone inside a word (很|明了), and phrases over whole words
        // that are phrases themselves or single characters: 不得|了, and 银|行
        // outside the segmenter's table.
        {"很明了", "hen3 ming2 liao3"},
        {"不得了", "bu4 de2 liao3"},
        {"银行", "yin2 hang2"},
    };
    expectReadings(g2p, cases);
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
