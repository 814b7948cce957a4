/*
 * Runs whole boosting sessions, from audio through a small CTC model to a replaced transcript, and
 * checks when a replacement is made, logged or withheld. The fixture writes a model folder and
 * supplies audio that favours the first term, so the acoustic side stays constant while vocabulary
 * size, spelling and settings vary. A further group builds models in memory to reach the paths for
 * missing tokenizers, empty input and failing models. The last test reads the rescue settings from
 * environment variables.
 */
#include <gtest/gtest.h>

#include "Ostrelline/Vocabulary/VocabularyBoostingSession.hpp"
#include "tests/Ostrelline/Vocabulary/CtcTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::ScopedEnv;

// Fifteen different letters, so one replaced letter costs exactly 1/15 of the similarity.
const std::string kTerm = "abcdefghijklmno";

// The first term is the one the audio favours. The others are fillers with a different token and
// unrelated spelling, there to raise the term count.
CustomVocabularyContext vocabularyOf(std::size_t termCount, float minSimilarity) {
    std::vector<CustomVocabularyTerm> terms{
        CustomVocabularyTerm(kTerm, 10.0f, std::nullopt, std::nullopt, std::vector<int>{0})};
    for (std::size_t k = 1; k < termCount; ++k) {
        terms.emplace_back("qqq www" + std::to_string(k), 10.0f, std::nullopt, std::nullopt, std::vector<int>{1});
    }
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, minSimilarity, 0.54f, 3);
}

// With the rescue off, a word has to resemble the term in spelling before the audio is compared.
VocabularyRescorer::Config noRescue() { return VocabularyRescorer::Config{true, 3, 1, 2.0f, 0, 0, false}; }

class VocabularyBoostingSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctctest::writeBoostingFolder(folder_.path());
    }

    CtcModels models() const { return CtcModels::loadDirect(folder_.path(), CtcModelVariant::ctc110m); }

    /// One word over 1.5 s of audio whose every frame favours the term's token.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const VocabularyBoostingSession& session,
                                                             const std::string& word) const {
        // The leading U+2581 marks the start of a word, so this single token forms one complete
        // word.
        const std::vector<TokenTiming> timings{{"\u2581" + word, 5, 0.0, 1.5, 0.9f}};
        return session.rescore(word, timings, audio_);
    }

    velmora::testsupport::TemporaryDirectory folder_{"boosting-session"};
    // Twenty frames that favour token 0, the token of kTerm.
    std::vector<float> audio_ = ctctest::audioFor(std::vector<int>(20, 0));
};

TEST_F(VocabularyBoostingSessionTest, ThresholdsFollowTheVocabularySize) {
    const std::string closeWord = "abcdefghxxxxxxx";   // similarity 8/15
    const std::string closerWord = "abcdefghijxxxxx";  // similarity 10/15
    const struct {
        std::size_t terms;
        float minSimilarity;
        std::string word;
        float expectedFloor;
        // The stricter of the size floor and the vocabulary's own minimum decides. With 10 terms
        // that is 0.52, which 8/15 = 0.533 passes; with 11 it is 0.55, which it fails. At 101
        // terms 10/15 = 0.667 fails 0.70 but passes 0.60.
        bool replaced;
    } cases[] = {
        {10, 0.52f, closeWord, 0.50f, true},    {11, 0.52f, closeWord, 0.55f, false},
        {101, 0.70f, closerWord, 0.60f, false}, {101, 0.52f, closerWord, 0.60f, true},
    };
    // Loaded once and shared by the sessions, as the cases differ just in vocabulary and word.
    const auto loaded = models();
    for (const auto& c : cases) {
        const VocabularyBoostingSession session(vocabularyOf(c.terms, c.minSimilarity), loaded, noRescue());
        EXPECT_FLOAT_EQ(session.vocabSizeConfig().minSimilarity, c.expectedFloor);
        EXPECT_FLOAT_EQ(session.vocabSizeConfig().cbw, 4.5f);
        const auto output = rescore(session, c.word);
        // A session returns a value only if something was replaced, so presence alone answers the
        // question.
        EXPECT_EQ(output.has_value(), c.replaced) << c.terms << " terms, " << c.minSimilarity;
        if (output) {
            EXPECT_EQ(output->text, kTerm);
        }
    }
}

