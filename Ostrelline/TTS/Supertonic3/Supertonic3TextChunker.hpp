#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// Cuts text into chunks of at most `maxLen` characters (grapheme clusters)
/// for one pass of the pipeline: at paragraph breaks first, then at sentence
/// ends (not after the usual abbreviations), then at commas, then between
/// words. A single word longer than the limit stays one chunk.
namespace Supertonic3TextChunker {

/// The trimmed chunks in text order; empty when the text has no visible content.
std::vector<std::string> chunk(std::string_view text, int maxLen);

/// The pieces between paragraph breaks (a line break, any white space, a line break).
std::vector<std::string> splitParagraphs(std::string_view text);
/// The sentences, each with its closing mark and the white space after it.
std::vector<std::string> splitSentences(std::string_view text);

}  // namespace Supertonic3TextChunker

}  // namespace ostrelline
