#pragma once

// Hand-made CTC log-probability matrices, a tiny BPE tokenizer and rescorers
// over them, for the vocabulary rescoring tests.

#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline::rescorertest {

// Token ids of the tiny tokenizer ("▁" is U+2581). "tally a tell" encodes as
// [tally, a, tell]; letters it does not know become <unk>.
constexpr int unk = 0;
constexpr int tally = 11;
constexpr int a = 12;
constexpr int tell = 14;
// Ids the tokenizer never produces, used as term tokens.
constexpr int termA = 15;
constexpr int termB = 16;
constexpr int blank = 17;
constexpr int columns = 18;
constexpr double frameDuration = 0.08;

inline const char* tokenizerJSON() {
    return R"({
  "model": {
    "type": "BPE",
    "vocab": {"<unk>": 0, "▁": 1, "t": 2, "a": 3, "l": 4, "y": 5, "e": 6, "▁t": 7, "▁ta": 8, "ll": 9,
              "▁tall": 10, "▁tally": 11, "▁a": 12, "▁te": 13, "▁tell": 14},
    "merges": ["▁ t", "l l", "▁t a", "▁ta ll", "▁tall y", "▁ a", "▁t e", "▁te ll"]
  }
})";
}

/// A frames x columns matrix filled with `fill`, blank free (0) everywhere.
inline std::vector<std::vector<float>> matrix(int frames, float fill = -20.0f) {
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(frames), std::vector<float>(columns, fill));
    for (auto& row : rows) row[blank] = 0.0f;
    return rows;
}

inline void setColumn(std::vector<std::vector<float>>& rows, int column, float value) {
    for (auto& row : rows) row[static_cast<std::size_t>(column)] = value;
}

inline CustomVocabularyTerm term(const std::string& text, std::vector<int> tokens,
                                 std::optional<std::vector<std::string>> aliases = std::nullopt,
                                 std::optional<float> minSimilarity = std::nullopt) {
    return CustomVocabularyTerm(text, 10.0f, std::move(aliases), std::nullopt, std::move(tokens), minSimilarity);
}

inline CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms) {
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

/// The tiny tokenizer, read from a file as the rescorer reads it.
inline std::shared_ptr<const CtcTokenizer> tinyTokenizer() {
    static const auto tokenizer = [] {
        velmora::testsupport::TemporaryDirectory directory("rescorer-tokenizer");
        directory.write("tokenizer.json", tokenizerJSON());
        return CtcTokenizer::load(directory.path());
    }();
    return tokenizer;
}

inline CtcKeywordSpotter spotter() {
    return CtcKeywordSpotter(CtcModels(nullptr, nullptr, nullptr, {}, CtcModelVariant::ctc110m), blank);
}

inline VocabularyRescorer::Config config(bool rescue = true) {
    return VocabularyRescorer::Config{true, 3, 1, 2.0f, 0.0f, 0.0f, rescue};
}

inline VocabularyRescorer rescorer(CustomVocabularyContext vocab, VocabularyRescorer::Config tuning = config(),
                                   bool withTokenizer = true, bool debug = false) {
    return VocabularyRescorer(AppLogger("VocabularyRescorer"), spotter(), std::move(vocab),
                              withTokenizer ? tinyTokenizer() : nullptr, debug, false, nullptr, 3, tuning);
}

/// Words with consecutive token ranges, one token each.
inline std::vector<VocabularyRescorer::WordTiming> words(
    const std::vector<std::tuple<std::string, double, double>>& spec) {
    std::vector<VocabularyRescorer::WordTiming> result;
    int token = 0;
    for (const auto& [word, start, end] : spec) {
        result.push_back({word, start, end, VocabularyRescorer::Range{token, token + 1}});
        ++token;
    }
    return result;
}

}  // namespace ostrelline::rescorertest
