#pragma once

// Vocabulary boosting for the Unified engine tests: a written CTC model set
// whose tokenizer spells "hello" as one token of class c, and a one-term
// vocabulary whose "Hallo" is one token of class a. The CTC test encoder
// reads a constant offset of the audio as the class it favours (the Unified
// beep encoder does not see it): with an offset of 1 every "hello" of the
// beep transcripts becomes "Hallo", with an offset of 3 it stays.

#include <algorithm>
#include <fstream>
#include <vector>

#include "Ostrelline/Vocabulary/CtcModels.hpp"
#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"
#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "tests/Ostrelline/Vocabulary/CtcTestModels.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline::testing {

class UnifiedBoosting {
public:
    UnifiedBoosting() {
        ctctest::writeModelFolder(folder_.path());
        std::ofstream(folder_.path() / "tokenizer.json") << R"({"model": {"type": "BPE", "vocab": {
            "<unk>": 2, "\u2581": 1, "h": 2, "e": 2, "l": 2, "o": 2,
            "\u2581h": 2, "\u2581he": 2, "\u2581hel": 2, "\u2581hell": 2, "\u2581hello": 2},
            "merges": ["\u2581 h", "\u2581h e", "\u2581he l", "\u2581hel l", "\u2581hell o"]}})";
    }

    CtcModels ctcModels() const { return CtcModels::loadDirect(folder_.path(), CtcModelVariant::ctc110m); }

    static CustomVocabularyContext vocabulary() {
        std::vector<CustomVocabularyTerm> terms{
            CustomVocabularyTerm("Hallo", 10.0f, std::nullopt, std::nullopt, std::vector<int>{0})};
        return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
    }

    /// Adaptive thresholds without the spotter rescue, which in a one-term
    /// vocabulary would replace words that do not resemble the term at all.
    static VocabularyRescorer::Config config() { return VocabularyRescorer::Config{true, 3, 1, 2.0f, 0, 0, false}; }

    /// The audio with a constant offset: 1 favours the term, 3 the decoded word.
    static std::vector<float> offset(std::vector<float> audio, float level = 1.0f) {
        std::transform(audio.begin(), audio.end(), audio.begin(), [level](float x) { return x + level; });
        return audio;
    }

private:
    velmora::testsupport::TemporaryDirectory folder_{"unified-boosting"};
};

}  // namespace ostrelline::testing
