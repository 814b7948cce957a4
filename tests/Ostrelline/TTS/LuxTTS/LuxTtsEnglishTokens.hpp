#pragma once

// The LuxTTS phoneme vocabulary of the English tests, as "tokens.txt" writes
// it: the symbols the English front end writes, numbered in order.

#include <string>
#include <string_view>

#include "resources/luxtts/PhonemeSymbols.hpp"

namespace luxtest {

inline std::string englishTokens() {
    std::string text;
    int id = 0;
    for (std::string_view symbol : luxtts::phonemeSymbols)
        text += std::string(symbol) + "\t" + std::to_string(id++) + "\n";
    return text;
}

}  // namespace luxtest
