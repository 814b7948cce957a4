/*
 * Checks loading a tokenizer.json and turning text into ids by byte-pair merges. Each case writes
 * its JSON into a temporary folder and loads that folder. The encoding tests then compare ids,
 * covering merge order, added tokens, normalization and unknown pieces. The loading tests compare
 * the kind and text of the errors, and keep the tokenizer's own errors apart from those of the
 * JSON parser.
 */
#include "Ostrelline/Vocabulary/BpeTokenizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;

class BpeTokenizerTest : public ::testing::Test {
protected:
    // The file name is fixed because load() takes the folder and looks for this name in it; a new
    // write replaces the previous case.
    void write(const std::string& json) { temporary_.write("tokenizer.json", json); }

    std::shared_ptr<const BpeTokenizer> load(const std::string& json) {
        write(json);
        return BpeTokenizer::load(directory_);
    }

    // Catches the tokenizer's own error type alone. Another exception leaves the helper and fails
    // the test, so a parser error cannot pass for one of these.
    void expectError(const std::string& json, BpeTokenizer::Error::Kind kind, const std::string& description) {
        write(json);
        try {
            BpeTokenizer::load(directory_);
            FAIL() << "expected an error for " << json;
        } catch (const BpeTokenizer::Error& error) {
            EXPECT_EQ(error.kind(), kind) << json;
            EXPECT_EQ(error.description(), description) << json;
        }
    }

    velmora::testsupport::TemporaryDirectory temporary_{"bpe-test"};
    // Refers to the path of temporary_, so it must stay declared after it: members are initialized
    // in order of declaration.
    const fs::path& directory_ = temporary_.path();
};

// "▁" is U+2581.
const char* const kTokenizer = R"({
  "version": "1.0",
  "added_tokens": [
    {"id": 100, "content": "<unk>", "special": true},
    {"id": 101, "content": "lo"},
    {"content": "ignored"},
    {"id": 102}
  ],
  "model": {
    "type": "BPE",
    "vocab": {"<unk>": 0, "▁": 1, "h": 2, "e": 3, "l": 4, "o": 5, "▁h": 6, "ll": 7, "▁he": 8,
              "▁hell": 9, "lo": 10, "aa": 11, "a": 12, "é": 13, "▁é": 14, "i": 15},
    "merges": ["▁ h", "l l", "▁h e", "▁he ll", "a a", "nospace", "x ", " ", "▁ é", "l o"]
  }
})";

// The rule listed first merges first, wherever it applies. "hello" with a boundary goes ▁ h to ▁h,
// l l to ll, ▁h e to ▁he and ▁he ll to ▁hell, leaving o: ids 9 and 5. The rule "l o" stands last
// and finds its l already used.
TEST_F(BpeTokenizerTest, EncodesByMergeRank) {
    const auto tokenizer = load(kTokenizer);
    // Of the ten rules, "nospace", "x " and " " do not hold two pieces around a blank.
    EXPECT_EQ(tokenizer->merges().size(), 7u) << "malformed rules are skipped";
    // An added token needs both an id and a content, so two of the four entries are left out.
    EXPECT_EQ(tokenizer->addedTokens().size(), 2u);

    const struct {
        std::string text;
        bool boundary;
        std::vector<int> ids;
    } cases[] = {
        {"hello", true, {9, 5}},       // ▁hell o
        {"HELLO", true, {9, 5}},       // case-insensitive
        {"hello", false, {2, 3, 7, 5}},  // h e ll o
        {"", true, {}},                // no boundary piece for no text
        {"", false, {}},
        {"aaa", false, {11, 12}},      // the left pair of a run merges first
        {"lo", false, {101}},          // the added token wins over the vocabulary
        {"hz", false, {2, 100}},       // unknown pieces become the added <unk>
        {"hzz", false, {2, 100, 100}},   // one each, unless the file fuses them
        {"\u0130", false, {15, 100}},   // İ lower-cases to i + U+0307: two scalars, the mark unknown
        {"he he", false, {2, 3, 8}},   // the blank becomes ▁ and merges on
        {"\u00e9", true, {14}},          // precomposed é
        {"e\u0301", true, {14}},         // decomposed é, composed by NFKC
    };
    for (const auto& c : cases) {
        // The third argument puts the ▁ in front of the text. Without it "hello" has no ▁h to
        // build on and stays h e ll o.
        EXPECT_EQ(tokenizer->encode(c.text, false, c.boundary), c.ids) << "'" << c.text << "'";
        EXPECT_EQ(tokenizer->encode(c.text, true, c.boundary), c.ids) << "special tokens change nothing";
    }
}

