// Erhua merging and the tone sandhi of 不, 一 and third tones, plain and word-aware.
#include "Ostrelline/Mandarin/MandarinToneSandhi.hpp"

#include <optional>

namespace ostrelline {

using Syllable = MandarinPinyinNormalizer::Syllable;

void MandarinErhua::merge(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(syllables.size()) - 1; i >= 1;) {
        Syllable& before = syllables[static_cast<std::size_t>(i - 1)];
        if (syllables[static_cast<std::size_t>(i)].base == "er" && !before.base.empty() && before.base != "er") {
            before.erhua = true;
            syllables.erase(syllables.begin() + i);
            i -= 2;
        } else {
            i -= 1;
        }
    }
}

namespace {

/// Every maximal run of two or more tone-3 syllables in [lower, upper) gets
/// tone 2 on all but its last syllable.
void thirdToneRuns(std::vector<Syllable>& syllables, std::size_t lower, std::size_t upper) {
    std::size_t i = lower;
    while (i < upper) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < upper && syllables[end].tone == 3) ++end;
        for (std::size_t k = i; k + 1 < end; ++k) syllables[k].tone = 2;
        i = end;
    }
}

/// The tone of 一 before a syllable of tone `next`.
void yiBefore(Syllable& yi, int next) {
    if (next >= 1 && next <= 3) yi.tone = 4;
    else if (next == 4) yi.tone = 2;
}

}  // namespace

void MandarinToneSandhi::apply(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (std::size_t i = 1; i < syllables.size(); ++i) {
        Syllable& prev = syllables[i - 1];
        const Syllable& next = syllables[i];
        if (prev.base == "bu" && prev.tone == 4 && next.tone == 4) {
            prev.tone = 2;
        } else if (prev.base == "yi" && prev.tone == 1) {
            yiBefore(prev, next.tone);
        }
    }
    thirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(std::vector<Syllable>& syllables, const std::vector<Word>& words,
                                  const std::vector<std::string>& tags) {
    const auto n = static_cast<std::ptrdiff_t>(syllables.size());
    if (n <= 1) return;
    if (words.empty() || words.size() != tags.size()) return;
    for (const Word& word : words) {
        if (word.lower < 0 || word.upper > n || word.lower > word.upper) return;
    }
    applyBuYiSandhi(syllables, words, tags);
    applyThirdToneSandhi(syllables, words);
}

void MandarinToneSandhiPOS::applyBuYiSandhi(std::vector<Syllable>& syllables, const std::vector<Word>& words,
                                            const std::vector<std::string>& tags) {
    std::vector<std::optional<std::size_t>> wordOf(syllables.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (auto k = words[w].lower; k < words[w].upper; ++k) wordOf[static_cast<std::size_t>(k)] = w;
    }
    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        Syllable& cur = syllables[j];
        const Syllable& next = syllables[j + 1];
        if (cur.base == "bu" && cur.tone == 4 && next.tone == 4) {
            const bool aNotA = j > 0 && syllables[j - 1].base == next.base;
            if (!aNotA) cur.tone = 2;
        } else if (cur.base == "yi" && cur.tone == 1) {
            if (const auto w = wordOf[j]; w && words[*w].upper - words[*w].lower == 1 && tags[*w] == "m") continue;
            yiBefore(cur, next.tone);
        }
    }
}

void MandarinToneSandhiPOS::applyThirdToneSandhi(std::vector<Syllable>& syllables, const std::vector<Word>& words) {
    for (const Word& word : words) {
        thirdToneRuns(syllables, static_cast<std::size_t>(word.lower), static_cast<std::size_t>(word.upper));
    }
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const Word& left = words[w];
        const Word& right = words[w + 1];
        if (left.upper <= left.lower || right.upper <= right.lower) continue;
        Syllable& last = syllables[static_cast<std::size_t>(left.upper - 1)];
        if (last.tone == 3 && syllables[static_cast<std::size_t>(right.lower)].tone == 3) last.tone = 2;
    }
}

}  // namespace ostrelline
