// The library's C interface: nemo_tn_fst and nemo_free_string.
#include "fst_text_normalizer/fst_text_normalizer.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fst_text_normalizer/Driver.hpp"
#include "fst_text_normalizer/Languages.hpp"

#define FST_TEXT_NORMALIZER_EXPORT __attribute__((visibility("default")))

// Returns a malloc'd, NUL-terminated copy that the caller releases with nemo_free_string. Null
// arguments, invalid UTF-8, a missing result, failed allocation and exceptions all come back as
// null, so the caller can't tell them apart.
extern "C" FST_TEXT_NORMALIZER_EXPORT char* nemo_tn_fst(const char* text, const char* lang) {
    if (text == nullptr || lang == nullptr) {
        return nullptr;
    }
    try {
        const std::string_view input(text);
        const std::string_view language(lang);
        if (!fst_text_normalizer::isValidUtf8(input) || !fst_text_normalizer::isValidUtf8(language)) {
            return nullptr;
        }
        const auto result = fst_text_normalizer::normalizeLanguage(language, input);
        // A NUL inside the result would end the C string early for the caller, so such a result is
        // refused.
        if (!result || result->find('\0') != std::string::npos) {
            return nullptr;
        }
        auto* copy = static_cast<char*>(std::malloc(result->size() + 1));
        if (copy == nullptr) {
            return nullptr;
        }
        std::memcpy(copy, result->data(), result->size());
        copy[result->size()] = '\0';
        return copy;
    } catch (...) {
        // No C++ exception may cross the extern "C" boundary.
        return nullptr;
    }
}

extern "C" FST_TEXT_NORMALIZER_EXPORT void nemo_free_string(char* s) { std::free(s); }