// The text splits into a, b, x, y, ▁, a and %. Just "a" is known in most cases, which leaves a run
// of four unknown pieces and a single one. Fusing turns each run into one id. Where ▁ is in the
// vocabulary it ends the run after y, giving 5, 0, 1, 5, 0.
TEST_F(BpeTokenizerTest, UnknownPieces) {
    const struct {
        const char* name;
        std::string json;
        std::vector<int> ids;  // of "abxy a%"
    } cases[] = {
        {"no unk: 0", R"({"model": {"type": "BPE", "vocab": {"a": 5}, "merges": []}})", {5, 0, 0, 0, 0, 5, 0}},
        {"unk", R"({"model": {"type": "BPE", "vocab": {"a": 5, "<unk>": 3}, "merges": []}})", {5, 3, 3, 3, 3, 5, 3}},
        {"fused", R"({"model": {"type": "BPE", "vocab": {"a": 5, "<unk>": 3}, "merges": [], "fuse_unk": true}})",
         {5, 3, 5, 3}},
        {"not fused", R"({"model": {"type": "BPE", "vocab": {"a": 5, "<unk>": 3}, "merges": [], "fuse_unk": false}})",
         {5, 3, 3, 3, 3, 5, 3}},
        {"fused without unk",
         R"({"model": {"type": "BPE", "vocab": {"a": 5, "▁": 1}, "merges": [], "fuse_unk": true}})", {5, 0, 1, 5, 0}},
    };
    for (const auto& c : cases) {
        // The ids alone do not tell the cases apart, so the name is attached to a failure.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.json)->encode("abxy a%", false, false), c.ids);
    }
}

TEST_F(BpeTokenizerTest, LoadingErrors) {
    using Kind = BpeTokenizer::Error::Kind;
    // This check must come before the first write in this test, since it needs a folder that has
    // no tokenizer.json yet.
    try {
        BpeTokenizer::load(directory_);
        FAIL() << "expected fileNotFound";
    } catch (const BpeTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), Kind::fileNotFound);
        EXPECT_EQ(error.description(), "tokenizer.json not found at " + (directory_ / "tokenizer.json").string());
    }

    // A field of the wrong type is reported like an absent one: a number for the model, a string
    // or fraction as an id, or merges given as pairs and not as single strings. An id of 1.0 is
    // refused although its value is whole, and 2147483648 is one past the largest 32-bit integer.
    const struct {
        std::string json;
        Kind kind;
        std::string description;
    } cases[] = {
        {"[]", Kind::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {"{}", Kind::missingField, "Missing required field: model"},
        {R"({"model": 1})", Kind::missingField, "Missing required field: model"},
        {R"({"model": {"vocab": {}, "merges": []}})", Kind::missingField, "Missing required field: model.type"},
        {R"({"model": {"type": "WordPiece", "vocab": {}, "merges": []}})", Kind::unsupportedTokenizerType,
         "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", Kind::missingField, "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", Kind::missingField,
         "Missing required field: model.vocab"},
        // Ids past 32 bits, 2^64 - 1 among them (it does not wrap to -1), and fractions are no ids.
        {R"({"model": {"type": "BPE", "vocab": {"a": 18446744073709551615}, "merges": []}})", Kind::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 2147483648}, "merges": []}})", Kind::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1.0}, "merges": []}})", Kind::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", Kind::missingField,
         "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})", Kind::missingField,
         "Missing required field: model.merges"},
    };
    for (const auto& c : cases) expectError(c.json, c.kind, c.description);

    // Malformed or truncated JSON is the parser's own error.
    write(R"({"model": {"type": "BPE", "vocab": {"a": 1)");
    // This also accepts a class derived from platform::Error, so it cannot tell the parser's error
    // from a tokenizer error derived from that base.
    EXPECT_THROW(BpeTokenizer::load(directory_), platform::Error);
    // The second load makes that distinction: the more specific handler stands first and reports a
    // failure, while the general one accepts the error quietly.
    try {
        BpeTokenizer::load(directory_);
    } catch (const BpeTokenizer::Error&) {
        ADD_FAILURE() << "a parse failure is not the tokenizer's own error";
    } catch (const platform::Error&) {
    }
}

}  // namespace
}  // namespace ostrelline
