#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/ASR/Language.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"

namespace ostrelline {

/// Script checks on token pieces, and the choice of the best top-K
/// candidate written in a preferred script.
namespace TokenLanguageFilter {

struct Candidate {
    int tokenId;
    float probability;
};

/// True when every Unicode scalar of `text` lies in the script's allowed
/// set; the empty text matches every script. Callers pass pieces with the
/// word-boundary marks removed.
bool matches(std::string_view text, Script script);

/// The best candidate (strictly greatest logit, earliest on ties) among the
/// common prefix of the two lists whose piece (boundary marks removed) is
/// empty or written in `preferredScript`, with its softmax probability over
/// that prefix; none when no candidate fits.
std::optional<Candidate> filterTopK(const std::vector<int>& topKIds,
                                    const std::vector<float>& topKLogits,
                                    const TokenVocabulary& vocabulary, Script preferredScript);

/// `piece` with every U+2581 removed.
std::string removingBoundaryMarks(std::string_view piece);

/// True when every scalar of `text` lies in the Latin set.
bool isLatin(std::string_view text);

}  // namespace TokenLanguageFilter

}  // namespace ostrelline
