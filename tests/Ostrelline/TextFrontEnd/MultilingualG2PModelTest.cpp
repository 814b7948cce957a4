/*
 * Runs the grapheme-to-phoneme model against small encoder and decoder models written to a
 * temporary HOME. A word gets a language prefix, is turned into one id per byte, passes through
 * both models, and the resulting ids are turned back into bytes and split into characters. With
 * the copying decoder the output shows exactly what was fed in, and an id map lets a test alter
 * single ids on the way. The models must be on disk before the first successful call, because a
 * model object loads them once and keeps them.
 */
#include "Ostrelline/TextFrontEnd/MultilingualG2PModel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/Ostrelline/TextFrontEnd/G2PTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {

class MultilingualG2PModelTestAccess {
public:
    // Uses new directly because std::make_unique would call the constructor from outside this
    // class, where the access granted to it does not apply.
    static std::unique_ptr<MultilingualG2PModel> make() {
        return std::unique_ptr<MultilingualG2PModel>(new MultilingualG2PModel());
    }
};

namespace {

namespace fs = std::filesystem;
using g2ptest::DecoderKind;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TemporaryDirectory;
using Language = MultilingualG2PLanguage;
using Phonemes = std::optional<std::vector<std::string>>;

// Byte ids run from 3 to 258, so a size of 300 leaves room above them for ids that stand for no
// byte, such as 290.
constexpr int64_t kG2pVocabularySize = 300;

// The cast keeps bytes from 0x80 up from turning negative where char is signed. For example, 'a'
// is 97 and gets id 100.
int64_t byteId(char c) { return static_cast<unsigned char>(c) + 3; }

// Splits by byte, which equals one character per string only for ASCII; accented characters have
// to be appended separately.
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    for (const char c : s) out.emplace_back(1, c);
    return out;
}

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = home_.path() / ".cache" / "ostrelline" / "Models" / "kokoro"; }

    void writeModels(DecoderKind kind, const g2ptest::IdMap& map = [](int64_t id) { return id; },
                     int64_t favoured = 0) const {
        g2ptest::writeMultilingualEncoder(folder_ / "MultilingualG2PEncoder.mlmodelc", kG2pVocabularySize, map);
        g2ptest::writeMultilingualDecoder(folder_ / "MultilingualG2PDecoder.mlmodelc", kG2pVocabularySize, kind, favoured);
    }

    TemporaryDirectory home_;
    // Must be declared after home_, since members are initialised in declaration order and this
    // one reads home_.path().
    ScopedEnv homeEnv_{"HOME", home_.path().string()};
    // Clears CI for the test, because with it set, missing models give no result instead of an
    // error.
    ScopedEnv ciEnv_{"CI", std::nullopt};
    fs::path folder_;
};

TEST_F(MultilingualG2PModelTest, FeedsThePrefixedWordByteByByte) {
    writeModels(DecoderKind::copy);
    LogCapture log;
    auto model = MultilingualG2PModelTestAccess::make();
    std::vector<std::string> english = characters("<eng-us>:ab");
    EXPECT_EQ(model->phonemize("ab", Language::americanEnglish), english);
    EXPECT_EQ(model->phonemize("ab", Language::french), characters("<fra>:ab"));
    auto accented = characters("<spa>:");
    // The precomposed and the decomposed form each stay one element and are not normalised into
    // each other, while the blank between them is dropped.
    accented.push_back("\u00e9");
    accented.push_back("e\u0301");
    EXPECT_EQ(model->phonemize("\u00e9 e\u0301", Language::spanish), accented);
    // Of the tab and the newline in the word, only the newline reaches the output.
    auto lines = characters("<ita>:a\nb");
    EXPECT_EQ(model->phonemize("a\t\nb", Language::italian), lines);
    // Four calls in four languages log a single load, so the models are shared by all languages.
    EXPECT_EQ(log.count("Loaded multilingual G2P CoreML models from " + folder_.string()), 1u);
}

TEST_F(MultilingualG2PModelTest, DropsIdsOutsideTheByteRange) {
    // q becomes the pad id, k id 2 and j id 290: none is a byte.
    writeModels(DecoderKind::copy, [](int64_t id) {
        // The altered letters do not occur in the prefix <hin>:, so the prefix comes through
        // whole. Id 290 would be byte 287, which is beyond 255.
        if (id == byteId('q')) return int64_t{0};
        if (id == byteId('k')) return int64_t{2};
        if (id == byteId('j')) return int64_t{290};
        return id;
    });
    auto model = MultilingualG2PModelTestAccess::make();
    EXPECT_EQ(model->phonemize("aqkjb", Language::hindi), characters("<hin>:ab"));
}

