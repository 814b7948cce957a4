#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"

#include <cmath>

#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    if (std::isnan(*value) || *value < 0.0f) return 0.0f;
    if (*value > 1.0f) return 1.0f;
    return *value;
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      minSimilarity(clampedSimilarity(minSimilarity)),
      textLowercased(platform::text::lowercased(this->text)) {}

}  // namespace ostrelline
