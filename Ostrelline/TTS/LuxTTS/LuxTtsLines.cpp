// Line splitting of the LuxTTS data files (tokens and lexicon).
#include "Ostrelline/TTS/LuxTTS/LuxTtsLines.hpp"

namespace ostrelline {

std::vector<std::string_view> luxTtsLines(std::string_view contents) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (contents[i] != '\n' || (i > 0 && contents[i - 1] == '\r')) continue;
        if (i > start) result.push_back(contents.substr(start, i - start));
        start = i + 1;
    }
    if (start < contents.size()) result.push_back(contents.substr(start));
    return result;
}

}  // namespace ostrelline
