// The Canary keyword booster over scripted detections: candidates per
// lower-case text, the order of two-word terms, replacement between the
// similarity bounds, insertion by start time, and the terms handed to the
// spotter.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrelline/Engines/Canary/CanaryKeywordBooster.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "platform/foundation/Text.hpp"
#include "tests/Ostrelline/Vocabulary/CtcTestModels.hpp"
#include "tests/Ostrelline/Vocabulary/RescorerFixtures.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using Detection = CtcKeywordSpotter::KeywordDetection;

/// Detections given in advance; records the vocabulary and minimum score it was asked with.
class ScriptedSpotting : public CanaryKeywordSpotting {
public:
    explicit ScriptedSpotting(std::vector<Detection> detections, bool fails = false)
        : detections_(std::move(detections)), fails_(fails) {}
    // Returns the script as it stands, whatever minimum score it was given, so a test that expects
    // a low-scoring detection to vanish proves that the booster filters for itself.
    CtcKeywordSpotter::SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float>,
                                                                   const CustomVocabularyContext& vocabulary,
                                                                   std::optional<float> minScore) const override {
        seen.push_back(vocabulary);
        scores.push_back(minScore);
        if (fails_) throw std::runtime_error("spotter failed");
        CtcKeywordSpotter::SpotKeywordsResult result;
        result.detections = detections_;
        return result;
    }
    mutable std::vector<CustomVocabularyContext> seen;
    mutable std::vector<std::optional<float>> scores;

private:
    std::vector<Detection> detections_;
    bool fails_;
};

Detection detection(const std::string& text, float score, double startTime = 0) {
    return Detection{CustomVocabularyTerm(text), score, 0, 0, 0, startTime, startTime + 0.5};
}

// The defaults switch insertion off and put its floor at -10, below the minimum score of -8, so
// insertion with the default floor lets through each detection that passed the score. The
// similarity bounds are half open: the minimum itself replaces, the maximum itself does not.
CanaryKeywordBooster booster(std::vector<Detection> detections, bool insertOnMiss = false, float insertScoreFloor = -10,
                             float minSimilarity = 0.5f, float maxSimilarity = 0.97f) {
    return CanaryKeywordBooster{
        .spotter = std::make_shared<ScriptedSpotting>(std::move(detections)),
        .tokenizer = rescorertest::tinyTokenizer(),
        .minScore = -8,
        .minSimilarity = minSimilarity,
        .maxSimilarity = maxSimilarity,
        .insertOnMiss = insertOnMiss,
        .insertScoreFloor = insertScoreFloor,
    };
}

// The 0.52 and the 3 come back as `minSimilarity` and `minTermLength` in the encoding test, which
// checks that the spotter receives them unchanged; changing them here means changing them there.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

const CustomVocabularyContext kNoTerms = vocabularyOf({});

// Silence at 16000 samples per second. Scripted spotting ignores the samples, so only the length
// counts: `seconds(10)` is 160000 zeros.
std::vector<float> seconds(double duration) {
    return std::vector<float>(static_cast<std::size_t>(duration * 16000), 0.0f);
}

