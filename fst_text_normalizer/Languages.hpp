#pragma once
// The seven languages: their grammar holders, loaded once each on first use,
// and their normalisation entries.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fst_text_normalizer/Grammar.hpp"

namespace fst_text_normalizer {

/// One built-in grammar, loaded by its first reader; later readers take no lock.
class GrammarHolder {
public:
    explicit constexpr GrammarHolder(std::string_view memberName) : memberName_(memberName) {}
    GrammarHolder(const GrammarHolder&) = delete;
    GrammarHolder& operator=(const GrammarHolder&) = delete;

    const Grammar& get();
    std::string_view memberName() const { return memberName_; }

private:
    std::string_view memberName_;
    std::once_flag once_;
    std::optional<Grammar> grammar_;
};

/// Normalises in one of "en", "zh", "ja", "fr", "es", "de", "hi"; nothing
/// for another code.
std::optional<std::string> normalizeLanguage(std::string_view language, std::string_view text);

}  // namespace fst_text_normalizer

// One namespace per language, as the grammar set names them.
#define FST_TEXT_NORMALIZER_LANGUAGE(code)                                  \
    namespace fst::code {                                                   \
    std::string normalize(std::string_view text);                           \
    }
FST_TEXT_NORMALIZER_LANGUAGE(en)
FST_TEXT_NORMALIZER_LANGUAGE(zh)
FST_TEXT_NORMALIZER_LANGUAGE(ja)
FST_TEXT_NORMALIZER_LANGUAGE(fr)
FST_TEXT_NORMALIZER_LANGUAGE(es)
FST_TEXT_NORMALIZER_LANGUAGE(de)
FST_TEXT_NORMALIZER_LANGUAGE(hi)
#undef FST_TEXT_NORMALIZER_LANGUAGE
