// The two rescoring passes: term-centric (walks the vocabulary) and
// word-centric (walks the transcript), and the public entries over token timings.

#include <algorithm>

#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

// Lengths are in graphemes, so minTermLength and the limits of 4 and 8 characters below do not
// depend on how many bytes a letter takes.
int characterCount(std::string_view s) { return static_cast<int>(text::graphemeCount(s)); }

// Prefers the CTC token ids and uses tokenIds only when those are absent; a list that is present
// but empty gives null. The pointer refers into the term, so it must not outlive it.
const std::vector<int>* termTokens(const CustomVocabularyTerm& term) {
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) return nullptr;
    return &*tokens;
}

// Makes the editable copy of the transcript, one entry per timed word in the same order, so span
// indices are valid for both lists.
std::vector<VocabularyRescorer::ModifiedWord> workingWords(const std::vector<VocabularyRescorer::WordTiming>& words) {
    std::vector<VocabularyRescorer::ModifiedWord> modified;
    modified.reserve(words.size());
    for (const auto& word : words) modified.push_back({word.word, word.startTime, word.endTime});
    return modified;
}

/// The debug banner a rescoring pass opens with; `counts` follows the word
/// and frame counts on their line.
void logPassBanner(const AppLogger& logger, std::string_view pass, std::size_t words, std::size_t frames,
                   const std::string& counts, double frameDuration, float cbw, double marginSeconds,
                   float minSimilarity) {
    using platform::numbers::describe;
    logger.debug("=== VocabularyRescorer (Constrained CTC - " + std::string(pass) + ") ===");
    logger.debug("Words: " + std::to_string(words) + ", Frames: " + std::to_string(frames) + counts);
    logger.debug("Frame duration: " + platform::numbers::format("%.4f", frameDuration) + "s");
    logger.debug("CBW: " + describe(cbw) + ", Margin: " + describe(marginSeconds) +
                 "s, MinSimilarity: " + describe(minSimilarity));
}

// Lists consecutive word indices: first 4 and count 3 give 4, 5, 6. The count must not be
// negative, as it is cast to an unsigned size.
std::vector<int> indexRun(int first, int count) {
    std::vector<int> indices(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) indices[static_cast<std::size_t>(k)] = first + k;
    return indices;
}

// Returns the words as transcribed, not normalized, for use in phrases and logs. The indices must
// already be in range.
std::vector<std::string> wordsAt(const std::vector<VocabularyRescorer::WordTiming>& words,
                                 const std::vector<int>& indices) {
    std::vector<std::string> result;
    for (const int index : indices) result.push_back(words[static_cast<std::size_t>(index)].word);
    return result;
}

}  // namespace

// The shared last step for a candidate in both passes. Each candidate is scored and handed to
// recordCandidateEvidence, whether it won or lost, but only winners join the pending list. Nothing
// in the transcript changes here.
void VocabularyRescorer::evaluateAndCollect(const CTCMatchCandidate& candidate,
                                            const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                            float cbw, double marginSeconds,
                                            std::vector<PendingReplacement>& pendingReplacements,
                                            CandidateEvidenceCollector* candidateEvidence) const {
    auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    // Has to run before the result is moved into the pending entry below. The returned id ties
    // that entry to its evidence.
    const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
    if (result.shouldReplace) {
        pendingReplacements.push_back(PendingReplacement{id, candidate, std::move(result), candidate.similarity});
    }
}

