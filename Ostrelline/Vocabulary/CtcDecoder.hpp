#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace coreml {
class MLMultiArray;
}

namespace ostrelline {

struct ARPALanguageModel;

/// log(e^a + e^b), exact when either side is minus infinity.
float logAddExp(float a, float b);

/// One hypothesis of the CTC prefix beam search.
struct CtcBeam {
    /// Collapsed token ids emitted so far.
    std::vector<int> prefix;
    /// Log-probability of the alignments of `prefix` that end in a blank.
    float pBlank;
    /// Log-probability of the alignments of `prefix` that end in its last token.
    float pNonBlank;
    /// Weighted language-model score plus word bonuses.
    float lmScore;
    /// Pieces of the word being built, without the word-boundary mark.
    std::vector<std::string> wordPieces;
    /// The last completed word.
    std::optional<std::string> prevWord;

    float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int> lastToken() const {
        if (prefix.empty()) return std::nullopt;
        return prefix.back();
    }
};

/// Text of collapsed token ids: pieces joined, every "▁" a blank, blanks and
/// tabs trimmed. Ids the vocabulary lacks add nothing.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const std::unordered_map<int, std::string>& vocabulary);

/// Best class per frame (first on ties), repeats collapsed, blanks dropped.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const std::unordered_map<int, std::string>& vocabulary, int blankId);

/// The same over an array of shape [batch, T, V]; only the first batch item
/// is read. An array of another rank, or without frames or classes, gives "".
std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs,
                            const std::unordered_map<int, std::string>& vocabulary, int blankId);

/// CTC prefix beam search with an optional word bigram model. `beamWidth`
/// beams survive each frame; `tokenCandidates` non-blank tokens are tried per
/// frame. Both must not be negative.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs,
                          const std::unordered_map<int, std::string>& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates);

/// The same over an array of shape [batch, T, V] (first batch item).
std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs,
                          const std::unordered_map<int, std::string>& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates);

}  // namespace ostrelline
