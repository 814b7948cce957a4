// The Canary keyword booster: candidates from CTC detections, replacement of similar runs, insertion by time.
#include "Ostrelline/Engines/Canary/CanaryKeywordBooster.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "Ostrelline/Vocabulary/CtcModels.hpp"
#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Corrects a transcript with vocabulary terms that a CTC keyword spotter detects in the audio.
// Terms first get token ids where they have none, then the detections are reduced to one candidate
// per term text. Each candidate in turn is skipped if the transcript has it, replaces a similar
// run of words, or is inserted at its estimated place. The edits share one word list, so every
// edit changes what later candidates are compared with, and the order of candidates matters.
constexpr int kCtcBlankId = 1024;

/// Split at spaces, empty pieces dropped (tabs and line breaks do not split).
std::vector<std::string> spaceSeparatedWords(const std::string& text) {
    std::vector<std::string> words;
    for (std::string& piece : platform::text::split(text, " ")) {
        // Dropping empty pieces keeps double spaces from counting as words, which would shift the
        // word windows and the word counts.
        if (!piece.empty()) words.push_back(std::move(piece));
    }
    return words;
}

std::string joinedWords(const std::vector<std::string>& words, std::size_t begin, std::size_t end) {
    std::string text;
    for (std::size_t i = begin; i < end; ++i) {
        if (i > begin) text += ' ';
        text += words[i];
    }
    return text;
}

struct Candidate {
    CustomVocabularyTerm term;
    float score;
    double startTime;
    std::size_t wordCount;
};

}  // namespace

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor) {
    const auto folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
    CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    auto tokenizer = CtcTokenizer::load(CtcTokenizer::getCtcModelDirectory());
    // The upper similarity limit is fixed here while the lower one comes from the caller.
    // Replacement needs a similarity from minSimilarity up to, but not including, 0.97, so a
    // minSimilarity of 0.97 or more turns replacement off.
    return CanaryKeywordBooster{
        .spotter = std::make_shared<CtcKeywordSpotting>(CtcKeywordSpotter(std::move(models), kCtcBlankId)),
        .tokenizer = std::move(tokenizer),
        .minScore = minScore,
        .minSimilarity = minSimilarity,
        .maxSimilarity = 0.97f,
        .insertOnMiss = insertOnMiss,
        .insertScoreFloor = insertScoreFloor,
    };
}

// Returns a new context and leaves the caller's vocabulary unchanged. An empty id list counts as
// missing, and the tokenizer is used only for such terms.
CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(vocabulary.terms.size());
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        if (term.ctcTokenIds && !term.ctcTokenIds->empty()) {
            terms.push_back(term);
        } else {
            terms.emplace_back(term.text, term.weight, term.aliases, term.tokenIds, tokenizer->encode(term.text),
                               std::nullopt);
        }
    }
    return CustomVocabularyContext(std::move(terms), vocabulary.alpha, vocabulary.minCtcScore, vocabulary.minSimilarity,
                                   vocabulary.minCombinedConfidence, vocabulary.minTermLength);
}

