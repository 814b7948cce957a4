#pragma once

#include <string>
#include <unordered_map>

namespace ostrelline {

/// Token id to SentencePiece piece ("▁" U+2581 marks a word start), as read
/// from a model's token vocabulary file.
using TokenVocabulary = std::unordered_map<int, std::string>;

/// The SentencePiece word-boundary mark U+2581, UTF-8 encoded.
inline constexpr const char* kWordBoundaryMark = "\xE2\x96\x81";

}  // namespace ostrelline
