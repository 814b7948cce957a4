// The polyphone model's tokenizer and catalogue, and disambiguation through a written g2pW model.
#include <gtest/gtest.h>

#include "Ostrelline/Mandarin/MandarinG2pwModel.hpp"
#include "tests/support/MandarinTestData.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::TemporaryDirectory;

// Ids follow the position of each line in the file, counted from 0. The LF and CRLF texts must
// give the same five tokens, so the carriage return is not part of a token and the newline after 中
// adds no sixth entry.
TEST(MandarinBertTokenizer, LoadsVocabulary) {
    TemporaryDirectory dir;
    for (const char* text : {"[PAD]\n[UNK]\n[CLS]\n[SEP]\n中\n", "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n中\r\n"}) {
        const auto tokenizer = MandarinBertTokenizer::load(dir.write("vocab.txt", text));
        EXPECT_EQ(tokenizer.padId(), 0);
        EXPECT_EQ(tokenizer.unkId(), 1);
        EXPECT_EQ(tokenizer.clsId(), 2);
        EXPECT_EQ(tokenizer.sepId(), 3);
        EXPECT_EQ(tokenizer.vocab().at("中"), 4);
        EXPECT_EQ(tokenizer.vocab().size(), 5u);
    }
    // Empty lines before the last one are tokens and keep the numbering.
    EXPECT_EQ(MandarinBertTokenizer::load(dir.write("gap.txt", "[PAD]\n\n[UNK]\n[CLS]\n[SEP]")).unkId(), 2);
    // The rows also fix which token is named when several are missing: an empty file lacks all
    // four special tokens, yet the message names '[CLS]'.
    const struct {
        const char* text;
        const char* message;
    } faults[] = {
        {"[PAD]\n[UNK]\n[CLS]\n", "BERT vocab is missing required special token '[SEP]'"},
        {"", "BERT vocab is missing required special token '[CLS]'"},
    };
    for (const auto& fault : faults) {
        try {
            MandarinBertTokenizer::load(dir.write("bad.txt", fault.text));
            ADD_FAILURE() << fault.message;
        } catch (const MandarinBertTokenizer::LoadError& error) {
            EXPECT_EQ(error.description(), fault.message);
        }
    }
    // This error is built directly because loading an empty file reports the missing '[CLS]'
    // instead, as the second fault above shows.
    EXPECT_EQ(MandarinBertTokenizer::LoadError::emptyVocab("/x/vocab.txt").description(),
              "BERT vocab at /x/vocab.txt is empty");
    // A file that cannot be read raises the platform's error, not LoadError, so a caller that
    // wants to handle both must catch both.
    EXPECT_THROW(MandarinBertTokenizer::load(dir.path() / "missing.txt"), platform::PlatformError);
}

TEST(MandarinBertTokenizer, Encodes) {
    // 国 is left out of the vocabulary on purpose, so it has to encode as [UNK], id 1.
    const MandarinBertTokenizer tokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"中", 4}});
    const std::vector<std::string> chars = {"中", "国", "中"};
    // The four lists are ids, attention mask, token types and the token position of each
    // character. Here [CLS] 中 国 中 [SEP] gives 2 4 1 4 3, three pads fill the length to 8 and carry
    // mask 0, and character i sits at position i + 1 because [CLS] comes first.
    EXPECT_EQ(tokenizer.encode(chars, 8), (MandarinBertTokenizer::Encoded{{2, 4, 1, 4, 3, 0, 0, 0},
                                                                          {1, 1, 1, 1, 1, 0, 0, 0},
                                                                          {0, 0, 0, 0, 0, 0, 0, 0},
                                                                          {1, 2, 3}}));
    // A length of 4 leaves two places between [CLS] and [SEP]. The third character is dropped and
    // the position list shrinks with it, so its size tells how many characters were kept.
    EXPECT_EQ(tokenizer.encode(chars, 4), (MandarinBertTokenizer::Encoded{{2, 4, 1, 3}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 2}}));
    // Both special tokens are kept even when the length cannot hold them, so the result has two
    // ids although one was asked for.
    EXPECT_EQ(tokenizer.encode(chars, 1), (MandarinBertTokenizer::Encoded{{2, 3}, {1, 1}, {0, 0}, {}}));
}

