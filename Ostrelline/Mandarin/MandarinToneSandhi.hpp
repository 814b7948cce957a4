#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Ostrelline/Mandarin/MandarinPinyinNormalizer.hpp"

namespace ostrelline {

/// Folds the diminutive suffix 儿 into the syllable before it.
class MandarinErhua {
public:
    /// Only syllables marked in `suffix` (one flag per syllable: read from a
    /// 儿 that is a suffix) fold; any other er (二, 而, 耳, 尔, 儿 of 儿子 or
    /// 女儿) is a syllable of its own. [hua 1, er 5 marked] becomes
    /// [hua 1 with erhua]; er after er is not folded. Returns, for each
    /// syllable left, its index before the merge.
    static std::vector<std::size_t> merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                                          const std::vector<bool>& suffix);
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
///
/// When `characters` gives each syllable's character, only the syllables of
/// 不 and 一 change, and their tone is decided from the neighbours whatever
/// tone their reading gave (bú, yí and yì are read as bù and yī first; a
/// neutral tone stays). Without characters any syllable bu or yi takes part.
///
/// 一 keeps tone 1 where it is the number itself rather than a count: as a
/// one-syllable word tagged "m", at the end of a word of several syllables
/// (统一, 星期一; but not where the word counts what follows: 这一, 同一,
/// 每一, 不一), and, with the characters, after 第 (ordinals) and 之 (之一),
/// in 星期一, 礼拜一 and 初一, beside another digit (二零二一, 十一, 一十; but
/// 一两天 counts), before 月 or 号, before 日 after 月 (dates), and before the
/// 点 of a decimal or a clock time (一点五, 一点半, 一点钟). Between a verb
/// said twice (看一看) 一 is neutral.
class MandarinToneSandhiPOS {
public:
    /// A half-open range of syllable indexes.
    struct Word {
        std::ptrdiff_t lower = 0;
        std::ptrdiff_t upper = 0;
    };

    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<Word>& words,
                      const std::vector<std::string>& tags, const std::vector<std::string>& characters = {});

private:
    static void applyBuYiSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                                const std::vector<Word>& words, const std::vector<std::string>& tags,
                                const std::vector<std::string>& characters);
    static void applyThirdToneSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                                     const std::vector<Word>& words);
};

}  // namespace ostrelline
