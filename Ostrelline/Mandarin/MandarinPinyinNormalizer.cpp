// Pinyin syllables from tone-mark and tone-digit spellings.
#include "Ostrelline/Mandarin/MandarinPinyinNormalizer.hpp"

#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

// Turns two spellings of a pinyin syllable into one form, plain letters with a tone number.
// `normalize` looks characters up in this table and passes unknown ones through, while
// `parseDigitForm` takes the tone from a final digit and can reject its input. Both write ü as v,
// so "lǚ" and "lü3" give the same result, and both leave `erhua` false. The table is built once,
// on first use, and shared by later calls.
const std::map<std::string, std::pair<char, int>, std::less<>>& MandarinPinyinNormalizer::table() {
    static const std::map<std::string, std::pair<char, int>, std::less<>> entries = {
        {"\u0101", {'a', 1}}, {"\u00E1", {'a', 2}}, {"\u01CE", {'a', 3}}, {"\u00E0", {'a', 4}},
        {"\u0113", {'e', 1}}, {"\u00E9", {'e', 2}}, {"\u011B", {'e', 3}}, {"\u00E8", {'e', 4}},
        {"\u012B", {'i', 1}}, {"\u00ED", {'i', 2}}, {"\u01D0", {'i', 3}}, {"\u00EC", {'i', 4}},
        {"\u014D", {'o', 1}}, {"\u00F3", {'o', 2}}, {"\u01D2", {'o', 3}}, {"\u00F2", {'o', 4}},
        {"\u016B", {'u', 1}}, {"\u00FA", {'u', 2}}, {"\u01D4", {'u', 3}}, {"\u00F9", {'u', 4}},
        {"\u01D6", {'v', 1}}, {"\u01D8", {'v', 2}}, {"\u01DA", {'v', 3}}, {"\u01DC", {'v', 4}},
        {"\u00FC", {'v', 0}}, {"\u0144", {'n', 2}}, {"\u0148", {'n', 3}}, {"\u01F9", {'n', 4}},
        {"\u1E3F", {'m', 2}},
    };
    return entries;
}

// Works one grapheme at a time, so a letter and its combining mark are looked up together. "zhōng"
// gives "zhong" with tone 1; if several letters carry a tone, the last one decides.
MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view pinyin) {
    Syllable syllable;
    const auto& marks = table();
    for (const std::string& character : text::graphemes(pinyin)) {
        // Every key is a non-ASCII letter; only those need their composed form.
        const bool ascii = character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80;
        const auto found = ascii ? marks.end() : marks.find(text::nfc(character));
        if (found == marks.end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += found->second.first;
        // A plain ü is stored with 0 and must not overwrite the tone: "nü" stays at the neutral 5.
        if (found->second.second != 0) syllable.tone = found->second.second;
    }
    return syllable;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view token) {
    const std::vector<std::size_t> bounds = text::graphemeBoundaries(token);
    // The boundaries include the end of the token, so the last character starts at the second to
    // last one. For "zi4" they are 0, 1, 2, 3 and the digit starts at 2; an empty token has too
    // few.
    if (bounds.size() < 2) return std::nullopt;
    const std::size_t lastStart = bounds[bounds.size() - 2];
    const auto tone = platform::numbers::parseInt(token.substr(lastStart));
    if (!tone || *tone < 1 || *tone > 5) return std::nullopt;
    const std::string base = text::lowercased(token.substr(0, lastStart));
    // A digit alone, such as "4", has a tone but no letters.
    if (base.empty()) return std::nullopt;
    Syllable syllable{.base = {}, .tone = static_cast<int>(*tone), .erhua = false};
    for (const std::string& character : text::graphemes(base)) {
        // Canonical equality accepts ü both as one code point and as u with a combining diaeresis.
        // The token is already in lower case, so Ü arrives here too.
        if (text::canonicallyEqual(character, "\u00FC")) {
            syllable.base += 'v';
        } else if (text::canonicalCompare(character, "a") >= 0 && text::canonicalCompare(character, "z") <= 0) {
            syllable.base += character;
        } else {
            return std::nullopt;
        }
    }
    return syllable;
}

}  // namespace ostrelline