TEST(MandarinPolyphoneCatalog, Parses) {
    // The text mixes what the parser must accept: a comment, blank lines, both line endings, a tab
    // with spaces as separator, a repeated pair, and a last line of only spaces, one of them the
    // ideographic U+3000.
    const MandarinPolyphoneCatalog catalog(
        "# polyphones\r\n\r\n行 ㄒㄧㄥˊ\r\n行\t  ㄏㄤˊ\n长 ㄔㄤˊ\n长 ㄓㄤˇ\n行 ㄒㄧㄥˊ\n  \u3000\n");
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "长"}));
    // Labels are ordered by code point, not by their place in the file: ㄏ, ㄒ, ㄓ, ㄔ. An index into
    // this list is what candidates() returns, so a change of order would change the meaning of
    // each index.
    EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄤˇ", "ㄔㄤˊ"}));
    // Candidates keep the order of the file, so ㄒㄧㄥˊ (1) comes before ㄏㄤˊ (0), and the repeated
    // line for 行 adds no third entry.
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(*catalog.candidates("长"), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(catalog.candidates("中"), nullptr);
    EXPECT_EQ(catalog.charIndex().at("长"), 1u);
    EXPECT_EQ(catalog.bopomofoDigitForm(2), "ㄓㄤ3");
    // Four labels take the indexes 0 to 3, so 4 is the first one out of range and gives an empty
    // result instead of an exception.
    EXPECT_FALSE(catalog.bopomofo(4));

    // A good first line does not save the catalogue from a bad second one. In the last row the
    // byte A5 is a continuation byte with no lead byte, which makes the text invalid UTF-8.
    const struct {
        const char* text;
        const char* message;
    } faults[] = {
        {"行 ㄏㄤˊ\n行\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
        {"行行 ㄏㄤˊ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行行'"},
        {"行 ㄏㄤ\xa5ˊ\n", "POLYPHONIC_CHARS.txt parse error: text is not UTF-8"},
    };
    for (const auto& fault : faults) {
        try {
            MandarinPolyphoneCatalog catalogue(fault.text);
            ADD_FAILURE() << fault.message;
        } catch (const MandarinPolyphoneCatalog::LoadError& error) {
            EXPECT_EQ(error.description(), fault.message);
        }
    }

    // A label without a tone mark is first tone and gets a 1, but an empty label stays empty.
    const struct {
        const char* label;
        const char* digits;
    } tones[] = {{"ㄏㄤˊ", "ㄏㄤ2"}, {"ㄓㄤˇ", "ㄓㄤ3"}, {"ㄕˋ", "ㄕ4"}, {"ㄉㄜ˙", "ㄉㄜ5"}, {"ㄇㄚ", "ㄇㄚ1"}, {"", ""}};
    for (const auto& tone : tones) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(tone.label), tone.digits);
}

/// Counts the predictions it runs.
class CountingG2pwModel : public MandarinG2pwModel {
public:
    using MandarinG2pwModel::MandarinG2pwModel;
    int calls = 0;

protected:
    // Counts the call and then runs the real prediction, so the readings in the test still come
    // from the model while the counter shows how often it ran.
    std::vector<float> runOneUnlocked(const std::vector<int32_t>& inputIds, const std::vector<int32_t>& attentionMask,
                                      const std::vector<int32_t>& tokenTypeIds, std::size_t targetPosition) override {
        ++calls;
        return MandarinG2pwModel::runOneUnlocked(inputIds, attentionMask, tokenTypeIds, targetPosition);
    }
};

