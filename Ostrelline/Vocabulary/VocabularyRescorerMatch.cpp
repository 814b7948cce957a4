// Candidate search, the short-word and stopword threshold rules, and the
// constrained-CTC comparison of a transcribed span against a term.

#include <algorithm>
#include <cmath>
#include <limits>

#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

// Stands in for a score that was not computed: evaluateCTCMatch stores it as the original score
// before the phrase is scored, so its early returns carry it.
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Counts graphemes, not bytes, so an accented letter held in two bytes adds one to the length and
// does not distort the ratios and limits below.
int characterCount(std::string_view s) { return static_cast<int>(text::graphemeCount(s)); }

std::string fixed2(double value) { return platform::numbers::format("%.2f", value); }

/// Similarity of a glued compound, reduced when its length differs from the form's.
float penalisedSimilarity(const std::string& compound, const std::string& form) {
    const float lc = static_cast<float>(characterCount(compound));
    const float lf = static_cast<float>(characterCount(form));
    const float longer = std::max(lc, lf);
    // The square root softens the penalty: lengths 6 and 8 give sqrt(0.75), about 0.87, so a
    // similarity of 0.80 drops to about 0.69. Equal lengths give 1, and the test for zero avoids
    // 0/0 when both strings are empty.
    const float penalty = longer > 0 ? std::sqrt(std::min(lc, lf) / longer) : 1.0f;
    return VocabularyRescorer::stringSimilarity(compound, form) * penalty;
}

int wordCountOf(const std::string& normalized) {
    int count = 0;
    for (const auto& piece : text::split(normalized, " ")) {
        // Empty pieces come from repeated, leading or trailing spaces and must not make a one-word
        // term look like a phrase.
        if (!piece.empty()) ++count;
    }
    return count;
}

// Appends the first `extra` following words to the word with single spaces. `extra` must not
// exceed adjacent.size(), as the index is not checked.
std::string joinedPhrase(const std::string& word, const std::vector<std::string>& adjacent, std::size_t extra) {
    std::string phrase = word;
    for (std::size_t k = 0; k < extra; ++k) phrase += " " + adjacent[k];
    return phrase;
}

/// The frame index of a finite time, truncated; saturated far beyond any frame count.
long long frameOf(double seconds, double frameDuration) {
    // The clamp comes before the cast because converting a double outside the range of long long
    // is undefined. It does not catch NaN, so callers must pass finite times and a positive frame
    // duration.
    return static_cast<long long>(std::clamp(std::trunc(seconds / frameDuration), -1e15, 1e15));
}

}  // namespace

