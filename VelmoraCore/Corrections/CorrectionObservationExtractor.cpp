// Word alignment of inserted and edited text into correction observations.
#include "VelmoraCore/Corrections/CorrectionObservationExtractor.hpp"

#include <algorithm>
#include <cstddef>

#include "VelmoraCore/Corrections/CorrectionSupport.hpp"
#include "platform/foundation/Regex.hpp"
#include "platform/os/Log.hpp"

namespace velmora {

namespace {

struct CorrectionToken {
    std::string surface;
    std::string normalized;
    std::string key;  // the normalised form, canonically composed, for comparison
};

struct CorrectionTokenMatch {
    std::size_t originalIndex;
    std::size_t correctedIndex;
};

/// Runs of letters, digits and the ASCII apostrophe; every other character
/// (the typographic apostrophe and hyphens included) separates words.
std::vector<CorrectionToken> tokenize(const std::string& text, const platform::Regex& word) {
    std::vector<CorrectionToken> tokens;
    for (const auto& match : word.matches(text)) {
        const auto& range = match.groups.at(0);
        if (!range.found || range.location + range.length > text.size()) continue;
        std::string surface = text.substr(range.location, range.length);
        std::string normalized = corrections::normalizePhrase(surface);
        if (normalized.empty()) continue;
        std::string key = corrections::textKey(normalized);
        tokens.push_back({std::move(surface), std::move(normalized), std::move(key)});
    }
    return tokens;
}

/// The pairs of one longest common subsequence of the normalised forms, in
/// increasing order of both indices; ties skip original tokens first.
std::vector<CorrectionTokenMatch> longestCommonSubsequenceMatches(
    const std::vector<CorrectionToken>& original, const std::vector<CorrectionToken>& corrected) {
    const std::size_t n = original.size();
    const std::size_t m = corrected.size();
    auto same = [&](std::size_t i, std::size_t j) { return original[i].key == corrected[j].key; };

    // The walk below pairs equal tokens before it looks at the table, so a
    // common prefix is paired one to one whatever the table holds; the table
    // is built for the rest only.
    std::vector<CorrectionTokenMatch> matches;
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && same(prefix, prefix)) {
        matches.push_back({prefix, prefix});
        ++prefix;
    }

    const std::size_t width = m - prefix + 1;
    // lengths[(i - prefix) * width + (j - prefix)]: length of the longest common
    // subsequence of original[i...] and corrected[j...].
    std::vector<std::uint32_t> lengths((n - prefix + 1) * width, 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
        return lengths[(i - prefix) * width + (j - prefix)];
    };
    for (std::size_t i = n; i-- > prefix;) {
        for (std::size_t j = m; j-- > prefix;) {
            at(i, j) = same(i, j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
        }
    }
    std::size_t i = prefix;
    std::size_t j = prefix;
    while (i < n && j < m) {
        if (same(i, j)) {
            matches.push_back({i, j});
            ++i;
            ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }
    return matches;
}

std::string joined(const std::vector<CorrectionToken>& tokens, std::size_t begin, std::size_t end,
                   std::string CorrectionToken::*form) {
    std::string text;
    for (std::size_t index = begin; index < end; ++index) {
        if (index > begin) text.push_back(' ');
        text += tokens[index].*form;
    }
    return text;
}

}  // namespace

std::vector<CorrectionObservation> CorrectionObservationExtractor::extract(
    const std::string& inserted, const std::string& edited,
    const std::optional<std::string>& bundleIdentifier) const {
    const platform::Regex word("[[:alnum:]']+");
    const auto original = tokenize(inserted, word);
    const auto corrected = tokenize(edited, word);
    if (original.empty() || corrected.empty()) return {};
    if (original.size() > maxAlignedTokens || corrected.size() > maxAlignedTokens) {
        // The alignment table grows with the product of both lengths; texts
        // this long are no dictation, and aligning them could exhaust memory.
        platform::os::logSink()->write({platform::os::LogLevel::warning, "com.velmora.core", "Corrections",
                                        "Skipping correction extraction: " + std::to_string(original.size()) +
                                            " inserted and " + std::to_string(corrected.size()) +
                                            " edited words exceed the limit of " + std::to_string(maxAlignedTokens) +
                                            " per side."});
        return {};
    }

    std::vector<CorrectionObservation> observations;
    // One gap: original[originalBegin, originalEnd) was replaced by
    // corrected[correctedBegin, correctedEnd).
    auto makeObservation = [&](std::size_t originalBegin, std::size_t originalEnd,
                               std::size_t correctedBegin, std::size_t correctedEnd) {
        const auto originalCount = static_cast<std::int64_t>(originalEnd - originalBegin);
        const auto correctedCount = static_cast<std::int64_t>(correctedEnd - correctedBegin);
        if (originalCount < 1 || originalCount > maxOriginalTokens) return;
        if (correctedCount < 1 || correctedCount > maxCorrectedTokens) return;
        std::string originalPhrase =
            joined(original, originalBegin, originalEnd, &CorrectionToken::normalized);
        std::string correctedPhrase =
            joined(corrected, correctedBegin, correctedEnd, &CorrectionToken::surface);
        if (originalPhrase.empty() || correctedPhrase.empty()) return;
        if (corrections::sameText(originalPhrase, corrections::normalizePhrase(correctedPhrase))) return;
        observations.push_back({std::move(originalPhrase), std::move(correctedPhrase), bundleIdentifier});
    };

    std::size_t originalStart = 0;
    std::size_t correctedStart = 0;
    for (const auto& pair : longestCommonSubsequenceMatches(original, corrected)) {
        makeObservation(originalStart, pair.originalIndex, correctedStart, pair.correctedIndex);
        originalStart = pair.originalIndex + 1;
        correctedStart = pair.correctedIndex + 1;
    }
    makeObservation(originalStart, original.size(), correctedStart, corrected.size());
    return observations;
}

}  // namespace velmora
