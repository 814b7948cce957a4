// Script checks on token pieces and the choice of a top-K candidate in a preferred script.
#include "Ostrelline/ASR/TokenLanguageFilter.hpp"

#include <cmath>
#include <cstddef>

#include "platform/foundation/Text.hpp"

namespace ostrelline::TokenLanguageFilter {

namespace {

// Decides whether text fits a script by testing each Unicode scalar against fixed ranges, and uses
// that test to pick a token from a top-K list. Candidates whose piece is unknown or in another
// script are passed over, and the highest remaining logit wins. Its probability is then computed
// against the whole list, rejected candidates included. The functions share no state.
bool isAsciiLetter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

/// Printable ASCII (U+0020 to U+007F) that is not a letter: digits,
/// punctuation and the space fit every script.
bool isNeutralAscii(char32_t c) { return c >= 0x20 && c <= 0x7F && !isAsciiLetter(c); }

bool isLatinScalar(char32_t c) {
    // The combining marks from U+0300 let decomposed accents through, so "e" followed by U+0301
    // fits just as the single scalar U+00E9 does.
    return (c >= 0x0020 && c <= 0x007F) || (c >= 0x00A0 && c <= 0x00FF) ||
           (c >= 0x0100 && c <= 0x024F) || (c >= 0x0300 && c <= 0x036F) ||
           (c >= 0x1E00 && c <= 0x1EFF);
}

bool isCyrillicScalar(char32_t c) { return (c >= 0x0400 && c <= 0x04FF) || isNeutralAscii(c); }

bool isGreekScalar(char32_t c) {
    return (c >= 0x0300 && c <= 0x03FF) || (c >= 0x1F00 && c <= 0x1FFF) || isNeutralAscii(c);
}

bool fits(char32_t c, Script script) {
    switch (script) {
        case Script::latin: return isLatinScalar(c);
        case Script::cyrillic: return isCyrillicScalar(c);
        case Script::greek: return isGreekScalar(c);
    }
    return false;
}

}  // namespace

bool matches(std::string_view text, Script script) {
    for (char32_t c : platform::text::toUTF32(text)) {
        if (!fits(c, script)) return false;
    }
    return true;
}

bool isLatin(std::string_view text) { return matches(text, Script::latin); }

std::string removingBoundaryMarks(std::string_view piece) {
    return platform::text::replacingOccurrences(piece, kWordBoundaryMark, "");
}

std::optional<Candidate> filterTopK(const std::vector<int>& topKIds,
                                    const std::vector<float>& topKLogits,
                                    const TokenVocabulary& vocabulary, Script preferredScript) {
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;

    std::optional<std::size_t> best;
    if (!vocabulary.empty()) {
        for (std::size_t j = 0; j < n; ++j) {
            auto piece = vocabulary.find(topKIds[j]);
            if (piece == vocabulary.end()) continue;
            const std::string cleaned = removingBoundaryMarks(piece->second);
            // A piece made only of boundary marks is empty once cleaned and fits any script.
            if (!cleaned.empty() && !matches(cleaned, preferredScript)) continue;
            if (!best || topKLogits[j] > topKLogits[*best]) best = j;
        }
    }
    if (!best) return std::nullopt;

    // Softmax over the n top-K entries only (not the whole vocabulary).
    float m = topKLogits[0];
    // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow. For
    // logits 2, 1, 0 with the second chosen, the terms are about 1, 0.368 and 0.135, giving 0.245.
    for (std::size_t j = 1; j < n; ++j) m = std::max(m, topKLogits[j]);
    float probability = 0.0f;
    // With an infinite or NaN maximum the candidate is still returned, with probability 0.
    if (std::isfinite(m)) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < n; ++j) sum += std::exp(topKLogits[j] - m);
        if (sum > 0.0f) {
            const float p = std::exp(topKLogits[*best] - m) / sum;
            probability = std::isnan(p) ? 0.0f : std::max(0.0f, std::min(p, 1.0f));
        }
    }
    return Candidate{topKIds[*best], probability};
}

}  // namespace ostrelline::TokenLanguageFilter