// Finds terms that resemble the word alone, glued to one or two following words, or joined to up
// to three of them with spaces. Each hit carries the span it would replace. One term can appear
// several times with different spans, so callers must not expect unique terms.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& w, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> matches;
    if (w.empty()) return matches;
    // Keeps at most three following words, which limits every span to four words.
    const std::vector<std::string> adjacent(adjacentNormalized.begin(),
                                            adjacentNormalized.begin() +
                                                static_cast<long>(std::min<std::size_t>(adjacentNormalized.size(), 3)));
    const auto thresholdOf = [&](const CustomVocabularyTerm& term) { return term.minSimilarity.value_or(minSimilarity); };
    const bool hasA0 = !adjacent.empty() && !adjacent[0].empty();
    // Depends on hasA0 so that a three-word compound cannot bridge an empty middle word, which
    // would make its span length disagree with the text compared.
    const bool hasA1 = hasA0 && adjacent.size() > 1 && !adjacent[1].empty();
    const std::size_t phraseSpans = std::min<std::size_t>(adjacent.size(), 3) + 1;

    // The linear scan also serves when the tree is wanted but was not built, so bkTree is not
    // dereferenced while null.
    if (!useBKTree || !bkTree) {
        for (const auto& term : vocabulary.terms) {
            const auto f = normalizeForSimilarity(term.text);
            if (f.empty()) continue;
            const float threshold = thresholdOf(term);
            if (wordCountOf(f) == 1) {
                const float similarity = stringSimilarity(w, f);
                if (similarity >= threshold) matches.push_back({term, similarity, 1});
                if (hasA0) {
                    // Catches one term transcribed as two words: "news" and "letter" glue to
                    // "newsletter", which equals the form and takes no length penalty. The hit has
                    // span 2 because both words would be replaced.
                    const float glued = penalisedSimilarity(w + adjacent[0], f);
                    if (glued >= threshold) matches.push_back({term, glued, 2});
                }
                if (hasA1) {
                    const auto compound = w + adjacent[0] + adjacent[1];
                    // Three fragments that total fewer than six characters are too little text to
                    // compare, so they are not tried as a compound.
                    if (characterCount(compound) >= 6) {
                        const float glued = penalisedSimilarity(compound, f);
                        if (glued >= threshold) matches.push_back({term, glued, 3});
                    }
                }
            } else if (!adjacent.empty()) {
                // Tries every span from two words up, whatever the term's own word count, so a
                // two-word term can still match where the transcript split it into three.
                for (std::size_t span = 2; span <= phraseSpans; ++span) {
                    const float similarity = stringSimilarity(joinedPhrase(w, adjacent, span - 1), f);
                    if (similarity >= threshold) matches.push_back({term, similarity, static_cast<int>(span)});
                }
            }
        }
    } else {
        const float floor = searchFloor.value_or(minSimilarity);
        // The search radius must suit the most lenient term, because the tree is queried before
        // any term's own threshold is known. With a minimum of 0.6 and a floor of 0.5 the slack is
        // 0.5; stricter terms are filtered afterwards in `query`.
        const float slack = 1.0f - std::min(minSimilarity, floor);
        // Turns the slack into a whole number of edits. With slack 0.4 a two-character word would
        // get floor(0.8) = 0 edits, but counting it as three characters gives floor(1.2) = 1. The
        // cap limits long strings, and a negative slack, from thresholds above 1, bottoms out at
        // -1.
        const auto distanceFor = [&](int length, int cap, int minimumLength) {
            const double allowed = std::floor(static_cast<double>(slack) * std::max(length, minimumLength));
            return static_cast<int>(std::min<double>(cap, std::max(allowed, -1.0)));
        };
        const auto query = [&](const std::string& q, int maxDistance, int span, bool penalised) {
            for (const auto& result : bkTree->search(q, maxDistance)) {
                // The tree only bounds the edit distance, so the similarity is computed again here
                // with the same functions as in the linear scan and held against the term's own
                // threshold.
                const float similarity = penalised ? penalisedSimilarity(q, result.normalizedText)
                                                   : stringSimilarity(q, result.normalizedText);
                if (similarity >= thresholdOf(result.term)) matches.push_back({result.term, similarity, span});
            }
        };
        query(w, distanceFor(characterCount(w), bkTreeMaxDistance, 3), 1, false);
        if (hasA0) {
            const auto compound = w + adjacent[0];
            query(compound, distanceFor(characterCount(compound), bkTreeMaxDistance, 3), 2, true);
        }
        if (hasA1) {
            const auto compound = w + adjacent[0] + adjacent[1];
            const int length = characterCount(compound);
            // No minimum length is needed for the distance here, since the compound already has at
            // least six characters.
            if (length > 5) query(compound, distanceFor(length, bkTreeMaxDistance, 0), 3, true);
        }
        if (!adjacent.empty()) {
            for (std::size_t span = 2; span <= phraseSpans; ++span) {
                const auto phrase = joinedPhrase(w, adjacent, span - 1);
                // Phrases with spaces are allowed one edit more than single words and compounds,
                // which leaves room for a misplaced space.
                query(phrase, distanceFor(characterCount(phrase), bkTreeMaxDistance + 1, 3), static_cast<int>(span),
                      false);
            }
        }
    }
    // Best similarity first; on a tie the longer span wins, so a match that covers more of the
    // transcript is seen earlier. The stable sort keeps remaining ties in the order they were
    // found.
    std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return matches;
}

float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
    const int wordLength = characterCount(normalizedWord);
    const int termLength = characterCount(vocabTerm);
    const float ratio = termLength > 0 ? static_cast<float>(wordLength) / static_cast<float>(termLength)
                                       : std::numeric_limits<float>::infinity();
    if (ratio < 0.75f && wordLength <= 4) {
        const float threshold = std::max(minSimilarity, 0.8f);
        // Logs only when the word had met the base minimum, because otherwise the raised threshold
        // changes nothing.
        if (currentSimilarity >= minSimilarity) {
            logDebug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + fixed2(ratio) + "), " +
                     "raising threshold to " + fixed2(threshold));
        }
        return threshold;
    }
    return minSimilarity;
}

