// Constrained CTC word spotting over per-frame log-probabilities.
#include "Ostrelline/Vocabulary/CtcDPAlgorithm.hpp"

#include <algorithm>

#include "Ostrelline/Vocabulary/ContextBiasingConstants.hpp"

namespace ostrelline {

namespace {

// Finds where a keyword's token sequence fits best in per-frame log-probabilities. The tokens are
// expanded with blanks between them, and `fillDPTable` carries the best path score for each state
// from frame to frame, together with its start and the end of its last symbol.
// `ctcWordSpotMultiple` reads the last column of the resulting tables, normalises the scores by
// token count, picks peaks, and can pass them to `mergeOverlapping`. Scores are logarithms, so
// they add up along a path and higher is better.
constexpr float kUnreachable = CtcDPAlgorithm::unreachable;
/// Half the most negative finite float: a predecessor at or below it is unreachable.
constexpr float kReachableFloor = -1.7014117e38f;

/// One state of the expanded sequence: blank, symbol 1, blank, ..., symbol N, blank.
struct ExpandedSymbol {
    enum class Kind { token, blank, wildcard };
    Kind kind;
    int id = 0;
};

// N tokens give 2N + 1 states, with token i at state 2i - 1 and the blank after it at state 2i.
// The tokens 5 and 7 become blank, 5, blank, 7, blank. The table code relies on this layout when
// it reads the result back.
std::vector<ExpandedSymbol> expand(std::span<const int> tokens) {
    std::vector<ExpandedSymbol> symbols;
    symbols.reserve(2 * tokens.size() + 1);
    symbols.push_back({ExpandedSymbol::Kind::blank});
    for (const int id : tokens) {
        if (id == ContextBiasingConstants::wildcardTokenId) {
            symbols.push_back({ExpandedSymbol::Kind::wildcard});
        } else {
            symbols.push_back({ExpandedSymbol::Kind::token, id});
        }
        symbols.push_back({ExpandedSymbol::Kind::blank});
    }
    return symbols;
}

/// Whether state s may be entered from s - 2, skipping the blank between.
bool skipAllowed(const std::vector<ExpandedSymbol>& symbols, std::size_t s) {
    if (s < 2) return false;
    const ExpandedSymbol& here = symbols[s];
    const ExpandedSymbol& before = symbols[s - 2];
    switch (here.kind) {
        case ExpandedSymbol::Kind::token:
            // CTC collapses a repeated token into one, so two equal neighbours need a blank frame
            // between them. The tokens 5, 7 can fit into two frames, but 5, 5 need at least three.
            return !(before.kind == ExpandedSymbol::Kind::token && before.id == here.id);
        case ExpandedSymbol::Kind::wildcard:
            // Two wildcards in a row are held apart by a blank in the same way; otherwise they
            // could not be told from one wildcard that stays.
            return before.kind != ExpandedSymbol::Kind::wildcard;
        case ExpandedSymbol::Kind::blank:
            // Going from blank to blank would leave out the symbol between them.
            return false;
    }
    return false;
}

float normaliser(std::span<const int> tokens) {
    const int count = CtcDPAlgorithm::nonWildcardCount(tokens);
    // A keyword made only of wildcards has a count of 0, and the lower bound of 1 keeps the score
    // from being divided by zero.
    return static_cast<float>(count >= 1 ? count : 1);
}

}  // namespace

int CtcDPAlgorithm::nonWildcardCount(std::span<const int> tokens) {
    return static_cast<int>(std::count_if(tokens.begin(), tokens.end(), [](int id) {
        return id != ContextBiasingConstants::wildcardTokenId;
    }));
}

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(std::span<const std::vector<float>> logProbs,
                                                   std::span<const int> keywordTokens, int blankId) {
    const std::size_t frames = logProbs.size();
    const std::size_t n = keywordTokens.size();
    Tables tables;
    tables.rows = frames + 1;
    tables.columns = n + 1;
    // The tables are flat and row-major: row j stands for the state after j frames and column i
    // for the first i tokens. Cells that no path reaches keep this value.
    tables.dp.assign(tables.rows * tables.columns, kUnreachable);
    tables.backtrack.assign(tables.rows * tables.columns, 0);
    tables.lastMatch.assign(tables.rows * tables.columns, 0);
    // Matching no tokens costs nothing after any number of frames.
    for (std::size_t j = 0; j < tables.rows; ++j) tables.dp[j * tables.columns] = 0.0f;
    if (n == 0) return tables;

    const std::vector<ExpandedSymbol> symbols = expand(keywordTokens);
    const std::size_t states = symbols.size();
    std::vector<bool> skips(states);
    for (std::size_t s = 0; s < states; ++s) skips[s] = skipAllowed(symbols, s);

    std::vector<float> alpha(tables.rows * states, kUnreachable);
    std::vector<int> start(tables.rows * states, 0);
    std::vector<int> lastEmit(tables.rows * states, 0);
    // State 0 is open at every row with score 0, so a match may begin at any frame and the frames
    // before it cost nothing. The main loop starts at state 1 and therefore leaves these entries
    // alone.
    for (std::size_t j = 0; j < tables.rows; ++j) {
        alpha[j * states] = 0.0f;
        start[j * states] = static_cast<int>(j);
    }

    for (std::size_t j = 1; j <= frames; ++j) {
        const std::size_t t = j - 1;
        const std::vector<float>& row = logProbs[t];
        const std::size_t here = j * states;
        const std::size_t prior = (j - 1) * states;
        for (std::size_t s = 1; s < states; ++s) {
            const ExpandedSymbol& symbol = symbols[s];
            // A wildcard keeps this 0 and so matches any frame at no cost.
            float emission = 0.0f;
            if (symbol.kind == ExpandedSymbol::Kind::token) {
                // An id outside the row makes a token as good as impossible, whereas a blank id
                // outside the row costs nothing.
                emission = symbol.id >= 0 && static_cast<std::size_t>(symbol.id) < row.size()
                               ? row[static_cast<std::size_t>(symbol.id)]
                               : kUnreachable;
            } else if (symbol.kind == ExpandedSymbol::Kind::blank) {
                emission = blankId >= 0 && static_cast<std::size_t>(blankId) < row.size()
                               ? row[static_cast<std::size_t>(blankId)]
                               : 0.0f;
            }

            // All three predecessors come from the previous row, so each step uses up exactly one
            // frame.
            const float stay = alpha[prior + s];
            const float advance = alpha[prior + s - 1];
            const float skip = skips[s] ? alpha[prior + s - 2] : kUnreachable;
            std::size_t from;
            float chosen;
            // Ties go to staying in the state, then to the neighbouring state over the skip.
            if (stay >= advance && stay >= skip) {
                from = s;
                chosen = stay;
            } else if (advance > stay && advance >= skip) {
                from = s - 1;
                chosen = advance;
            } else {
                from = s - 2;
                chosen = skip;
            }
            if (chosen <= kReachableFloor) continue;  // stays unreachable, start and lastEmit 0

            alpha[here + s] = chosen + emission;
            // The start is fixed when the path leaves state 0 for the first symbol, and every
            // later state inherits it. State 1 is the only way in, because the blank at state 2
            // cannot be reached by a skip.
            start[here + s] = (from == s - 1 && s == 1) ? static_cast<int>(t) : start[prior + from];
            // Row j is one past frame t, so the stored end is exclusive, and blanks pass it on
            // unchanged. A token held over frames 2 and 3 with a blank at frame 4 has start 2 and
            // end 4.
            lastEmit[here + s] = symbol.kind == ExpandedSymbol::Kind::blank ? lastEmit[prior + from]
                                                                            : static_cast<int>(j);
        }
    }

    for (std::size_t j = 0; j < tables.rows; ++j) {
        for (std::size_t i = 1; i <= n; ++i) {
            const std::size_t symbolState = j * states + 2 * i - 1;
            const std::size_t blankState = symbolState + 1;
            // A prefix of i tokens may end on its last symbol or on the blank after it. The better
            // score is taken, with its start and end from the same state so that the three tables
            // agree; a tie goes to the symbol.
            const std::size_t chosen = alpha[symbolState] >= alpha[blankState] ? symbolState : blankState;
            const std::size_t cell = j * tables.columns + i;
            tables.dp[cell] = alpha[chosen];
            tables.backtrack[cell] = start[chosen];
            tables.lastMatch[cell] = lastEmit[chosen];
        }
    }
    return tables;
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::ctcWordSpotMultiple(
    std::span<const std::vector<float>> logProbs, std::span<const int> keywordTokens, float minScore,
    bool mergeOverlap, int blankId) {
    if (keywordTokens.empty() || logProbs.empty()) return {};
    const std::size_t frames = logProbs.size();
    const std::size_t n = keywordTokens.size();
    // Each token needs at least one frame of its own, so fewer frames than tokens cannot hold a
    // match.
    if (frames < n) return {};
    const Tables tables = fillDPTable(logProbs, keywordTokens, blankId);
    const float b = normaliser(keywordTokens);
    // Dividing by the number of non-wildcard tokens makes `minScore` a threshold per token,
    // comparable between short and long keywords.
    const auto score = [&](std::size_t row) { return tables.dpAt(row, n) / b; };

    std::vector<Detection> detections;
    for (std::size_t i = n; i <= frames; ++i) {
        const float current = score(i);
        // Neighbours beyond either end count as unreachable, so the first and last rows can be
        // peaks too.
        const float previous = i > n ? score(i - 1) : kUnreachable;
        const float next = i < frames ? score(i + 1) : kUnreachable;
        // Accepting equality only on the left reports a plateau once, at its last row: for -5, -3,
        // -3, -4 the second -3 is the peak.
        if (previous <= current && next < current && current >= minScore) {
            detections.push_back({current, tables.backtrackAt(i, n), tables.lastMatchAt(i, n)});
        }
    }

    // Without any peak, the single best row is tried instead; the strict comparison keeps the
    // earliest of equal rows.
    if (detections.empty()) {
        std::size_t bestRow = n;
        for (std::size_t i = n + 1; i <= frames; ++i) {
            if (score(i) > score(bestRow)) bestRow = i;
        }
        // Written as a negated comparison, the test also turns away a score that is not a number.
        if (!(score(bestRow) >= minScore)) return {};
        detections.push_back({score(bestRow), tables.backtrackAt(bestRow, n), tables.lastMatchAt(bestRow, n)});
    }

    return mergeOverlap ? mergeOverlapping(std::move(detections)) : detections;
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::mergeOverlapping(std::vector<Detection> detections) {
    // With the detections ordered by start, each one needs comparing only with the last one kept.
    // The stable sort leaves equal starts in the order they were found.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> kept;
    for (const Detection& detection : detections) {
        // Spans that merely touch are joined as well: a start of 5 merges with a kept end of 5.
        if (!kept.empty() && detection.startFrame <= kept.back().endFrame) {
            Detection& last = kept.back();
            // The better detection supplies the score and the start, while the end only ever
            // grows. A span 2 to 8 at -3 followed by 4 to 7 at -2 becomes 4 to 8 at -2. On equal
            // scores the earlier start stays.
            if (detection.score > last.score) {
                last.startFrame = detection.startFrame;
                last.score = detection.score;
            }
            last.endFrame = std::max(last.endFrame, detection.endFrame);
        } else {
            kept.push_back(detection);
        }
    }
    return kept;
}

}  // namespace ostrelline
