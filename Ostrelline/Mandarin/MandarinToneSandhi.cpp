// Erhua merging and the tone sandhi of 不, 一 and third tones, plain and word-aware.
#include "Ostrelline/Mandarin/MandarinToneSandhi.hpp"

#include <optional>
#include <set>

namespace ostrelline {

using Syllable = MandarinPinyinNormalizer::Syllable;

std::vector<std::size_t> MandarinErhua::merge(std::vector<Syllable>& syllables, const std::vector<bool>& suffix) {
    std::vector<std::size_t> kept(syllables.size());
    for (std::size_t k = 0; k < kept.size(); ++k) kept[k] = k;
    if (syllables.size() < 2) return kept;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(syllables.size()) - 1; i >= 1;) {
        const auto at = static_cast<std::size_t>(i);
        Syllable& before = syllables[at - 1];
        if (at < suffix.size() && suffix[at] && syllables[at].base == "er" && !before.base.empty() &&
            before.base != "er") {
            before.erhua = true;
            syllables.erase(syllables.begin() + i);
            kept.erase(kept.begin() + i);
            i -= 2;
        } else {
            i -= 1;
        }
    }
    return kept;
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

const std::vector<std::string>& noCharacters() {
    static const std::vector<std::string> none;
    return none;
}

bool isDigitCharacter(const std::string& c) {
    static const std::set<std::string, std::less<>> digits = {"零", "〇", "一", "二", "两", "三", "四",
                                                              "五", "六", "七", "八", "九", "十"};
    return digits.contains(c);
}

/// 一 at `j` (followed by a syllable) read as the number one: an ordinal,
/// part of a number read by digits or of a cardinal's tens and ones (but
/// not before 两: 一两天 counts one or two), one of a whole (之一), a day of
/// the week or month (星期一, 礼拜一, 初一), a month or day of a date, the
/// whole part of a decimal, or the hour of a clock time (一点半, 一点钟).
bool yiIsTheNumber(const std::vector<std::string>& characters, std::size_t j) {
    const std::string& next = characters[j + 1];
    const std::string none;
    const std::string& previous = j > 0 ? characters[j - 1] : none;
    if (isDigitCharacter(previous) || (isDigitCharacter(next) && next != "两")) return true;
    if (previous == "第" || previous == "之" || previous == "期" || previous == "拜" || previous == "初") return true;
    if (next == "月" || next == "号") return true;
    if (next == "日" && previous == "月") return true;
    if (next != "点" || j + 2 >= characters.size()) return false;
    const std::string& after = characters[j + 2];
    return isDigitCharacter(after) || after == "半" || after == "钟" || after == "整";
}

/// 一 between a verb said twice (看一看, 想一想): neutral; not a count said
/// twice (一天一天).
bool yiBetweenTheSame(const std::vector<std::string>& characters, std::size_t j) {
    return j > 0 && j + 1 < characters.size() && characters[j - 1] == characters[j + 1] &&
           !isDigitCharacter(characters[j + 1]) && !(j > 1 && characters[j - 2] == "一");
}

/// Words that end in 一 counting what follows them (这一, 同一, 每一, 不一):
/// there the next syllable decides the tone as anywhere else.
bool countsWhatFollows(const std::string& before) {
    static const std::set<std::string, std::less<>> counting = {"这", "那", "哪", "同", "每", "某",
                                                                "另", "任", "不", "再", "又", "头"};
    return counting.contains(before);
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
                                  const std::vector<std::string>& tags, const std::vector<std::string>& characters) {
    const auto n = static_cast<std::ptrdiff_t>(syllables.size());
    if (n <= 1) return;
    if (words.empty() || words.size() != tags.size()) return;
    for (const Word& word : words) {
        if (word.lower < 0 || word.upper > n || word.lower > word.upper) return;
    }
    applyBuYiSandhi(syllables, words, tags, characters.size() == syllables.size() ? characters : noCharacters());
    applyThirdToneSandhi(syllables, words);
}

void MandarinToneSandhiPOS::applyBuYiSandhi(std::vector<Syllable>& syllables, const std::vector<Word>& words,
                                            const std::vector<std::string>& tags,
                                            const std::vector<std::string>& characters) {
    std::vector<std::optional<std::size_t>> wordOf(syllables.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (auto k = words[w].lower; k < words[w].upper; ++k) wordOf[static_cast<std::size_t>(k)] = w;
    }
    // With the characters known, only 一 and 不 change, and whatever tone a
    // phrase gave them (yí, yì, bú) is decided here again from the
    // neighbours; before a neutral tone, which hides the next syllable's
    // own, the phrase's tone stays.
    const bool byCharacter = !characters.empty();
    const auto isBu = [&](std::size_t j) {
        return syllables[j].base == "bu" && (!byCharacter || characters[j] == "不");
    };
    const auto isYi = [&](std::size_t j) {
        return syllables[j].base == "yi" && (!byCharacter || characters[j] == "一");
    };
    const auto lexicalTone = [&](std::size_t j) {
        const int tone = syllables[j].tone;
        if (byCharacter && isBu(j) && tone == 2) return 4;
        if (byCharacter && isYi(j) && (tone == 2 || tone == 4)) return 1;
        return tone;
    };
    // 一 that stays the number one: a numeral standing alone, the end of a
    // word (统一, 星期一) unless the word counts what follows, and with the
    // characters an ordinal, a digit, a date or a decimal.
    const auto yiKeepsFirstTone = [&](std::size_t j) {
        if (const auto w = wordOf[j]) {
            const auto length = words[*w].upper - words[*w].lower;
            if (length == 1 && tags[*w] == "m") return true;
            if (length > 1 && static_cast<std::ptrdiff_t>(j) == words[*w].upper - 1 &&
                !(byCharacter && countsWhatFollows(characters[j - 1]))) {
                return true;
            }
        }
        return byCharacter && yiIsTheNumber(characters, j);
    };
    for (std::size_t j = 0; j < syllables.size(); ++j) {
        Syllable& cur = syllables[j];
        const bool last = j + 1 == syllables.size();
        const int next = last ? 0 : lexicalTone(j + 1);
        if (isBu(j) && lexicalTone(j) == 4) {
            const bool aNotA = j > 0 && !last &&
                               (byCharacter && !characters[j - 1].empty() ? characters[j - 1] == characters[j + 1]
                                                                          : syllables[j - 1].base == syllables[j + 1].base);
            if (last || (next >= 1 && next <= 3)) cur.tone = 4;
            else if (next == 4) cur.tone = aNotA ? 4 : 2;
        } else if (isYi(j) && lexicalTone(j) == 1) {
            if (byCharacter && yiBetweenTheSame(characters, j)) cur.tone = 5;
            else if (last || yiKeepsFirstTone(j)) cur.tone = 1;
            else if (next >= 1 && next <= 3) cur.tone = 4;
            else if (next == 4) cur.tone = 2;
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
