#pragma once
// The sixteen built-in grammars: gzip members in the program's read-only
// data, made at build time by the grammar generator (grammars/).
#include <cstdint>
#include <span>
#include <string_view>

namespace fst_text_normalizer {

struct EmbeddedGrammar {
    std::string_view memberName;  // "en_classify.fst" …
    std::span<const std::uint8_t> bytes;
};

/// Every built-in grammar, in the order hi, ja, fr, zh, de, en, es.
std::span<const EmbeddedGrammar> embeddedGrammars();

/// The built-in grammar of that member name; stops the process when there
/// is none (a build fault).
std::span<const std::uint8_t> embeddedGrammar(std::string_view memberName);

}  // namespace fst_text_normalizer
