// The normalisation driver on a tiny test language: tag parsing, field
// orders and serialisation, joining, spacing, punctuation repair, and the
// rules that never let a text be deleted silently.
#include <gtest/gtest.h>

#include "fst_text_normalizer/Driver.hpp"
#include "fst_text_normalizer/Grammar.hpp"
#include "tests/fst_text_normalizer/TestGrammar.hpp"

namespace fst_text_normalizer {
namespace {

using testing::TestFst;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Grammar grammarOf(const Pairs& pairs) { return parseGrammar(TestFst::pairs(pairs).gzip()); }

// The serialisation of one name token, as the verbalizer sees it.
std::string nameToken(const std::string& value) { return " tokens { name: \"" + value + "\"  } "; }

Field text(const std::string& key, const std::string& value) { return {key, value}; }
Field group(const std::string& key, std::vector<Field> fields) { return {key, std::move(fields)}; }

TEST(TagParser, ReadsValuesGroupsAndTheOrderFlag) {
    TagParser parser(
        "tokens { name: \"say \"hi\"x\" } tokens { cardinal { integer: \"5\" preserve_order: true } } rest");
    const auto fields = parser.fields();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], group("tokens", {text("name", "say \"hi\"x")}));
    EXPECT_EQ(fields[1], group("tokens", {group("cardinal", {text("integer", "5"), Field{"preserve_order", OrderFlag{}}})}));
    // A key followed by neither ":" nor "{" opens a group where it stands.
    EXPECT_EQ(fields[2], group("rest", {}));
    EXPECT_TRUE(TagParser("\"quoted first\"").fields().empty());
    EXPECT_EQ(TagParser("k: \"unterminated").fields(), std::vector<Field>{text("k", "unterminated")});
    EXPECT_EQ(TagParser("k:").fields(), std::vector<Field>{text("k", "")});
}

TEST(TagParser, GroupsDeeperThanTheLimitAreUnparseable) {
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += "g { ";
    TagParser parser(deep);
    parser.fields();
    EXPECT_TRUE(parser.tooDeep());
    std::string shallow;
    for (int i = 0; i < 60; ++i) shallow += "g { ";
    TagParser fine(shallow);
    fine.fields();
    EXPECT_FALSE(fine.tooDeep());
}

TEST(DriverPermute, OrdersAndSerialisations) {
    const std::vector<Field> abc = {text("a", "1"), text("b", "2"), text("c", "3")};
    std::vector<std::string> orders;
    for (const auto& order : driver::perms(abc)) {
        std::string keys;
        for (const auto& f : order) keys += f.key;
        orders.push_back(keys);
    }
    EXPECT_EQ(orders, (std::vector<std::string>{"abc", "acb", "bac", "bca", "cab", "cba"}));

    // Values go in as they are, quotes included; a group's alternatives vary
    // inside each order of its parent.
    const std::vector<Field> token = {
        group("tokens", {group("money", {text("x", "a\"b"), text("y", "2")})})};
    EXPECT_EQ(driver::permute(token),
              (std::vector<std::string>{" tokens {  money { x: \"a\"b\" y: \"2\"  }  } ",
                                        " tokens {  money { y: \"2\" x: \"a\"b\"  }  } "}));

    // preserve_order fixes its own group only; the parent is still permuted.
    const std::vector<Field> nested = {
        text("p", "1"), group("g", {text("m", "2"), text("n", "3"), Field{"preserve_order", OrderFlag{}}})};
    EXPECT_EQ(driver::permute(nested),
              (std::vector<std::string>{"p: \"1\"  g { m: \"2\" n: \"3\" preserve_order: true  } ",
                                        " g { m: \"2\" n: \"3\" preserve_order: true  } p: \"1\" "}));
}

struct TinyLanguage {
    Grammar classify;
    Grammar verbalize;
};

TinyLanguage tiny(const Pairs& classify, const Pairs& verbalize) {
    return {grammarOf(classify), grammarOf(verbalize)};
}

TEST(DriverNormalize, JoinsSpacesAndPunctuation) {
    const auto lang = tiny(
        {{"x y", "tokens { name: \"A\" } tokens { name: \"B\" }"},
         {"a.", "tokens { name: \"A\" } tokens { name: \"P\" }"},
         {"x-y", "tokens { name: \"X\" } tokens { name: \"D\" } tokens { name: \"Y\" }"},
         {"x- y", "tokens { name: \"X\" } tokens { name: \"E\" }"},
         {"pad", "tokens { name: \"S\" } tokens { name: \"A\" } tokens { name: \"S\" }"},
         {"tab", "tokens { name: \"T\" }"}},
        {{nameToken("A"), "a"},
         {nameToken("B"), "b"},
         {nameToken("P"), "."},
         {nameToken("X"), "x"},
         {nameToken("Y"), "y"},
         {nameToken("D"), "-"},
         {nameToken("E"), "-y"},
         {nameToken("S"), "  "},
         {nameToken("T"), "a\t\tb  c"}});
    struct Case {
        const char* input;
        const char* separator;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{
             {"x y", " ", "a b"},
             {"x y", "", "ab"},
             {"a.", " ", "a."},        // " ." loses its space
             {"x-y", " ", "x-y"},      // x - y takes the input's spacing
             {"x- y", " ", "x- y"},    // x -y too
             {"pad", " ", "a"},        // runs of spaces collapse, ends trimmed
             {"tab", " ", "a\t\tb c"},  // other whitespace is kept
         }) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, nullptr, c.input, c.separator), c.expected);
    }
}

