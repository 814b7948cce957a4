/*
 * Runs G2PModel against a vocabulary and tiny encoder and decoder models written into a temporary
 * home directory, so the predicted phonemes can be worked out by hand. A word becomes grapheme
 * ids, the encoder passes them through a table the test picks, and the decoder either copies those
 * rows back one per step or favours a fixed id. The vocabulary then turns the ids into phonemes.
 * Files have to be in place before the first successful load, since an instance keeps what it
 * loaded; tests that change files after that need a new instance.
 */
#include "Ostrelline/TextFrontEnd/G2PModel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "tests/Ostrelline/TextFrontEnd/G2PTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {

/// Fresh instances: the shared one keeps what it loaded for the process.
class G2PModelTestAccess {
public:
    // A direct `new` uses this class's access to the constructor, which std::make_unique would not
    // have.
    static std::unique_ptr<G2PModel> make() { return std::unique_ptr<G2PModel>(new G2PModel()); }
};

namespace {

namespace fs = std::filesystem;
using g2ptest::DecoderKind;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TemporaryDirectory;
using Kind = G2PModel::G2PModelError::Kind;
using Phonemes = std::optional<std::vector<std::string>>;

// Covers ids 0 to 11. A table passed to the writers must map each of these ids back into that
// range, because the result is used as a column index in a 12 x 12 one-hot table.
constexpr int64_t vocabularySize = 12;

// Graphemes a b c é q r s are ids 4 to 10; the encoder table passes
// a b c é through, turns q into 0, r into the start id and s into 11, which
// has no phoneme.
const char* const defaultVocabulary = R"({
  "grapheme_to_id": {"a": 4, "b": 5, "c": 6, "\u00e9": 7, "q": 8, "r": 9, "s": 10, "ab": 1, "": 2},
  "id_to_phoneme": {"4": "A", "5": "B", "+6": "C", "007": "E", "x": "X", "8": "Q"},
  "comment": "other keys are ignored"
})";

// Lets one word produce ids that have to be dropped: "aqrsb" enters as 1, 4, 8, 9, 10, 5, 2 and
// leaves the encoder as 1, 4, 0, 1, 11, 5, 2, of which only 4 and 5 give phonemes.
int64_t passThrough(int64_t id) {
    switch (id) {
        case 8: return 0;
        case 9: return 1;
        case 10: return 11;
        default: return id;
    }
}

class G2PModelTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = home_.path() / ".cache" / "ostrelline" / "Models" / "kokoro"; }

    void writeVocabulary(const std::string& json) const { home_.write(".cache/ostrelline/Models/kokoro/g2p_vocab.json", json); }

    // `favoured` matters only to the decoders that do not copy. Passing another `encoderOutput`
    // renames the encoder's result, which makes its prediction fail.
    void writeModels(DecoderKind kind, int64_t favoured = 0, const g2ptest::IdMap& map = passThrough,
                     const std::string& encoderOutput = "encoder_hidden_states") const {
        g2ptest::writeEnglishEncoder(folder_ / "G2PEncoder.mlmodelc", vocabularySize, map, encoderOutput);
        g2ptest::writeEnglishDecoder(folder_ / "G2PDecoder.mlmodelc", vocabularySize, kind, favoured);
    }

    // Catches only G2PModelError; any other exception leaves the helper and fails the test. If
    // nothing is thrown, the failure is recorded without stopping, and the returned error merely
    // lets the caller finish.
    G2PModel::G2PModelError errorOf(G2PModel& model, const std::string& word) const {
        try {
            model.phonemize(word);
        } catch (const G2PModel::G2PModelError& error) {
            return error;
        }
        ADD_FAILURE() << "no G2P error";
        return G2PModel::G2PModelError(Kind::decoderPredictionFailed);
    }

    // Must stay declared ahead of `homeEnv_`, whose initialiser reads its path; members are built
    // in declaration order. `ciEnv_` matters too: with CI set to "true", missing files give a null
    // result instead of an error.
    TemporaryDirectory home_;
    ScopedEnv homeEnv_{"HOME", home_.path().string()};
    ScopedEnv ciEnv_{"CI", std::nullopt};
    fs::path folder_;
};

