// The English class tables through the typed front door.
#include <gtest/gtest.h>

#include "Ostrelline/TextFrontEnd/NemoTextNormalizer.hpp"
#include "tests/fst_text_normalizer/EnglishExamples.hpp"

namespace ostrelline {
namespace {

TEST(NemoTextNormalizerEnglish, ClassTables) {
    for (const auto& cls : fst_text_normalizer::testing::englishExamples()) {
        for (const auto& e : cls.examples) {
            SCOPED_TRACE(std::string(cls.name) + ": " + e.written);
            EXPECT_EQ(NemoTextNormalizer::normalize(e.written, NemoTextNormalizer::Language::english), e.spoken);
        }
    }
}

}  // namespace
}  // namespace ostrelline
