// The keyword spotter: finding vocabulary terms in CTC log-probabilities.
#include "Ostrelline/Vocabulary/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <limits>

#include "Ostrelline/Vocabulary/CtcDPAlgorithm.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

// Finds vocabulary terms in per-frame CTC log-probabilities and reports where each occurs. One
// entry point computes the matrix from audio, the other takes a matrix from the caller; both pass
// it to spotTerms, which searches term by term and converts frames to seconds. The constrained
// search works apart from them: it looks for one token sequence inside a row range and returns its
// single best match. All of them depend on the blank id given at construction, which must match
// the class layout of the matrix.
CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId) : models_(std::move(models)), blankId_(blankId) {}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Exactly 240000 samples still fit one window; one sample more takes the overlapping windows,
    // since a single window would ignore the excess.
    CtcLogProbResult computed = audioSamples.size() > static_cast<std::size_t>(maxModelSamples)
                                    ? computeLogProbsChunked(audioSamples)
                                    : computeWithStagedModels(audioSamples);
    if (computed.logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.detections =
        spotTerms(computed.logProbs, computed.frameDuration, computed.totalFrames, customVocabulary, minScore);
    // The matrix is moved only after spotTerms has read it; the other order would search an empty
    // matrix.
    result.logProbs = std::move(computed.logProbs);
    result.frameDuration = computed.frameDuration;
    result.totalFrames = computed.totalFrames;
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const std::vector<std::vector<float>>& logProbs, double frameDuration,
    const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.totalFrames = static_cast<int>(logProbs.size());
    result.detections = spotTerms(logProbs, frameDuration, result.totalFrames, customVocabulary, minScore);
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::spotTerms(
    const std::vector<std::vector<float>>& logProbs, double frameDuration, int totalFrames,
    const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        if (static_cast<long long>(platform::text::graphemeCount(term.text)) < customVocabulary.minTermLength) {
            if (debugMode_) logger_.debug("Skipping short term: " + term.text);
            continue;
        }
        // The choice depends on presence, not content: a `ctcTokenIds` that is set but empty skips
        // the term and does not fall back to `tokenIds`.
        const std::optional<std::vector<int>>& chosen = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!chosen || chosen->empty()) {
            if (debugMode_) logger_.debug("Skipping term without tokens: " + term.text);
            continue;
        }
        const std::vector<int>& tokens = *chosen;
        const auto tokenCount = static_cast<long long>(tokens.size());
        // A longer term gets a lower bar: two tokens above the baseline lower `minScore` by twice
        // the relaxation, while terms at or below the baseline use it unchanged. The default
        // threshold is not relaxed.
        const float threshold =
            minScore ? *minScore - static_cast<float>(std::max<long long>(
                                       0, tokenCount - ContextBiasingConstants::baselineTokenCountForThreshold)) *
                                       ContextBiasingConstants::thresholdRelaxationPerToken
                     : ContextBiasingConstants::defaultMinSpotterScore;
        for (const CtcDPAlgorithm::Detection& found :
             CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, tokens, threshold, /*mergeOverlap=*/true, blankId_)) {
            // The end frame is exclusive, so the end time is where the last matched frame stops:
            // frames 10 to 15 at 0.08 s run from 0.8 s to 1.2 s.
            detections.push_back(KeywordDetection{term, found.score, totalFrames, found.startFrame, found.endFrame,
                                                  found.startFrame * frameDuration, found.endFrame * frameDuration});
        }
    }
    return detections;
}

CtcKeywordSpotter::ConstrainedMatch CtcKeywordSpotter::ctcWordSpotConstrained(
    const std::vector<std::vector<float>>& logProbs, const std::vector<int>& keywordTokens, int searchStartFrame,
    int searchEndFrame) const {
    const int start = std::max(0, searchStartFrame);
    const int end = static_cast<int>(std::min<long long>(static_cast<long long>(logProbs.size()), searchEndFrame));
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    // An empty matrix also ends here, because `end` is then at most 0. `start` is raised to 0 but
    // not limited to the number of rows.
    if (keywordTokens.empty() || end <= start) return {minusInfinity, start, start};
    const auto windowRows = static_cast<std::size_t>(end - start);
    // Each symbol needs a frame of its own, so fewer rows than symbols can't hold a match.
    if (windowRows < keywordTokens.size()) return {minusInfinity, start, start};

    const std::span<const std::vector<float>> window(logProbs.data() + start, windowRows);
    const CtcDPAlgorithm::Tables tables = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId_);
    const std::size_t n = keywordTokens.size();
    float best = CtcDPAlgorithm::unreachable;
    std::size_t bestRow = 0;
    // Rows before `n` can't have consumed `n` symbols. The strict comparison keeps the earliest
    // end among equal scores, and `bestRow` stays 0 when no row beats the unreachable score.
    for (std::size_t row = n; row <= windowRows; ++row) {
        if (tables.dpAt(row, n) > best) {
            best = tables.dpAt(row, n);
            bestRow = row;
        }
    }
    const int count = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    // A sum of -6 over three real tokens gives -2. A term made only of wildcards has nothing to
    // divide by and keeps its raw sum.
    const float score = count >= 1 ? best / static_cast<float>(count) : best;
    // The tables count from the window's first row, so `start` is added back: with a start of 100,
    // table frames 4 and 9 become 104 and 109.
    return {score, start + tables.backtrackAt(bestRow, n), start + tables.lastMatchAt(bestRow, n)};
}

}  // namespace ostrelline
