#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Ostrelline/Mandarin/MandarinPinyinNormalizer.hpp"

namespace ostrelline {

/// Folds a separate er syllable into the syllable before it.
class MandarinErhua {
public:
    /// [hua 1, er 5] becomes [hua 1 with erhua]; er after er is not folded.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

/// The tone changes of 不, 一 and runs of third tones over a run of
/// syllables, by bases and tones alone.
class MandarinToneSandhi {
public:
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

/// The word-aware form of the same rules: word ranges into the syllable list
/// and one part-of-speech tag per word. A call that breaks its contract
/// (other counts of words and tags, a range outside the list, no word for
/// two or more syllables) leaves the syllables unchanged.
class MandarinToneSandhiPOS {
public:
    /// A half-open range of syllable indexes.
    struct Word {
        std::ptrdiff_t lower = 0;
        std::ptrdiff_t upper = 0;
    };

    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<Word>& words,
                      const std::vector<std::string>& tags);

private:
    static void applyBuYiSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                                const std::vector<Word>& words, const std::vector<std::string>& tags);
    static void applyThirdToneSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                                     const std::vector<Word>& words);
};

}  // namespace ostrelline
