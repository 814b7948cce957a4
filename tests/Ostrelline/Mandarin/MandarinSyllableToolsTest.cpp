// Pinyin normalising, bopomofo encoding, erhua merging and both tone sandhi variants.
#include <gtest/gtest.h>

#include "Ostrelline/Mandarin/MandarinBopomofoMap.hpp"
#include "Ostrelline/Mandarin/MandarinPinyinNormalizer.hpp"
#include "Ostrelline/Mandarin/MandarinToneSandhi.hpp"

namespace ostrelline {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// Tone 5 is the neutral tone in these tables, and erhua is spelled out just where a merged
// syllable is expected.
Syllable syl(std::string base, int tone, bool erhua = false) { return {std::move(base), tone, erhua}; }

// Tone marks are accepted both precomposed and as a separate combining mark: "ha" + U+030C + "o"
// gives hao with tone 3. The umlaut letter becomes v, so U+01DA yields "nv" and 3. A syllable
// without a mark gets tone 5. Letter case is kept here ("MA" stays "MA"), unlike in
// parseDigitForm, which lowers it.
TEST(MandarinPinyin, NormalizeToneMarks) {
    const struct {
        const char* pinyin;
        Syllable expected;
    } cases[] = {
        {"n\u01DA", syl("nv", 3)},      {"l\u00FC", syl("lv", 5)},     {"ma", syl("ma", 5)},
        {"ha\u030Co", syl("hao", 3)},   {"zh\u014Dng", syl("zhong", 1)}, {"\u1E3F", syl("m", 2)},
        {"MA", syl("MA", 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinPinyinNormalizer::normalize(c.pinyin), c.expected) << c.pinyin;
    // Pins the table size, so adding or dropping an entry has to be matched by a change here.
    EXPECT_EQ(MandarinPinyinNormalizer::table().size(), 29u);
}

// A token parses when it is a base of plain letters followed by one ASCII digit from 1 to 5. "LV3"
// gives lv and 3, and an umlaut written as one character or as u + U+0308 also becomes v. A
// missing digit, a missing base, 0, 6, a full-width digit, a symbol or another accented letter
// gives nullopt instead of a guess.
TEST(MandarinPinyin, ParseDigitForm) {
    const struct {
        const char* token;
        std::optional<Syllable> expected;
    } cases[] = {
        {"zi4", syl("zi", 4)},          {"LV3", syl("lv", 3)},      {"l\u00FC3", syl("lv", 3)},
        {"lu\u03083", syl("lv", 3)},    {"Zhong1", syl("zhong", 1)}, {"ma5", syl("ma", 5)},
        {"zi0", std::nullopt},          {"zi6", std::nullopt},      {"zi", std::nullopt},
        {"4", std::nullopt},            {"", std::nullopt},         {"zi\uFF14", std::nullopt},
        {"n#3", std::nullopt},          {"z\u00E93", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.token), c.expected) << c.token;
}

TEST(MandarinBopomofo, Encode) {
    const struct {
        const char* base;
        int tone;
        bool erhua;
        std::optional<std::string> expected;
    } cases[] = {
        {"zhi", 4, false, "\u3113\u53414"},  {"zi", 3, false, "\u3117\u312D3"},  {"ju", 2, false, "\u3110\u31292"},
        {"yue", 4, false, "\u67084"},        {"gui", 4, false, "\u310D\u4E3A4"}, {"you", 3, false, "\u53C83"},
        {"er", 2, false, "\u31262"},         {"hua", 1, true, "\u310F\u7A75\u31261"},
        {"n", 2, false, "\u310B2"},          {"ma", 0, false, "\u3107\u311A"},   {"ri", 4, false, "\u3116\u53414"},
        {"ji", 1, false, "\u3110\u31271"},   {"qu", 1, false, "\u3111\u31291"},  {"dun", 4, false, "\u3109\u65874"},
        {"wu", 3, false, "\u31283"},         {"yi", 1, false, "\u31271"},        {"bo", 2, false, "\u3105\u311B2"},
        {"juan", 3, false, "\u3110\u51433"}, {"liu", 2, false, "\u310C\u53C82"},
        {"lue", 4, false, std::nullopt},     {"yo", 1, false, std::nullopt},     {"", 1, false, std::nullopt},
    };
    // Tone 0 adds no digit (ma gives two symbols), and erhua puts U+3126 before the digit, as in
    // hua with tone 1. A base that cannot be split into known parts, such as lue or yo, or an
    // empty one, gives nullopt and no partial text.
    for (const auto& c : cases) {
        EXPECT_EQ(MandarinBopomofoMap::encode(c.base, c.tone, c.erhua), c.expected) << c.base << c.tone;
    }
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
}

// A flagged er is folded into the syllable before it by setting that syllable's erhua mark. With
// nothing before it, or with a predecessor that is already marked, er stays as a syllable: ni er
// er becomes ni with erhua plus one er.
TEST(MandarinErhua, Merge) {
    const struct {
        std::vector<Syllable> input;
        // Runs parallel to input: the flag at index i says whether syllable i is the suffix er.
        std::vector<bool> suffix;
        std::vector<Syllable> expected;
        // Input indexes of the syllables that survive, so that data held in parallel can be
        // thinned out the same way. For a er b er the two suffixes at 1 and 3 go and {0, 2} stays.
        std::vector<std::size_t> kept;
    } cases[] = {
        {{}, {}, {}, {}},
        {{syl("er", 2)}, {true}, {syl("er", 2)}, {0}},
        {{syl("hua", 1), syl("er", 5)}, {false, true}, {syl("hua", 1, true)}, {0}},
        {{syl("ni", 3), syl("er", 2), syl("er", 5)}, {false, true, true}, {syl("ni", 3, true), syl("er", 5)}, {0, 2}},
        {{syl("a", 1), syl("er", 5), syl("b", 2), syl("er", 5)},
         {false, true, false, true},
         {syl("a", 1, true), syl("b", 2, true)},
         {0, 2}},
        // An er that is not the suffix (十二, 然而, 木耳) is a syllable of its own.
        {{syl("shi", 2), syl("er", 4)}, {false, false}, {syl("shi", 2), syl("er", 4)}, {0, 1}},
        {{syl("shi", 2), syl("er", 4), syl("hua", 1), syl("er", 2)},
         {false, false, false, true},
         {syl("shi", 2), syl("er", 4), syl("hua", 1, true)},
         {0, 1, 2}},
        // Flags shorter than the list mark nothing past their end.
        {{syl("hua", 1), syl("er", 5)}, {}, {syl("hua", 1), syl("er", 5)}, {0, 1}},
    };
    for (const auto& c : cases) {
        // merge changes its argument in place, so it works on a copy and the case table stays
        // constant.
        auto syllables = c.input;
        EXPECT_EQ(MandarinErhua::merge(syllables, c.suffix), c.kept);
        EXPECT_EQ(syllables, c.expected);
    }
}

// Reduces syllables to their tones. The sandhi tests compare just this list, so a change to a base
// or an erhua mark would not be noticed by them.
std::vector<int> tones(const std::vector<Syllable>& syllables) {
    std::vector<int> out;
    for (const auto& s : syllables) out.push_back(s.tone);
    return out;
}

// Without word boundaries the neighbours decide. bu becomes 2 before a fourth tone, yi becomes 2
// before a fourth tone and 4 before a first tone, and yi keeps 1 before a neutral one. In a run of
// third tones the last one stays: 3 3 3 3 becomes 2 2 2 3. A final syllable has nothing after it
// and keeps its tone.
TEST(MandarinToneSandhi, Plain) {
    const struct {
        std::vector<Syllable> input;
        std::vector<int> expected;
    } cases[] = {
        {{syl("bu", 4), syl("shi", 4)}, {2, 4}},
        {{syl("shi", 4), syl("bu", 4)}, {4, 4}},
        {{syl("yi", 1), syl("ge", 4)}, {2, 4}},
        {{syl("yi", 1), syl("tian", 1)}, {4, 1}},
        {{syl("yi", 1), syl("ge", 5)}, {1, 5}},
        {{syl("ni", 3), syl("hao", 3)}, {2, 3}},
        {{syl("a", 3), syl("b", 3), syl("c", 3), syl("d", 3)}, {2, 2, 2, 3}},
        {{syl("shi", 4), syl("bu", 4), syl("shi", 4)}, {4, 2, 4}},
        {{syl("ni", 3)}, {3}},
    };
    for (const auto& c : cases) {
        auto syllables = c.input;
        MandarinToneSandhi::apply(syllables);
        EXPECT_EQ(tones(syllables), c.expected);
    }
}

// Words are half-open syllable ranges, so {0, 2} covers syllables 0 and 1. The same shi bu shi
// that gives 4 2 4 under the plain rules gives 4 4 4 here.
TEST(MandarinToneSandhi, WordAware) {
    using Words = std::vector<MandarinToneSandhiPOS::Word>;
    const struct {
        std::vector<Syllable> input;
        Words words;
        // One tag per word. The tag matters for a yi that is a word of its own: with "m" it keeps
        // tone 1, with "d" it changes before tian to 4.
        std::vector<std::string> tags;
        std::vector<int> expected;
    } cases[] = {
        // A-not-A keeps bu 4.
        {{syl("shi", 4), syl("bu", 4), syl("shi", 4)}, {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, {4, 4, 4}},
        {{syl("bu", 4), syl("qu", 4)}, {{0, 1}, {1, 2}}, {"d", "v"}, {2, 4}},
        // 一 alone as a numeral keeps tone 1; inside a word it changes.
        {{syl("yi", 1), syl("ge", 4)}, {{0, 1}, {1, 2}}, {"m", "q"}, {1, 4}},
        {{syl("yi", 1), syl("ge", 4)}, {{0, 2}}, {"m"}, {2, 4}},
        {{syl("yi", 1), syl("tian", 1)}, {{0, 1}, {1, 2}}, {"d", "n"}, {4, 1}},
        // Third tones inside a word, then across the word boundary.
        {{syl("ni", 3), syl("hao", 3), syl("hen", 3)}, {{0, 2}, {2, 3}}, {"l", "d"}, {2, 2, 3}},
        // 一 ending a word of several syllables keeps tone 1 (统一).
        {{syl("tong", 3), syl("yi", 1), syl("gui", 1)}, {{0, 2}, {2, 3}}, {"v", "n"}, {3, 1, 1}},
        // Broken contracts leave everything as it is.
        {{syl("bu", 4), syl("qu", 4)}, {{0, 1}, {1, 2}}, {"d"}, {4, 4}},
        {{syl("bu", 4), syl("qu", 4)}, {{0, 3}}, {"d"}, {4, 4}},
        {{syl("bu", 4), syl("qu", 4)}, {}, {}, {4, 4}},
    };
    for (const auto& c : cases) {
        auto syllables = c.input;
        // The last three cases pass two words with one tag, a word ending at 3 for two syllables,
        // and no words at all. The tones must come back unchanged, with no partly applied rule.
        MandarinToneSandhiPOS::apply(syllables, c.words, c.tags);
        EXPECT_EQ(tones(syllables), c.expected);
    }
}

/// Syllables with the characters they are read from, each a word of its
/// own, and their tones after the word-aware rules.
struct CharacterCase {
    // Runs parallel to input, one character per syllable.
    std::vector<std::string> chars;
    std::vector<Syllable> input;
    std::vector<int> expected;
};

// Makes every character its own word, {k, k + 1}, and passes the characters along, so that the
// outcome rests on them and not on word grouping. One tag slot is supplied per word because apply
// leaves the tones alone when the counts differ.
void expectTonesByCharacter(const std::vector<CharacterCase>& cases) {
    for (const auto& c : cases) {
        auto syllables = c.input;
        std::vector<MandarinToneSandhiPOS::Word> words;
        for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(c.chars.size()); ++k) words.push_back({k, k + 1});
        MandarinToneSandhiPOS::apply(syllables, words, std::vector<std::string>(words.size()), c.chars);
        // The failure message reads the first two characters, so a case needs at least two.
        EXPECT_EQ(tones(syllables), c.expected) << c.chars[0] << c.chars[1];
    }
}

// Here 一 is read as a number, and keeps tone 1, after 第, 二 or 月, before 九, 月 or 号, and before 点
// when a digit follows. 一点五 gives 1 2 3, where 点 still changes before the third tone of 五, but 一点
// alone gives 4 3. Before 百 the ordinary change applies.
TEST(MandarinToneSandhi, YiByItsCharacters) {
    const std::vector<CharacterCase> cases = {
        {{"第", "一", "个"}, {syl("di", 4), syl("yi", 1), syl("ge", 4)}, {4, 1, 4}},
        {{"二", "一", "年"}, {syl("er", 4), syl("yi", 1), syl("nian", 2)}, {4, 1, 2}},
        {{"一", "九"}, {syl("yi", 1), syl("jiu", 3)}, {1, 3}},
        {{"一", "月"}, {syl("yi", 1), syl("yue", 4)}, {1, 4}},
        {{"月", "一", "日"}, {syl("yue", 4), syl("yi", 1), syl("ri", 4)}, {4, 1, 4}},
        {{"一", "号"}, {syl("yi", 1), syl("hao", 4)}, {1, 4}},
        {{"一", "点", "五"}, {syl("yi", 1), syl("dian", 3), syl("wu", 3)}, {1, 2, 3}},
        {{"一", "点"}, {syl("yi", 1), syl("dian", 3)}, {4, 3}},          // a little
        {{"一", "日"}, {syl("yi", 1), syl("ri", 4)}, {2, 4}},            // one day
        {{"一", "百"}, {syl("yi", 1), syl("bai", 3)}, {4, 3}},
        {{"一", "个"}, {syl("yi", 1), syl("ge", 4)}, {2, 4}},
    };
    expectTonesByCharacter(cases);
}

// The character decides whether a rule applies, so 依 and 部 keep their tones although they are read
// yi and bu. For 一 and 不 the incoming tone is worked out afresh from what follows, unless it is
// neutral. In 一不小 the incoming 不 has tone 2 but is settled as 4 before 小, and 一 then becomes 2
// before that 4; judged by the incoming 2 it would have become 4.
TEST(MandarinToneSandhi, OnlyYiAndBuByTheirCharacters) {
    const std::vector<CharacterCase> cases = {
        // Other characters read yi or bu.
        {{"依", "赖"}, {syl("yi", 1), syl("lai", 4)}, {1, 4}},
        {{"医", "院"}, {syl("yi", 1), syl("yuan", 4)}, {1, 4}},
        {{"伊", "朗"}, {syl("yi", 1), syl("lang", 3)}, {1, 3}},
        {{"部", "分"}, {syl("bu", 4), syl("fen", 4)}, {4, 4}},
        {{"步", "骤"}, {syl("bu", 4), syl("zhou", 4)}, {4, 4}},
        // 一 and 不 before each tone.
        {{"一", "天"}, {syl("yi", 1), syl("tian", 1)}, {4, 1}},
        {{"一", "年"}, {syl("yi", 1), syl("nian", 2)}, {4, 2}},
        {{"一", "起"}, {syl("yi", 1), syl("qi", 3)}, {4, 3}},
        {{"一", "样"}, {syl("yi", 1), syl("yang", 4)}, {2, 4}},
        {{"看", "一", "看"}, {syl("kan", 4), syl("yi", 5), syl("kan", 4)}, {4, 5, 4}},
        {{"不", "吃"}, {syl("bu", 4), syl("chi", 1)}, {4, 1}},
        {{"不", "来"}, {syl("bu", 4), syl("lai", 2)}, {4, 2}},
        {{"不", "好"}, {syl("bu", 4), syl("hao", 3)}, {4, 3}},
        {{"不", "是"}, {syl("bu", 4), syl("shi", 4)}, {2, 4}},
        {{"对", "不", "起"}, {syl("dui", 4), syl("bu", 5), syl("qi", 3)}, {4, 5, 3}},
        // A reading that already carries the change is decided again.
        {{"第", "一", "个"}, {syl("di", 4), syl("yi", 2), syl("ge", 4)}, {4, 1, 4}},
        {{"一", "天"}, {syl("yi", 4), syl("tian", 1)}, {4, 1}},
        {{"一", "年"}, {syl("yi", 2), syl("nian", 2)}, {4, 2}},
        {{"不", "好"}, {syl("bu", 2), syl("hao", 3)}, {4, 3}},
        {{"一", "不", "小"}, {syl("yi", 1), syl("bu", 2), syl("xiao", 3)}, {2, 4, 3}},
        {{"十", "一"}, {syl("shi", 2), syl("yi", 4)}, {2, 1}},
        // Unless a neutral tone follows, which hides the next syllable's own.
        {{"一", "个"}, {syl("yi", 2), syl("ge", 5)}, {2, 5}},
        {{"不", "是"}, {syl("bu", 2), syl("shi", 5)}, {2, 5}},
    };
    expectTonesByCharacter(cases);
}

}  // namespace
}  // namespace ostrelline
