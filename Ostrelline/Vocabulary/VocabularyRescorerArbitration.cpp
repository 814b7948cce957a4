// Spotter-anchored rescue, evidence records, arbitration of overlapping
// replacements and the final text.

#include <algorithm>
#include <cmath>

#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

std::string fixed2(double value) { return platform::numbers::format("%.2f", value); }

// NaN and infinities become absent. A NaN field would make a `CandidateEvidence` unequal even to
// itself under its defaulted `==`.
std::optional<float> finiteOrAbsent(std::optional<float> value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<double> finiteOrAbsent(double value) {
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

/// The similarity bucket of arbitration: similarity / 0.05, rounded half away from zero.
float similarityBucket(float similarity) { return std::round(similarity / 0.05f); }

}  // namespace

// Takes words by time overlap, trims them to one consecutive run, and falls back to the nearest
// midpoint when nothing overlaps. The result is empty when there are no words or when `start` is
// not below `end`, which also covers NaN times.
std::vector<int> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& wordTimings, double start,
                                                 double end) {
    if (wordTimings.empty() || !(start < end)) return {};
    std::vector<int> taken;
    for (std::size_t i = 0; i < wordTimings.size(); ++i) {
        const auto& word = wordTimings[i];
        // Touching counts as overlap. For a range of 0.4 to 0.6, a word spanning 0.0 to 0.4 is
        // taken along with one spanning 0.4 to 0.8.
        if (word.endTime < start) continue;
        // Stopping here relies on words being ordered by start time; a word placed out of order
        // after this one would be missed.
        if (word.startTime > end) break;
        taken.push_back(static_cast<int>(i));
    }
    if (!taken.empty()) {
        // An index is left out when its word ended before `start` while an earlier one had not.
        // Only the first run survives: {2, 3, 5} becomes {2, 3}, so callers can describe the span
        // by its first index and size.
        std::size_t run = 1;
        while (run < taken.size() && taken[run] == taken[run - 1] + 1) ++run;
        taken.resize(run);
        return taken;
    }
    const double middle = (start + end) / 2;
    int nearest = 0;
    double nearestDistance = std::abs((wordTimings[0].startTime + wordTimings[0].endTime) / 2 - middle);
    for (std::size_t i = 1; i < wordTimings.size(); ++i) {
        const double distance = std::abs((wordTimings[i].startTime + wordTimings[i].endTime) / 2 - middle);
        // The strict comparison gives a tie to the earlier word.
        if (distance < nearestDistance) {
            nearest = static_cast<int>(i);
            nearestDistance = distance;
        }
    }
    return {nearest};
}

