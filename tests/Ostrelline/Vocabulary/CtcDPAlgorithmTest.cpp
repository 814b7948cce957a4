#include "Ostrelline/Vocabulary/CtcDPAlgorithm.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrelline {
namespace {

using Detection = CtcDPAlgorithm::Detection;
using Matrix = std::vector<std::vector<float>>;

// Classes of the small matrices below.
constexpr int a = 0;
constexpr int b = 1;
constexpr int c = 2;
constexpr int blank = 3;
constexpr int wildcard = -1;

/// One frame per listed class: that class scores `hit`, every other -10.
Matrix frames(const std::vector<int>& best, float hit = 0.0f) {
    Matrix matrix;
    for (const int id : best) {
        std::vector<float> row(4, -10.0f);
        row[static_cast<std::size_t>(id)] = hit;
        matrix.push_back(row);
    }
    return matrix;
}

std::vector<Detection> spot(const Matrix& logProbs, const std::vector<int>& tokens, bool merge = false,
                            int blankId = blank, float minScore = -100.0f) {
    return CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, tokens, minScore, merge, blankId);
}

TEST(CtcDPAlgorithmTest, NothingToSpotGivesNoDetections) {
    EXPECT_TRUE(spot(frames({a, b}), {}).empty());
    EXPECT_TRUE(spot({}, {a}).empty());
    EXPECT_TRUE(spot(frames({a, b}), {a, b, c}).empty()) << "fewer frames than tokens";
    EXPECT_TRUE(spot(frames({a, a}), {42}).empty()) << "a token outside the rows is impossible";

    const auto empty = CtcDPAlgorithm::fillDPTable(frames({a, b}), std::vector<int>{}, blank);
    EXPECT_EQ(empty.rows, 3u);
    EXPECT_EQ(empty.columns, 1u);
    EXPECT_EQ(empty.dp, std::vector<float>(3, 0.0f));
}

TEST(CtcDPAlgorithmTest, RepeatedTokenNeedsABlankBetween) {
    const auto adjacent = CtcDPAlgorithm::fillDPTable(frames({a, a}), std::vector<int>{a, a}, blank);
    EXPECT_EQ(adjacent.dpAt(2, 2), CtcDPAlgorithm::unreachable);
    EXPECT_TRUE(spot(frames({a, a}), {a, a}).empty());

    EXPECT_EQ(spot(frames({a, blank, a}), {a, a}), (std::vector<Detection>{{0.0f, 0, 3}}));
    // Different tokens may follow each other directly.
    EXPECT_EQ(spot(frames({a, b}), {a, b}), (std::vector<Detection>{{0.0f, 0, 2}}));
}

TEST(CtcDPAlgorithmTest, WildcardAbsorbsFramesForFreeAndIsNotCounted) {
    // a scores -2 and b -4; the wildcard takes the three c frames between them.
    Matrix matrix = frames({a, c, c, c, b});
    matrix[0][a] = -2.0f;
    matrix[4][b] = -4.0f;
    EXPECT_EQ(spot(matrix, {a, wildcard, b}), (std::vector<Detection>{{-3.0f, 0, 5}}));
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(std::vector<int>{a, wildcard, b}), 2);

    // Two wildcards need a blank frame between them; the normaliser is 1.
    const auto onlyWildcards = spot(frames({c, c, c}), {wildcard, wildcard});
    ASSERT_EQ(onlyWildcards.size(), 1u);
    EXPECT_EQ(onlyWildcards[0].score, -10.0f);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(std::vector<int>{wildcard, wildcard}), 0);
}