// For each term, slides over the transcript and compares spans with the term's forms: multi-word
// forms against joined phrases, single-word forms against words and glued neighbours. Spans that
// pass the text checks go on to CTC scoring, and the winners of all terms are settled together at
// the end.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    // Without words there is nothing to replace, and without frames nothing to score, so the
    // transcript is returned unchanged.
    if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false};
    if (debugMode) {
        logPassBanner(logger, "Term-Centric", wordTimings.size(), logProbs.size(), "", frameDuration, cbw,
                      marginSeconds, minSimilarity);
    }

    auto modifiedWords = workingWords(wordTimings);
    std::set<int> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    // Holds the normalized vocabulary, so that text which already matches one term is not
    // rewritten into another.
    const auto vocabularySet = buildVocabularyNormalizedSet();
    const int wordCount = static_cast<int>(wordTimings.size());

    // Normalized once up front, because the single-word loop reads these for every term.
    std::vector<std::string> normalizedWords;
    normalizedWords.reserve(wordTimings.size());
    for (const auto& word : wordTimings) normalizedWords.push_back(normalizeForSimilarity(word.word));

    for (const auto& term : vocabulary.terms) {
        const int termLength = characterCount(term.text);
        if (termLength < vocabulary.minTermLength) {
            logDebug("  Skipping '" + term.text + "': too short (" + std::to_string(termLength) + " < " +
                     std::to_string(vocabulary.minTermLength) + " chars)");
            continue;
        }
        const auto* tokens = termTokens(term);
        if (!tokens) continue;
        const auto forms = buildNormalizedForms(term);
        if (forms.empty()) continue;
        // The term's own forms, aliases included. A phrase found in vocabularySet may still be
        // replaced when it is one of these, because then it is another spelling of this term and
        // not a different one.
        std::unordered_set<std::string> formSet;
        // These lists point into `forms`, which must not be changed while they are in use.
        std::vector<const NormalizedForm*> multiForms;
        std::vector<const NormalizedForm*> singleForms;
        for (const auto& form : forms) {
            formSet.insert(form.normalized);
            (form.wordCount > 1 ? multiForms : singleForms).push_back(&form);
        }
        const auto normalizedTerm = normalizeForSimilarity(term.text);
        const float threshold = term.minSimilarity.value_or(minSimilarity);

        // Builds a candidate for the current term. The span must not be empty, since its first and
        // last words supply the start and end times.
        const auto makeCandidate = [&](CandidateOrigin origin, std::string phrase, std::optional<std::string> alias,
                                       float similarity, std::vector<int> span) {
            CTCMatchCandidate candidate;
            candidate.origin = origin;
            candidate.originalPhrase = std::move(phrase);
            candidate.vocabTerm = term.text;
            candidate.matchedAlias = std::move(alias);
            candidate.vocabTokens = *tokens;
            candidate.similarity = similarity;
            candidate.spanLength = static_cast<int>(span.size());
            candidate.tokenRange = tokenRange(span, wordTimings);
            candidate.spanStartTime = wordTimings[static_cast<std::size_t>(span.front())].startTime;
            candidate.spanEndTime = wordTimings[static_cast<std::size_t>(span.back())].endTime;
            // The span is moved last because its size, front and back are read above.
            candidate.spanIndices = std::move(span);
            return candidate;
        };

        if (!multiForms.empty()) {
            int smallest = multiForms.front()->wordCount;
            int largest = smallest;
            for (const auto* form : multiForms) {
                smallest = std::min(smallest, form->wordCount);
                largest = std::max(largest, form->wordCount);
            }
            const int lowest = std::max(2, smallest);
            // Allows one word more than the longest form, for a term heard in more pieces, but
            // never above four. Forms of two and three words are thus tried on spans of two to
            // four words.
            const int highest = std::min(4, largest + 1);
            if (lowest > highest) continue;
            // Also limited by the transcript, so a three-word transcript is not searched for spans
            // of four.
            for (int length = lowest; length <= std::min(highest, wordCount); ++length) {
                for (int start = 0; start + length <= wordCount; ++start) {
                    const auto span = indexRun(start, length);
                    if (std::any_of(span.begin(), span.end(), [&](int i) { return replacedIndices.contains(i); })) {
                        continue;
                    }
                    // The phrase is kept as transcribed for scoring and logging, while the
                    // similarity uses its normalized version.
                    const auto spanText = text::join(wordsAt(wordTimings, span), " ");
                    const auto normalizedSpan = normalizeForSimilarity(spanText);
                    if (normalizedSpan.empty()) continue;
                    float best = 0;
                    std::optional<std::string> alias;
                    for (const auto* form : multiForms) {
                        const float similarity = stringSimilarity(normalizedSpan, form->normalized);
                        // Strictly greater, so on a tie the earlier form and its alias are kept.
                        // The alias recorded is the one belonging to the best form.
                        if (similarity > best) {
                            best = similarity;
                            alias = form->matchedAlias;
                        }
                    }
                    // The span already reads as the term once normalized, so there is nothing to
                    // correct.
                    if (normalizedSpan == normalizedTerm) continue;
                    if (vocabularySet.contains(normalizedSpan) && !formSet.contains(normalizedSpan)) {
                        logDebug("  [MULTI] Skipping '" + term.text + "': phrase '" + spanText +
                                 "' matches another vocab term");
                        continue;
                    }
                    // Multi-word spans need at least 0.55 even when the term allows less. This
                    // path does not go through checkStopwordRules, so a stopword in the span does
                    // not raise the limit.
                    if (best < std::max(threshold, 0.55f)) continue;
                    evaluateAndCollect(
                        makeCandidate(CandidateOrigin::termCentricMultiWord, spanText, alias, best, span), logProbs,
                        frameDuration, cbw, marginSeconds, pending, candidateEvidence);
                }
            }
        }

        if (!singleForms.empty()) {
            // Updates the running best only on a strict improvement. As it is called for one word
            // first, then two, then three, a tie goes to the shortest span and no extra word is
            // consumed without gain.
            const auto bestSingle = [&](const std::string& normalized, float& best, std::optional<std::string>& alias,
                                        int& bestSpan, int span) {
                for (const auto* form : singleForms) {
                    const float similarity = stringSimilarity(normalized, form->normalized);
                    if (similarity > best) {
                        best = similarity;
                        alias = form->matchedAlias;
                        bestSpan = span;
                    }
                }
            };
            // Tells whether a neighbour on its own is already close to a form. Gluing such a word
            // to the one before would draw an unrelated word into the replacement.
            const auto resemblesAForm = [&](const std::string& normalized) {
                return std::any_of(singleForms.begin(), singleForms.end(), [&](const NormalizedForm* form) {
                    return stringSimilarity(normalized, form->normalized) >= 0.9f;
                });
            };
            for (int i = 0; i < wordCount; ++i) {
                const auto& word = normalizedWords[static_cast<std::size_t>(i)];
                if (word.empty() || word == normalizedTerm) continue;
                if (vocabularySet.contains(word) && !formSet.contains(word)) {
                    logDebug("  Skipping '" + term.text + "': word '" + wordTimings[static_cast<std::size_t>(i)].word +
                             "' matches another vocab term");
                    continue;
                }
                float best = 0;
                std::optional<std::string> alias;
                int bestSpan = 1;
                bestSingle(word, best, alias, bestSpan, 1);

                // A neighbour that normalizes to nothing cannot be glued, and it also blocks the
                // three-word attempt beyond it.
                const bool hasNext = i + 1 < wordCount && !normalizedWords[static_cast<std::size_t>(i + 1)].empty();
                // Short terms resemble glued fragments too easily, so two words are tried only for
                // terms of four or more characters and three only from eight. A six-character term
                // is compared with one and two words, never three.
                if (hasNext && termLength >= 4) {
                    const auto& next = normalizedWords[static_cast<std::size_t>(i + 1)];
                    if (!resemblesAForm(next)) bestSingle(word + next, best, alias, bestSpan, 2);
                }
                // The bound on i + 2 is tested before the word is read; hasNext already covers i +
                // 1.
                if (hasNext && i + 2 < wordCount && !normalizedWords[static_cast<std::size_t>(i + 2)].empty() &&
                    termLength >= 8) {
                    const auto& next = normalizedWords[static_cast<std::size_t>(i + 1)];
                    const auto& afterNext = normalizedWords[static_cast<std::size_t>(i + 2)];
                    // Both neighbours must be free of a near match, since either could stand for
                    // the term by itself.
                    if (!resemblesAForm(next) && !resemblesAForm(afterNext)) {
                        bestSingle(word + next + afterNext, best, alias, bestSpan, 3);
                    }
                }

                const auto span = indexRun(i, bestSpan);
                const auto spanWords = wordsAt(wordTimings, span);
                // The rules see the span that won, not only the first word. A stopword is skipped
                // when it matched alone, but as part of a longer span it only raises the threshold
                // to at least 0.85.
                const auto rule = checkStopwordRules(word, bestSpan, spanWords, term.text, best, threshold);
                if (rule.shouldSkip || best < rule.adjustedMinSimilarity) continue;
                const auto phrase = bestSpan == 1 ? wordTimings[static_cast<std::size_t>(i)].word
                                                  : text::join(spanWords, " ");
                evaluateAndCollect(makeCandidate(CandidateOrigin::termCentricSingleWord, phrase, alias, best, span),
                                   logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
            }
        }
    }

    // The extra search runs only for vocabularies of up to ten terms. It adds to the same pending
    // list, so it must come before the list is finalized.
    if (config.spotterRescueEnabled && vocabulary.terms.size() <= 10) {
        collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds, vocabularySet,
                                         pending, candidateEvidence);
    }
    // Different terms can have winners over the same words, so the complete list is passed on in
    // one call and not applied term by term.
    return finalizeReplacements(pending, modifiedWords, replacedIndices, replacements, candidateEvidence);
}

