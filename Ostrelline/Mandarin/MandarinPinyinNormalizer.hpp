#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrelline {

/// One pinyin syllable as read from the dictionary's tone-mark spelling or a
/// user lexicon's tone-digit spelling.
class MandarinPinyinNormalizer {
public:
    struct Syllable {
        /// The letters without tone marks, ü written v.
        std::string base;
        /// 1 to 4 for the four tones, 5 for the neutral tone.
        int tone = 5;
        /// The syllable carries a merged 儿.
        bool erhua = false;

        bool operator==(const Syllable&) const = default;
    };

    /// Tone-marked letter (composed form) to its plain letter and tone
    /// (0: the letter carries no tone). 29 entries.
    static const std::map<std::string, std::pair<char, int>, std::less<>>& table();

    /// A tone-marked syllable ("zhōng") to its base and tone; letters outside
    /// the table are kept as they are and a syllable without a mark is tone 5.
    static Syllable normalize(std::string_view pinyin);
    /// A tone-digit syllable ("zi4", "LV3", "lü3") to base and tone; nothing
    /// unless it is letters a to z (or ü) followed by one digit 1 to 5.
    static std::optional<Syllable> parseDigitForm(std::string_view token);
};

}  // namespace ostrelline