// Separates no result from an empty one. Bytes that are not UTF-8, or no bytes at all, give
// nullopt; a lone blank is valid text that is removed afterwards, which leaves an empty list. In
// the first case z becomes id 258, byte 0xFF, which never occurs in UTF-8.
TEST_F(MultilingualG2PModelTest, InvalidOrEmptyOutput) {
    struct Case {
        const char* label;
        g2ptest::IdMap map;
        std::string word;
        Phonemes expected;
    };
    const std::vector<Case> cases = {
        {"a byte that is not UTF-8", [](int64_t id) { return id == byteId('z') ? int64_t{0xFF + 3} : id; }, "z",
         std::nullopt},
        {"no bytes at all", [](int64_t) { return int64_t{0}; }, "abc", std::nullopt},
        {"blanks only", [](int64_t id) { return id == byteId(' ') ? id : int64_t{0}; }, "a b",
         std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeModels(DecoderKind::copy, c.map);
        // A new object is needed for each case, since one that has already loaded would go on
        // using the previous models.
        auto model = MultilingualG2PModelTestAccess::make();
        EXPECT_EQ(model->phonemize(c.word, Language::japanese), c.expected);
    }
}

TEST_F(MultilingualG2PModelTest, StopsAfterOneHundredTwentyEightIds) {
    // This decoder answers x at each step and never ends the sequence, so only the length limit
    // stops the loop.
    writeModels(DecoderKind::constant, [](int64_t id) { return id; }, byteId('x'));
    auto model = MultilingualG2PModelTestAccess::make();
    EXPECT_EQ(model->phonemize("a", Language::mandarinChinese), std::vector<std::string>(128, "x"));
}

TEST_F(MultilingualG2PModelTest, MissingModelsThrowUnlessCI) {
    // The same object serves the whole test, which shows that a failed load is not remembered: it
    // works once the files exist.
    auto model = MultilingualG2PModelTestAccess::make();
    const auto detailOf = [&] {
        try {
            model->phonemize("hola", Language::spanish);
        } catch (const MultilingualG2PError& error) {
            EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::modelLoadFailed);
            return error.detail();
        }
        ADD_FAILURE() << "no error";
        return std::string();
    };
    EXPECT_EQ(detailOf(), "MultilingualG2PEncoder.mlmodelc not found at " +
                              (folder_ / "MultilingualG2PEncoder.mlmodelc").string());
    {
        // An empty value still counts as CI being set. The inner scope ends before the next
        // detailOf call, which needs the error to be thrown again.
        ScopedEnv ci("CI", "");
        LogCapture log;
        EXPECT_EQ(model->phonemize("hola", Language::spanish), std::nullopt);
        EXPECT_EQ(log.count("Multilingual G2P unavailable in CI, returning nil for word: hola"), 1u);
        // The leniency in CI belongs to phonemize; asking for the models directly still throws.
        EXPECT_THROW(model->ensureModelsAvailable(), MultilingualG2PError);
    }
    g2ptest::writeMultilingualEncoder(folder_ / "MultilingualG2PEncoder.mlmodelc", kG2pVocabularySize,
                                      [](int64_t id) { return id; });
    // With the encoder in place the error moves on to the decoder, so the encoder is looked for
    // first.
    EXPECT_EQ(detailOf(), "MultilingualG2PDecoder.mlmodelc not found at " +
                              (folder_ / "MultilingualG2PDecoder.mlmodelc").string());
    g2ptest::writeMultilingualDecoder(folder_ / "MultilingualG2PDecoder.mlmodelc", kG2pVocabularySize, DecoderKind::copy);
    model->ensureModelsAvailable();
    EXPECT_EQ(model->phonemize("o", Language::spanish), characters("<spa>:o"));
}

TEST_F(MultilingualG2PModelTest, PredictionFailures) {
    // These models load without error, so the failure appears only while decoding and carries a
    // different kind from a missing file.
    writeModels(DecoderKind::shortLogits, [](int64_t id) { return id; }, byteId('x'));
    auto model = MultilingualG2PModelTestAccess::make();
    try {
        model->phonemize("a", Language::french);
        ADD_FAILURE() << "no error";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::decoderPredictionFailed);
    }
}

}  // namespace
}  // namespace ostrelline