// For each transcript word, asks findCandidateTermsForWord for terms that fit it and the words
// after it, then filters and scores every match. Filtering and scoring follow the term-centric
// pass, including the final call, but the candidates come from the text and not from a walk over
// the terms.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false};
    if (debugMode) {
        logPassBanner(logger, "Word-Centric", wordTimings.size(), logProbs.size(),
                      ", Vocab: " + std::to_string(vocabulary.terms.size()), frameDuration, cbw, marginSeconds,
                      minSimilarity);
        logger.debug(useBKTree ? "Mode: BK-tree O(W \u00D7 log V)" : "Mode: Linear scan O(W \u00D7 V)");
    }

    auto modifiedWords = workingWords(wordTimings);
    std::set<int> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const auto vocabularySet = buildVocabularyNormalizedSet();
    float searchFloor = minSimilarity;
    // Takes the lowest threshold in use. With a general minimum of 0.6 and terms at 0.5 and 0.8
    // the floor is 0.5; searching at 0.6 could miss matches that the first term accepts.
    for (const auto& term : vocabulary.terms) searchFloor = std::min(searchFloor, term.minSimilarity.value_or(minSimilarity));
    std::vector<std::string> normalizedWords;
    normalizedWords.reserve(wordTimings.size());
    for (const auto& word : wordTimings) normalizedWords.push_back(normalizeForSimilarity(word.word));
    const int wordCount = static_cast<int>(wordTimings.size());

    for (int w = 0; w < wordCount; ++w) {
        const auto& word = normalizedWords[static_cast<std::size_t>(w)];
        if (word.empty()) continue;
        std::vector<std::string> adjacent;
        for (int k = w + 1; k <= w + 3 && k < wordCount; ++k) {
            // Stops at the first word that normalizes to nothing and does not step over it. Entry
            // k of `adjacent` is therefore always word w + 1 + k, which lets a match's span length
            // be turned straight into word indices.
            if (normalizedWords[static_cast<std::size_t>(k)].empty()) break;
            adjacent.push_back(normalizedWords[static_cast<std::size_t>(k)]);
        }
        const auto matches = findCandidateTermsForWord(word, adjacent, minSimilarity, searchFloor);
        if (matches.empty()) continue;
        if (debugMode) {
            std::vector<std::string> listed;
            // Lists at most five matches. They arrive sorted by similarity, so these are the
            // closest.
            for (std::size_t k = 0; k < matches.size() && k < 5; ++k) {
                listed.push_back(matches[k].term.text + "(sim=" + platform::numbers::format("%.2f", matches[k].similarity) +
                                 ", span=" + std::to_string(matches[k].spanLength) + ")");
            }
            logger.debug("  '" + wordTimings[static_cast<std::size_t>(w)].word + "' -> " +
                         std::to_string(matches.size()) + " candidates: " + text::join(listed, ", "));
        }
        // Every match is evaluated, not only the most similar, because the CTC scores decide. One
        // word can thus lead to several pending entries.
        for (const auto& match : matches) {
            const auto& term = match.term;
            if (characterCount(term.text) < vocabulary.minTermLength) continue;
            const auto* tokens = termTokens(term);
            if (!tokens) continue;
            // Guards the unchecked indexing in indexRun and wordsAt: a span must hold at least one
            // word and end within the transcript.
            if (w + match.spanLength > wordCount || match.spanLength < 1) continue;
            const auto span = indexRun(w, match.spanLength);
            const auto spanWords = wordsAt(wordTimings, span);
            std::string phrase;
            std::string normalizedPhrase;
            if (match.spanLength == 1) {
                phrase = wordTimings[static_cast<std::size_t>(w)].word;
                normalizedPhrase = word;
            } else {
                phrase = text::join(spanWords, " ");
                std::vector<std::string> pieces;
                // Joins the pieces that were normalized one by one, the same text the search
                // compared for spaced phrases, though glued matches were compared without the
                // spaces.
                for (const int index : span) pieces.push_back(normalizedWords[static_cast<std::size_t>(index)]);
                normalizedPhrase = text::join(pieces, " ");
            }
            // Text that already equals the term after normalization needs no replacement.
            if (normalizedPhrase == normalizeForSimilarity(term.text)) continue;
            const auto forms = buildNormalizedForms(term);
            // An alias of this term is also in its forms, so it may be replaced by the term; only
            // text that belongs to a different term is protected.
            const bool isOwnForm = std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) {
                return form.normalized == normalizedPhrase;
            });
            if (vocabularySet.contains(normalizedPhrase) && !isOwnForm) {
                logDebug("  Skipping '" + term.text + "': phrase '" + phrase + "' matches another vocab term");
                continue;
            }
            const float threshold = term.minSimilarity.value_or(minSimilarity);
            // The search applied only the plain threshold. A three-character word against a
            // six-character term with similarity 0.7 passes a minimum of 0.6 there, but is dropped
            // here because the length rule asks for 0.8.
            const auto rule =
                checkStopwordRules(word, match.spanLength, spanWords, term.text, match.similarity, threshold);
            if (rule.shouldSkip || match.similarity < rule.adjustedMinSimilarity) continue;

            // Filled in like makeCandidate in the term-centric pass, except that matchedAlias is
            // not set, as a match does not say which form it came from.
            CTCMatchCandidate candidate;
            candidate.origin = CandidateOrigin::wordCentric;
            candidate.originalPhrase = phrase;
            candidate.vocabTerm = term.text;
            candidate.vocabTokens = *tokens;
            candidate.similarity = match.similarity;
            candidate.spanLength = match.spanLength;
            candidate.tokenRange = tokenRange(span, wordTimings);
            candidate.spanStartTime = wordTimings[static_cast<std::size_t>(w)].startTime;
            candidate.spanEndTime = wordTimings[static_cast<std::size_t>(span.back())].endTime;
            candidate.spanIndices = span;
            evaluateAndCollect(candidate, logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
        }
    }
    return finalizeReplacements(pending, modifiedWords, replacedIndices, replacements, candidateEvidence);
}

// Groups the tokens into words and runs one pass, word-centric when the BK-tree is enabled and
// term-centric otherwise. With the flag set but no tree built, the word-centric pass still works
// through its linear scan. No evidence is collected, hence the null collector.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const std::vector<std::vector<float>>& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    if (useBKTree) {
        return rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                    minSimilarity, nullptr);
    }
    return rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity, nullptr);
}

// Runs the same pass as ctcTokenRescore but returns the evaluated candidates, not a rewritten
// transcript. The pass's own output is dropped; what matters is what it leaves in the collector.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    CandidateEvidenceCollector collector;
    collector.baseText = transcript;
    // The base words keep the order of the timed words, so a candidate's span indices also index
    // this list.
    for (const auto& word : words) collector.baseWords.push_back(word.word);
    // The base text, words and ranges are all set before the pass starts, because the collector is
    // handed on for each candidate as it is evaluated.
    collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
    if (useBKTree) {
        rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                             minSimilarity, &collector);
    } else {
        rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                             minSimilarity, &collector);
    }
    // The candidates are moved out since the collector ends here, so nothing may read them from it
    // afterwards.
    return CandidateEvidenceOutput{transcript, collector.baseWords, std::move(collector.candidates)};
}

}  // namespace ostrelline
