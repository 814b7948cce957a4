#pragma once

// Vocabulary boosting for the Unified engine tests: a written CTC model set
// and a one-term vocabulary that turns every "hello" of the beep transcripts
// into "Hallo" once the audio carries a constant offset of 1 (which the CTC
// test encoder reads as its class a, the term's token, while the Unified
// beep encoder does not see it).

#include <algorithm>
#include <vector>

#include "Ostrelline/Vocabulary/CtcModels.hpp"
#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"
#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "tests/Ostrelline/Vocabulary/CtcTestModels.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline::testing {

class UnifiedBoosting {
public:
    UnifiedBoosting() { ctctest::writeBoostingFolder(folder_.path()); }

    CtcModels ctcModels() const { return CtcModels::loadDirect(folder_.path(), CtcModelVariant::ctc110m); }

    static CustomVocabularyContext vocabulary() {
        std::vector<CustomVocabularyTerm> terms{
            CustomVocabularyTerm("Hallo", 10.0f, std::nullopt, std::nullopt, std::vector<int>{0})};
        return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
    }

    /// Adaptive thresholds without the spotter rescue, which in a one-term
    /// vocabulary would replace words that do not resemble the term at all.
    static VocabularyRescorer::Config config() { return VocabularyRescorer::Config{true, 3, 1, 2.0f, 0, 0, false}; }

    /// The audio with the offset the CTC test models read as the term's token.
    static std::vector<float> offset(std::vector<float> audio) {
        std::transform(audio.begin(), audio.end(), audio.begin(), [](float x) { return x + 1.0f; });
        return audio;
    }

private:
    velmora::testsupport::TemporaryDirectory folder_{"unified-boosting"};
};

}  // namespace ostrelline::testing