// Decides how strict a match must be given the words it would replace. A lone stopword is refused
// outright, whatever its similarity; a longer span is never refused here, only given a higher
// threshold. Callers must apply both parts of the decision.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(
    const std::string& normalizedWord, int spanLength, const std::vector<std::string>& spanWords,
    const std::string& vocabTerm, float currentSimilarity, float baseMinSimilarity) const {
    if (spanLength == 1) {
        const float threshold = checkLengthRatioRules(normalizedWord, vocabTerm, currentSimilarity, baseMinSimilarity);
        if (stopwords().contains(normalizedWord)) {
            logDebug("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" + vocabTerm +
                     "'");
            return {true, threshold};
        }
        return {false, threshold};
    }
    if (spanLength >= 2) {
        // Spans of two or more words need at least 0.55, and 0.85 once one of them is in the
        // multi-word stopword set. A base minimum above these values stays in force because of the
        // max.
        float threshold = std::max(baseMinSimilarity, 0.55f);
        std::vector<std::string> normalized;
        bool hasStopword = false;
        for (const auto& word : spanWords) {
            // Every word is normalized even after a stopword is found, since the log line joins
            // the whole list.
            normalized.push_back(normalizeForSimilarity(word));
            hasStopword = hasStopword || multiWordStopwords().contains(normalized.back());
        }
        if (hasStopword) {
            threshold = std::max(threshold, 0.85f);
            logDebug("    [STOPWORD] span '" + text::join(normalized, " ") + "' contains stopword, " +
                     "raising threshold to " + fixed2(threshold));
        }
        return {false, threshold};
    }
    return {false, baseMinSimilarity};
}

float VocabularyRescorer::constrainedScore(const std::vector<std::vector<float>>& logProbs,
                                           const std::vector<int>& tokens, int startFrame, int endFrame) const {
    return spotter.ctcWordSpotConstrained(logProbs, tokens, startFrame, endFrame).score;
}

