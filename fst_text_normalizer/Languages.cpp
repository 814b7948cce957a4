// The per-language grammar holders (classify, verbalize and, for English and
// Hindi, post-process) and the languages' normalisation entries.
#include "fst_text_normalizer/Languages.hpp"

#include "fst_text_normalizer/Driver.hpp"
#include "fst_text_normalizer/EmbeddedGrammars.hpp"

namespace fst_text_normalizer {

// Maps a language code to its normalisation and loads the grammars that needs on demand. A call to
// normalizeLanguage picks one language's normalize, which fetches its holders through this method
// and hands the grammars, the text and a separator to the shared driver. The holders are globals
// that live as long as the program, so the references returned here stay valid between calls.
const Grammar& GrammarHolder::get() {
    // Concurrent first callers wait here until the load ends. If loading throws, the flag stays
    // unset, the exception reaches the caller and the next call tries again.
    std::call_once(once_, [this] { grammar_.emplace(load_gz(embeddedGrammar(memberName_))); });
    return *grammar_;
}

}  // namespace fst_text_normalizer

// The header undefines its one-argument macro of this name, so it can be defined anew here. #code
// joins the literal after it: fr gives "fr_classify.fst", which must name an embedded grammar.
// constinit rules out dynamic initialisation, so a holder is usable even from another file's
// static initialisers.
#define FST_TEXT_NORMALIZER_LANGUAGE(code, separator)                                                     \
    namespace fst::code {                                                                                 \
    constinit ::fst_text_normalizer::GrammarHolder CLASSIFY{#code "_classify.fst"};                      \
    constinit ::fst_text_normalizer::GrammarHolder VERBALIZE{#code "_verbalize.fst"};                    \
    std::string normalize(std::string_view text) {                                                        \
        const auto& classify = CLASSIFY.get();                                                            \
        const auto& verbalize = VERBALIZE.get();                                                          \
        return ::fst_text_normalizer::driver::normalize(classify, verbalize, nullptr, text, separator);   \
    }                                                                                                     \
    }
// As above, but the driver gets a third grammar by pointer, where the other form passes nullptr.
#define FST_TEXT_NORMALIZER_LANGUAGE_WITH_POST(code, separator)                                           \
    namespace fst::code {                                                                                 \
    constinit ::fst_text_normalizer::GrammarHolder CLASSIFY{#code "_classify.fst"};                      \
    constinit ::fst_text_normalizer::GrammarHolder VERBALIZE{#code "_verbalize.fst"};                    \
    constinit ::fst_text_normalizer::GrammarHolder POST{#code "_postprocess.fst"};                       \
    std::string normalize(std::string_view text) {                                                        \
        const auto& classify = CLASSIFY.get();                                                            \
        const auto& verbalize = VERBALIZE.get();                                                          \
        const auto& post = POST.get();                                                                    \
        return ::fst_text_normalizer::driver::normalize(classify, verbalize, &post, text, separator);     \
    }                                                                                                     \
    }

// A new language needs a line here, a declaration in the header and a branch in normalizeLanguage.
FST_TEXT_NORMALIZER_LANGUAGE_WITH_POST(en, " ")
FST_TEXT_NORMALIZER_LANGUAGE_WITH_POST(hi, " ")
FST_TEXT_NORMALIZER_LANGUAGE(fr, " ")
FST_TEXT_NORMALIZER_LANGUAGE(es, " ")
FST_TEXT_NORMALIZER_LANGUAGE(de, " ")
FST_TEXT_NORMALIZER_LANGUAGE(zh, "")
FST_TEXT_NORMALIZER_LANGUAGE(ja, "")

namespace fst_text_normalizer {

// Codes match exactly, so "EN" or "en-US" finds no language.
std::optional<std::string> normalizeLanguage(std::string_view language, std::string_view text) {
    if (language == "en") return fst::en::normalize(text);
    if (language == "zh") return fst::zh::normalize(text);
    if (language == "ja") return fst::ja::normalize(text);
    if (language == "fr") return fst::fr::normalize(text);
    if (language == "es") return fst::es::normalize(text);
    if (language == "de") return fst::de::normalize(text);
    if (language == "hi") return fst::hi::normalize(text);
    // Kept distinct from an empty string, which is a result. No grammar has been loaded on this
    // path.
    return std::nullopt;
}

}  // namespace fst_text_normalizer