TEST_F(VocabularyBoostingSessionTest, LogsAppliedReplacements) {
    velmora::testsupport::LogCapture logs;
    const VocabularyBoostingSession session(vocabularyOf(1, 0.52f), models());
    EXPECT_EQ(session.rescorer().spotter.blankId(), 3);
    const auto output = rescore(session, "abcdefghxxxxxxx");
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->wasModified);
    const auto lines = logs.messages("VocabBoosting");
    EXPECT_EQ(lines, (std::vector<std::string>{"Vocabulary rescoring applied 1 replacement(s)",
                                               "  'abcdefghxxxxxxx' \u2192 '" + kTerm + "'"}));

    // The spotter rescue of a small vocabulary needs no resemblance at all.
    ASSERT_TRUE(rescore(session, "zzzz"));
    const VocabularyBoostingSession withoutRescue(vocabularyOf(1, 0.52f), models(), noRescue());
    EXPECT_FALSE(rescore(withoutRescue, "zzzz")) << "nothing replaced gives nothing";
}

TEST_F(VocabularyBoostingSessionTest, NothingToDoAndFailures) {
    velmora::testsupport::TemporaryDirectory support("boosting-home");
    // Points the default model folder at an empty directory, so the first session below cannot
    // find a tokenizer.
    ScopedEnv data("XDG_DATA_HOME", support.path().string());
    // Models from memory record no folder: the tokenizer comes from the cache folder.
    EXPECT_THROW(VocabularyBoostingSession(vocabularyOf(1, 0.52f), ctctest::models(ctctest::frontEnd(),
                                                                                     ctctest::encoder())),
                 CtcTokenizer::Error);
    // From here on sessions over in-memory models can be built, because the default folder has a
    // tokenizer.
    support.write("Ostrelline/Models/parakeet-ctc-110m-coreml/tokenizer.json", ctctest::boostingTokenizer);

    // Kept in a variable so that the calls made to it can be inspected afterwards.
    const auto frontEnd = ctctest::frontEnd();
    const VocabularyBoostingSession session(vocabularyOf(1, 0.52f), ctctest::models(frontEnd, ctctest::encoder()));
    // No timings and, in the next call, no audio: both return before the front end is used.
    EXPECT_FALSE(session.rescore("abc", {}, audio_));
    EXPECT_FALSE(session.rescore("abc", {{"\u2581abc", 1, 0, 1, 1}}, {}));
    EXPECT_TRUE(frontEnd->calls().empty()) << "the CTC model is not run";

    velmora::testsupport::LogCapture logs;
    // This front end yields no output, which does no harm at construction and fails once audio is
    // rescored. The caller sees an empty result and one warning, not an exception.
    const VocabularyBoostingSession broken(vocabularyOf(1, 0.52f),
                                           ctctest::models(ctctest::fixedModel({}), ctctest::encoder()));
    EXPECT_FALSE(broken.rescore("abc", {{"\u2581abc", 1, 0, 1, 1}}, audio_));
    const auto warnings = logs.messages("VocabBoosting");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Vocabulary rescoring failed: ")) << warnings[0];

    // Models without vocabulary entries still give a session, with 0 as the blank id.
    const VocabularyBoostingSession emptyVocabulary(
        vocabularyOf(1, 0.52f),
        CtcModels(frontEnd, ctctest::encoder(), CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m));
    EXPECT_EQ(emptyVocabulary.rescorer().spotter.blankId(), 0);
}

TEST(VocabularyBoostingSessionConfigTest, ITNDefaults) {
    const struct {
        std::optional<std::string> rescue;
        bool expected;
    } cases[] = {{std::nullopt, true}, {"off", false}, {"NO", false}, {"maybe", true}};
    // "off" and "NO" turn the rescue off, so letter case does not matter; an unrecognised value
    // such as "maybe" leaves it on.
    for (const auto& c : cases) {
        ScopedEnv rescue("OSTREL_SPOTTER_RESCUE", c.rescue);
        // The 0.9 set here must have no effect: the similarity expected below stays 0.3.
        ScopedEnv single("OSTREL_SPOTTER_MIN_SIM", "0.9");
        const auto config = VocabularyBoostingSession::itnConfigFromEnvironment();
        EXPECT_EQ(config.spotterRescueEnabled, c.expected) << c.rescue.value_or("unset");
        EXPECT_FLOAT_EQ(config.spotterRescueMinSimilarity, 0.3f);
        EXPECT_FLOAT_EQ(config.spotterRescueMultiWordMinSimilarity, 0.5f);
        EXPECT_EQ(config.referenceTokenCount, 3);
    }
}

}  // namespace
}  // namespace ostrelline
