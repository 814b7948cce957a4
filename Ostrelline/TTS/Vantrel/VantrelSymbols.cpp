// The Vantrel symbol table and the token sequence of a phoneme string.
#include "Ostrelline/TTS/Vantrel/VantrelSymbols.hpp"

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

// Turns phoneme text into encoder token ids. A symbol's position in this list is its id,
// scalarToID() inverts the list, sequence() looks up each scalar, and intersperse() then puts
// blanks around the ids. Reordering the groups or adding a symbol before the end would shift ids.
const std::vector<char32_t>& VantrelSymbols::symbols() {
    // The same punctuation, letters and IPA symbols as StyleTTS2's table, as scalars, after the pad "_".
    static const std::vector<char32_t> list = [] {
        std::vector<char32_t> all{U'_'};
        for (std::string_view group :
             {StyleTTS2TextCleaner::punctuation, StyleTTS2TextCleaner::letters, StyleTTS2TextCleaner::ipaLetters}) {
            for (char32_t scalar : text::toUTF32(group)) all.push_back(scalar);
        }
        return all;
    }();
    return list;
}

const std::unordered_map<char32_t, int32_t>& VantrelSymbols::scalarToID() {
    static const std::unordered_map<char32_t, int32_t> map = [] {
        std::unordered_map<char32_t, int32_t> ids;
        const auto& list = symbols();
        // Assignment overwrites, so a repeated symbol ends up with its last position; emplace()
        // would keep the first and change the ids.
        for (std::size_t i = 0; i < list.size(); ++i) ids[list[i]] = static_cast<int32_t>(i);
        return ids;
    }();
    return map;
}

std::vector<int32_t> VantrelSymbols::sequence(std::string_view phonemes) {
    std::vector<int32_t> ids;
    const auto& map = scalarToID();
    for (char32_t scalar : text::toUTF32(phonemes)) {
        const auto it = map.find(scalar);
        if (it != map.end()) ids.push_back(it->second);
    }
    return ids;
}

std::vector<int32_t> VantrelSymbols::intersperse(std::span<const int32_t> tokens) {
    // Zero-filled, so only the odd slots need writing: [5, 9] becomes [0, 5, 0, 9, 0]. 255 ids
    // give 511, within the synthesizer's limit of 512; 256 give 513, which it refuses.
    std::vector<int32_t> ids(2 * tokens.size() + 1, 0);
    for (std::size_t i = 0; i < tokens.size(); ++i) ids[2 * i + 1] = tokens[i];
    return ids;
}

}  // namespace ostrelline
