#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// Cuts a phoneme string (or any text) into trimmed pieces of at most a given
/// number of characters (grapheme clusters), preferring to cut right after
/// white space or a boundary punctuation mark.
namespace PhonemeChunker {

/// "," "." ";" ":" "!" "?" "…" and "—".
const std::set<std::string>& defaultBoundaryPunctuation();

/// The pieces in text order; a boundary character stays with the piece it
/// ends. A `maxLength` below 1 counts as 1.
std::vector<std::string> chunk(std::string_view text, int maxLength,
                               const std::set<std::string>& boundaryPunctuation = defaultBoundaryPunctuation());

}  // namespace PhonemeChunker

}  // namespace ostrelline
