// The StyleTTS2 symbol table and the encoder of phoneme strings into its ids.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

// Builds the ordered symbol list once, derives the lookup map from it, and uses that map to turn
// text into ids. A symbol's id is its position, so reordering or inserting characters in the
// groups shifts later ids away from what the models expect.
const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> all{std::string(padSymbol)};
        for (std::string_view group : {punctuation, letters, ipaLetters}) {
            for (std::string& character : text::graphemes(group)) all.push_back(std::move(character));
        }
        return all;
    }();
    return list;
}

const std::unordered_map<std::string, int32_t>& StyleTTS2TextCleaner::dictionary() {
    static const std::unordered_map<std::string, int32_t> map = [] {
        std::unordered_map<std::string, int32_t> ids;
        const auto& list = symbols();
        // Keys are normalised here and again in encode; both sides must use the same form to
        // match.
        for (std::size_t i = 0; i < list.size(); ++i) ids[text::nfc(list[i])] = static_cast<int32_t>(i);
        return ids;
    }();
    return map;
}

int StyleTTS2TextCleaner::vocabularySize() { return static_cast<int>(symbols().size()); }

std::vector<int32_t> StyleTTS2TextCleaner::encode(std::string_view input, bool prependPad) {
    std::vector<int32_t> ids;
    if (prependPad) ids.push_back(0);
    const auto& map = dictionary();
    for (const std::string& character : text::graphemes(input)) {
        // With the pad, "a b" gives 0, 43, 16, 44.
        const auto it = map.find(text::nfc(character));
        if (it != map.end()) ids.push_back(it->second);
    }
    return ids;
}

}  // namespace ostrelline
