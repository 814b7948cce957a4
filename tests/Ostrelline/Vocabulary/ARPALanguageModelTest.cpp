/*
 * Checks how ARPA text becomes unigram and bigram tables and how words are scored from them. The
 * load tests write a small file through the fixture, load it and compare the tables, and some also
 * the warnings captured while loading. The files hold base-10 logarithms and the model natural
 * ones, so most expected values are the file's number times ln10. Scoring uses a known pair
 * directly and otherwise adds the history's back-off to the word's unigram.
 */
#include "Ostrelline/Vocabulary/ARPALanguageModel.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;

class ARPALanguageModelTest : public ::testing::Test {
protected:
    // Uses one file name, so a second call in a test replaces the first file; models loaded
    // earlier are already in memory.
    fs::path write(const std::string& contents) { return directory_.write("model.arpa", contents); }

    std::vector<std::string> warnings() const { return logs_.messages("ARPALanguageModel"); }

    velmora::testsupport::TemporaryDirectory directory_{"arpa-test"};
    velmora::testsupport::LogCapture logs_;
};

constexpr float ln10 = ARPALanguageModel::log10ToNat;

// Mixes tab-separated and blank-separated lines, with and without back-off, as one file may
// contain them.
TEST_F(ARPALanguageModelTest, ReadsTheLayoutOfARPAWriters) {
    const auto model = ARPALanguageModel::load(write(
        "\\data\\\n"
        "ngram 1=4\n"
        "ngram 2=3\n"
        "ngram 3=1\n"
        "\n"
        "\\1-grams:\n"
        "-1.0\thello\t-0.5\n"
        "-2.0\tworld\n"
        "-0.7\t<s>\t-0.3\n"
        "-1.5 there -0.25\n"
        "\n"
        "\\2-grams:\n"
        "-0.3\thello world\t-0.1\n"
        "-0.4\t<s> hello\n"
        "-0.2 hello there\n"
        "\n"
        "\\3-grams:\n"
        "-0.1\t<s> hello world\n"
        "\n"
        "\\end\\\n"));
    ASSERT_EQ(model.unigrams.size(), 4u);
    // Written as literals, these two pin the conversion factor itself; the checks through ln10
    // would still pass if the constant were wrong.
    EXPECT_EQ(model.unigrams.at("hello").logProb, -2.3025851f);
    EXPECT_EQ(model.unigrams.at("hello").backoff, -1.1512926f);
    // A line without a back-off field counts as back-off 0.
    EXPECT_EQ(model.unigrams.at("world").backoff, 0.0f);
    EXPECT_EQ(model.unigrams.at("there").logProb, -1.5f * ln10) << "blank-separated fields";
    EXPECT_EQ(model.unigrams.at("there").backoff, -0.25f * ln10);

    // The outer key is the history word, so three pairs make two entries: "hello" with two
    // followers and "<s>" with one.
    ASSERT_EQ(model.bigrams.size(), 2u);
    EXPECT_EQ(model.bigrams.at("hello").at("world").logProb, -0.3f * ln10);
    EXPECT_EQ(model.bigrams.at("hello").at("world").backoff, -0.1f * ln10);
    EXPECT_EQ(model.bigrams.at("<s>").at("hello").logProb, -0.4f * ln10);
    EXPECT_EQ(model.bigrams.at("hello").at("there").logProb, -0.2f * ln10);
    // The header, the counts and the 3-gram section must pass without a warning.
    EXPECT_TRUE(warnings().empty());

    // A known pair: its own probability, no back-off.
    EXPECT_EQ(model.score("world", "hello"), -0.3f * ln10);
    // An unknown pair: the history's back-off plus the unigram.
    EXPECT_EQ(model.score("hello", "world"), 0.0f + -1.0f * ln10);
    EXPECT_EQ(model.score("world", "hello") , model.bigrams.at("hello").at("world").logProb);
    // "<s> there" is not listed: the back-off of "<s>", -0.3, plus the unigram of "there", -1.5,
    // makes -1.8 in base 10.
    EXPECT_EQ(model.score("there", "<s>"), -0.3f * ln10 + -1.5f * ln10);
    // With no history there is no back-off to add.
    EXPECT_EQ(model.score("world", std::nullopt), -2.0f * ln10);
}

