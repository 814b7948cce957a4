/*
 * Tests the rescoring passes that weigh transcript words against vocabulary terms by spelling and
 * by CTC score. Hand-made log-probability matrices fix the acoustic scores, so a test can isolate
 * one rule at a time. The early tests run complete passes, with and without the spotter rescue,
 * and read the text and replacements. Later ones call the single steps in the order the data
 * takes: candidate search, thresholds, CTC comparison, evidence, arbitration and finalisation.
 * Debug logs are checked where a decision is not visible in the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "tests/Ostrelline/Vocabulary/RescorerFixtures.hpp"
#include "tests/support/LogCapture.hpp"

namespace ostrelline {
namespace {

using namespace rescorertest;
using R = VocabularyRescorer;

/// "tally a tell" over 10 frames; the term's two tokens sit at the first and
/// the last frame, blanks between them free.
struct TagliatelleExample {
    // The term's two tokens average (-1.7 - 1.7) / 2 = -1.7, and the three transcript tokens
    // average -2.4. The term is therefore ahead even before a boost is added.
    std::vector<std::vector<float>> logProbs = [] {
        auto rows = matrix(10);
        for (const int column : {tally, a, tell}) setColumn(rows, column, -2.4f);
        rows[0][termA] = -1.7f;
        rows[9][termB] = -1.7f;
        return rows;
    }();
    // The words end at 0.8 s, which is the 10 frames of the matrix at 0.08 s each.
    std::vector<R::WordTiming> wordTimings = words({{"tally", 0.0, 0.3}, {"a", 0.3, 0.4}, {"tell", 0.4, 0.8}});
    // The qualified name is needed because the member itself is called rescorer and would hide the
    // helper.
    R rescorer = rescorertest::rescorer(vocabulary({term("Tagliatelle", {termA, termB})}));
};

TEST(VocabularyRescorerPassesTest, SpotterRescueTurnsTallyATellIntoTagliatelle) {
    const TagliatelleExample example;
    // The three numbers after the frame duration are the boost, the time margin in seconds and the
    // minimum similarity. The small boost of 0.5 keeps the scores easy to follow.
    const auto output = example.rescorer.rescoreWithConstrainedCTCTermCentric(
        "tally a tell", example.wordTimings, example.logProbs, frameDuration, 0.5f, 0.5, 0.52f, nullptr);
    EXPECT_EQ(output.text, "Tagliatelle");
    EXPECT_TRUE(output.wasModified);
    ASSERT_EQ(output.replacements.size(), 1u);
    const auto& replacement = output.replacements[0];
    EXPECT_EQ(replacement.originalWord, "tally a tell");
    EXPECT_EQ(replacement.replacementWord, "Tagliatelle");
    EXPECT_FLOAT_EQ(replacement.originalScore, -2.4f);
    // The replacement score includes the boost: -1.7 + 0.5 = -1.2. The original score gets none.
    EXPECT_FLOAT_EQ(*replacement.replacementScore, -1.2f);
    EXPECT_TRUE(replacement.shouldReplace);
    EXPECT_EQ(replacement.reason, "CTC-vs-CTC (multi-word): 'Tagliatelle'=-1.20 > 'tally a tell'=-2.40");

    // Without the rescue the words do not resemble the term enough: "a" is a
    // stopword inside the glued compound.
    const auto withoutRescue = rescorertest::rescorer(example.rescorer.vocabulary, config(false));
    const auto unchanged = withoutRescue.rescoreWithConstrainedCTCTermCentric(
        "tally a tell", example.wordTimings, example.logProbs, frameDuration, 0.5f, 0.5, 0.52f, nullptr);
    EXPECT_FALSE(unchanged.wasModified);
    EXPECT_EQ(unchanged.text, "tally a tell");
}

TEST(VocabularyRescorerPassesTest, EvidenceOfTheRescue) {
    const TagliatelleExample example;
    // The words are put together from these timings, where U+2581 opens a new word, and the
    // transcript is used to locate their bytes.
    std::vector<TokenTiming> timings{{"\u2581tally", 11, 0.0, 0.3, 1}, {"\u2581a", 12, 0.3, 0.4, 1},
                                     {"\u2581tell", 14, 0.4, 0.8, 1}};
    const auto evidence = example.rescorer.ctcTokenEvaluateCandidates("tally a tell", timings, example.logProbs,
                                                                      frameDuration, 0.5f, 0.5, 0.52f);
    EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"tally", "a", "tell"}));
    ASSERT_EQ(evidence.candidates.size(), 1u);
    const auto& candidate = evidence.candidates[0];
    EXPECT_EQ(candidate.candidateID, 0);
    EXPECT_EQ(candidate.origin, R::CandidateOrigin::spotterRescue);
    EXPECT_EQ(candidate.basePhrase, "tally a tell");
    EXPECT_EQ(candidate.canonicalTerm, "Tagliatelle");
    EXPECT_EQ(candidate.wordRange, (R::Range{0, 3}));
    EXPECT_EQ(candidate.tokenRange, (R::Range{0, 3}));
    // Ranges are half-open. "tally a tell" has 5 + 1 + 1 + 1 + 4 = 12 bytes, so the range ends at
    // 12.
    EXPECT_EQ(candidate.baseTextUTF8Range, (R::Range{0, 12}));
    // Evidence keeps the raw score and the boost apart, where the replacement reports their sum.
    // Two tokens leave the boost at its base value of 0.5.
    EXPECT_FLOAT_EQ(*candidate.rawVocabularyCTCScore, -1.7f);
    EXPECT_FLOAT_EQ(*candidate.rawOriginalCTCScore, -2.4f);
    EXPECT_FLOAT_EQ(*candidate.effectiveBoost, 0.5f);
    EXPECT_EQ(candidate.startTime, 0.0);
    EXPECT_EQ(candidate.endTime, 0.8);
    EXPECT_TRUE(candidate.comparisonPassed);
    // The outcome is what the full pass would have done with the candidate, not just the result of
    // its CTC comparison.
    EXPECT_EQ(candidate.legacyOutcome, R::LegacyApplicationOutcome::applied);
}

TEST(VocabularyRescorerPassesTest, SpotterRescueSpans) {
    // The spotter finds the term over frames 0 to 9 (0.0 to 0.8 s) of the Tagliatelle example;
    // these are the words that window covers and what the rescue makes of them.
    const TagliatelleExample example;
    const auto tagliatelle = term("Tagliatelle", {termA, termB});
    auto strict = config();
    // Practically out of reach for phrases that differ from the term, so the configured floor must
    // reject the candidate.
    strict.spotterRescueMultiWordMinSimilarity = 0.99f;
    // The audio is the same in each case; only words, terms and floors change. Spans of up to four
    // words are compared, spans made up of stopwords are not, and a repeated term counts once for
    // the same words. The last two cases show that either the configured floor or the term's own
    // floor can stop a candidate.
    const struct {
        const char* name;
        std::vector<std::tuple<std::string, double, double>> words;
        std::vector<CustomVocabularyTerm> terms;
        R::Config tuning;
        std::size_t evaluated;  // candidates compared by CTC
        std::optional<std::string> skipLine;
    } cases[] = {
        {"three words", {{"tally", 0.0, 0.3}, {"a", 0.3, 0.4}, {"tell", 0.4, 0.8}}, {tagliatelle}, config(), 1, {}},
        {"four words are the most",
         {{"ta", 0.0, 0.2}, {"lly", 0.2, 0.4}, {"a", 0.4, 0.6}, {"tell", 0.6, 0.8}}, {tagliatelle}, config(), 1, {}},
        {"five words are ignored",
         {{"ta", 0.0, 0.16}, {"lly", 0.16, 0.32}, {"a", 0.32, 0.48}, {"te", 0.48, 0.64}, {"ll", 0.64, 0.8}},
         {tagliatelle}, config(), 0, {}},
        {"the same term over the same words once",
         {{"tally", 0.0, 0.3}, {"a", 0.3, 0.4}, {"tell", 0.4, 0.8}}, {tagliatelle, tagliatelle}, config(), 1, {}},
        {"one stopword", {{"the", 0.0, 0.8}}, {tagliatelle}, config(), 0, {}},
        {"only stopwords", {{"the", 0.0, 0.4}, {"it", 0.4, 0.8}}, {tagliatelle}, config(), 0, {}},
        {"one word outside the stopwords", {{"the", 0.0, 0.4}, {"tell", 0.4, 0.8}}, {tagliatelle}, config(), 1, {}},
        {"below the configured floor", {{"tally", 0.0, 0.3}, {"a", 0.3, 0.4}, {"tell", 0.4, 0.8}}, {tagliatelle},
         strict, 0, " < floor 0.99 (span=3)"},
        {"below the term's own floor", {{"tally", 0.0, 0.3}, {"a", 0.3, 0.4}, {"tell", 0.4, 0.8}},
         {term("Tagliatelle", {termA, termB}, std::nullopt, 0.98f)}, config(), 0, " < floor 0.98 (span=3)"},
    };
    for (const auto& c : cases) {
        // Debug output is switched on because the reason for a skip is visible only in the log.
        const auto rescorer = rescorertest::rescorer(vocabulary(c.terms), c.tuning, true, true);
        velmora::testsupport::LogCapture logs;
        std::vector<R::PendingReplacement> pending;
        R::CandidateEvidenceCollector evidence;
        rescorer.collectSpotterAnchoredCandidates(words(c.words), example.logProbs, frameDuration, 0.5f, 0.5, {},
                                                  pending, &evidence);
        // Counts the candidates that reached the CTC comparison, whichever way it went.
        EXPECT_EQ(evidence.candidates.size(), c.evaluated) << c.name;
        for (const auto& candidate : evidence.candidates) {
            EXPECT_EQ(candidate.origin, R::CandidateOrigin::spotterRescue) << c.name;
        }
        const auto messages = logs.messages("VocabularyRescorer");
        // Matches the start of the line and, further down, its end, so the computed similarity in
        // the middle is not pinned.
        const auto skipped = std::find_if(messages.begin(), messages.end(), [](const std::string& line) {
            return line.starts_with("  [SPOTTER-RESCUE] Skipping 'Tagliatelle' over 'tally a tell': similarity ");
        });
        EXPECT_EQ(skipped != messages.end(), c.skipLine.has_value()) << c.name;
        // EXPECT_EQ does not stop the test, so the iterator is checked again before it is
        // dereferenced.
        if (c.skipLine && skipped != messages.end()) {
            EXPECT_TRUE(skipped->ends_with(*c.skipLine)) << *skipped;
        }
    }
}

TEST(VocabularyRescorerPassesTest, NoSpotterRescueBeyondTenTerms) {
    const TagliatelleExample example;
    // Both sides of the limit: with ten terms the rescue runs, with eleven it does not and the
    // words stay as they were.
    for (const std::size_t termCount : {10u, 11u}) {
        // The findable term is present both times, so the number of terms is the one thing that
        // differs.
        std::vector<CustomVocabularyTerm> terms{term("Tagliatelle", {termA, termB})};
        // Terms the spotter never finds: their one token scores -20 in every frame.
        while (terms.size() < termCount) terms.push_back(term("Xyzzq" + std::string(1, char('a' + terms.size())), {unk}));
        const auto rescorer = rescorertest::rescorer(vocabulary(terms));
        const auto output = rescorer.rescoreWithConstrainedCTCTermCentric(
            "tally a tell", example.wordTimings, example.logProbs, frameDuration, 0.5f, 0.5, 0.52f, nullptr);
        EXPECT_EQ(output.text, termCount <= 10 ? "Tagliatelle" : "tally a tell") << termCount;
    }
}

/// "the pixel phone": the term tokens score -1 everywhere, the letters of
/// "pixel" (mostly unknown to the tokenizer) -20.
struct PixelExample {
    // A term with the single token termA scores -1 + 4.5 = 3.5 with its boost, against about -20
    // for the transcript words. The audio thus favours the term, and the text rules alone decide
    // the outcome of the cases.
    std::vector<std::vector<float>> logProbs = [] {
        auto rows = matrix(10);
        setColumn(rows, termA, -1.0f);
        setColumn(rows, a, -30.0f);
        return rows;
    }();
    std::vector<R::WordTiming> wordTimings = words({{"the", 0.0, 0.2}, {"pixel", 0.2, 0.5}, {"phone", 0.5, 0.8}});

    /// Terms, words (text, start, end) and the transcript expected of them.
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::tuple<std::string, double, double>> spec;
        std::string expected;
    };
    /// The term-centric pass, without the spotter rescue, over these frames.
    R::RescoreOutput termCentric(const Case& c) const {
        // The rescue is off because it could find termA in this audio whatever the words look
        // like, which would hide the spelling rules under test.
        const auto rescorer = rescorertest::rescorer(vocabulary(c.terms), config(false));
        // The transcript argument is a dummy: with words and frames present, the output text is
        // joined from the words.
        return rescorer.rescoreWithConstrainedCTCTermCentric("input", words(c.spec), logProbs, frameDuration, 4.5f,
                                                             0.5, 0.52f, nullptr);
    }
};

TEST(VocabularyRescorerPassesTest, TermCentricSingleWordRules) {
    const PixelExample example;
    // "Pixl" and "pixel" differ by one letter in five, a similarity of 0.8, enough for 0.52 but
    // not for a term threshold of 0.9. "pixelss" against "pixel" is 1 - 2/7 = 0.71, which passes
    // because a five-letter word is not held to 0.8. A word that already equals a term, ignoring
    // case, stays as written, while one that equals an alias becomes the term.
    const PixelExample::Case cases[] = {
        {"replaced", {term("Pixl", {termA})}, {{"the", 0, 0.2}, {"pixel", 0.2, 0.5}, {"phone", 0.5, 0.8}},
         "the Pixl phone"},
        {"capital carried over", {term("pixl", {termA})}, {{"Pixel", 0, 0.5}}, "Pixl"},
        {"stopword never replaced", {term("thee", {termA})}, {{"the", 0, 0.2}, {"pixel", 0.2, 0.5}}, "the pixel"},
        {"short word needs 0.8", {term("pixels", {termA})}, {{"pix", 0, 0.5}}, "pix"},
        {"five letters keep the plain threshold", {term("pixelss", {termA})}, {{"pixel", 0, 0.5}}, "pixelss"},
        {"already the term", {term("Pixel", {termA})}, {{"pixel", 0, 0.5}}, "pixel"},
        {"another term", {term("Pixl", {termA}), term("pixel", {termA})}, {{"pixel", 0, 0.5}}, "pixel"},
        {"alias gives way", {term("Pixl", {termA}, std::vector<std::string>{"pixel"})}, {{"pixel", 0, 0.5}}, "Pixl"},
        {"glued compound", {term("Pixel", {termA})}, {{"pix", 0, 0.2}, {"el", 0.2, 0.5}}, "Pixel"},
        {"no compound for short terms", {term("Pix", {termA})}, {{"pi", 0, 0.2}, {"x", 0.2, 0.5}}, "pi x"},
        {"too short for the vocabulary", {term("Px", {termA})}, {{"px", 0, 0.5}, {"p", 0.5, 0.6}}, "px p"},
        {"no token ids", {term("Pixl", {})}, {{"pixel", 0, 0.5}}, "pixel"},
        {"term threshold", {term("Pixl", {termA}, std::nullopt, 0.9f)}, {{"pixel", 0, 0.5}}, "pixel"},
    };
    for (const auto& c : cases) {
        const auto output = example.termCentric(c);
        EXPECT_EQ(output.text, c.expected) << c.name;
        // The flag and the list of replacements must agree, including in the cases where nothing
        // changes.
        EXPECT_EQ(output.wasModified, !output.replacements.empty()) << c.name;
    }
}

TEST(VocabularyRescorerPassesTest, TermCentricMultiWordSpans) {
    const PixelExample example;
    // "new yolk" is one letter in eight away from "new york", or 0.875. "nap yak" needs four
    // edits, which gives 0.5: above the term's own 0.3 but below the floor for spans. In the last
    // case the alias "alpha" would be close enough to "alphx", yet the five-word form rules out
    // the whole term.
    const PixelExample::Case cases[] = {
        {"two-word term", {term("New York", {termA})},
         {{"I", 0, 0.1}, {"love", 0.1, 0.3}, {"new", 0.3, 0.5}, {"yolk", 0.5, 0.8}}, "I love New York"},
        {"0.55 floor for spans", {term("New York", {termA}, std::nullopt, 0.3f)}, {{"nap", 0, 0.3}, {"yak", 0.3, 0.8}},
         "nap yak"},
        {"five-word forms skip the term",
         {term("alpha beta gamma delta epsilon", {termA}, std::vector<std::string>{"alpha"})},
         {{"alphx", 0, 0.3}}, "alphx"},
    };
    for (const auto& c : cases) EXPECT_EQ(example.termCentric(c).text, c.expected) << c.name;
    const auto rescorer = rescorertest::rescorer(vocabulary({term("New York", {termA})}), config(false));
    const auto output = rescorer.rescoreWithConstrainedCTCTermCentric(
        "new yolk", words({{"new", 0.3, 0.5}, {"yolk", 0.5, 0.8}}), example.logProbs, frameDuration, 4.5f, 0.5,
        0.52f, nullptr);
    ASSERT_EQ(output.replacements.size(), 1u);
    // The term's 3.50 is its raw -1 plus the boost of 4.5, while the phrase's -20.00 is unboosted.
    EXPECT_EQ(output.replacements[0].reason, "CTC-vs-CTC (multi-word): 'New York'=3.50 > 'new yolk'=-20.00");
}

TEST(VocabularyRescorerPassesTest, DebugBannersOfBothPasses) {
    const PixelExample example;
    // The last argument turns on debug output, without which there would be no banners to read.
    const auto rescorer = rescorertest::rescorer(vocabulary({term("Pixl", {termA})}), config(false), true, true);
    velmora::testsupport::LogCapture logs;
    rescorer.rescoreWithConstrainedCTCTermCentric("the pixel phone", example.wordTimings, example.logProbs,
                                                  frameDuration, 4.5f, 0.5, 0.52f, nullptr);
    rescorer.rescoreWithConstrainedCTCWordCentric("the pixel phone", example.wordTimings, example.logProbs,
                                                  frameDuration, 4.5f, 0.5, 0.52f, nullptr);
    const auto messages = logs.messages("VocabularyRescorer");
    for (const auto& [title, counts] :
         {std::pair{"=== VocabularyRescorer (Constrained CTC - Term-Centric) ===", "Words: 3, Frames: 10"},
          std::pair{"=== VocabularyRescorer (Constrained CTC - Word-Centric) ===", "Words: 3, Frames: 10, Vocab: 1"}}) {
        const auto at = std::find(messages.begin(), messages.end(), title);
        // Also covers a missing title: the distance is then 0, and the test stops before at + 4
        // could run past the end.
        ASSERT_GE(std::distance(at, messages.end()), 4) << title;
        EXPECT_EQ(std::vector<std::string>(at + 1, at + 4),
                  (std::vector<std::string>{counts, "Frame duration: 0.0800s",
                                            "CBW: 4.5, Margin: 0.5s, MinSimilarity: 0.52"}))
            << title;
    }
}

TEST(VocabularyRescorerPassesTest, EmptyInputComesBackUnchanged) {
    const PixelExample example;
    const auto rescorer = rescorertest::rescorer(vocabulary({term("Pixl", {termA})}));
    // With no words there is nothing to join, so the text must come back exactly, with its odd
    // spacing.
    const auto noWords =
        rescorer.rescoreWithConstrainedCTCTermCentric("  the  text ", {}, example.logProbs, frameDuration, 4.5f, 0.5,
                                                      0.52f, nullptr);
    EXPECT_EQ(noWords, (R::RescoreOutput{"  the  text ", {}, false}));
    // Words without frames cannot be scored, so this too returns the input instead of joining the
    // three words.
    const auto noFrames = rescorer.rescoreWithConstrainedCTCWordCentric("pixel", example.wordTimings, {},
                                                                        frameDuration, 4.5f, 0.5, 0.52f, nullptr);
    EXPECT_EQ(noFrames, (R::RescoreOutput{"pixel", {}, false}));
}

TEST(VocabularyRescorerPassesTest, WordCentricPassWithTheBKTree) {
    const PixelExample example;
    const auto vocab = vocabulary({term("Pixl", {termA}), term("Oregano", {termA})});
    // With the flag set but no tree supplied, the word-centric pass still runs and reaches the
    // same result.
    for (const bool withTree : {true, false}) {
        auto rescorer = rescorertest::rescorer(vocab);
        rescorer.useBKTree = true;
        if (withTree) rescorer.bkTree = std::make_shared<const BKTree>(vocab.terms);
        // "▁pix" and "el" have no word start between them, so they form the one word "pixel" out
        // of two tokens.
        std::vector<TokenTiming> timings{{"\u2581the", 1, 0.0, 0.2, 1}, {"\u2581pix", 2, 0.2, 0.35, 1},
                                         {"el", 3, 0.35, 0.5, 1}, {"\u2581phone", 4, 0.5, 0.8, 1}};
        const auto output =
            rescorer.ctcTokenRescore("the pixel phone", timings, example.logProbs, frameDuration, 4.5f, 0.5, 0.52f);
        EXPECT_EQ(output.text, "the Pixl phone") << withTree;
        const auto evidence = rescorer.ctcTokenEvaluateCandidates("the pixel phone", timings, example.logProbs,
                                                                  frameDuration, 4.5f, 0.5, 0.52f);
        // Stops the test here if the list is empty, since the checks below read its first element.
        ASSERT_FALSE(evidence.candidates.empty());
        EXPECT_EQ(evidence.candidates[0].origin, R::CandidateOrigin::wordCentric);
        // Tokens 1 and 2 make up the word, and its bytes 4 to 8 follow "the " in the transcript;
        // both ranges exclude their end.
        EXPECT_EQ(evidence.candidates[0].tokenRange, (R::Range{1, 3}));
        EXPECT_EQ(evidence.candidates[0].baseTextUTF8Range, (R::Range{4, 9}));
        EXPECT_EQ(evidence.candidates[0].matchedAlias, std::nullopt);
    }
}

TEST(VocabularyRescorerPassesTest, CandidateSearch) {
    // The tree is off to begin with, so the first searches go through the terms one by one.
    auto rescorer = rescorertest::rescorer(
        vocabulary({term("Pixel", {termA}), term("New York", {termA}), term("Oregano", {termA}, std::nullopt, 0.9f)}));
    const auto linear = rescorer.findCandidateTermsForWord("pix", {"el", "new", "york"}, 0.5f, std::nullopt);
    ASSERT_FALSE(linear.empty());
    EXPECT_EQ(linear[0].term.text, "Pixel");
    // "pix" joined with the following "el" spells the term exactly, which gives similarity 1 over
    // two words.
    EXPECT_EQ(linear[0].spanLength, 2);
    EXPECT_FLOAT_EQ(linear[0].similarity, 1.0f);
    // An empty word yields no candidates, even with words after it that could be joined on.
    EXPECT_TRUE(rescorer.findCandidateTermsForWord("", {"el"}, 0.5f, std::nullopt).empty());
    // One wrong letter in seven gives 0.857, which passes the general 0.5 but not this term's 0.9.
    EXPECT_TRUE(rescorer.findCandidateTermsForWord("origano", {}, 0.5f, std::nullopt).empty())
        << "the term's own threshold";

    // A two-word term is compared with the phrase including its space: "new yorc" has one wrong
    // letter in eight.
    const auto phrase = rescorer.findCandidateTermsForWord("new", {"yorc"}, 0.5f, std::nullopt);
    ASSERT_EQ(phrase.size(), 1u);
    EXPECT_EQ(phrase[0].term.text, "New York");
    EXPECT_EQ(phrase[0].spanLength, 2);

    rescorer.useBKTree = true;
    // Built from the rescorer's own terms, so both kinds of search cover the same vocabulary.
    rescorer.bkTree = std::make_shared<const BKTree>(rescorer.vocabulary.terms);
    // The swapped letters count as two edits in five, a similarity of 0.6, still above the floor
    // of 0.5.
    const auto tree = rescorer.findCandidateTermsForWord("pixle", {}, 0.5f, 0.5f);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].term.text, "Pixel");
    EXPECT_TRUE(rescorer.findCandidateTermsForWord("pxx", {}, 0.5f, 0.9f).empty()) << "distance bounded by the floor";
}

TEST(VocabularyRescorerPassesTest, ThresholdRules) {
    const auto rescorer = rescorertest::rescorer(vocabulary({}));
    // A three-letter word against a six-letter term raises the threshold to 0.8. The next call
    // shows that a stricter threshold of 0.9 is not lowered, and the one after it that a
    // five-letter word leaves the threshold alone.
    EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("pix", "pixels", 0.5f, 0.52f), 0.8f);
    EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("pix", "pixels", 0.5f, 0.9f), 0.9f);
    EXPECT_FLOAT_EQ(rescorer.checkLengthRatioRules("pixel", "pixelated", 0.5f, 0.52f), 0.52f);
    const struct {
        std::string word;
        int span;
        std::vector<std::string> spanWords;
        bool skip;
        float threshold;
    } cases[] = {
        {"the", 1, {"the"}, true, 0.8f},
        {"pixel", 1, {"pixel"}, false, 0.52f},
        {"out", 2, {"out", "of"}, false, 0.85f},
        {"pixel", 2, {"pixel", "phone"}, false, 0.55f},
        {"first", 2, {"first", "pixel"}, false, 0.55f},
        {"x", 0, {}, false, 0.52f},
    };
    for (const auto& c : cases) {
        // The method reports a verdict and a threshold; comparing a similarity with that threshold
        // is a separate step.
        const auto decision = rescorer.checkStopwordRules(c.word, c.span, c.spanWords, "Pixlon", 0.6f, 0.52f);
        EXPECT_EQ(decision.shouldSkip, c.skip) << c.word;
        EXPECT_FLOAT_EQ(decision.adjustedMinSimilarity, c.threshold) << c.word;
    }
}

// Builds a candidate with a fixed similarity of 0.8 and the consecutive word indices 0 to span -
// 1. Tests that need other positions overwrite spanIndices.
R::CTCMatchCandidate candidate(const std::string& phrase, const std::string& termText, std::vector<int> tokens,
                               double start, double end, int span = 1) {
    R::CTCMatchCandidate result;
    result.originalPhrase = phrase;
    result.vocabTerm = termText;
    result.vocabTokens = std::move(tokens);
    result.similarity = 0.8f;
    result.spanLength = span;
    for (int k = 0; k < span; ++k) result.spanIndices.push_back(k);
    result.spanStartTime = start;
    result.spanEndTime = end;
    return result;
}

TEST(VocabularyRescorerPassesTest, ConstrainedCTCComparison) {
    auto rows = matrix(10);
    // The stored token of the term scores -5, worse than the marker-free spelling set up on the
    // next line, so the choice between the two encodings shows in the result.
    setColumn(rows, termB, -5.0f);
    for (const int column : {2, 3, 9, 5}) setColumn(rows, column, -1.0f);  // "tally" without its marker

    // Without a tokenizer the transcribed phrase cannot be encoded, so there is no original score
    // to compare with.
    const auto noTokenizer = rescorertest::rescorer(vocabulary({}), config(), false);
    const auto skipped = noTokenizer.evaluateCTCMatch(candidate("Pixel", "pixl", {termB}, 0.2, 0.5), rows,
                                                      frameDuration, 4.5f, 0.5);
    EXPECT_FALSE(skipped.shouldReplace);
    EXPECT_FALSE(skipped.comparisonWasPerformed);
    EXPECT_EQ(skipped.reason, "No tokenizer available");
    EXPECT_EQ(skipped.replacement, "pixl") << "no capitalisation carried over";
    // The raw score of the stored token: no boost is added when the comparison does not take
    // place.
    EXPECT_FLOAT_EQ(skipped.boostedVocabScore, -5.0f);
    EXPECT_TRUE(std::isinf(skipped.originalScore));
    EXPECT_EQ(skipped.rawOriginalCTCScore, std::nullopt);

    velmora::testsupport::LogCapture logs;
    const auto rescorer = rescorertest::rescorer(vocabulary({}), config(), true, true);
    const auto better = rescorer.evaluateCTCMatch(candidate("tell", "tally", {termB}, 0.2, 0.5), rows, frameDuration,
                                                  4.5f, 0.5);
    EXPECT_TRUE(better.comparisonWasPerformed);
    EXPECT_FLOAT_EQ(*better.rawVocabularyCTCScore, -1.0f) << "the marker-free encoding scored higher";
    // The encoding that won has four tokens, more than the reference count of 3, so the base boost
    // of 4.5 grows. The total is -1.00 + 5.06 = 4.06.
    EXPECT_NEAR(*better.effectiveBoost, 5.0602f, 1e-3f) << "four tokens";
    EXPECT_TRUE(logs.contains("    CTC('tally' [no-boundary]): -1.00 + cbw=adaptive=5.06 (base=4.5, tokens=4) = 4.06"));
    EXPECT_TRUE(logs.contains("    -> REPLACE (vocab > original)"));

    // The transcribed word fits the audio better than the term.
    auto worse = matrix(10);
    // "tell" is one known token of the tokenizer and scores -1 here, while the term's token stays
    // at the fill value: -20 + 4.5 = -15.5.
    setColumn(worse, tell, -1.0f);
    const auto kept = rescorer.evaluateCTCMatch(candidate("tell", "tally", {a}, 0.2, 0.5), worse, frameDuration, 4.5f,
                                                0.5);
    EXPECT_FALSE(kept.shouldReplace);
    EXPECT_TRUE(kept.comparisonWasPerformed);
    EXPECT_EQ(kept.reason, "CTC-vs-CTC: 'tally'=-15.50 <= 'tell'=-1.00");

    // Equal scores keep the stored tokens.
    auto equal = matrix(10);
    for (const int column : {2, 3, 9, 5, termB}) setColumn(equal, column, -1.0f);
    // Drops the lines of the earlier calls, so the search below sees only what this comparison
    // logs.
    logs.clear();
    rescorer.evaluateCTCMatch(candidate("tell", "tally", {termB}, 0.2, 0.5), equal, frameDuration, 4.5f, 0.5);
    EXPECT_TRUE(logs.contains("    CTC('tally' [boundary]): -1.00"));

    // A window too short for the tokens scores minus infinity, and never wins.
    const auto tooShort = rescorer.evaluateCTCMatch(
        candidate("tell", "tally", {termB, termB, termB, termB}, 0.0, 0.08), matrix(3), frameDuration, 4.5f, 0.0);
    EXPECT_FALSE(tooShort.shouldReplace);
    // The score is left out of the evidence rather than stored as an infinity.
    EXPECT_EQ(tooShort.rawVocabularyCTCScore, std::nullopt);
    // Timing without frame arithmetic scores nothing either.
    const auto badTiming = rescorer.evaluateCTCMatch(candidate("tell", "tally", {termB}, 0.0, 0.5), rows, 0.0, 4.5f,
                                                     0.5);
    EXPECT_FALSE(badTiming.shouldReplace);
}

TEST(VocabularyRescorerPassesTest, WordsOnlyReasons) {
    // The two flags passed with the reason say whether the comparison took place and whether the
    // term won it.
    const std::string numeric = "CTC-vs-CTC: 'Pixl'=3.50 > 'pixel'=-20.00";
    EXPECT_EQ(R::nonNumericComparisonReason(numeric, true, true),
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    // A comparison that ran always gets one of the fixed sentences here, even if its reason holds
    // no digits.
    EXPECT_EQ(R::nonNumericComparisonReason("a <= b", true, false),
              "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
    EXPECT_EQ(R::nonNumericComparisonReason(numeric, false, false),
              "CTC comparison unavailable: required finite score evidence was missing");
    // A plain reason for a comparison that did not run is already free of scores and is kept as it
    // is.
    EXPECT_EQ(R::nonNumericComparisonReason("No tokenizer available", false, false), "No tokenizer available");
}

R::PendingReplacement pending(int id, float similarity, std::vector<int> span) {
    auto c = candidate("w", "T" + std::to_string(id), {termA}, 0, 1, static_cast<int>(span.size()));
    c.spanIndices = std::move(span);
    R::CTCMatchResult result;
    result.shouldReplace = true;
    result.comparisonWasPerformed = true;
    result.replacement = c.vocabTerm;
    return R::PendingReplacement{id, c, result, similarity};
}

TEST(VocabularyRescorerPassesTest, ArbitrationTable) {
    // Similarities are grouped by rounding to steps of 0.05. 0.93 / 0.05 = 18.6 gives bucket 19
    // and beats 0.92 in bucket 18 despite its longer span. 0.92 and 0.90 share bucket 18, so there
    // the shorter span decides first. 0.87 gives 17.4 and falls into bucket 17, while 0.875 gives
    // 17.5 and is rounded up.
    const struct {
        const char* name;
        std::vector<R::PendingReplacement> pending;
        int winner;
    } cases[] = {
        {"higher bucket wins", {pending(0, 0.92f, {1}), pending(1, 0.93f, {1, 2})}, 1},
        {"shorter span within a bucket", {pending(0, 0.92f, {1, 2}), pending(1, 0.90f, {1})}, 1},
        {"then higher similarity", {pending(0, 0.90f, {1}), pending(1, 0.92f, {1})}, 1},
        {"then proposal order", {pending(0, 0.90f, {1}), pending(1, 0.90f, {1})}, 0},
        {"0.875 rounds into bucket 18", {pending(0, 0.87f, {1}), pending(1, 0.875f, {1, 2})}, 1},
    };
    for (const auto& c : cases) {
        const auto arbitration = R::arbitratePendingReplacements(c.pending, {});
        ASSERT_EQ(arbitration.accepted.size(), 1u) << c.name;
        EXPECT_EQ(arbitration.accepted[0].candidateID, c.winner) << c.name;
        // The ids are 0 and 1, so 1 minus the winner is the loser, which must be reported as
        // superseded.
        EXPECT_EQ(arbitration.supersededCandidateIDs, (std::set<int>{1 - c.winner})) << c.name;
    }
    // Word 3 is already taken, and one shared word is enough to reject the whole span.
    const auto occupied = R::arbitratePendingReplacements({pending(0, 0.9f, {2, 3})}, {3});
    EXPECT_TRUE(occupied.accepted.empty());
}

TEST(VocabularyRescorerPassesTest, FinalisationJoinsWordsAndReconcilesEvidence) {
    const auto rescorer = rescorertest::rescorer(vocabulary({}));
    // Five words with one time unit each; the proposals below both want word 4, so only one of
    // them can be applied.
    std::vector<R::ModifiedWord> modified{{"a", 0, 1}, {"b", 1, 2}, {"c", 2, 3}, {"d", 3, 4}, {"e", 4, 5}};
    std::set<int> replaced;
    std::vector<R::RescoringResult> replacements;
    R::CandidateEvidenceCollector collector;
    for (int k = 0; k < 3; ++k) collector.candidates.push_back({});
    // Candidates 0 and 1 start out marked as applied and candidate 2 as rejected. Finalisation has
    // to correct the one that loses its words.
    for (int k = 0; k < 3; ++k) {
        collector.candidates[k].candidateID = k;
        collector.candidates[k].comparisonPassed = k < 2;
        collector.candidates[k].legacyOutcome =
            k < 2 ? R::LegacyApplicationOutcome::applied : R::LegacyApplicationOutcome::rejectedByComparison;
    }
    const auto output = rescorer.finalizeReplacements({pending(0, 0.9f, {3, 4}), pending(1, 0.8f, {4})}, modified,
                                                      replaced, replacements, &collector);
    // The term takes the place of word 3, and word 4 vanishes without leaving an extra space.
    EXPECT_EQ(output.text, "a b c T0");
    // Both words of the span count as replaced, although just one of them carries the new text.
    EXPECT_EQ(replaced, (std::set<int>{3, 4}));
    EXPECT_EQ(collector.candidates[0].legacyOutcome, R::LegacyApplicationOutcome::applied);
    EXPECT_EQ(collector.candidates[1].legacyOutcome, R::LegacyApplicationOutcome::supersededByOverlap);
    // Finalisation deals with overlaps and leaves an earlier rejection as it was.
    EXPECT_EQ(collector.candidates[2].legacyOutcome, R::LegacyApplicationOutcome::rejectedByComparison);

    std::vector<R::ModifiedWord> plain{{"x", 0, 1}, {"y", 1, 2}};
    std::set<int> none;
    std::vector<R::RescoringResult> nothing;
    // With no proposals the words are joined as they are, and the collector may be null.
    EXPECT_EQ(rescorer.finalizeReplacements({}, plain, none, nothing, nullptr), (R::RescoreOutput{"x y", {}, false}));
}

TEST(VocabularyRescorerPassesTest, EvidenceRecords) {
    // The collector holds the base text, its words and their byte ranges: "the" at 0 to 3 and
    // "pixel" at 4 to 9, ends excluded.
    R::CandidateEvidenceCollector collector{"the pixel", {"the", "pixel"}, {R::Range{0, 3}, R::Range{4, 9}}, {}};
    auto gap = candidate("the pixel", "Pixl", {termA}, 0, 1, 2);
    // Leaves out word 1, so the span cannot be expressed as one continuous range.
    gap.spanIndices = {0, 2};
    R::CTCMatchResult notRun;
    notRun.reason = "Empty tokens for original phrase";
    // The return value is the id given to the new record, counting up from 0.
    EXPECT_EQ(R::recordCandidateEvidence(gap, notRun, &collector), 0);
    EXPECT_EQ(collector.candidates[0].wordRange, (R::Range{0, 0})) << "non-consecutive span";
    // The result never had its comparison flag set, so this counts as missing evidence, not as a
    // rejection.
    EXPECT_EQ(collector.candidates[0].legacyOutcome, R::LegacyApplicationOutcome::unavailableEvidence);
    EXPECT_EQ(collector.candidates[0].baseTextUTF8Range, std::nullopt);

    // The phrase is "pixels" but word 1 of the base text is "pixel", so the byte range would point
    // at different text and is withheld.
    auto misplaced = candidate("pixels", "Pixl", {termA}, 0, 1);
    misplaced.spanIndices = {1};
    R::CTCMatchResult infinite;
    infinite.comparisonWasPerformed = true;
    infinite.shouldReplace = true;
    infinite.rawVocabularyCTCScore = 1.0f;
    infinite.effectiveBoost = 4.5f;
    infinite.reason = "CTC-vs-CTC: 'Pixl'=5.50 > 'pixels'=-inf";
    EXPECT_EQ(R::recordCandidateEvidence(misplaced, infinite, &collector), 1);
    const auto& second = collector.candidates[1];
    EXPECT_EQ(second.baseTextUTF8Range, std::nullopt) << "the located text normalises differently";
    // No raw original score was set, so the reason that quotes an infinite score is replaced by
    // the sentence in words.
    EXPECT_EQ(second.reason, "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    // Without a collector nothing is recorded and there is no id to return.
    EXPECT_EQ(R::recordCandidateEvidence(misplaced, infinite, nullptr), std::nullopt);
}

TEST(VocabularyRescorerPassesTest, WordIndicesOfAWindow) {
    const auto timings = words({{"a", 0.0, 0.2}, {"b", 0.3, 0.5}, {"c", 0.6, 0.9}});
    EXPECT_EQ(R::wordIndices(timings, 0.2, 0.3), (std::vector<int>{0, 1})) << "touching ends count";
    // The window falls in the gap between b and c, so its midpoint 0.55 is compared with theirs:
    // 0.4 for b is 0.15 away, 0.75 for c is 0.20 away.
    EXPECT_EQ(R::wordIndices(timings, 0.51, 0.59), (std::vector<int>{1})) << "nearest midpoint";
    EXPECT_EQ(R::wordIndices(timings, 0.0, 1.0), (std::vector<int>{0, 1, 2}));
    // A window of zero length finds nothing, even though it touches the end of b and would have a
    // nearest word.
    EXPECT_TRUE(R::wordIndices(timings, 0.5, 0.5).empty());
    EXPECT_TRUE(R::wordIndices({}, 0.0, 1.0).empty());
}

}  // namespace
}  // namespace ostrelline