TEST(MandarinG2pwModel, DisambiguatesThroughTheRuntime) {
    TemporaryDirectory dir;
    // Labels ㄏㄤˊ 0, ㄒㄧㄥˊ 1, ㄓㄤˇ 2, ㄔㄤˊ 3: 行 reads ㄒㄧㄥˊ up to token
    // position 1 and ㄏㄤˊ after it; 长 always ㄓㄤˇ.
    const auto path = velmora::testsupport::writeG2pwModel(dir.path() / "g2pw.mlmodelc", 8, {1, -1, 0, 0}, {0, 3, 2, 1});
    MandarinPolyphoneCatalog catalog("行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n长 ㄔㄤˊ\n长 ㄓㄤˇ\n");
    // With only the special tokens in the vocabulary, every character encodes as [UNK]. The ids
    // cannot tell 行 from 长, so the readings differ only through token position and the catalogue's
    // candidates.
    MandarinBertTokenizer tokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}});
    CountingG2pwModel model(coreml::MLModel::load(path), tokenizer, catalog, 8);

    const std::vector<std::string> chars = {"行", "行", "中", "长", "行", "行", "行", "行"};
    // Readings fit scores of slope times token position plus offset. For 行 at position 1, label 0
    // scores 1 and label 1 scores 2; at position 2 they score 2 and 1, and the reading flips. For
    // 长 at position 4, label 0 would score 4 against 2 for ㄓㄤˇ, so the choice must stay within the
    // character's own candidates.
    const auto labels = model.disambiguate(chars, {0, 1, 2, 3, 5, 6, 7, -1, 42});
    // 6 and 7 lie beyond the 6 characters an 8-token input holds; 中 is no polyphone.
    EXPECT_EQ(labels, (std::map<std::size_t, std::string>{{0, "ㄒㄧㄥˊ"}, {1, "ㄏㄤˊ"}, {3, "ㄓㄤˇ"}, {5, "ㄏㄤˊ"}}));
    // One prediction runs for each of the indexes 0, 1, 3 and 5. The others, -1 and 42 included,
    // are skipped before the model is called.
    EXPECT_EQ(model.calls, 4);
    EXPECT_TRUE(model.disambiguate(chars, {}).empty());
    EXPECT_EQ(model.calls, 4);

    const auto renamed = velmora::testsupport::writeG2pwModel(dir.path() / "scores.mlmodelc", 8, {1, -1, 0, 0},
                                                              {0, 3, 2, 1}, "scores");
    // Construction stands outside the try block, so a wrong output name must surface at the first
    // prediction and not when the model is wrapped.
    MandarinG2pwModel broken(coreml::MLModel::load(renamed), tokenizer, catalog, 8);
    try {
        broken.disambiguate(chars, {0});
        ADD_FAILURE();
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_EQ(error.description(), "g2pW model output 'logits' is missing");
    }
}

TEST(MandarinG2pwModel, ArrayHelpers) {
    try {
        MandarinG2pwModel::makeInt32Array({1, 2, 3}, {1, 2});
        ADD_FAILURE();
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_EQ(error.description(), "g2pW shape mismatch: expected 2 elements for shape [1, 2], got 3");
    }
    const auto array = MandarinG2pwModel::makeInt32Array({7, 8}, {1, 2});
    EXPECT_EQ(MandarinG2pwModel::flatten(*array), (std::vector<float>{7, 8}));
    // The halves are exact in binary, so narrowing from float64 to float loses nothing and exact
    // comparison holds.
    const auto doubles = coreml::MLMultiArray::fromValues({3}, coreml::MLMultiArrayDataType::float64, {0.5f, 1.5f, 2.5f});
    EXPECT_EQ(MandarinG2pwModel::flatten(*doubles), (std::vector<float>{0.5f, 1.5f, 2.5f}));
}

}  // namespace
}  // namespace ostrelline
