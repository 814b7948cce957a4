/*
 * Normalises each row's written form in one language and compares the result with its spoken form
 * byte for byte; a mismatch is recorded and the remaining rows still run.
 */
#pragma once
// Running a table of written and spoken forms through the C interface.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fst_text_normalizer/fst_text_normalizer.h"

namespace fst_text_normalizer::testing {

struct Example {
    const char* written;
    const char* spoken;
};

inline std::string normalized(const std::string& text, const char* language) {
    // The deleter returns the C string to the library that allocated it, and is not called for
    // null.
    std::unique_ptr<char, void (*)(char*)> r(nemo_tn_fst(text.c_str(), language), nemo_free_string);
    // Building a std::string from null is undefined, so a null result becomes a visible marker
    // that fails the comparison.
    return r ? std::string(r.get()) : std::string("(null)");
}

inline void expectAll(const char* language, const std::vector<Example>& examples) {
    for (const auto& e : examples) {
        // All rows share one assertion, so the trace tells which row failed.
        SCOPED_TRACE(std::string(language) + ": " + e.written);
        EXPECT_EQ(normalized(e.written, language), e.spoken);
    }
}

}  // namespace fst_text_normalizer::testing
