// The default word-class tagger of the inverse normaliser bridge.
#include "Ostrelline/TextFrontEnd/LexicalClassTagger.hpp"

#include <set>
#include <string>

#include "platform/foundation/Text.hpp"

namespace ostrelline {

LexicalClass DeterminerNounTagger::tag(std::string_view text, std::size_t byteOffset) const {
    static const std::set<std::string> determiners = {
        "the", "a", "an", "this", "that", "these", "those", "my", "your", "his", "her", "its",
        "our", "their", "each", "every", "some", "any", "no", "another", "which", "whose"};
    if (byteOffset > text.size()) return LexicalClass::other;
    // The word before the offset: skip the spaces before it, then take letters back to a space.
    auto end = byteOffset;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n')) --end;
    if (end == byteOffset && byteOffset > 0) return LexicalClass::other;  // inside a longer word
    auto begin = end;
    while (begin > 0 && text[begin - 1] != ' ' && text[begin - 1] != '\t' && text[begin - 1] != '\n') --begin;
    const auto previous = platform::text::lowercased(text.substr(begin, end - begin));
    return determiners.count(previous) ? LexicalClass::noun : LexicalClass::other;
}

}  // namespace ostrelline