TEST_F(G2PModelTest, SpellsThePredictedIds) {
    writeVocabulary(defaultVocabulary);
    writeModels(DecoderKind::copy);
    LogCapture log;
    auto model = G2PModelTestAccess::make();
    // The decomposed e plus U+0301 has to be composed to match the single key é. An unknown letter
    // is dropped, so "xa" still gives A, while "A" has no entry of its own case, leaves no phoneme
    // and gives null.
    const std::vector<std::pair<std::string, Phonemes>> cases = {
        {"abc", std::vector<std::string>{"A", "B", "C"}},
        {"aaa", std::vector<std::string>{"A", "A", "A"}},
        {"\u00e9", std::vector<std::string>{"E"}},
        {"e\u0301", std::vector<std::string>{"E"}},
        {"xa", std::vector<std::string>{"A"}},
        {"aqrsb", std::vector<std::string>{"A", "B"}},
        {"A", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [word, expected] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(model->phonemize(word), expected);
    }
    // Nine grapheme keys count as 7, since "ab" and the empty key are not single characters. Six
    // phoneme keys count as 5: "+6" and "007" parse as 6 and 7, "x" does not parse.
    EXPECT_TRUE(log.contains("Loaded G2P vocab (7 graphemes, 5 phonemes)"));
    EXPECT_EQ(log.count("Loaded G2P CoreML models"), 1u);
}

TEST_F(G2PModelTest, StopsAfterSixtyFourIds) {
    writeVocabulary(defaultVocabulary);
    // Id 4 is never the end id, so only the length limit can stop the decoding.
    writeModels(DecoderKind::constant, 4);
    auto model = G2PModelTestAccess::make();
    EXPECT_EQ(model->phonemize("a"), std::vector<std::string>(64, "A"));
}

TEST_F(G2PModelTest, TakesTheSpecialIdsOfTheVocabulary) {
    writeVocabulary(R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": "A", "6": "S", "9": "U", "10": "E"},
                        "bos_token_id": 6, "eos_token_id": 10, "unk_token_id": 9})");
    // The identity table is needed here: `passThrough` would turn 9 into 1 and 10 into 11, and the
    // end id 10 would never be predicted.
    writeModels(DecoderKind::copy, 0, [](int64_t id) { return id; });
    auto model = G2PModelTestAccess::make();
    // [6, 4, 9, 10]: the copy stops at 10; the start and unknown ids are dropped.
    EXPECT_EQ(model->phonemize("ax"), (std::vector<std::string>{"A"}));
}

TEST_F(G2PModelTest, BadVocabularies) {
    // The models are valid, so the vocabulary alone can cause the errors below.
    writeModels(DecoderKind::copy);
    const std::vector<std::pair<const char*, std::string>> structures = {
        {"top level is an array", "[1, 2]"},
        {"no grapheme map", R"({"id_to_phoneme": {"4": "A"}})"},
        {"no phoneme map", R"({"grapheme_to_id": {"a": 4}})"},
        {"grapheme map of texts", R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {"4": "A"}})"},
        {"grapheme map of fractions", R"({"grapheme_to_id": {"a": 4.5}, "id_to_phoneme": {"4": "A"}})"},
        // Past 64 bits, not wrapped to -1.
        {"grapheme id past 64 bits", R"({"grapheme_to_id": {"a": 18446744073709551615}, "id_to_phoneme": {"4": "A"}})"},
        {"phoneme map of numbers", R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": 4}})"},
        {"phoneme map is an array", R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": ["A"]})"},
    };
    for (const auto& [label, json] : structures) {
        SCOPED_TRACE(label);
        writeVocabulary(json);
        auto model = G2PModelTestAccess::make();
        const auto error = errorOf(*model, "a");
        EXPECT_EQ(error.kind(), Kind::vocabLoadFailed);
        EXPECT_EQ(error.description(), "Failed to load G2P g2p_vocab.json: invalid JSON structure");
    }
    writeVocabulary("{not json");
    auto model = G2PModelTestAccess::make();
    // Text that is not JSON surfaces as the parser's own error, unlike valid JSON of the wrong
    // shape, which is reported as vocabLoadFailed.
    EXPECT_THROW(model->phonemize("a"), platform::json::JsonError);
}

