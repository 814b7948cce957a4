// The English pronunciation lexicon, read once and reduced to the tokens the caller's model knows.
#include "Ostrelline/TextFrontEnd/LexiconAssetCache.hpp"

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TextFrontEnd/TTSError.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace ostrelline {

namespace {

// Loads the pronunciation lexicon from its JSON file into two in-memory maps, one for lower-case
// words and one for case-sensitive ones, and hands out copies of them. Loading parses the file,
// runs both maps through the same token filter and stores them together with the loaded flag. One
// mutex guards the maps and the flag, so a reader sees either the state before a load or the state
// after it. Until a load succeeds, readers get empty maps.
const AppLogger& logger() {
    static const AppLogger shared("LexiconAssetCache");
    return shared;
}

/// One map of the file with every token list reduced to the allowed tokens.
LexiconAssetCache::Lexicon filtered(const json::Json& payload, const char* key, const std::set<std::string>& allowed) {
    const json::Json& map = json::require(payload, key);
    json::requireObject(map, key);
    LexiconAssetCache::Lexicon lexicon;
    lexicon.reserve(map.size());
    for (const auto& [word, tokens] : map.items()) {
        std::vector<std::string> kept;
        for (std::string& token : json::asStringArray(tokens, std::string(key) + "." + word)) {
            if (allowed.count(token) > 0) kept.push_back(std::move(token));
        }
        // A word whose tokens are all filtered out still gets an entry, with an empty list.
        lexicon[word] = std::move(kept);
    }
    return lexicon;
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const fs::path& kokoroDirectory, const std::set<std::string>& allowedTokens) {
    std::lock_guard lock(mutex_);
    // A later call returns here without looking at its directory or token set, so the first
    // complete load decides the filtering. A load that left the case-sensitive map empty is
    // repeated on the next call.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
    const fs::path file = kokoroDirectory / fileName;
    std::error_code ignored;
    if (!fs::exists(file, ignored)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
    // Both maps are built in locals, so the members never hold one new map beside one old one.
    Lexicon lower;
    Lexicon caseSensitive;
    try {
        const json::Json payload = json::parse(platform::files::readContents(file));
        json::requireObject(payload, "root");
        lower = filtered(payload, "lower", allowedTokens);
        caseSensitive = filtered(payload, "caseSensitive", allowedTokens);
    } catch (const std::exception& error) {
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        throw TTSError::processingFailed("Failed to load lexicon cache: " + platform::describe(error));
    }
    if (lower.empty()) {
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    }
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
}

// Returns copies taken under the lock, so callers can search them without it, at the cost of
// copying both maps on each call.
LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

std::string LexiconAssetCache::normalizeKey(std::string_view word) {
    std::string key;
    // Only the ASCII apostrophe survives: "Don't" gives "don't", but the same word with a
    // typographic apostrophe gives "dont". A word of punctuation alone gives an empty key.
    for (char32_t scalar : platform::text::toUTF32(platform::text::lowercased(word))) {
        if (platform::text::isLetterOrMark(scalar) || platform::text::isDecimalDigit(scalar) || scalar == U'\'') {
            platform::text::appendScalar(key, scalar);
        }
    }
    return key;
}

}  // namespace ostrelline
