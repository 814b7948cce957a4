#pragma once
// Applying one grammar to one text: the text's bytes composed with the
// grammar, and the output of the cheapest complete path read back.
#include <optional>
#include <string>
#include <string_view>

#include "fst_text_normalizer/Grammar.hpp"

namespace fst_text_normalizer::engine {

/// The output string of the cheapest path of the grammar that reads
/// exactly `text`, or nothing when no path does or its output is empty.
/// Invalid UTF-8 in the output is replaced by U+FFFD. Thread-safe.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text);

/// The same, always over the whole composed lattice: among paths of equal
/// cost the one its processing order meets first. apply() gives exactly
/// this result, faster where one path alone is cheapest.
std::optional<std::string> applyOverLattice(const Grammar& grammar, std::string_view text);

}  // namespace fst_text_normalizer::engine
