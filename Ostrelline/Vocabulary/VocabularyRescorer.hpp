#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/Vocabulary/BKTree.hpp"
#include "Ostrelline/Vocabulary/CtcKeywordSpotter.hpp"
#include "Ostrelline/Vocabulary/CtcTokenizer.hpp"
#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"

namespace ostrelline {

/// True when a token piece begins a word: it starts with "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view piece);
/// The piece without its leading "▁" or space; other pieces unchanged.
std::string stripWordBoundaryPrefix(std::string_view piece);

/// Rescores a finished transcript against a custom vocabulary: words that
/// look like a term are replaced by it when the CTC model's output over the
/// same audio supports the term better than the transcribed words.
///
/// An immutable value; every operation reads it and returns new values, so it
/// may be used from any thread. Rescoring never fails: missing words, frames
/// or token ids lead to skipped candidates or an unchanged transcript.
class VocabularyRescorer {
public:
    /// A half-open range [lowerBound, upperBound) of indices or byte offsets.
    struct Range {
        int lowerBound = 0;
        int upperBound = 0;
        bool empty() const { return upperBound <= lowerBound; }
        int count() const { return upperBound - lowerBound; }
        bool operator==(const Range&) const = default;
    };

    /// Tuning of a rescoring run.
    struct Config {
        bool useAdaptiveThresholds;
        std::int64_t referenceTokenCount;
        /// Below this token count the boost weight is tapered; no taper unless at least 2.
        std::int64_t shortTermCbwTaperPivot;
        float shortTermCbwTaperExponent;
        float spotterRescueMinSimilarity;
        float spotterRescueMultiWordMinSimilarity;
        bool spotterRescueEnabled;

        /// (true, 3, 1, 2.0, 0, 0, true), with OSTREL_CBW_TAPER_PIVOT,
        /// OSTREL_CBW_TAPER_EXP, OSTREL_SPOTTER_MIN_SIM,
        /// OSTREL_SPOTTER_MIN_SIM_MULTI and OSTREL_SPOTTER_RESCUE read once per
        /// process, on first use.
        static const Config& defaults();
        /// The values `defaults()` would compute from the current environment.
        static Config fromEnvironment();

        /// The boost weight for a term of `tokenCount` CTC tokens. A
        /// `referenceTokenCount` below 1 counts as the default of 3.
        float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;

        bool operator==(const Config&) const = default;
    };

    /// One applied replacement.
    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
        bool operator==(const RescoringResult&) const = default;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
        bool operator==(const RescoreOutput&) const = default;
    };

    enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
    static std::string rawValue(CandidateOrigin origin);
    static std::optional<CandidateOrigin> parseCandidateOrigin(std::string_view raw);

    enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };
    static std::string rawValue(LegacyApplicationOutcome outcome);
    static std::optional<LegacyApplicationOutcome> parseLegacyApplicationOutcome(std::string_view raw);

    /// The diagnostic record of one evaluated candidate.
    struct CandidateEvidence {
        int candidateID = 0;
        CandidateOrigin origin = CandidateOrigin::wordCentric;
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        Range wordRange;
        std::optional<Range> tokenRange;
        std::optional<Range> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        bool comparisonPassed = false;
        LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
        std::string reason;
        bool operator==(const CandidateEvidence&) const = default;
    };

    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;
        bool operator==(const CandidateEvidenceOutput&) const = default;
    };

    /// A transcript word with its time span and the range of its tokens in
    /// the token timings (absent when the tokens were not contiguous).
    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        std::optional<Range> tokenRange;
        bool operator==(const WordTiming&) const = default;
    };

    /// A normalised term text or alias.
    struct NormalizedForm {
        std::string normalized;
        int wordCount = 0;
        /// The alias as written when the form comes from one.
        std::optional<std::string> matchedAlias;
        bool operator==(const NormalizedForm&) const = default;
    };

    /// A term proposed for a word, alone or glued to `spanLength - 1` right neighbours.
    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int spanLength = 1;
    };

    /// A proposed replacement of a span of words by a term.
    struct CTCMatchCandidate {
        CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
        std::string originalPhrase;
        std::string vocabTerm;
        std::optional<std::string> matchedAlias;
        std::vector<int> vocabTokens;
        float similarity = 0;
        int spanLength = 1;
        std::vector<int> spanIndices;
        std::optional<Range> tokenRange;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    /// The outcome of one constrained-CTC comparison.
    struct CTCMatchResult {
        bool shouldReplace = false;
        bool comparisonWasPerformed = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
    };

    /// A candidate that passed the comparison, waiting for arbitration.
    struct PendingReplacement {
        std::optional<int> candidateID;
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct ReplacementArbitration {
        std::vector<PendingReplacement> accepted;
        std::set<int> supersededCandidateIDs;
    };

    /// The record of every evaluated candidate of one run.
    struct CandidateEvidenceCollector {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<std::optional<Range>> baseWordUTF8Ranges;
        std::vector<CandidateEvidence> candidates;
    };

    /// One word of the working transcript; empty when absorbed into a
    /// preceding replacement.
    struct ModifiedWord {
        std::string word;
        double startTime = 0;
        double endTime = 0;
    };

    VocabularyRescorer(AppLogger logger, CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool debugMode, bool useBKTree,
                       std::shared_ptr<const BKTree> bkTree, int bkTreeMaxDistance, Config config);

    /// Loads the tokenizer from `ctcModelDirectory` (the default CTC 110M
    /// folder when absent); fails with `CtcTokenizer::Error`.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     std::optional<std::filesystem::path> ctcModelDirectory);

    AppLogger logger;
    CtcKeywordSpotter spotter;
    CustomVocabularyContext vocabulary;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer;
    bool debugMode;
    bool useBKTree;
    std::shared_ptr<const BKTree> bkTree;
    int bkTreeMaxDistance;
    Config config;

    // ---- Text utilities ----

    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    /// Lower-cased; letters, marks, numbers, "'" and "-" kept; tab, line feed
    /// and space collapse to one space; everything else dropped; trimmed.
    static std::string normalizeForSimilarity(std::string_view text);
    static std::vector<NormalizedForm> normalizedForms(const std::string& canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    /// Forms of the term's text with the aliases of every entry spelled like it.
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    /// Normalised texts of every term and alias of the vocabulary.
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    /// 1 - edit distance / longer length, case-insensitive; 1 for two empty texts.
    static float stringSimilarity(std::string_view a, std::string_view b);
    static std::string preserveCapitalization(const std::string& original, const std::string& replacement);
    /// Where each word lies in `baseText`, when the words can be placed in
    /// exactly one way with nothing but punctuation and blanks between them.
    static std::vector<std::optional<Range>> alignBaseWordsToUTF8Ranges(const std::string& baseText,
                                                                        const std::vector<std::string>& baseWords);
    /// The text between two UTF-8 byte offsets on character boundaries.
    static std::optional<std::string> substring(const std::string& text, Range utf8Range);

    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();

    // ---- Candidate search and CTC comparison ----

    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity, std::optional<float> searchFloor) const;
    float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                float currentSimilarity, float minSimilarity) const;
    struct StopwordDecision {
        bool shouldSkip;
        float adjustedMinSimilarity;
    };
    /// `baseMinSimilarity` is the term's own threshold, else the pass's.
    StopwordDecision checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                        const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                        float currentSimilarity, float baseMinSimilarity) const;
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                    double marginSeconds) const;
    static std::optional<Range> tokenRange(const std::vector<int>& spanIndices,
                                           const std::vector<WordTiming>& wordTimings);
    static std::string nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                  bool numericPassed);

    // ---- Rescoring passes ----

    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity) const;

    // ---- Spotter rescue ----

    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings,
                                          const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                          float cbw, double marginSeconds,
                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const;
    /// The consecutive words overlapping [start, end] seconds, or the word
    /// nearest by midpoint when none overlaps.
    static std::vector<int> wordIndices(const std::vector<WordTiming>& wordTimings, double start, double end);

    // ---- Arbitration and finalisation ----

    static std::optional<int> recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                      const CTCMatchResult& result,
                                                      CandidateEvidenceCollector* candidateEvidence);
    static ReplacementArbitration arbitratePendingReplacements(const std::vector<PendingReplacement>& pending,
                                                               const std::set<int>& occupiedIndices);
    RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                       std::vector<ModifiedWord>& modifiedWords, std::set<int>& replacedIndices,
                                       std::vector<RescoringResult>& replacements,
                                       CandidateEvidenceCollector* candidateEvidence) const;
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                        const std::set<int>& appliedCandidateIDs);

private:
    /// Scores of `tokens` in the window, through the spotter's constrained search.
    float constrainedScore(const std::vector<std::vector<float>>& logProbs, const std::vector<int>& tokens,
                           int startFrame, int endFrame) const;
    /// Evaluates, records and keeps a candidate when the comparison favours it.
    void evaluateAndCollect(const CTCMatchCandidate& candidate, const std::vector<std::vector<float>>& logProbs,
                            double frameDuration, float cbw, double marginSeconds,
                            std::vector<PendingReplacement>& pendingReplacements,
                            CandidateEvidenceCollector* candidateEvidence) const;
    void logDebug(const std::string& message) const;
};

}  // namespace ostrelline
