// The typed front door to the grammar text normaliser's C interface.
#include "Ostrelline/TextFrontEnd/NemoTextNormalizer.hpp"

#include <array>

#include "fst_text_normalizer/fst_text_normalizer.h"
#include "platform/foundation/RawValue.hpp"

namespace ostrelline::NemoTextNormalizer {

namespace {

constexpr platform::RawValueTable<Language, 7> languages = {{
    {Language::english, "en"},
    {Language::mandarin, "zh"},
    {Language::japanese, "ja"},
    {Language::french, "fr"},
    {Language::spanish, "es"},
    {Language::german, "de"},
    {Language::hindi, "hi"},
}};

}  // namespace

std::string_view rawValue(Language language) { return platform::nameOfCase(languages, language); }

std::optional<Language> parse(std::string_view raw) { return platform::caseNamed(languages, raw); }

std::optional<std::string> callNormalizer(std::string_view text, std::string_view language) {
    // The C interface reads up to the first NUL, as a C string would.
    const std::string input(text.substr(0, text.find('\0')));
    const std::string code(language);
    char* result = nemo_tn_fst(input.c_str(), code.c_str());
    if (result == nullptr) {
        return std::nullopt;
    }
    std::string copy(result);
    nemo_free_string(result);
    return copy;
}

std::string normalize(std::string_view text, Language language) {
    if (auto result = callNormalizer(text, rawValue(language))) {
        return std::move(*result);
    }
    return std::string(text);
}

}  // namespace ostrelline::NemoTextNormalizer
