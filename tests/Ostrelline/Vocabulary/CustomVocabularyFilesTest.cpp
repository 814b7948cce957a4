/*
 * Checks how vocabulary files become terms and how the CTC tokenizer is found and used. Text
 * written to a temporary directory goes through the JSON loader, the simple line format or the
 * detection that chooses between them, and the resulting terms, defaults, warnings and errors are
 * compared. The tokenizer tests change a folder step by step, from missing to unusable to valid,
 * so the order of their writes matters. The last one also follows the choice between the default
 * model folder and a folder passed by the caller.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"
#include "Ostrelline/Vocabulary/CtcTokenizer.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/Ostrelline/Vocabulary/RescorerFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using Aliases = std::optional<std::vector<std::string>>;

class CustomVocabularyFilesTest : public ::testing::Test {
protected:
    // Writing the same name again replaces the earlier content, which the loop over invalid files
    // depends on.
    std::filesystem::path write(const std::string& content, const std::string& name = "vocab.txt") {
        return temporary_.write(name, content);
    }
    velmora::testsupport::TemporaryDirectory temporary_{"vocabulary-files"};
};

// The raw string keeps its backslashes, so it is the JSON parser that decodes the tab and é
// escapes. Seven terms go in and six come out, because the term holding just a tab is empty once
// control characters are removed.
TEST_F(CustomVocabularyFilesTest, JSONTermsAreSanitisedAndClamped) {
    velmora::testsupport::LogCapture logs;
    const auto vocab = CustomVocabularyContext::load(write(R"({"terms": [
        {"text": "Tagliatelle", "minSimilarity": 1.7, "aliases": ["", "ok"], "weight": 2.5, "ctcTokenIds": [4, 5]},
        {"text": "Caf\u00e9", "minSimilarity": -0.2, "aliases": [""]},
        {"text": "New\tYork", "tokenIds": [1]},
        {"text": "B2-B4"},
        {"text": "Q&A"},
        {"text": "\t"},
        {"text": "  spaced  ", "unknown": true}
    ], "minSimilarity": 0.6})", "vocab.json"));
    ASSERT_EQ(vocab.terms.size(), 6u);
    // Similarities are clamped to the range 0 to 1: 1.7 becomes 1.0 here and -0.2 becomes 0.0 in
    // the next term.
    EXPECT_EQ(vocab.terms[0].minSimilarity, 1.0f);
    EXPECT_EQ(vocab.terms[0].aliases, (Aliases{{"ok"}}));
    EXPECT_EQ(vocab.terms[0].weight, 2.5f);
    EXPECT_EQ(vocab.terms[0].ctcTokenIds, (std::optional<std::vector<int>>{{4, 5}}));
    EXPECT_EQ(vocab.terms[1].text, "Caf\u00E9");
    EXPECT_EQ(vocab.terms[1].minSimilarity, 0.0f);
    // A list whose aliases are all empty strings ends up as no list rather than as an empty one.
    EXPECT_EQ(vocab.terms[1].aliases, std::nullopt);
    // The tab is deleted without a space in its place, and the lowercase form is derived from the
    // cleaned text.
    EXPECT_EQ(vocab.terms[2].text, "NewYork");
    EXPECT_EQ(vocab.terms[2].textLowercased, "newyork");
    EXPECT_EQ(vocab.terms[3].text, "B2-B4");
    // Index 5 is the seventh entry of the file, since the tab term was dropped. JSON text keeps
    // its outer spaces, unlike text in the simple format, and the unknown key is ignored.
    EXPECT_EQ(vocab.terms[5].text, "  spaced  ");
    EXPECT_EQ(vocab.terms[5].minSimilarity, std::nullopt);
    EXPECT_FLOAT_EQ(vocab.minSimilarity, 0.6f);
    EXPECT_FLOAT_EQ(vocab.alpha, 0.5f);
    EXPECT_EQ(vocab.minTermLength, 3);

    // Messages follow file order and quote the text as it stood before cleaning. Several warnings
    // for one term are joined by a comma, while a term that ends up empty gets a second message of
    // its own.
    const auto messages = logs.messages("CustomVocabulary");
    const std::vector<std::string> expected{
        "Term 'Caf\u00E9': contains diacritics - consider adding ASCII alias",
        "Term 'New\tYork': contains control characters",
        "Term 'B2-B4': contains numbers, contains unusual characters",
        "Term 'Q&A': contains unusual characters",
        "Term '\t': contains control characters",
        "Term '\t' is empty after sanitization, skipping",
    };
    EXPECT_EQ(messages, expected);
}

TEST_F(CustomVocabularyFilesTest, JSONDefaultsAndDecodingErrors) {
    const auto empty = CustomVocabularyContext::load(write(R"({"terms": []})", "empty.json"));
    EXPECT_TRUE(empty.terms.empty());
    EXPECT_FLOAT_EQ(empty.minCtcScore, -12.0f);
    EXPECT_FLOAT_EQ(empty.minSimilarity, 0.52f);
    EXPECT_FLOAT_EQ(empty.minCombinedConfidence, 0.54f);
    // One case per kind of failure: no terms key, malformed JSON, a term without text, text of the
    // wrong type, and a fraction where an integer is needed.
    const char* const invalid[] = {"{}", "not json", R"({"terms": [{"weight": 1}]})",
                                   R"({"terms": [{"text": 5}]})", R"({"terms": [], "minTermLength": 2.5})"};
    for (const auto* content : invalid) {
        EXPECT_THROW(CustomVocabularyContext::load(write(content, "bad.json")), platform::json::JsonError) << content;
    }
    // A file that cannot be read is reported as a platform error, not as a JSON error.
    EXPECT_THROW(CustomVocabularyContext::load(temporary_.path() / "missing.json"), platform::PlatformError);
}

TEST_F(CustomVocabularyFilesTest, JSONRoundTrip) {
    CustomVocabularyConfig config;
    config.terms.emplace_back("Pixl", 1.5f, std::vector<std::string>{"pixel"}, std::vector<int>{1}, std::nullopt, 0.7f);
    config.terms.emplace_back("Oregano");
    config.minTermLength = 4;
    const auto text = config.toJSON();
    // Unset fields are left out instead of written as null, so Oregano has just its text. The
    // float 0.7f must print as 0.7 and not as the longer decimal it would have once widened to
    // double.
    EXPECT_EQ(text, R"({"terms":[{"text":"Pixl","weight":1.5,"aliases":["pixel"],"tokenIds":[1],)"
                    R"("minSimilarity":0.7},{"text":"Oregano"}],"minTermLength":4})");
    EXPECT_EQ(CustomVocabularyConfig::fromJSON(text), config);
}

// The input also separates lines with U+2028 and U+0085. The comment, the blank line and ":b",
// which has no term before its colon, yield nothing, leaving Tagliatelle, a, c, f and plain.
TEST_F(CustomVocabularyFilesTest, SimpleFormat) {
    const auto vocab = CustomVocabularyContext::loadFromSimpleFormat(write(
        "# comment\n\n  Tagliatelle: taliatelle, talia telle  \r\na:\n:b\nc: d, , e\u2028f: g: h\u0085  plain  \n"));
    ASSERT_EQ(vocab.terms.size(), 5u);
    EXPECT_EQ(vocab.terms[0].text, "Tagliatelle");
    EXPECT_EQ(vocab.terms[0].aliases, (Aliases{{"taliatelle", "talia telle"}}));
    // The simple format has no field for a weight, so its terms get 10.
    EXPECT_EQ(vocab.terms[0].weight, 10.0f);
    EXPECT_EQ(vocab.terms[1].text, "a");
    EXPECT_EQ(vocab.terms[1].aliases, std::nullopt);
    // The blank entry between the two commas is dropped.
    EXPECT_EQ(vocab.terms[2].aliases, (Aliases{{"d", "e"}}));
    EXPECT_EQ(vocab.terms[3].text, "f");
    // The line is split at its first colon; later colons stay in the alias.
    EXPECT_EQ(vocab.terms[3].aliases, (Aliases{{"g: h"}}));
    EXPECT_EQ(vocab.terms[4].text, "plain");
    EXPECT_FLOAT_EQ(vocab.minSimilarity, 0.52f);

    // The bytes FF and FE are not valid UTF-8, so the file is rejected.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(write("bad \xFF\xFE")), platform::PlatformError);
}

TEST_F(CustomVocabularyFilesTest, FormatDetection) {
    // Whitespace before the opening brace does not hide the JSON. The missing weight proves the
    // choice, because the simple format would have set it to 10.
    EXPECT_EQ(CustomVocabularyContext::loadVocabularyFile(write(" \n\t{\"terms\": [{\"text\": \"Pixl\"}]}"))
                  .terms[0]
                  .weight,
              std::nullopt)
        << "read as JSON";
    const auto bom = CustomVocabularyContext::loadVocabularyFile(write("\xEF\xBB\xBF{\"terms\": []}"));
    ASSERT_EQ(bom.terms.size(), 1u) << "a byte-order mark means the simple format";
    EXPECT_EQ(bom.terms[0].weight, 10.0f);
    // An empty file is a valid vocabulary with no terms and the usual defaults, not an error.
    const auto empty = CustomVocabularyContext::loadVocabularyFile(write(""));
    EXPECT_TRUE(empty.terms.empty());
    EXPECT_EQ(empty.minTermLength, 3);
}

TEST_F(CustomVocabularyFilesTest, SanitisationWarnings) {
    // Each case gives the input, the cleaned text and the warnings in order. Cleaning removes the
    // newline but keeps U+200B, which is just reported as unusual. Apostrophes and hyphens pass
    // without a warning, whereas non-ASCII digits count both as numbers and as unusual.
    const struct {
        std::string text;
        std::string sanitized;
        std::vector<std::string> warnings;
    } cases[] = {
        {"Oregano", "Oregano", {}},
        {"it's e-mail", "it's e-mail", {}},
        {"a\u200Bb\nc d", "a\u200Bbc d", {"contains control characters", "contains unusual characters"}},
        {"na\u00EFve", "na\u00EFve", {"contains diacritics - consider adding ASCII alias"}},
        {"\u0661\u0662", "\u0661\u0662", {"contains numbers", "contains unusual characters"}},
    };
    for (const auto& c : cases) {
        const auto [sanitized, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(c.text);
        EXPECT_EQ(sanitized, c.sanitized) << c.text;
        EXPECT_EQ(warnings, c.warnings) << c.text;
    }
}

TEST(CtcTokenizerTest, LoadsAndEncodes) {
    velmora::testsupport::TemporaryDirectory directory("ctc-tokenizer");
    // FAIL leaves the test at once, so a load that wrongly succeeds cannot slip past the checks in
    // the handler.
    try {
        CtcTokenizer::load(directory.path());
        FAIL() << "expected tokenizerNotFound";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        EXPECT_EQ(error.description(), "tokenizer.json not found at " + directory.path().string());
    }
    // The file now exists but names a model type the tokenizer does not accept, so the error kind
    // changes from not found to failed initialisation.
    directory.write("tokenizer.json", R"({"model": {"type": "WordPiece", "vocab": {}}})");
    try {
        CtcTokenizer::load(directory.path());
        FAIL() << "expected initializationFailed";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::initializationFailed);
        EXPECT_TRUE(error.description().starts_with("Failed to initialize HuggingFace tokenizer: "));
    }
    directory.write("tokenizer.json", R"({"model": {"type": "BPE", "vocab": {"<unk>": 0, "▁": 1, "a": 2, "▁a": 3},
                                          "merges": ["▁ a"]}})");
    const auto tokenizer = CtcTokenizer::load(directory.path());
    // With the boundary marker in front, ▁ and a merge into ▁a, id 3. Without it the bare letter
    // stays id 2, and the variants list the marked form first.
    EXPECT_EQ(tokenizer->encode("a"), (std::vector<int>{3}));
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("a"), (std::vector<int>{2}));
    EXPECT_EQ(tokenizer->encodeVariants("a"), (std::vector<std::vector<int>>{{3}, {2}}));
    EXPECT_EQ(CtcTokenizer::Error::missingFile("vocab.json", "/m").description(), "Missing required file 'vocab.json' in /m");
}

TEST(CtcTokenizerTest, TheDefaultFolderLivesUnderApplicationSupport) {
    velmora::testsupport::TemporaryDirectory support("application-support");
    // Set before the first lookup, so that the default folder resolves inside the temporary
    // directory.
    const velmora::testsupport::ScopedEnv dataHome("XDG_DATA_HOME", support.path().string());
    const auto folder = support.path() / "Ostrelline" / "Models" / "parakeet-ctc-110m-coreml";
    EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(), folder);

    // Returns the message of a not-found error, or nullopt when the body succeeds, so an
    // unexpected success fails the comparison with the expected text.
    auto notFound = [](const std::function<void()>& body) -> std::optional<std::string> {
        try {
            body();
        } catch (const CtcTokenizer::Error& error) {
            EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
            return error.description();
        }
        return std::nullopt;
    };
    const auto spotter = rescorertest::spotter();
    const auto vocabulary = rescorertest::vocabulary({rescorertest::term("Tagliatelle", {15, 16})});
    EXPECT_EQ(notFound([] { CtcTokenizer::load(); }), "tokenizer.json not found at " + folder.string());
    EXPECT_EQ(notFound([&] { VocabularyRescorer::create(spotter, vocabulary, rescorertest::config(), std::nullopt); }),
              "tokenizer.json not found at " + folder.string());

    std::filesystem::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tokenizer reads it.
    std::ofstream(folder / "tokenizer.json") << rescorertest::tokenizerJSON();
    EXPECT_EQ(CtcTokenizer::load()->encode("tally a tell"), (std::vector<int>{11, 12, 14}));
    const auto byDefault = VocabularyRescorer::create(spotter, vocabulary, rescorertest::config(), std::nullopt);
    ASSERT_TRUE(byDefault.ctcTokenizer);
    EXPECT_EQ(byDefault.ctcTokenizer->encode("tell"), (std::vector<int>{14}));
    EXPECT_FALSE(byDefault.debugMode);
    EXPECT_EQ(byDefault.vocabulary.terms.size(), 1u);

    // A folder of the caller's wins over the default one.
    velmora::testsupport::TemporaryDirectory own("own-ctc-model");
    // The default folder holds a valid tokenizer by now, yet the error names the caller's folder:
    // there is no falling back.
    EXPECT_EQ(notFound([&] { VocabularyRescorer::create(spotter, vocabulary, rescorertest::config(), own.path()); }),
              "tokenizer.json not found at " + own.path().string());
    own.write("tokenizer.json", R"({"model": {"type": "BPE", "vocab": {"<unk>": 0, "▁": 1, "a": 2, "▁a": 3},
                                    "merges": ["▁ a"]}})");
    // Id 3 proves which folder was read, since the tokenizer in the default folder would encode
    // "a" as 12.
    EXPECT_EQ(VocabularyRescorer::create(spotter, vocabulary, rescorertest::config(), own.path()).ctcTokenizer->encode("a"),
              (std::vector<int>{3}));

    // Without any Application Support directory the default folder has no place; on Linux the XDG
    // data directory always gives one, so only the error's text is left to check.
    EXPECT_EQ(CtcTokenizer::Error::applicationSupportNotFound().description(), "Application Support directory not found");
}

}  // namespace
}  // namespace ostrelline
