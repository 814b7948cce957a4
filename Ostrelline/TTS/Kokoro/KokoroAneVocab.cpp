// The Kokoro phoneme vocabulary: reading vocab.json and encoding phoneme strings.
#include "Ostrelline/TTS/Kokoro/KokoroAneVocab.hpp"

#include <cmath>
#include <limits>

#include "Ostrelline/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

/// The id of a member value: an integer, or a float with an integral value,
/// within 32 bits. Everything else (strings, fractions, booleans, null,
/// containers, ids beyond 32 bits) has none.
std::optional<int32_t> tokenId(const platform::json::Json& value) {
    const auto number = platform::json::integerValue(value);
    // The range is checked before the cast because a narrowing cast would turn an id such as
    // 2147483648 into a different number. An empty result makes load skip the member instead of
    // failing.
    if (!number || *number < std::numeric_limits<int32_t>::min() || *number > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(*number);
}

}  // namespace

KokoroAneVocab::KokoroAneVocab(const Map& map) {
    map_.reserve(map.size());
    // Two spellings of one character, such as a composed é and an e with a combining accent, fall
    // on the same key, and the one visited last overwrites the other.
    for (const auto& [key, id] : map) map_[platform::text::nfc(key)] = id;
}

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& file) {
    if (!itemExists(file)) throw KokoroAneError::vocabMissing(file);
    const std::string text = platform::files::readContents(file);
    const platform::json::Json root = platform::json::parse(text);
    if (!root.is_object()) throw KokoroAneError::vocabParseFailed(file, "expected top-level JSON object");
    Map entries;
    for (const auto& [name, value] : root.items()) {
        // encode looks up one grapheme cluster at a time, so a longer name could never match. An
        // empty name counts as zero and is skipped too.
        if (platform::text::graphemeCount(name) != 1) continue;
        if (auto id = tokenId(value)) entries[platform::text::nfc(name)] = *id;
    }
    KokoroAneVocab vocab;
    // The names are already in NFC here, so the map is moved in directly instead of going through
    // the constructor, which would normalise each key again.
    vocab.map_ = std::move(entries);
    return vocab;
}

std::vector<int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::vector<std::string> characters = platform::text::graphemes(phonemes);
    const auto count = static_cast<int64_t>(characters.size());
    // The limit applies to the characters before lookup, so those that will be dropped count as
    // well: 511 unknown characters still throw.
    if (count > KokoroAneConstants::maxPhonemeLength) throw KokoroAneError::phonemeSequenceTooLong(count);
    std::vector<int32_t> ids;
    ids.reserve(characters.size() + 2);
    ids.push_back(KokoroAneConstants::bosTokenId);
    for (const auto& character : characters) {
        // A character without an id leaves no placeholder, so ids do not line up with character
        // positions. Three characters with one unknown give four ids, boundaries included, and an
        // empty string gives just the two boundary tokens.
        if (auto found = id(character)) ids.push_back(*found);
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

std::optional<int32_t> KokoroAneVocab::id(std::string_view character) const {
    const auto it = map_.find(platform::text::nfc(character));
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> KokoroAneVocab::keys() const {
    std::vector<std::string> result;
    result.reserve(map_.size());
    for (const auto& [key, id] : map_) result.push_back(key);
    return result;
}

}  // namespace ostrelline
