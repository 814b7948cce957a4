#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ostrelline {

/// Constrained CTC word spotting: a Viterbi pass of the CTC topology over a
/// term's tokens in which the term may begin and end at any frame. The id
/// `ContextBiasingConstants::wildcardTokenId` (-1) absorbs one or more frames
/// at no cost. Scores are natural-log sums normalised by the real-token count.
struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    /// The most negative finite float: the score of an unreachable cell.
    static constexpr float unreachable = -3.4028235e38f;

    /// The tables of one pass: (frames + 1) rows by (tokens + 1) columns.
    /// Row j is the point after frame j - 1; column i counts the consumed symbols.
    struct Tables {
        std::size_t rows = 0;
        std::size_t columns = 0;
        /// Best log score of a path that consumed i symbols and ends at row j.
        std::vector<float> dp;
        /// Start frame of that path (0 for column 0 and unreachable cells).
        std::vector<int> backtrack;
        /// One past the last frame the path spent on a symbol: an exclusive end frame.
        std::vector<int> lastMatch;

        float dpAt(std::size_t row, std::size_t column) const { return dp[row * columns + column]; }
        int backtrackAt(std::size_t row, std::size_t column) const {
            return backtrack[row * columns + column];
        }
        int lastMatchAt(std::size_t row, std::size_t column) const {
            return lastMatch[row * columns + column];
        }
    };

    struct Detection {
        float score;
        /// Inclusive.
        int startFrame;
        /// Exclusive.
        int endFrame;

        bool operator==(const Detection&) const = default;
    };

    /// `logProbs` holds one row of class log-probabilities per frame; a token id
    /// outside a row scores as impossible, a blank id outside a row as free.
    /// An empty term gives the initial tables (one column).
    static Tables fillDPTable(std::span<const std::vector<float>> logProbs,
                              std::span<const int> keywordTokens, int blankId);

    /// How many ids are not the wildcard.
    static int nonWildcardCount(std::span<const int> tokens);

    /// Every place where the term's normalised score is a local peak reaching
    /// `minScore` (or the single best place when there is no such peak), in
    /// frame order; overlapping detections merged when `mergeOverlap`.
    static std::vector<Detection> ctcWordSpotMultiple(std::span<const std::vector<float>> logProbs,
                                                      std::span<const int> keywordTokens,
                                                      float minScore, bool mergeOverlap, int blankId);

    /// Sorted by start frame (stable), a detection starting at or before the
    /// end of the last kept one is folded into it: the larger score, the start
    /// of the strictly better one, the later end.
    static std::vector<Detection> mergeOverlapping(std::vector<Detection> detections);
};

}  // namespace ostrelline
