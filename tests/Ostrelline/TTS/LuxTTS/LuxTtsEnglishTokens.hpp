#pragma once

// The LuxTTS phoneme vocabulary of the English tests, as "tokens.txt" writes
// it: the pad, the space, the clause marks and the IPA of the English front
// end (vowels, length mark, stress marks, consonants).

#include <string>
#include <string_view>

namespace luxtest {

inline std::string englishTokens() {
    static constexpr std::string_view symbols[] = {
        "_", " ", "!", ",", ".", ":", ";", "?", "a", "b", "d", "e", "f", "h", "i", "j", "k", "l", "m",
        "n", "o", "p", "s", "t", "u", "v", "w", "z", "æ", "ð", "ŋ", "ɐ", "ɑ", "ɒ", "ɔ", "ə", "ɚ", "ɛ",
        "ɜ", "ɡ", "ɪ", "ɹ", "ɾ", "ʃ", "ʊ", "ʉ", "ʌ", "ʒ", "ʔ", "θ", "ᵻ", "ː", "ˈ", "ˌ"};
    std::string text;
    int id = 0;
    for (std::string_view symbol : symbols) text += std::string(symbol) + "\t" + std::to_string(id++) + "\n";
    return text;
}

}  // namespace luxtest