// Turns each keyword detection into a word span, filters it by text, then lets `evaluateCTCMatch`
// compare the term with the transcribed words. Passing candidates are only appended to
// `pendingReplacements`; the transcript changes later, in `finalizeReplacements`, where overlaps
// are settled.
void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const std::vector<std::vector<float>>& logProbs,
    double frameDuration, float cbw, double marginSeconds,
    const std::unordered_set<std::string>& vocabularyNormalizedSet,
    std::vector<PendingReplacement>& pendingReplacements, CandidateEvidenceCollector* candidateEvidence) const {
    auto detections = spotter.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary, -10.0f).detections;
    if (detections.empty()) return;
    // Best score first, so that among detections of one term over one span the strongest reaches
    // `seen` first. Stability keeps the spotter's order for equal scores.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });

    std::unordered_set<std::string> seen;
    for (const auto& detection : detections) {
        const auto& term = detection.term;
        if (static_cast<int>(text::graphemeCount(term.text)) < vocabulary.minTermLength) continue;
        const auto span = wordIndices(wordTimings, detection.startTime, detection.endTime);
        if (span.empty() || span.size() > 4) continue;
        // Span indices are consecutive, so the first index and the size identify the span: words 3
        // and 4 give a key ending in ":3:2". The key is claimed before the checks below, so a
        // weaker duplicate is dropped even when the first detection fails them.
        const auto key = term.textLowercased + ":" + std::to_string(span.front()) + ":" + std::to_string(span.size());
        if (!seen.insert(key).second) continue;

        std::vector<std::string> spanWords;
        for (const int index : span) spanWords.push_back(wordTimings[static_cast<std::size_t>(index)].word);
        const auto phrase = text::join(spanWords, " ");
        const auto normalizedPhrase = normalizeForSimilarity(phrase);
        const auto forms = buildNormalizedForms(term);
        std::unordered_set<std::string> formSet;
        for (const auto& form : forms) formSet.insert(form.normalized);
        // The words already spell some other term or alias of the vocabulary, so they are left
        // alone instead of being overwritten by this term.
        if (vocabularyNormalizedSet.contains(normalizedPhrase) && !formSet.contains(normalizedPhrase)) continue;
        // The words already match this term or one of its aliases, so this pass proposes nothing.
        // An alias is therefore not rewritten to the term's own spelling here.
        if (normalizedPhrase == normalizeForSimilarity(term.text) || formSet.contains(normalizedPhrase)) continue;
        // `ctcTokenIds` wins whenever it is present, even if empty; an empty list then skips the
        // term without falling back to `tokenIds`.
        const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;

        const auto& stop = stopwords();
        // A longer span is dropped only when every word is a stopword; a single other word keeps
        // it in play.
        const bool isStopwordSpan =
            span.size() == 1 ? stop.contains(normalizeForSimilarity(spanWords.front()))
                             : std::all_of(spanWords.begin(), spanWords.end(), [&](const std::string& word) {
                                   return stop.contains(normalizeForSimilarity(word));
                               });
        if (isStopwordSpan) continue;

        float best = 0;
        std::optional<std::string> alias;
        for (const auto& form : forms) {
            const float similarity = stringSimilarity(normalizedPhrase, form.normalized);
            // Ties keep the earlier form, and `alias` follows the winning form. It stays absent
            // when that form is the term's own text or when no similarity exceeds 0.
            if (similarity > best) {
                best = similarity;
                alias = form.matchedAlias;
            }
        }
        const float configured =
            span.size() == 1 ? config.spotterRescueMinSimilarity : config.spotterRescueMultiWordMinSimilarity;
        // A term's own minimum can raise the floor but not lower it: with 0.5 configured, a term
        // minimum of 0.7 gives 0.7, while 0.3 still gives 0.5. With the default of 0 and no term
        // minimum, similarity rejects nothing.
        const float floor = std::max(configured, term.minSimilarity.value_or(0.0f));
        if (best < floor) {
            logDebug("  [SPOTTER-RESCUE] Skipping '" + term.text + "' over '" + phrase + "': similarity " +
                     fixed2(best) + " < floor " + fixed2(floor) + " (span=" + std::to_string(span.size()) + ")");
            continue;
        }

        CTCMatchCandidate candidate;
        candidate.origin = CandidateOrigin::spotterRescue;
        candidate.originalPhrase = phrase;
        candidate.vocabTerm = term.text;
        candidate.matchedAlias = alias;
        candidate.vocabTokens = *tokens;
        candidate.similarity = best;
        candidate.spanLength = static_cast<int>(span.size());
        candidate.spanIndices = span;
        candidate.tokenRange = tokenRange(span, wordTimings);
        // The times come from the matched words, not from the detection, so they cover the words
        // that would be replaced in full.
        candidate.spanStartTime = wordTimings[static_cast<std::size_t>(span.front())].startTime;
        candidate.spanEndTime = wordTimings[static_cast<std::size_t>(span.back())].endTime;

        auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        // Recorded before the verdict is checked so that rejected candidates leave evidence too,
        // and before `candidate` and `result` are moved from below.
        const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
        if (!result.shouldReplace) continue;
        logDebug("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text + "' spotter=" + fixed2(detection.score) +
                 ", sim=" + fixed2(best));
        pendingReplacements.push_back(PendingReplacement{id, std::move(candidate), std::move(result), best});
    }
}