// With tabs between the words, the second tab field is the history and the third the word. The
// section also loads without a header in front of it.
TEST_F(ARPALanguageModelTest, ReadsOneWordPerTabField) {
    const auto model = ARPALanguageModel::load(write(
        "\\2-grams:\n"
        "-0.3\ta\tb\n"
        "-0.6\ta\tc\t-0.2\n"
        "-0.3\tnew york\tcity\n"
        "-0.4\tnew york\tcity\t-0.1\n"));
    // Blanks inside a word field are part of the word.
    EXPECT_EQ(model.bigrams.at("new york").at("city").logProb, -0.4f * ln10);
    // The pair is listed twice and the later line wins, with both its probability and its
    // back-off.
    EXPECT_EQ(model.bigrams.at("new york").at("city").backoff, -0.1f * ln10);
    EXPECT_FALSE(model.bigrams.contains("new"));
    EXPECT_EQ(model.bigrams.at("a").at("b").logProb, -0.3f * ln10);
    EXPECT_EQ(model.bigrams.at("a").at("b").backoff, 0.0f);
    EXPECT_EQ(model.bigrams.at("a").at("c").backoff, -0.2f * ln10);
    EXPECT_EQ(model.score("b", "a"), -0.3f * ln10);
}

TEST_F(ARPALanguageModelTest, UnknownWordsScoreTheFloor) {
    ARPALanguageModel model;
    EXPECT_EQ(model.score("nothing", std::nullopt), -23.026f);
    model.unigrams["prev"] = {-1.0f, -1.0f};
    // The floor stands in for the missing unigram and the back-off is still added: -23.026 - 1.
    EXPECT_EQ(model.score("nothing", "prev"), -24.026f);
    // A history that is not in the unigrams adds nothing.
    EXPECT_EQ(model.score("nothing", "unknown"), -23.026f);
}

// Indentation and a carriage return are tolerated, and an unreadable back-off becomes 0 while the
// entry is kept. An unreadable probability drops the line with a warning, and a lone number is
// dropped without one.
TEST_F(ARPALanguageModelTest, MalformedAndIgnoredLines) {
    const auto model = ARPALanguageModel::load(write(
        "\\1-grams:\n"
        "   -1.0\tindented\r\n"
        "abc\tbad\n"
        "-1.0\n"
        "-1.0\tfine\tnot-a-number\n"
        "\\3-grams:\n"
        "-0.1\ta b c\n"
        "oops\ta b c\n"
        "\\end\\\n"
        "\\1-grams:\n"
        "-1.0\tlate\n"));
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_EQ(model.unigrams.at("indented").logProb, -1.0f * ln10);
    EXPECT_EQ(model.unigrams.at("fine").backoff, 0.0f);
    EXPECT_FALSE(model.unigrams.contains("late")) << "nothing after \\end\\ is read";
    // The second warning shows that 3-gram probabilities are still checked.
    EXPECT_EQ(warnings(), (std::vector<std::string>{"Skipping malformed ARPA line: abc\tbad",
                                                    "Skipping malformed ARPA line: oops\ta b c"}));
}

// Reading ends at the first line that is not valid UTF-8. Entries before it are kept and no error
// is thrown, so "after" is missing although its own line is well formed.
TEST_F(ARPALanguageModelTest, StopsAtInvalidUTF8AndAtTheEndOfFile) {
    const auto model = ARPALanguageModel::load(write(
        "\\1-grams:\n"
        "-1.0\tbefore\n"
        "-1.0\tbad\xff\n"
        "-1.0\tafter"));
    EXPECT_EQ(model.unigrams.size(), 1u);
    EXPECT_TRUE(model.unigrams.contains("before"));

    const auto unterminated = ARPALanguageModel::load(write("\\1-grams:\n-1.0\tlast"));
    EXPECT_TRUE(unterminated.unigrams.contains("last")) << "the last line needs no line feed";
}

// The file is close to 289,000 bytes long. A line cut or lost where two reads meet would change
// the number of entries.
TEST_F(ARPALanguageModelTest, ReadsLinesAcrossChunks) {
    std::string contents = "\\1-grams:\n";
    for (int i = 0; i < 20000; ++i) contents += "-1.0\tword" + std::to_string(i) + "\n";
    const auto model = ARPALanguageModel::load(write(contents));
    EXPECT_EQ(model.unigrams.size(), 20000u);
    EXPECT_TRUE(model.unigrams.contains("word19999"));
}

TEST_F(ARPALanguageModelTest, MissingFileCannotBeOpened) {
    const fs::path missing = directory_.path() / "missing.arpa";
    try {
        ARPALanguageModel::load(missing);
        FAIL() << "expected ARPAError";
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.kind(), ARPAError::Kind::cannotOpen);
        EXPECT_EQ(error.description(), "Cannot open ARPA file: " + missing.string());
    }
    // On POSIX systems a directory can be opened for reading and fails later, at the read, so a
    // successful open alone does not prove there is a file.
    EXPECT_THROW(ARPALanguageModel::load(directory_.path()), ARPAError) << "a directory is no ARPA file";
}

}  // namespace
}  // namespace ostrelline