// Spaces survive, so a run of several words can still be compared with a term of several words:
// "Hello, World!" becomes "hello world".
std::string CanaryKeywordBooster::normalize(const std::string& text) {
    std::string out;
    for (const std::string& character : platform::text::graphemes(platform::text::lowercased(text))) {
        const std::u32string scalars = platform::text::toUTF32(character);
        // A character is punctuation by its first scalar (its base).
        if (!scalars.empty() && platform::text::isPunctuation(scalars.front())) continue;
        out += character;
    }
    return out;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const CtcKeywordSpotter::SpotKeywordsResult spotted =
        spotter->spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore);

    // One candidate per lower-case text: the best score, the first on ties,
    // kept in the order of first detection.
    std::vector<Candidate> candidates;
    std::map<std::string, std::size_t> byKey;
    for (const auto& detection : spotted.detections) {
        if (!(detection.score >= minScore)) continue;  // NaN too
        const std::string& key = detection.term.textLowercased;
        const auto found = byKey.find(key);
        if (found != byKey.end() && !(detection.score > candidates[found->second].score)) continue;
        Candidate candidate{detection.term, detection.score, detection.startTime,
                            spaceSeparatedWords(detection.term.text).size()};
        if (found == byKey.end()) {
            byKey.emplace(key, candidates.size());
            candidates.push_back(std::move(candidate));
        } else {
            // Overwriting in place keeps the indices in byKey valid and the candidate at the
            // position of its first detection.
            candidates[found->second] = std::move(candidate);
        }
    }

    Result result;
    // Lists every candidate, including those that later change nothing in the text; applied holds
    // only the terms that were written into it.
    for (const Candidate& candidate : candidates) result.detected.push_back(candidate.term.text);
    std::sort(result.detected.begin(), result.detected.end());
    if (candidates.empty()) {
        result.text = transcript;
        return result;
    }

    // Terms with more words go first, so a long phrase can claim its words before a shorter term
    // changes one of them. The indices in byKey no longer match after this sort. NaN scores were
    // dropped above, which keeps the comparison consistent.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
        return a.score > b.score;
    });

    std::vector<std::string> words = spaceSeparatedWords(transcript);
    // The floor of 0.001 s keeps the division below defined for empty audio.
    const double duration = std::max(static_cast<double>(audioSamples.size()) / 16000.0, 0.001);
    for (const Candidate& candidate : candidates) {
        const std::string& key = candidate.term.textLowercased;
        // The text is joined again for each candidate because an earlier edit may already have
        // brought this term in.
        if (platform::text::contains(platform::text::lowercased(platform::text::join(words, " ")), key)) continue;

        const std::vector<std::string> termWords = spaceSeparatedWords(candidate.term.text);
        const std::size_t k = std::max<std::size_t>(termWords.size(), 1);
        std::optional<std::size_t> bestStart;
        float bestSimilarity = 0.0f;
        if (words.size() >= k) {
            // Slides a window of k words over the transcript: 5 words and a term of 2 give the
            // starts 0 to 3. Only runs with as many words as the term are compared.
            for (std::size_t start = 0; start + k <= words.size(); ++start) {
                const float similarity =
                    VocabularyRescorer::stringSimilarity(normalize(joinedWords(words, start, start + k)), key);
                // The strict comparison keeps the earliest run on ties and leaves bestStart empty
                // when no run scores above 0.
                if (similarity > bestSimilarity) {
                    bestSimilarity = similarity;
                    bestStart = start;
                }
            }
        }

        if (bestStart && minSimilarity <= bestSimilarity && bestSimilarity < maxSimilarity) {
            const auto first = words.begin() + static_cast<std::ptrdiff_t>(*bestStart);
            words.erase(first, first + static_cast<std::ptrdiff_t>(k));
            // The position is computed anew from the index because erase has invalidated first.
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(*bestStart), termWords.begin(), termWords.end());
            result.applied.push_back(candidate.term.text);
            continue;
        }
        // A run at or above the maximum is the term already, written otherwise: nothing to add.
        if (bestStart && bestSimilarity >= maxSimilarity) continue;
        // Reached when no run was similar enough. The score must also reach the insertion floor,
        // and a transcript without words gets no insertion.
        if (insertOnMiss && insertScoreFloor <= candidate.score && !words.empty()) {
            double ratio = candidate.startTime / duration;
            if (!(ratio > 0)) ratio = 0;  // negative or NaN
            ratio = std::min(ratio, 1.0);
            // Treats the words as evenly spread over the audio. A term starting at 3 s of 12 s in
            // a transcript of 10 words gives 0.25 × 10 = 2.5, rounded to 3, so it goes in after
            // the third word.
            const std::size_t position =
                std::min(static_cast<std::size_t>(std::round(ratio * static_cast<double>(words.size()))), words.size());
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(position), termWords.begin(), termWords.end());
            result.applied.push_back(candidate.term.text);
        }
    }
    // Joining with single spaces collapses repeated spaces of the transcript, even if no term was
    // applied; only the early return without candidates keeps the text exactly.
    result.text = platform::text::join(words, " ");
    return result;
}

}  // namespace ostrelline
