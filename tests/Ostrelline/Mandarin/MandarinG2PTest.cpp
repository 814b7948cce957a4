// The Mandarin pipeline on a small dictionary: punctuation, literals, the user lexicon, g2pW overrides and failures.
#include <gtest/gtest.h>

#include "Ostrelline/Mandarin/MandarinG2P.hpp"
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
