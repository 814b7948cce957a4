/*
 * Checks a tokenizer that loads a JSON object of ids and pieces from disk, decodes ids into text
 * and gives access to the raw pieces. Each test writes its own vocabulary into a temporary
 * directory that the fixture creates beforehand and removes afterwards. The remaining tests cover
 * which member names count as ids and which kind of error a bad file raises.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;

class TokenizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name keeps the directories of this fixture's tests apart. It can be asked for
        // here because set-up already runs as part of the current test.
        dir_ = fs::temp_directory_path() /
               ("tokenizer-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& text, const std::string& name = "vocab.json") {
        fs::path path = dir_ / name;
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // its path is returned. Binary mode keeps line ends as they are. A second call with the
        // default name replaces the earlier file.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    Tokenizer standard() {
        return Tokenizer(write(R"({"0": "\u2581Hello", "1": "\u2581wor", "2": "ld", "3": ".",
            "4": "\u2581", "5": "\u2581a", "6": "b", "7": "x\n", "8": "<unk>"})"));
    }

    fs::path dir_;
};

struct DecodeCase {
    std::vector<int> ids;
    std::string expected;
};

TEST_F(TokenizerTest, DecodeRules) {
    const Tokenizer tokenizer = standard();
    // Pieces are joined, marks become spaces, and outer spaces are cut: ids 5, 4, 4, 6 give " a" +
    // " " + " " + "b", which ends as "a  b".
    const DecodeCase cases[] = {
        {{}, ""},
        {{0, 1, 2, 3}, "Hello world."},
        {{5, 99, 6}, "ab"},          // unknown id dropped without a mark
        {{4, 4, 4}, ""},             // boundary marks only: trimmed away
        {{5, 4, 4, 6}, "a  b"},      // inner runs of spaces stay
        {{5, 7}, "ax\n"},            // a trailing line feed is not trimmed
        {{8, 5}, "<unk> a"},         // special pieces are emitted verbatim
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer.decode(c.ids), c.expected);
    }
}

TEST_F(TokenizerTest, RawTokenKeepsTheBoundaryMark) {
    const Tokenizer tokenizer = standard();
    // Unlike decoding, this lookup neither replaces the mark nor trims, and an unknown id gives no
    // value instead of an empty string.
    EXPECT_EQ(tokenizer.rawToken(0), std::optional<std::string>("\xE2\x96\x81Hello"));
    EXPECT_EQ(tokenizer.piece(2), std::optional<std::string>("ld"));
    EXPECT_FALSE(tokenizer.rawToken(42).has_value());
    EXPECT_EQ(tokenizer.vocabulary().size(), 9u);
    EXPECT_EQ(tokenizer.vocab().size(), 9u);
}

TEST_F(TokenizerTest, MemberNameParsing) {
    const Tokenizer tokenizer(write(
        R"({"-3": "neg", "+4": "plus", "x7": "a", "7.0": "b", " 7": "c", "": "d", "0x10": "e",
            "99999999999999999999": "f", "012": "lead", "--1": "g", "+": "h"})"));
    // A name counts as an id when it is an optional single sign followed by decimal digits that
    // fit an int. Three of the eleven names pass, with "012" read as decimal 12; the name-keyed
    // table still holds all eleven.
    EXPECT_EQ(tokenizer.piece(-3), std::optional<std::string>("neg"));
    EXPECT_EQ(tokenizer.piece(4), std::optional<std::string>("plus"));
    EXPECT_EQ(tokenizer.piece(12), std::optional<std::string>("lead"));
    EXPECT_EQ(tokenizer.vocabulary().size(), 3u);
    EXPECT_EQ(tokenizer.vocab().size(), 11u);
    // None of "x7", "7.0" and " 7" may be read as 7, and "0x10" must not become 16.
    EXPECT_FALSE(tokenizer.piece(7).has_value());
    EXPECT_FALSE(tokenizer.piece(16).has_value());

    EXPECT_EQ(Tokenizer::parseTokenId("2147483647"), std::optional<int>(2147483647));
    // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
    // minus sign applies.
    EXPECT_EQ(Tokenizer::parseTokenId("-2147483648"), std::optional<int>(-2147483647 - 1));
    EXPECT_FALSE(Tokenizer::parseTokenId("2147483648").has_value());
    EXPECT_FALSE(Tokenizer::parseTokenId("1 ").has_value());
}

TEST_F(TokenizerTest, UnusableNamesGiveAnEmptyVocabulary) {
    const Tokenizer tokenizer(write(R"({"a": "x", "b": "y"})"));
    // Names that are no ids are skipped and raise no error, so loading succeeds and decoding finds
    // nothing.
    EXPECT_TRUE(tokenizer.idToToken().empty());
    EXPECT_EQ(tokenizer.decode({0, 1}), "");
}

TEST_F(TokenizerTest, BadFilesAreRefused) {
    EXPECT_THROW(Tokenizer(dir_ / "missing.json"), platform::PlatformError);
    // The kinds of error differ by stage: broken JSON fails in the parser, while a well-formed
    // array or a piece that is not a string is refused by the tokenizer. One bad piece among good
    // ones is enough.
    EXPECT_THROW(Tokenizer(write("{\"0\": ")), platform::json::JsonError);
    EXPECT_THROW(Tokenizer(write("\"piece\"")), platform::Error);
    EXPECT_THROW(Tokenizer(write(R"(["a", "b"])")), TokenizerError);
    EXPECT_THROW(Tokenizer(write(R"({"0": "a", "1": 2})")), TokenizerError);
    EXPECT_THROW(Tokenizer(write(R"({"0": null})")), TokenizerError);
    // Braces are needed: with parentheses, this statement would declare a new variable named dir_
    // instead of opening the directory.
    EXPECT_THROW(Tokenizer{dir_}, platform::PlatformError);
    // The throw itself is asserted above; this second attempt only reads the path that the error
    // carries.
    try {
        Tokenizer(dir_ / "missing.json");
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.filePath(), std::optional<std::string>((dir_ / "missing.json").string()));
    }
}

}  // namespace
}  // namespace ostrelline