TEST(DriverNormalize, PostProcessReadsTheJoinedText) {
    const auto lang = tiny({{" x y ", "tokens { name: \"A\" } tokens { name: \"B\" }"}},
                           {{nameToken("A"), "a"}, {nameToken("B"), "b"}});
    const auto post = grammarOf({{"a b", "post"}});
    EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, &post, " x y ", " "), "post");
    const auto other = grammarOf({{" x y ", "never"}});
    EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, &other, " x y ", " "), "a b");
}

TEST(DriverNormalize, NothingIsDeletedSilently) {
    std::string deep = "tokens ";
    for (int i = 0; i < 70; ++i) deep += "{ g ";
    const auto lang = tiny({{"known", "tokens { name: \"A\" } tokens { name: \"Q\" }"},
                            {"quote", "\"not fields\""},
                            {"deep", deep}},
                           {{nameToken("A"), "a"}});
    // Rejected by classify: byte for byte, no collapsing or trimming.
    EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, nullptr, "  un  known ", " "), "  un  known ");
    // A token no serialisation verbalizes, an output that parses to nothing,
    // and one nested too deep all give the input back.
    EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, nullptr, "known", " "), "known");
    EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, nullptr, "quote", " "), "quote");
    EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, nullptr, "deep", " "), "deep");
    // With a post-process grammar the input given back goes through it (it
    // speaks what no class read), or stays as it was where it reads nothing.
    const auto post = grammarOf({{"known", "spoken"}, {"  un  known ", "spoken too"}});
    EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, &post, "known", " "), "spoken");
    EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, &post, "  un  known ", " "), "spoken too");
    EXPECT_EQ(driver::normalize(lang.classify, lang.verbalize, &post, "quote", " "), "quote");
}

TEST(DriverNormalize, AtMost5040SerialisationsPerToken) {
    auto tokenOf = [](int fields) {
        std::vector<Field> list;
        std::string tagged = "tokens { c { ";
        for (int i = 0; i < fields; ++i) {
            list.push_back(text("k" + std::to_string(i), std::to_string(i)));
            tagged += "k" + std::to_string(i) + ": \"" + std::to_string(i) + "\" ";
        }
        return std::make_pair(std::vector<Field>{group("tokens", {group("c", list)})}, tagged + "} }");
    };
    // Seven fields: the 5040th and last serialisation is still tried.
    const auto [seven, sevenTagged] = tokenOf(7);
    const auto sevenAll = driver::permute(seven);
    ASSERT_EQ(sevenAll.size(), 5040u);
    const auto lastTried = tiny({{"s", sevenTagged}}, {{sevenAll.back(), "ok"}});
    EXPECT_EQ(driver::normalize(lastTried.classify, lastTried.verbalize, nullptr, "s", " "), "ok");
    // Eight fields: the 5041st is not.
    const auto [eight, eightTagged] = tokenOf(8);
    const auto eightAll = driver::permute(eight);
    const auto beyond = tiny({{"s", eightTagged}}, {{eightAll[5040], "late"}});
    EXPECT_EQ(driver::normalize(beyond.classify, beyond.verbalize, nullptr, "s", " "), "s");
    const auto within = tiny({{"s", eightTagged}}, {{eightAll[5039], "in time"}});
    EXPECT_EQ(driver::normalize(within.classify, within.verbalize, nullptr, "s", " "), "in time");
}

TEST(PostProcessPunct, CopiesTheInputsSpacing) {
    struct Case {
        const char* input;
        const char* output;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{
             {"x-y", "x - y", "x-y"},
             {"x- y", "x -y", "x- y"},
             {"(a)", "( a )", "(a)"},
             {"a , b", "a, b", "a , b"},
             {"``q''", "\" q ''", "\"q''"},
             {"no marks", "no  marks", "no marks"},
             // The output's own hyphen inside a word stays where the input's mark stood apart.
             {"40 - 45", "quarante \u00e0 quarante-cinq", "quarante \u00e0 quarante-cinq"},
         }) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(post_process_punct(c.input, c.output), c.expected);
    }
}

}  // namespace
}  // namespace fst_text_normalizer
