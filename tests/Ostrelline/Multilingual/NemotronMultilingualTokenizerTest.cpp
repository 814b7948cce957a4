// Decoding with language tags: the first tag names the language, tags never
// reach the text, and the tag id of a language is found by its piece.
#include "Ostrelline/Multilingual/NemotronMultilingualTokenizer.hpp"

#include <gtest/gtest.h>

#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::TemporaryDirectory;

class MultilingualTokenizerTest : public ::testing::Test {
protected:
    MultilingualTokenizerTest()
        : tokenizer(directory.write("tokenizer.json",
                                    "{\"5\": \"<en>\", \"6\": \"<de>\", \"7\": \"en\", \"8\": \"<>\", "
                                    "\"10\": \"\xE2\x96\x81Hello\", \"11\": \"\xE2\x96\x81world\", \"12\": \"!\", "
                                    "\"13\": \"a  \", \"14\": \" b\"}"),
                    {5, 6, 7, 8, 9}) {}
    TemporaryDirectory directory{"multilingual-tokenizer"};
    NemotronMultilingualTokenizer tokenizer;
};

TEST_F(MultilingualTokenizerTest, DecodesWithoutTagsAndReportsTheFirst) {
    using D = NemotronMultilingualDecoded;
    const struct {
        std::vector<int> ids;
        D expected;
    } cases[] = {
        {{5, 10, 11, 12}, D{"Hello world!", "en"}},
        {{10, 6, 11, 5}, D{"Hello world", "de"}},
        {{10, 11}, D{"Hello world", std::nullopt}},
        {{}, D{"", std::nullopt}},
        {{9, 10, 6}, D{"Hello", "de"}},  // a tag without a piece leaves the language to a later one
        {{7, 10}, D{"Hello", "en"}},     // a piece without brackets is the language as it is
        {{8, 10}, D{"Hello", ""}},
        {{13, 14}, D{"a b", std::nullopt}},
    };
    for (const auto& row : cases) EXPECT_EQ(tokenizer.decode(row.ids), row.expected) << row.expected.text;
}

TEST_F(MultilingualTokenizerTest, PiecesAndTagLookup) {
    EXPECT_EQ(tokenizer.rawToken(5), "<en>");
    EXPECT_EQ(tokenizer.rawToken(99), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("en"), 5);
    EXPECT_EQ(tokenizer.langTagTokenId("de"), 6);
    EXPECT_EQ(tokenizer.langTagTokenId("EN"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("fr"), std::nullopt);
    EXPECT_ANY_THROW(NemotronMultilingualTokenizer(directory.path() / "missing.json", {}));
}

}  // namespace
}  // namespace ostrelline
