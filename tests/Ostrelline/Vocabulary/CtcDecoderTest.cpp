/*
 * Checks the decoders that turn CTC scores into text: token joining, greedy decoding and beam
 * search with an optional language model. Most inputs are small hand-made matrices with one row
 * per frame and one column per class, while the widest beam is compared with a brute-force sum
 * over all frame paths. The language model tests change one entry at a time, so that a changed
 * result can be traced to that entry.
 */
#include "Ostrelline/Vocabulary/CtcDecoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "Ostrelline/Vocabulary/ARPALanguageModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {
namespace {

using Matrix = std::vector<std::vector<float>>;
using Vocabulary = std::unordered_map<int, std::string>;

// The character U+2581 becomes a space wherever it stands in a piece, and the space at the start
// of the text is dropped: ids 0, 1, 2 join to " hello world" and give "hello world".
TEST(CtcDecoderTest, TokenIdsBecomeText) {
    const Vocabulary vocabulary{{0, "\u2581he"}, {1, "llo"}, {2, "\u2581world"}, {3, "a\u2581b"}, {4, "<blank>"}};
    const struct {
        std::vector<int> ids;
        std::string text;
    } cases[] = {
        {{0, 1, 2}, "hello world"},
        {{}, ""},
        {{3}, "a b"},
        {{0, 99, 1}, "hello"},  // unknown ids add nothing
        {{4, 0}, "<blank> he"},  // no id is special
    };
    for (const auto& c : cases) EXPECT_EQ(decodeCtcTokenIds(c.ids, vocabulary), c.text);
}

/// One frame per listed class: that class scores 0, the others -5.
Matrix bestPathFrames(const std::vector<int>& best, std::size_t classes = 4) {
    Matrix matrix;
    for (const int id : best) {
        std::vector<float> row(classes, -5.0f);
        row[static_cast<std::size_t>(id)] = 0.0f;
        matrix.push_back(row);
    }
    return matrix;
}

TEST(CtcDecoderTest, GreedyCollapsesRepeatsAndDropsBlanks) {
    const Vocabulary vocabulary{{0, "a"}, {1, "b"}, {3, "c"}};
    const int blank = 2;
    // The blank at frame 2 ends the first run of a, so the a after it counts again; without it,
    // the next check gives a single a.
    EXPECT_EQ(ctcGreedyDecode(bestPathFrames({0, 0, blank, 0}), vocabulary, blank), "aa");
    EXPECT_EQ(ctcGreedyDecode(bestPathFrames({0, 0, 0}), vocabulary, blank), "a");
    EXPECT_EQ(ctcGreedyDecode(bestPathFrames({0, 1, 1, 0}), vocabulary, blank), "aba");

    // Classes 0 and 1 both score 0 in this one frame.
    Matrix tie = bestPathFrames({1});
    tie[0][0] = 0.0f;
    EXPECT_EQ(ctcGreedyDecode(tie, vocabulary, blank), "a") << "ties take the smaller id";

    // Class 4 is not in the vocabulary: no text, but it still separates the a's.
    EXPECT_EQ(ctcGreedyDecode(bestPathFrames({0, 4, 0}, 5), vocabulary, blank), "aa");
    // An empty frame is skipped and does not separate repeats.
    Matrix gap = bestPathFrames({0, 0});
    // The empty row sits between two a frames. If it reset the previous class as a blank does, the
    // result would be "aa".
    gap.insert(gap.begin() + 1, std::vector<float>{});
    EXPECT_EQ(ctcGreedyDecode(gap, vocabulary, blank), "a");
}

/// The exact CTC prefix search: every frame path, collapsed, summed per
/// prefix in double precision. Returns the best prefix and its margin over
/// the runner-up.
std::pair<std::vector<int>, double> bruteForcePrefix(const Matrix& logProbs, int blank) {
    // Needs at least one frame, and rows as wide as the first, because neither is checked.
    const std::size_t classes = logProbs.front().size();
    std::map<std::vector<int>, double> totals;
    // Holds one class per frame and starts at all zeros. With 4 classes and 6 frames the loop
    // visits 4^6 = 4096 paths.
    std::vector<std::size_t> path(logProbs.size(), 0);
    for (;;) {
        double score = 0.0;
        std::vector<int> prefix;
        // No class has id -1, so the first frame cannot count as a repeat.
        int previous = -1;
        for (std::size_t t = 0; t < path.size(); ++t) {
            const int id = static_cast<int>(path[t]);
            score += logProbs[t][path[t]];
            if (id != blank && id != previous) prefix.push_back(id);
            // Blanks are remembered too, which is what lets a, blank, a collapse to two tokens
            // rather than one.
            previous = id;
        }
        // An existing total is left as it is, and the branch below then adds this path to it.
        auto [entry, inserted] = totals.try_emplace(prefix, score);
        if (!inserted) {
            const double m = std::max(entry->second, score);
            // Taking out the larger term m makes one exponent exactly 0, so the sum inside the
            // logarithm is at least 1 and cannot underflow to 0.
            entry->second = m + std::log(std::exp(entry->second - m) + std::exp(score - m));
        }
        // Steps the path like an odometer: a frame that reaches the class count returns to 0 and
        // carries into the next frame. A carry out of the last frame means that every path has
        // been visited.
        std::size_t t = 0;
        while (t < path.size() && ++path[t] == classes) path[t++] = 0;
        if (t == path.size()) break;
    }
    std::vector<int> best;
    double bestScore = -std::numeric_limits<double>::infinity();
    double second = bestScore;
    for (const auto& [prefix, total] : totals) {
        // On an exact tie the later prefix lands in the second branch, so the margin becomes 0 and
        // the caller skips the trial.
        if (total > bestScore) {
            second = bestScore;
            bestScore = total;
            best = prefix;
        } else if (total > second) {
            second = total;
        }
    }
    return {best, bestScore - second};
}

// At most 4096 prefixes exist for 6 frames, so a beam of 10000 prunes nothing, and 3 candidate
// tokens cover all the non-blank classes. Each class has its own letter, so equal text means equal
// prefixes.
TEST(CtcDecoderTest, WideBeamSearchEqualsExactPrefixSearch) {
    const Vocabulary vocabulary{{0, "a"}, {1, "b"}, {2, "c"}};
    const int blank = 3;
    // The seed is fixed, but the standard leaves the algorithm of the distribution to the library,
    // so the scores may differ between platforms.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> logits(-3.0f, 0.0f);
    int compared = 0;
    for (int trial = 0; trial < 60; ++trial) {
        // Lengths run from 1 to 6, ten trials each.
        const std::size_t length = 1 + static_cast<std::size_t>(trial % 6);
        Matrix logProbs(length, std::vector<float>(4));
        for (auto& row : logProbs) {
            for (float& value : row) value = logits(random);
        }
        const auto [best, margin] = bruteForcePrefix(logProbs, blank);
        if (margin < 1e-3) continue;  // too close to call in float arithmetic
        ++compared;
        const std::string expected = decodeCtcTokenIds(best, vocabulary);
        EXPECT_EQ(ctcBeamSearch(logProbs, vocabulary, nullptr, 10000, 0.0f, 0.0f, blank, 3), expected)
            << "trial " << trial;
        // Without a model, the weight and the bonus change nothing.
        EXPECT_EQ(ctcBeamSearch(logProbs, vocabulary, nullptr, 10000, 5.0f, -2.0f, blank, 3), expected)
            << "trial " << trial;
    }
    // Keeps the test from passing with nearly all trials skipped as too close.
    EXPECT_GT(compared, 40);
}

// Zero limits and empty matrices give empty text instead of an error.
TEST(CtcDecoderTest, BeamSearchLimits) {
    const Vocabulary vocabulary{{0, "a"}, {1, "b"}};
    const Matrix logProbs = bestPathFrames({0, 1, 0}, 3);
    EXPECT_EQ(ctcBeamSearch(logProbs, vocabulary, nullptr, 4, 0.0f, 0.0f, 2, 2), "aba");
    EXPECT_EQ(ctcBeamSearch(logProbs, vocabulary, nullptr, 0, 0.0f, 0.0f, 2, 2), "") << "no beam kept";
    EXPECT_EQ(ctcBeamSearch(logProbs, vocabulary, nullptr, 4, 0.0f, 0.0f, 2, 0), "") << "blanks only";
    EXPECT_EQ(ctcBeamSearch(Matrix{}, vocabulary, nullptr, 4, 0.0f, 0.0f, 2, 2), "");
    EXPECT_EQ(ctcBeamSearch(Matrix{{}}, vocabulary, nullptr, 4, 0.0f, 0.0f, 2, 2), "");
    // A blank id outside the rows makes blank extensions impossible, and a
    // row shorter than the first scores its missing classes as impossible.
    EXPECT_EQ(ctcBeamSearch(bestPathFrames({0, 0}, 3), vocabulary, nullptr, 4, 0.0f, 0.0f, 9, 2), "a");
    // The second frame can only be a. Then a, a scores -2 and blank, a scores -4, both giving "a",
    // while b, a gives "ba" at -3.
    EXPECT_EQ(ctcBeamSearch(Matrix{{-1.0f, -2.0f, -3.0f}, {-1.0f}}, vocabulary, nullptr, 4, 0.0f, 0.0f, 2, 2), "a");
}

// The best classes of the first item are a, blank, a, b, which collapse to "aab".
TEST(CtcDecoderTest, MultiArrayFormsReadTheFirstBatchItem) {
    const Vocabulary vocabulary{{0, "a"}, {1, "b"}};
    const int blank = 2;
    // Batch of two: the second item (all b) is never read.
    const std::vector<float> values{0, -5, -5,  -5, -5, 0,  0, -5, -5,  -5, 0, -5,
                                    -5, 0, -5,  -5, 0, -5,  -5, 0, -5,  -5, 0, -5};
    const auto array = coreml::MLMultiArray::fromValues({2, 4, 3}, coreml::MLMultiArrayDataType::float32, values);
    EXPECT_EQ(ctcGreedyDecode(*array, vocabulary, blank), "aab");
    EXPECT_EQ(ctcBeamSearch(*array, vocabulary, nullptr, 8, 0.0f, 0.0f, blank, 2), "aab");

    const auto half = coreml::MLMultiArray::fromValues({2, 4, 3}, coreml::MLMultiArrayDataType::float16, values);
    EXPECT_EQ(ctcGreedyDecode(*half, vocabulary, blank), "aab");

    const auto flat = coreml::MLMultiArray::fromValues({12}, coreml::MLMultiArrayDataType::float32,
                                                       std::span(values).first(12));
    EXPECT_EQ(ctcGreedyDecode(*flat, vocabulary, blank), "") << "not [batch, T, V]";
    const auto empty = coreml::MLMultiArray::make({1, 0, 3}, coreml::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcBeamSearch(*empty, vocabulary, nullptr, 8, 0.0f, 0.0f, blank, 2), "");
}

// Takes log10 values, as ARPA files hold them, and stores natural logarithms: -1 becomes about
// -2.303. The default back-off of 0 is a factor of 1.
ARPALanguageModel::Entry entry(float log10Prob, float log10Backoff = 0.0f) {
    return {log10Prob * ARPALanguageModel::log10ToNat, log10Backoff * ARPALanguageModel::log10ToNat};
}

TEST(CtcDecoderTest, LanguageModelScoresCompletedAndFinalWords) {
    const Vocabulary vocabulary{{0, "\u2581cat"}, {1, "\u2581cap"}, {2, "\u2581the"}};
    const int blank = 3;
    ARPALanguageModel lm;
    lm.unigrams["cat"] = entry(-1.0f);
    lm.unigrams["cap"] = entry(-3.0f);
    lm.unigrams["the"] = entry(-1.0f, -1.0f);

    // One word, never followed by a boundary: it is still scored at the end.
    const Matrix one{{-0.5f, -0.7f, -9.0f, -3.0f}};
    EXPECT_EQ(ctcBeamSearch(one, vocabulary, nullptr, 8, 1.0f, 0.0f, blank, 3), "cat");
    // Now cap totals -0.7 - 0.23 = -0.93 against -0.5 - 2.30 = -2.80 for cat, so the model
    // overturns the acoustic order.
    lm.unigrams["cap"] = entry(-0.1f);
    EXPECT_EQ(ctcBeamSearch(one, vocabulary, &lm, 8, 1.0f, 0.0f, blank, 3), "cap");
    lm.unigrams["cap"] = entry(-3.0f);
    EXPECT_EQ(ctcBeamSearch(one, vocabulary, &lm, 8, 1.0f, 0.0f, blank, 3), "cat");

    // Two words: the bigram (the, cap) outweighs the acoustics and the unigrams.
    const Matrix two{{-9.0f, -9.0f, -0.1f, -9.0f}, {-0.5f, -0.7f, -9.0f, -9.0f}};
    EXPECT_EQ(ctcBeamSearch(two, vocabulary, &lm, 8, 1.0f, 0.0f, blank, 3), "the cat");
    // For the second word cap now costs -0.7 - 0.12 = -0.82, while cat costs at least -0.5 - 2.30
    // = -2.80 even before any back-off.
    lm.bigrams["the"]["cap"] = entry(-0.05f);
    EXPECT_EQ(ctcBeamSearch(two, vocabulary, &lm, 8, 1.0f, 0.0f, blank, 3), "the cap");
    // The model's scores are multiplied away, so cat wins again on acoustics, -0.5 against -0.7.
    EXPECT_EQ(ctcBeamSearch(two, vocabulary, &lm, 8, 0.0f, 0.0f, blank, 3), "the cat") << "weight 0";
}

TEST(CtcDecoderTest, LogAddExp) {
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(logAddExp(minusInfinity, -2.0f), -2.0f);
    EXPECT_EQ(logAddExp(-2.0f, minusInfinity), -2.0f);
    // Factoring out the maximum would compute infinity minus infinity here and give NaN, so this
    // case needs its own handling.
    EXPECT_EQ(logAddExp(minusInfinity, minusInfinity), minusInfinity);
    EXPECT_NEAR(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f), 1e-6f);
}

}  // namespace
}  // namespace ostrelline
