// The piece vocabularies of the CTC and integrate-and-fire engines: an array or an object of decimal ids.
#include "Ostrelline/Engines/PieceVocabulary.hpp"

#include <limits>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

// Parses the whole file, checks its form and every value, and only then fills the map, by position
// for an array and by parsed key for an object.
std::unordered_map<int, std::string> loadPieceVocabulary(const std::filesystem::path& file) {
    const std::string bytes = platform::files::readContents(file);
    const auto refused = [] { return ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)"); };
    platform::json::Json root;
    try {
        root = platform::json::parse(bytes);
    } catch (const platform::json::JsonError&) {
        throw refused();
    }
    if (!root.is_array() && !root.is_object()) throw refused();
    // Iterating an object visits its values, so one loop checks both forms. A single value that is
    // not a string refuses the whole file.
    for (const auto& value : root) {
        if (!value.is_string()) throw refused();
    }
    std::unordered_map<int, std::string> vocabulary;
    if (root.is_array()) {
        int id = 0;
        for (const auto& value : root) vocabulary[id++] = value.get<std::string>();
        return vocabulary;
    }
    for (const auto& item : root.items()) {
        const auto id = platform::numbers::parseInt(item.key());
        // The range is checked before narrowing, so an oversized key is skipped and cannot wrap
        // onto another id. Skipped keys leave gaps in the ids.
        if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
        vocabulary[static_cast<int>(*id)] = item.value().get<std::string>();
    }
    return vocabulary;
}

}  // namespace ostrelline
