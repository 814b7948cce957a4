// CTC greedy and beam-search decoding, with an optional language model.
#include "Ostrelline/Vocabulary/CtcDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <numeric>

#include "Ostrelline/Vocabulary/ARPALanguageModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/foundation/Precondition.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Turns per-frame class scores into text, either by taking the best class of each frame or by a
// prefix beam search. The array overloads copy their input into rows and call the row overloads,
// and both decoders end in decodeCtcTokenIds. The beam search rebuilds its hypotheses frame by
// frame: it extends each surviving beam, lets BeamMap fold paths that reach the same prefix, then
// keeps the highest totals. With a language model, a word is scored once the next word begins, and
// the word still open after the last frame is scored before the winner is picked.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kWordBoundary = "\u2581";

// The pointer refers into `vocabulary`, so it holds only while that entry stays in the map; an
// unknown id gives null.
const std::string* pieceOf(const std::unordered_map<int, std::string>& vocabulary, int id) {
    const auto found = vocabulary.find(id);
    return found == vocabulary.end() ? nullptr : &found->second;
}

struct PrefixHash {
    std::size_t operator()(const std::vector<int>& prefix) const {
        std::size_t hash = prefix.size();
        for (const int id : prefix) {
            // The running hash is shifted into each step, so the order of the ids counts, not just
            // which ids occur. Prefixes that still collide are told apart by the map's own
            // comparison of the vectors.
            hash ^= std::hash<int>{}(id) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
        }
        return hash;
    }
};

/// The beams of one frame in insertion order, with a lookup by prefix.
class BeamMap {
public:
    /// Adds `beam`, or folds its probabilities into the beam already holding
    /// its prefix; the first path to reach a prefix keeps its language-model state.
    void merge(CtcBeam&& beam) {
        // The key is a copy of the prefix, so the beam itself can be moved into `beams_`
        // afterwards. The stored value is the position the beam is about to take there, which
        // stays valid because beams are only appended.
        const auto [entry, inserted] = index_.try_emplace(beam.prefix, beams_.size());
        if (inserted) {
            beams_.push_back(std::move(beam));
            return;
        }
        // Word pieces, previous word and language-model score follow from the prefix alone, so
        // both beams agree on them and only the two acoustic sums need adding.
        CtcBeam& existing = beams_[entry->second];
        existing.pBlank = logAddExp(existing.pBlank, beam.pBlank);
        existing.pNonBlank = logAddExp(existing.pNonBlank, beam.pNonBlank);
    }

    /// The best `width` beams by total score, highest first, stable.
    std::vector<CtcBeam> best(std::size_t width) && {
        // Totals are computed once up front, because each one costs a logAddExp and the sort would
        // otherwise repeat it for every comparison.
        std::vector<float> totals(beams_.size());
        for (std::size_t i = 0; i < beams_.size(); ++i) totals[i] = beams_[i].total();
        std::vector<std::size_t> order(beams_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return totals[a] > totals[b]; });
        order.resize(std::min(width, order.size()));
        std::vector<CtcBeam> kept;
        kept.reserve(order.size());
        // Moves the beams out, which is why the method can be called only on an expiring map:
        // `index_` still points at the emptied entries.
        for (const std::size_t i : order) kept.push_back(std::move(beams_[i]));
        return kept;
    }

private:
    std::vector<CtcBeam> beams_;
    std::unordered_map<std::vector<int>, std::size_t, PrefixHash> index_;
};

/// A vocabulary piece as the word tracking sees it.
struct WordPiece {
    bool startsWord = false;
    /// The piece, or without its first character when it starts a word.
    std::string rest;
};

WordPiece makeWordPiece(const std::string& piece) {
    if (!piece.starts_with(kWordBoundary)) return {false, piece};
    const std::vector<std::size_t> boundaries = platform::text::graphemeBoundaries(piece);
    // The mark takes three bytes in UTF-8, so the cut must fall on a character boundary: "▁the"
    // leaves "the". A piece that is only the mark leaves an empty rest.
    const std::size_t firstEnd = boundaries.size() > 1 ? boundaries[1] : piece.size();
    return {true, piece.substr(firstEnd)};
}