TEST_F(G2PModelTest, IdsBeyondThirtyTwoBitsAreDropped) {
    // 4294967300 is 2^32 + 4, so cutting it to 32 bits would give 4 and make b collide with a.
    writeVocabulary(R"({"grapheme_to_id": {"a": 4, "b": 4294967300},
                        "id_to_phoneme": {"4": "A", "4294967300": "B"}, "eos_token_id": 99999999999})");
    writeModels(DecoderKind::copy);
    auto model = G2PModelTestAccess::make();
    // b is unknown; the end id stays 2.
    EXPECT_EQ(model->phonemize("ab"), (std::vector<std::string>{"A"}));
}

TEST_F(G2PModelTest, MissingFilesThrowUnlessCI) {
    // One instance serves the whole test, which shows that a failed load is not remembered and is
    // tried again on the next call.
    auto model = G2PModelTestAccess::make();
    {
        const auto error = errorOf(*model, "hello");
        EXPECT_EQ(error.kind(), Kind::vocabLoadFailed);
        EXPECT_EQ(error.detail(), "g2p_vocab.json not found at " + (folder_ / "g2p_vocab.json").string());
    }
    {
        // Lives only in this block; the checks after it need missing files to throw again.
        ScopedEnv ci("CI", "true");
        LogCapture log;
        EXPECT_EQ(model->phonemize("hello"), std::nullopt);
        EXPECT_EQ(model->phonemize("hello"), std::nullopt);
        EXPECT_EQ(log.count("G2P unavailable in CI, returning nil for word: hello"), 2u);
        // Only `phonemize` turns the failure into null under CI; loading directly still throws.
        EXPECT_THROW(model->loadIfNeeded(), G2PModel::G2PModelError);
    }
    writeVocabulary(defaultVocabulary);
    // The files are looked for in a fixed order, vocabulary, encoder, decoder, so adding them one
    // by one moves the error to the next.
    EXPECT_EQ(errorOf(*model, "a").detail(),
              "G2PEncoder.mlmodelc not found at " + (folder_ / "G2PEncoder.mlmodelc").string());
    g2ptest::writeEnglishEncoder(folder_ / "G2PEncoder.mlmodelc", vocabularySize, passThrough);
    EXPECT_EQ(errorOf(*model, "a").detail(),
              "G2PDecoder.mlmodelc not found at " + (folder_ / "G2PDecoder.mlmodelc").string());
    // Once the files are there, the next call loads everything.
    g2ptest::writeEnglishDecoder(folder_ / "G2PDecoder.mlmodelc", vocabularySize, DecoderKind::copy);
    EXPECT_EQ(model->phonemize("ba"), (std::vector<std::string>{"B", "A"}));
}

TEST_F(G2PModelTest, PredictionFailures) {
    writeVocabulary(defaultVocabulary);
    struct Case {
        const char* label;
        DecoderKind kind;
        std::string encoderOutput;
        Kind expected;
    };
    const std::vector<Case> cases = {
        {"encoder output under another name", DecoderKind::copy, "hidden", Kind::encoderPredictionFailed},
        {"decoder output under another name", DecoderKind::wrongOutput, "encoder_hidden_states",
         Kind::decoderPredictionFailed},
        {"logits for fewer positions than the sequence", DecoderKind::shortLogits, "encoder_hidden_states",
         Kind::decoderPredictionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case overwrites the models of the one before, hence the new instance below. The
        // favoured id 4 is not the end id, so decoding goes on past the first id and the sequence
        // outgrows the single position of the short logits.
        writeModels(c.kind, 4, passThrough, c.encoderOutput);
        auto model = G2PModelTestAccess::make();
        EXPECT_EQ(errorOf(*model, "a").kind(), c.expected);
    }
}

// Compares addresses only; no word is phonemized on the process-wide instance.
TEST_F(G2PModelTest, SharedInstanceIsOne) { EXPECT_EQ(&G2PModel::shared(), &G2PModel::shared()); }

}  // namespace
}  // namespace ostrelline