TEST(CanaryKeywordBooster, ReplacesTheMostSimilarRunOrLeavesTheText) {
    struct Case {
        const char* name;
        std::vector<Detection> detections;
        std::string transcript;
        std::string text;
        // A term is detected once its score passes, even if no run of words is close enough; it is
        // applied only if it changed the text. The order of `detected` is also the order in which
        // the candidates are tried.
        std::vector<std::string> detected, applied;
        float minSimilarity = 0.5f;
        float maxSimilarity = 0.97f;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Similarity falls with each differing letter: abxy differs from abcd in two of four, giving
    // 0.5, and abcx in one of four, giving 0.75, the upper bound of its case. In the last case
    // both terms apply in turn: abcd becomes abce, which is then close enough to abcf to be
    // replaced again.
    const std::vector<Case> cases{
        {"far runs stay",
         {detection("Kubernetes", -4)},
         "deploy to cooper netties now",
         "deploy to cooper netties now",
         {"Kubernetes"},
         {}},
        {"punctuation goes with the run",
         {detection("Kubernetes", -4)},
         "deploy cubernetes, now",
         "deploy Kubernetes now",
         {"Kubernetes"},
         {"Kubernetes"}},
        {"nothing passes the score",
         {detection("hello", -9), detection("world", nan)},
         "hello  world",
         "hello  world",
         {},
         {}},
        {"a contained term joins the words", {detection("hello", -1)}, "hello  world", "hello world", {"hello"}, {}},
        {"exactly the minimum is replaced", {detection("abcd", -1)}, "go abxy now", "go abcd now", {"abcd"}, {"abcd"}},
        {"exactly the maximum is left alone",
         {detection("abcd", -1)},
         "go abcx now",
         "go abcx now",
         {"abcd"},
         {},
         0.5f,
         0.75f},
        {"two-word terms first",
         {detection("York", -1), detection("New York", -7)},
         "i love new yolk",
         "i love New York",
         {"New York", "York"},
         {"New York"}},
        {"a case-only duplicate keeps the better",
         {detection("Kubernetes", -3), detection("kubernetes", -2)},
         "deploy cubernetes now",
         "deploy kubernetes now",
         {"kubernetes"},
         {"kubernetes"}},
        {"a case-only duplicate keeps the first on a tie",
         {detection("Kubernetes", -3), detection("kubernetes", -3)},
         "deploy cubernetes now",
         "deploy Kubernetes now",
         {"Kubernetes"},
         {"Kubernetes"}},
        {"equal candidates keep detection order",
         {detection("abce", -2), detection("abcf", -2)},
         "x abcd y",
         "x abcf y",
         {"abce", "abcf"},
         {"abce", "abcf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = booster(c.detections, false, -10, c.minSimilarity, c.maxSimilarity)
                                .boost(c.transcript, seconds(1), kNoTerms);
        // The double spaces show two paths. With no candidate the transcript comes back as it was;
        // with one, it is split into words and joined by single spaces, even if no word is
        // replaced.
        EXPECT_EQ(result.text, c.text);
        // New York is listed ahead of York although it scores -7 against -1, since the two-word
        // term goes first. Once it is in place, York is already in the text and is not applied.
        EXPECT_EQ(result.detected, c.detected);
        EXPECT_EQ(result.applied, c.applied);
    }
}

TEST(CanaryKeywordBooster, InsertsAMissedTermWhereItsStartTimeFalls) {
    const std::string tenWords = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9";
    // Index 10 equals the number of words, and inserting at the end iterator appends, so the
    // helper also covers terms that start at or past the end.
    auto wordsWithTermAt = [&](std::size_t index) {
        std::vector<std::string> words = platform::text::split(tenWords, " ");
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(index), "Kubernetes");
        return platform::text::join(words, " ");
    };
    struct Case {
        double startTime;
        std::string text;
    };
    // The position is start / duration * words, kept between 0 and 10: 4.5 of 10 s over ten words
    // lands before w5, 12 s is held at the end, and a negative or NaN start goes to the front.
    for (const Case& c :
         {Case{4.5, wordsWithTermAt(5)}, Case{0, wordsWithTermAt(0)}, Case{10, wordsWithTermAt(10)},
          Case{12, wordsWithTermAt(10)}, Case{-1, wordsWithTermAt(0)}, Case{std::nan(""), wordsWithTermAt(0)}}) {
        SCOPED_TRACE(c.startTime);
        const auto result =
            booster({detection("Kubernetes", -4, c.startTime)}, true, -4).boost(tenWords, seconds(10), kNoTerms);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.applied, std::vector<std::string>{"Kubernetes"});
    }
    // The better of two detections of one term places it.
    auto twice = booster({detection("Kubernetes", -6, 1), detection("Kubernetes", -3, 8)}, true, -4);
    // 8 s of 10 s over ten words gives index 8. The detection at 1 s would have given index 1 if
    // it had been kept.
    EXPECT_EQ(twice.boost(tenWords, seconds(10), kNoTerms).text, wordsWithTermAt(8));
    // Below the floor, with insertion off, or with no words: nothing is inserted.
    EXPECT_EQ(booster({detection("Kubernetes", -4, 1)}, true, -3).boost(tenWords, seconds(10), kNoTerms).text,
              tenWords);
    EXPECT_EQ(booster({detection("Kubernetes", -4, 1)}, false, -4).boost(tenWords, seconds(10), kNoTerms).text,
              tenWords);
    const auto empty = booster({detection("Kubernetes", -4, 1)}, true, -4).boost("", seconds(10), kNoTerms);
    EXPECT_EQ(empty.text, "");
    EXPECT_TRUE(empty.applied.empty());
    EXPECT_EQ(empty.detected, std::vector<std::string>{"Kubernetes"});
    // A run at the maximum is the term already: neither replaced nor inserted.
    const auto atMaximum =
        booster({detection("abcd", -1, 0)}, true, -10, 0.5f, 0.75f).boost("go abcx now", seconds(1), kNoTerms);
    // abcx is 0.75 similar, the maximum set here. Insertion is on and the score of -1 clears the
    // floor, so treating the run as a miss would have put abcd at the front.
    EXPECT_EQ(atMaximum.text, "go abcx now");
    EXPECT_TRUE(atMaximum.applied.empty());
    // Empty audio counts as 0.001 s.
    EXPECT_EQ(booster({detection("Kubernetes", -4, 0.0005)}, true, -4).boost("a b c d", {}, kNoTerms).text,
              "a b Kubernetes c d");
}

TEST(CanaryKeywordBooster, TermsWithoutCtcIdsAreEncodedForTheSpotter) {
    auto spotting = std::make_shared<ScriptedSpotting>(std::vector<Detection>{});
    CanaryKeywordBooster boosting = booster({});
    boosting.spotter = spotting;
    // Has everything but CTC ids. The term sent on is a rebuilt one: it carries over the text,
    // weight, aliases and token ids, while the 0.8 is not among the carried values, as the check
    // for `nullopt` below records.
    const CustomVocabularyTerm encoded("tally a tell", 2.0f, std::vector<std::string>{"tallies"},
                                       std::vector<int>{1, 2}, std::nullopt, 0.8f);
    const CustomVocabularyTerm kept("Kept", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{99}, 0.7f);
    // An id list that is present but empty is treated like a missing one and gets encoded.
    const CustomVocabularyTerm emptyIds("tell", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{});
    const auto result = boosting.boost("some words", seconds(1), vocabularyOf({encoded, kept, emptyIds}));
    EXPECT_EQ(result.text, "some words");
    ASSERT_EQ(spotting->seen.size(), 1u);
    EXPECT_EQ(spotting->scores[0], -8.0f);
    const auto& terms = spotting->seen[0].terms;
    ASSERT_EQ(terms.size(), 3u);
    EXPECT_EQ(terms[0].ctcTokenIds, (std::vector<int>{rescorertest::tally, rescorertest::a, rescorertest::tell}));
    EXPECT_EQ(terms[0].text, "tally a tell");
    EXPECT_EQ(terms[0].weight, 2.0f);
    EXPECT_EQ(terms[0].aliases, std::vector<std::string>{"tallies"});
    EXPECT_EQ(terms[0].tokenIds, (std::vector<int>{1, 2}));
    EXPECT_EQ(terms[0].minSimilarity, std::nullopt);
    EXPECT_EQ(terms[1], kept);
    EXPECT_EQ(terms[2].ctcTokenIds, (std::vector<int>{rescorertest::tell}));
    EXPECT_EQ(spotting->seen[0].minTermLength, 3);
    EXPECT_EQ(spotting->seen[0].minSimilarity, 0.52f);

    // An error from the spotter leaves `boost` as an exception; it is not turned into an unboosted
    // transcript.
    CanaryKeywordBooster failing = booster({});
    failing.spotter = std::make_shared<ScriptedSpotting>(std::vector<Detection>{}, true);
    EXPECT_THROW(failing.boost("words", seconds(1), kNoTerms), std::runtime_error);
}

TEST(CanaryKeywordBooster, TheCtcSpotterOnWrittenModelsDrivesAReplacement) {
    velmora::testsupport::TemporaryDirectory folder("canary-ctc");
    ctctest::writeModelFolder(folder.path());
    const CtcModels models = CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
    CanaryKeywordBooster boosting = booster({});
    // Only the spotter is swapped. The tiny tokenizer stays, but the term below brings its ids {0,
    // 1}, so it needs no encoding.
    boosting.spotter = std::make_shared<CtcKeywordSpotting>(CtcKeywordSpotter(models, ctctest::blank));
    // Frames of class a then b: the term spelled by those two tokens is heard at frame 10.
    std::vector<int> frames(40, ctctest::blank);
    frames[10] = 0;
    frames[11] = 1;
    const CustomVocabularyTerm abby("abby", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{0, 1});
    const auto result = boosting.boost("ask abbey now", ctctest::audioFor(frames), vocabularyOf({abby}));
    EXPECT_EQ(result.text, "ask abby now");
    EXPECT_EQ(result.detected, std::vector<std::string>{"abby"});
    EXPECT_EQ(result.applied, std::vector<std::string>{"abby"});
}

TEST(CanaryKeywordBooster, LoadTakesTheCtcModelsAndTokenizerOfTheModelsFolder) {
    velmora::testsupport::TemporaryDirectory support("canary-load");
    const velmora::testsupport::ScopedEnv dataHome("XDG_DATA_HOME", support.path().string());
    ModelHub::setOfflineMode(true);
    // Offline mode is static state of the hub. The destructor resets it even when the test leaves
    // early, through a failed assertion or an exception, so later tests do not inherit it.
    struct Online {
        ~Online() { ModelHub::setOfflineMode(false); }
    } online;
    // Offline and nothing in the folder: the hub's error.
    EXPECT_THROW(CanaryKeywordBooster::load(-8, 0.5f, false, -10), std::exception);

    ctctest::writeBoostingFolder(support.path() / "Ostrelline" / "Models" / "parakeet-ctc-110m-coreml");
    // The upper bound is not a parameter: the caller gives the minimum score, the minimum
    // similarity, the insertion switch and the floor, and 0.97 is filled in.
    const CanaryKeywordBooster loaded = CanaryKeywordBooster::load(-8, 0.5f, false, -10);
    EXPECT_EQ(loaded.minScore, -8);
    EXPECT_EQ(loaded.minSimilarity, 0.5f);
    EXPECT_EQ(loaded.maxSimilarity, 0.97f);
    EXPECT_FALSE(loaded.insertOnMiss);
    EXPECT_EQ(loaded.insertScoreFloor, -10);
    ASSERT_TRUE(loaded.tokenizer && loaded.spotter);
    // The folder's tokenizer encodes terms without ids; the spotter runs the folder's models.
    const CustomVocabularyTerm plain("abby", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(loaded.tokenized(vocabularyOf({plain})).terms[0].ctcTokenIds, loaded.tokenizer->encode("abby"));
    std::vector<int> frames(40, ctctest::blank);
    frames[10] = 0;
    frames[11] = 1;
    const CustomVocabularyTerm abby("abby", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{0, 1});
    EXPECT_EQ(loaded.boost("ask abbey now", ctctest::audioFor(frames), vocabularyOf({abby})).text, "ask abby now");
}

TEST(CanaryKeywordBooster, NormalizeDropsPunctuationButKeepsSymbolsAndDigits) {
    EXPECT_EQ(CanaryKeywordBooster::normalize("Cubernetes,"), "cubernetes");
    EXPECT_EQ(CanaryKeywordBooster::normalize("\xC2\xBFQu\xC3\xA9?"), "qu\xC3\xA9");
    // The ampersand counts as punctuation, plus and dollar as symbols. Dropping it leaves the
    // spaces on both of its sides, hence two in a row.
    EXPECT_EQ(CanaryKeywordBooster::normalize("C++ & 42 $"), "c++  42 $");
}

}  // namespace
}  // namespace ostrelline