TEST(CtcDPAlgorithmTest, TiesPreferStayingAndTheSymbolState) {
    // Every class scores 0: staying ties with advancing at every row, and the
    // symbol state ties with the blank after it.
    const Matrix zeros(5, std::vector<float>(4, 0.0f));
    const auto tables = CtcDPAlgorithm::fillDPTable(zeros, std::vector<int>{a}, blank);
    for (std::size_t row = 1; row <= 5; ++row) {
        EXPECT_EQ(tables.dpAt(row, 1), 0.0f) << row;
        EXPECT_EQ(tables.backtrackAt(row, 1), 0) << "stay wins a tie, row " << row;
        EXPECT_EQ(tables.lastMatchAt(row, 1), static_cast<int>(row)) << "symbol wins a tie, row " << row;
    }
    EXPECT_EQ(tables.dpAt(0, 1), CtcDPAlgorithm::unreachable);
    EXPECT_EQ(tables.backtrackAt(0, 1), 0);
}

TEST(CtcDPAlgorithmTest, StartAndEndFramesFollowTheBestPath) {
    // b a a blank c: the term [a] starts at frame 1; the trailing blank keeps
    // the score but not the end, which is one past the last a.
    const auto tables = CtcDPAlgorithm::fillDPTable(frames({b, a, a, blank, c}), std::vector<int>{a}, blank);
    EXPECT_EQ(tables.dpAt(4, 1), 0.0f);
    EXPECT_EQ(tables.backtrackAt(4, 1), 1);
    EXPECT_EQ(tables.lastMatchAt(4, 1), 3);
}

TEST(CtcDPAlgorithmTest, PlateauYieldsItsLastRow) {
    // Rows 1 to 4 score -10, 0, 0, -10: only row 3 is a peak.
    EXPECT_EQ(spot(frames({b, a, a, b}), {a}), (std::vector<Detection>{{0.0f, 1, 3}}));
}

TEST(CtcDPAlgorithmTest, PeaksComeInRowOrderAndMustReachTheThreshold) {
    const Matrix matrix = frames({a, b, b, b, a, b});
    const std::vector<Detection> both{{0.0f, 0, 1}, {0.0f, 4, 5}};
    EXPECT_EQ(spot(matrix, {a}), both);
    EXPECT_EQ(spot(matrix, {a}, /*merge=*/true), both) << "separate occurrences stay apart";

    // A flat matrix is one plateau up to the last row; each row's best path
    // enters the term at its own frame.
    const Matrix flat(3, std::vector<float>(4, -1.0f));
    EXPECT_EQ(spot(flat, {a}), (std::vector<Detection>{{-1.0f, 2, 3}}));
    EXPECT_TRUE(spot(flat, {a}, false, blank, -0.5f).empty());
}

TEST(CtcDPAlgorithmTest, BlankOutsideTheRowsIsFree) {
    // With the real blank id, the middle frame costs -10 (score -5); with a
    // blank id beyond the rows it costs nothing.
    const Matrix matrix = frames({a, c, a});
    EXPECT_EQ(spot(matrix, {a, a}), (std::vector<Detection>{{-5.0f, 0, 3}}));
    EXPECT_EQ(spot(matrix, {a, a}, false, /*blankId=*/99), (std::vector<Detection>{{0.0f, 0, 3}}));
}

TEST(CtcDPAlgorithmTest, OverlappingDetectionsMerge) {
    const struct {
        std::vector<Detection> input;
        std::vector<Detection> merged;
    } cases[] = {
        {{{-3.0f, 10, 20}, {-2.0f, 15, 25}}, {{-2.0f, 15, 25}}},
        {{{-2.0f, 10, 20}, {-3.0f, 15, 25}}, {{-2.0f, 10, 25}}},
        {{{-2.0f, 15, 25}, {-2.0f, 10, 20}}, {{-2.0f, 10, 25}}},  // sorted first; equal scores keep the kept start
        {{{-1.0f, 0, 5}, {-4.0f, 5, 8}, {-1.0f, 9, 12}}, {{-1.0f, 0, 8}, {-1.0f, 9, 12}}},
        {{{-1.0f, 0, 30}, {-4.0f, 5, 8}}, {{-1.0f, 0, 30}}},  // a contained detection keeps the later end
    };
    for (const auto& c : cases) EXPECT_EQ(CtcDPAlgorithm::mergeOverlapping(c.input), c.merged);
}

}  // namespace
}  // namespace ostrelline