// Appends one record and returns its id, or nothing when no evidence is being collected. The id is
// the record's position in `candidates` and later links a pending replacement back to its record.
std::optional<int> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                               const CTCMatchResult& result,
                                                               CandidateEvidenceCollector* candidateEvidence) {
    if (!candidateEvidence) return std::nullopt;
    const int id = static_cast<int>(candidateEvidence->candidates.size());
    const auto& span = candidate.spanIndices;

    // An empty range stands for a span that is empty or has gaps: {3, 4} becomes [3, 5), but {3,
    // 5} stays [0, 0) and gets no byte range either.
    Range wordRange{0, 0};
    if (!span.empty()) {
        bool consecutive = true;
        for (std::size_t k = 1; k < span.size(); ++k) consecutive = consecutive && span[k] == span[k - 1] + 1;
        if (consecutive) wordRange = Range{span.front(), span.back() + 1};
    }

    std::optional<Range> utf8Range;
    const auto& ranges = candidateEvidence->baseWordUTF8Ranges;
    if (!wordRange.empty() && wordRange.lowerBound >= 0 &&
        static_cast<std::size_t>(wordRange.upperBound) <= ranges.size()) {
        bool allLocated = true;
        for (int k = wordRange.lowerBound; k < wordRange.upperBound; ++k) {
            allLocated = allLocated && ranges[static_cast<std::size_t>(k)].has_value();
        }
        if (allLocated) {
            // Runs from the start of the first word to the end of the last, so whatever lies
            // between them in the base text is included.
            const Range joined{ranges[static_cast<std::size_t>(wordRange.lowerBound)]->lowerBound,
                               ranges[static_cast<std::size_t>(wordRange.upperBound - 1)]->upperBound};
            const auto located = substring(candidateEvidence->baseText, joined);
            // Compared in normalised form because the joined slice may hold punctuation the phrase
            // lacks: "New, York" and "New York" both become "new york". On a mismatch the byte
            // range stays absent.
            if (located && normalizeForSimilarity(*located) == normalizeForSimilarity(candidate.originalPhrase)) {
                utf8Range = joined;
            }
        }
    }

    CandidateEvidence evidence;
    evidence.candidateID = id;
    evidence.origin = candidate.origin;
    evidence.basePhrase = candidate.originalPhrase;
    evidence.canonicalTerm = candidate.vocabTerm;
    evidence.matchedAlias = candidate.matchedAlias;
    evidence.similarity = candidate.similarity;
    evidence.rawVocabularyCTCScore = finiteOrAbsent(result.rawVocabularyCTCScore);
    evidence.rawOriginalCTCScore = finiteOrAbsent(result.rawOriginalCTCScore);
    evidence.effectiveBoost = finiteOrAbsent(result.effectiveBoost);
    evidence.wordRange = wordRange;
    evidence.tokenRange = candidate.tokenRange;
    evidence.baseTextUTF8Range = utf8Range;
    evidence.startTime = finiteOrAbsent(candidate.spanStartTime);
    evidence.endTime = finiteOrAbsent(candidate.spanEndTime);
    evidence.comparisonPassed = result.comparisonWasPerformed && result.shouldReplace;
    // `applied` is provisional here. A passing candidate can still lose to an overlapping one, and
    // `reconcileLegacyOutcomes` settles that after arbitration.
    evidence.legacyOutcome = !result.comparisonWasPerformed ? LegacyApplicationOutcome::unavailableEvidence
                             : result.shouldReplace        ? LegacyApplicationOutcome::applied
                                                           : LegacyApplicationOutcome::rejectedByComparison;
    // Tested on the filtered values, so a NaN or infinite score counts as missing and the original
    // reason text is not kept for it.
    const bool scoresMissing = !evidence.rawVocabularyCTCScore || !evidence.rawOriginalCTCScore ||
                               !evidence.effectiveBoost;
    evidence.reason = scoresMissing ? nonNumericComparisonReason(result.reason, result.comparisonWasPerformed,
                                                                 evidence.comparisonPassed)
                                    : result.reason;
    candidateEvidence->candidates.push_back(std::move(evidence));
    return id;
}