/// The first batch item of a [batch, T, V] array as T rows of V scores; no
/// rows for another rank or an empty array.
std::vector<std::vector<float>> rowsOf(const coreml::MLMultiArray& array) {
    if (array.rank() != 3) return {};
    const int64_t frames = array.shape()[1];
    const int64_t classes = array.shape()[2];
    if (array.shape()[0] < 1 || frames < 1 || classes < 1) return {};
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(classes)));
    // Read through the strides, so a non-contiguous or fp16 array reads right too.
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t v = 0; v < classes; ++v) {
            rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)] = static_cast<float>(array.value({0, t, v}));
        }
    }
    return rows;
}

std::string concatenated(const std::vector<std::string>& pieces) {
    std::string word;
    for (const std::string& piece : pieces) word += piece;
    return word;
}

}  // namespace

float logAddExp(float a, float b) {
    // Two minus infinities would otherwise give minus infinity minus itself below, which is NaN.
    if (a == kMinusInfinity) return b;
    if (b == kMinusInfinity) return a;
    // Taking out the larger value keeps one exponential at 1, so the sum can't vanish. For a = b =
    // -200, exp(-200) is zero as a float, but here the result is -200 + log(2), about -199.31.
    const float m = a <= b ? b : a;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& ids, const std::unordered_map<int, std::string>& vocabulary) {
    std::string text;
    for (const int id : ids) {
        if (const std::string* piece = pieceOf(vocabulary, id)) text += *piece;
    }
    // Marks become blanks before the trim, so the mark of the first word goes too: "▁hello▁world"
    // turns into " hello world" and then "hello world".
    return platform::text::trimmingSpacesAndTabs(platform::text::replacingOccurrences(text, kWordBoundary, " "));
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const std::unordered_map<int, std::string>& vocabulary, int blankId) {
    std::vector<int> ids;
    int previous = -1;
    for (const std::vector<float>& frame : logProbs) {
        // An empty frame leaves `previous` alone, so the same class on both sides of it still
        // counts as one repeat.
        if (frame.empty()) continue;
        const int best = static_cast<int>(std::max_element(frame.begin(), frame.end()) - frame.begin());
        if (best != blankId && best != previous) ids.push_back(best);
        // Blanks are remembered as well, and that is what lets a token occur twice in a row: the
        // classes 5, 5, blank, 5 give the ids 5, 5.
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs,
                            const std::unordered_map<int, std::string>& vocabulary, int blankId) {
    return ctcGreedyDecode(rowsOf(logProbs), vocabulary, blankId);
}

std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs,
                          const std::unordered_map<int, std::string>& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    return ctcBeamSearch(rowsOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs,
                          const std::unordered_map<int, std::string>& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    // Both counts are cast to std::size_t further down, where a negative value would become a huge
    // one.
    VELMORA_PRECONDITION(beamWidth >= 0, "ctcBeamSearch: beamWidth must not be negative");
    VELMORA_PRECONDITION(tokenCandidates >= 0, "ctcBeamSearch: tokenCandidates must not be negative");
    if (logProbs.empty() || logProbs.front().empty()) return "";
    // The first row fixes which classes can be tried; extra classes in a longer later row are
    // never candidates.
    const std::size_t classes = logProbs.front().size();

    std::vector<int> candidateIds;
    candidateIds.reserve(classes);
    for (std::size_t id = 0; id < classes; ++id) {
        if (static_cast<int>(id) != blankId) candidateIds.push_back(static_cast<int>(id));
    }
    const std::size_t candidateCount = std::min(static_cast<std::size_t>(tokenCandidates), candidateIds.size());

    // Filled on first use, so splitting a piece happens once per id however many beams and frames
    // try it. Without a language model nothing is ever filled in.
    std::vector<std::optional<WordPiece>> wordPieces(classes);
    const auto wordPieceOf = [&](int id) -> const WordPiece& {
        std::optional<WordPiece>& cached = wordPieces[static_cast<std::size_t>(id)];
        if (!cached) {
            const std::string* piece = pieceOf(vocabulary, id);
            cached = makeWordPiece(piece ? *piece : std::string());
        }
        return *cached;
    };

    std::vector<CtcBeam> beams;
    // The search starts from the empty prefix with probability 1 (log 0), counted as ending in a
    // blank so that any first token can extend it.
    beams.push_back(CtcBeam{{}, 0.0f, kMinusInfinity, 0.0f, {}, std::nullopt});

    std::vector<int> candidates = candidateIds;
    for (const std::vector<float>& row : logProbs) {
        // A row shorter than the first frame's scores its missing classes as impossible.
        const auto scoreOf = [&](int id) {
            const auto index = static_cast<std::size_t>(id);
            return index < row.size() ? row[index] : kMinusInfinity;
        };
        // NaN ranks lowest so that the ordering stays strict and weak.
        const auto rankOf = [&](int id) {
            const float score = scoreOf(id);
            return std::isnan(score) ? kMinusInfinity : score;
        };
        // With a blank id outside the row, staying silent is impossible in this frame, and
        // prefixes survive only by repeating or adding a token.
        const float blankScore =
            blankId >= 0 && static_cast<std::size_t>(blankId) < row.size() ? row[static_cast<std::size_t>(blankId)]
                                                                            : kMinusInfinity;
        // Highest score first, equal scores in ascending id order (as a stable sort gives).
        candidates = candidateIds;
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(candidateCount),
                          candidates.end(), [&](int a, int b) {
                              const float sa = rankOf(a);
                              const float sb = rankOf(b);
                              return sa > sb || (!(sb > sa) && a < b);
                          });

        BeamMap next;
        for (const CtcBeam& beam : beams) {
            // A blank may follow either kind of ending and leaves the prefix unchanged, so both
            // sums feed the new `pBlank`.
            const float total = logAddExp(beam.pBlank, beam.pNonBlank);
            next.merge(CtcBeam{beam.prefix, total + blankScore, kMinusInfinity, beam.lmScore, beam.wordPieces,
                               beam.prevWord});

            for (std::size_t k = 0; k < candidateCount; ++k) {
                const int c = candidates[k];
                const float p = scoreOf(c);

                float lmDelta = 0.0f;
                std::vector<std::string> newPieces = beam.wordPieces;
                std::optional<std::string> newPrev = beam.prevWord;
                if (lm != nullptr) {
                    const WordPiece& piece = wordPieceOf(c);
                    if (!piece.startsWord) {
                        newPieces.push_back(piece.rest);
                    } else {
                        // A piece that starts a word closes the one before it. With "▁he", "llo",
                        // "▁wor", the third piece scores "hello" against the previous word, makes
                        // "hello" the new previous word and leaves "wor" as the open word.
                        const std::string word = concatenated(beam.wordPieces);
                        if (!word.empty()) {
                            lmDelta = lmWeight * lm->score(word, beam.prevWord) + wordBonus;
                            newPrev = word;
                        }
                        newPieces.clear();
                        if (!piece.rest.empty()) newPieces.push_back(piece.rest);
                    }
                }

                std::vector<int> extended = beam.prefix;
                extended.push_back(c);
                // A repeated token is ambiguous. Directly after itself it collapses, so prefix {7}
                // stays {7} and takes only `pNonBlank`; after a blank it is a new token, so {7, 7}
                // takes only `pBlank`. Using `total` in both places would count alignments twice.
                if (beam.lastToken() == c) {
                    next.merge(CtcBeam{beam.prefix, kMinusInfinity, beam.pNonBlank + p, beam.lmScore,
                                       beam.wordPieces, beam.prevWord});
                    next.merge(CtcBeam{std::move(extended), kMinusInfinity, beam.pBlank + p,
                                       beam.lmScore + lmDelta, std::move(newPieces), std::move(newPrev)});
                } else {
                    next.merge(CtcBeam{std::move(extended), kMinusInfinity, total + p, beam.lmScore + lmDelta,
                                       std::move(newPieces), std::move(newPrev)});
                }
            }
        }
        // The ranking includes the language-model score, so a completed word can already decide
        // which beams survive. A width of 0 leaves no beams, and the result is then empty text.
        beams = std::move(next).best(static_cast<std::size_t>(beamWidth));
    }

    // The last word has no following piece to close it, so it gets its score and bonus here.
    if (lm != nullptr) {
        for (CtcBeam& beam : beams) {
            if (beam.wordPieces.empty()) continue;
            beam.lmScore += lmWeight * lm->score(concatenated(beam.wordPieces), beam.prevWord) + wordBonus;
        }
    }

    // The scores just added may have changed the order left by `best`, so the winner is searched
    // for again; on a tie the earlier beam stays.
    const CtcBeam* best = nullptr;
    for (const CtcBeam& beam : beams) {
        if (best == nullptr || beam.total() > best->total()) best = &beam;
    }
    return best == nullptr ? std::string() : decodeCtcTokenIds(best->prefix, vocabulary);
}

}  // namespace ostrelline
