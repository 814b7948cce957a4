#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrelline {

/// The Vantrel symbol table: 178 Unicode scalars whose positions are the
/// token ids ("_" the pad and blank, punctuation with the space at 16, the
/// Latin letters, the IPA symbols with the apostrophe at 174 and 176 and
/// U+0329 as a symbol of its own). Text is matched scalar by scalar, unlike
/// StyleTTS2's character table. Built once, read-only.
namespace VantrelSymbols {

const std::vector<char32_t>& symbols();
/// Scalar to id, the later position winning (so "'" is 176); 177 entries.
const std::unordered_map<char32_t, int32_t>& scalarToID();

/// The ids of the text's scalars in order; unknown scalars are dropped.
std::vector<int32_t> sequence(std::string_view phonemes);
/// 0, t1, 0, t2, …, tn, 0 (an empty input gives [0]).
std::vector<int32_t> intersperse(std::span<const int32_t> tokens);

}  // namespace VantrelSymbols

}  // namespace ostrelline
