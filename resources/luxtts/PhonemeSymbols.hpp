#pragma once

// The symbols of the LuxTTS phoneme vocabulary the English front end writes,
// in the order of "tokens.txt": the pad, the space, the clause marks and
// eSpeak NG's American IPA (vowels, length mark, stress marks, consonants).
// The lexicon generator keeps a pronunciation only when it is made of these.

#include <string_view>

namespace luxtts {

inline constexpr std::string_view phonemeSymbols[] = {
    "_", " ", "!", ",", ".", ":", ";", "?", "a", "b", "d", "e", "f", "h", "i", "j", "k", "l", "m",
    "n", "o", "p", "s", "t", "u", "v", "w", "z", "æ", "ð", "ŋ", "ɐ", "ɑ", "ɒ", "ɔ", "ə", "ɚ", "ɛ",
    "ɜ", "ɡ", "ɪ", "ɹ", "ɾ", "ʃ", "ʊ", "ʉ", "ʌ", "ʒ", "ʔ", "θ", "ᵻ", "ː", "ˈ", "ˌ"};

}  // namespace luxtts
