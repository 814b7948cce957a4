// Edit distances and string similarity of the vocabulary matcher.
#include "Ostrelline/Vocabulary/StringUtils.hpp"

#include <string>

#include "platform/foundation/Text.hpp"

namespace ostrelline {

// Splits text into grapheme clusters and decomposes each one, so that an accented letter compares
// equal whether it is precomposed or not; the string distance runs the vector template over these
// pieces.
std::vector<std::string> StringUtils::canonicalCharacters(std::string_view text) {
    std::vector<std::string> characters = platform::text::graphemes(text);
    for (std::string& character : characters) character = platform::text::nfd(character);
    return characters;
}

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(canonicalCharacters(a), canonicalCharacters(b));
}

}  // namespace ostrelline