// Scores the term and the transcribed phrase over the same frames and recommends the term when its
// score plus the boost is higher. If the phrase cannot be tokenized there is nothing to compare
// with, so the early returns report only the unboosted term score and a reason.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(
    const CTCMatchCandidate& candidate, const std::vector<std::vector<float>>& logProbs, double frameDuration,
    float cbw, double marginSeconds) const {
    const auto& phrase = candidate.originalPhrase;
    const auto& term = candidate.vocabTerm;
    // Reported raw scores are left absent when infinite or NaN, while originalScore and
    // boostedVocabScore keep the value as computed.
    const auto finiteOrAbsent = [](float value) -> std::optional<float> {
        return std::isfinite(value) ? std::optional<float>(value) : std::nullopt;
    };

    // The span's frames widened by the margin. Timing that has no frame
    // arithmetic (a frame duration that is not positive, times that are not
    // finite) gives an empty window, in which nothing can be aligned.
    const long long frames = static_cast<long long>(logProbs.size());
    long long start = 0;
    long long end = 0;
    if (frameDuration > 0 && std::isfinite(frameDuration) && std::isfinite(marginSeconds) &&
        std::isfinite(candidate.spanStartTime) && std::isfinite(candidate.spanEndTime)) {
        // With 0.125 s frames and a margin of 0.5 s the margin is 4 frames; a span from 2.0 to 2.5
        // s covers frames 16 to 20 and widens to 12 to 24, cut at the ends of the audio.
        const long long margin = frameOf(marginSeconds, frameDuration);
        start = std::max(0LL, frameOf(candidate.spanStartTime, frameDuration) - margin);
        end = std::min(frames, frameOf(candidate.spanEndTime, frameDuration) + margin);
    }
    // A span beyond the last frame can leave start above the frame count, and a negative end time
    // can leave end below zero, so both are clamped before they are narrowed to int.
    const int startFrame = static_cast<int>(std::clamp(start, 0LL, frames));
    const int endFrame = static_cast<int>(std::clamp(end, 0LL, frames));

    const float vocabScore = constrainedScore(logProbs, candidate.vocabTokens, startFrame, endFrame);

    CTCMatchResult result;
    result.originalScore = minusInfinity;
    result.replacement = term;
    if (!ctcTokenizer) {
        logDebug("  [WARN] No tokenizer - skipping CTC comparison for '" + phrase + "'");
        result.boostedVocabScore = vocabScore;
        result.rawVocabularyCTCScore = finiteOrAbsent(vocabScore);
        result.reason = "No tokenizer available";
        return result;
    }

    // Points at whichever token list scored best. `alternative` therefore has to stay in function
    // scope, as tokensUsed is read again for the token count and the log.
    const std::vector<int>* tokensUsed = &candidate.vocabTokens;
    float vocabUsed = vocabScore;
    const auto alternative = ctcTokenizer->encodeWithoutBoundary(term);
    if (!alternative.empty() && alternative != candidate.vocabTokens) {
        const float alternativeScore = constrainedScore(logProbs, alternative, startFrame, endFrame);
        // Strictly greater, so on a tie the term's supplied tokens are kept.
        if (alternativeScore > vocabScore) {
            tokensUsed = &alternative;
            vocabUsed = alternativeScore;
        }
    }

    const auto originalTokens = ctcTokenizer->encode(phrase);
    if (originalTokens.empty()) {
        logDebug("  [WARN] Empty tokens for '" + phrase + "' - skipping");
        result.boostedVocabScore = vocabUsed;
        result.rawVocabularyCTCScore = finiteOrAbsent(vocabUsed);
        result.reason = "Empty tokens for original phrase";
        return result;
    }

    const float originalScore = constrainedScore(logProbs, originalTokens, startFrame, endFrame);
    // The boost takes the length of the token list that won, not of the one the candidate
    // supplied.
    const auto tokenCount = static_cast<std::int64_t>(tokensUsed->size());
    const float boost = config.adaptiveCbw(cbw, tokenCount);
    const float boosted = vocabUsed + boost;
    // A tie keeps the transcript. With an original score of -4 and a term score of -6, a boost of
    // 3 gives -3 and replaces, while a boost of 2 gives -4 and does not. A term score of minus
    // infinity can never win with a finite boost.
    const bool replace = originalScore < boosted;

    if (debugMode) {
        const bool multi = candidate.spanLength > 1;
        logger.debug("  " + std::string(multi ? "[MULTI] " : "") + "'" + phrase + "' vs '" + term + "' " +
                     "(sim=" + fixed2(candidate.similarity) + ", span=" + std::to_string(candidate.spanLength) + ")");
        logger.debug("    TDT span: [" + fixed2(candidate.spanStartTime) + "-" + fixed2(candidate.spanEndTime) + "s]");
        logger.debug("    CTC('" + phrase + "'): " + fixed2(originalScore));
        const std::string weight =
            config.useAdaptiveThresholds
                ? "adaptive=" + fixed2(boost) + " (base=" + platform::numbers::describe(cbw) +
                      ", tokens=" + std::to_string(tokenCount) + ")"
                : fixed2(cbw);
        logger.debug("    CTC('" + term + "' [" + (tokensUsed == &candidate.vocabTokens ? "boundary" : "no-boundary") +
                     "]): " + fixed2(vocabUsed) + " + cbw=" + weight + " " + "= " + fixed2(boosted));
        logger.debug("    -> " + std::string(replace ? "REPLACE" : "KEEP") + " (vocab " + (replace ? ">" : "<=") +
                     " original)");
    }

    const auto words = text::split(phrase, " ");
    // The first non-empty word guides the capitalization of the replacement. The whole phrase is
    // the fallback when it splits into nothing but empty pieces.
    std::string firstWord = phrase;
    for (const auto& word : words) {
        if (!word.empty()) {
            firstWord = word;
            break;
        }
    }

    result.shouldReplace = replace;
    result.comparisonWasPerformed = true;
    result.originalScore = originalScore;
    result.boostedVocabScore = boosted;
    result.rawVocabularyCTCScore = finiteOrAbsent(vocabUsed);
    result.rawOriginalCTCScore = finiteOrAbsent(originalScore);
    result.effectiveBoost = finiteOrAbsent(boost);
    result.replacement = preserveCapitalization(firstWord, term);
    // nonNumericComparisonReason looks for " > " or " <= " in this text, so the spaces around the
    // operator must stay if the wording changes.
    result.reason = std::string(candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" + term +
                    "'=" + fixed2(boosted) + " " + (replace ? ">" : "<=") + " '" + phrase + "'=" +
                    fixed2(originalScore);
    return result;
}

// Merges the token ranges of a span into one. Words must be consecutive and their ranges must
// touch: 5 to 7 followed by 7 to 9 gives 5 to 9, but a next range starting at 8 gives no result,
// as does a word without a range.
std::optional<VocabularyRescorer::Range> VocabularyRescorer::tokenRange(const std::vector<int>& spanIndices,
                                                                        const std::vector<WordTiming>& wordTimings) {
    if (spanIndices.empty()) return std::nullopt;
    // Every index is checked before use because the accesses below are unchecked.
    for (const int index : spanIndices) {
        if (index < 0 || static_cast<std::size_t>(index) >= wordTimings.size()) return std::nullopt;
    }
    const auto& first = wordTimings[spanIndices.front()].tokenRange;
    if (!first) return std::nullopt;
    Range range = *first;
    for (std::size_t k = 1; k < spanIndices.size(); ++k) {
        if (spanIndices[k] != spanIndices[k - 1] + 1) return std::nullopt;
        const auto& next = wordTimings[spanIndices[k]].tokenRange;
        if (!next || next->lowerBound != range.upperBound) return std::nullopt;
        range.upperBound = next->upperBound;
    }
    return range;
}

// Rewrites a reason that quotes a score comparison into one without numbers. Reasons without a
// comparison operator, such as "No tokenizer available", are returned as they are.
std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason,
                                                           bool comparisonWasPerformed, bool numericPassed) {
    if (!text::contains(legacyReason, " > ") && !text::contains(legacyReason, " <= ")) return legacyReason;
    if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return "CTC comparison " + std::string(numericPassed ? "passed" : "rejected") + ": " +
           "one or more finite diagnostic scores were unavailable";
}

}  // namespace ostrelline