// Greedy selection: candidates are ranked, then each is accepted unless one of its words is
// already taken. A partial overlap rejects the whole candidate.
VocabularyRescorer::ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pending, const std::set<int>& occupiedIndices) {
    // Works on a copy, so moving accepted entries out below leaves the caller's list intact.
    auto sorted = pending;
    std::stable_sort(sorted.begin(), sorted.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
        // Buckets make near-equal similarities tie so that the shorter span wins. 0.91 over two
        // words and 0.88 over one both round to bucket 18, so the single word goes first; 0.86
        // falls in bucket 17. Exact similarity decides only between spans of equal length.
        // Comparing by a tolerance instead would not be transitive, which the sort requires.
        const float bucketA = similarityBucket(a.similarity);
        const float bucketB = similarityBucket(b.similarity);
        if (bucketA != bucketB) return bucketA > bucketB;
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    ReplacementArbitration arbitration;
    auto occupied = occupiedIndices;
    for (auto& replacement : sorted) {
        const auto& span = replacement.candidate.spanIndices;
        if (std::any_of(span.begin(), span.end(), [&](int index) { return occupied.contains(index); })) {
            if (replacement.candidateID) arbitration.supersededCandidateIDs.insert(*replacement.candidateID);
            continue;
        }
        occupied.insert(span.begin(), span.end());
        arbitration.accepted.push_back(std::move(replacement));
    }
    return arbitration;
}

// Applies the arbitration winners to `modifiedWords`, adds their indices to `replacedIndices`,
// brings the evidence up to date and builds the text. `replacements` is appended to, so entries
// already in it also count towards `wasModified`.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<ModifiedWord>& modifiedWords,
    std::set<int>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence) const {
    const auto arbitration = arbitratePendingReplacements(pendingReplacements, replacedIndices);
    std::set<int> applied;
    for (const auto& replacement : arbitration.accepted) {
        const auto& span = replacement.candidate.spanIndices;
        if (!span.empty()) {
            for (std::size_t k = 0; k < span.size(); ++k) {
                const auto index = static_cast<std::size_t>(span[k]);
                // The whole term goes into the first word of the span and the others are blanked,
                // not erased, so the indices of later spans stay valid. For span {2, 3}, word 2
                // becomes the term and word 3 becomes empty.
                if (index < modifiedWords.size()) modifiedWords[index].word = k == 0 ? replacement.result.replacement : "";
                replacedIndices.insert(span[k]);
            }
            replacements.push_back(RescoringResult{replacement.candidate.originalPhrase,
                                                   replacement.result.originalScore, replacement.result.replacement,
                                                   replacement.result.boostedVocabScore, true,
                                                   replacement.result.reason});
        }
        if (replacement.candidateID) applied.insert(*replacement.candidateID);
    }
    if (candidateEvidence) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

    std::vector<std::string> kept;
    for (const auto& word : modifiedWords) {
        // Skipping blanked words avoids doubled spaces in the join. The text is rebuilt from words
        // with single spaces, so the transcript's own spacing is not carried over.
        if (!word.word.empty()) kept.push_back(word.word);
    }
    auto finalText = text::join(kept, " ");
    if (debugMode) {
        logger.debug("Final: " + finalText);
        logger.debug("Replacements: " + std::to_string(replacements.size()));
        logger.debug(std::string(43, '='));
    }
    return RescoreOutput{std::move(finalText), replacements, !replacements.empty()};
}

void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<int>& appliedCandidateIDs) {
    for (auto& evidence : candidates) {
        // Candidates that failed or lacked a comparison keep the outcome given when they were
        // recorded; only passing ones are split into applied and superseded.
        if (!evidence.comparisonPassed) continue;
        evidence.legacyOutcome = appliedCandidateIDs.contains(evidence.candidateID)
                                     ? LegacyApplicationOutcome::applied
                                     : LegacyApplicationOutcome::supersededByOverlap;
    }
}

}  // namespace ostrelline
