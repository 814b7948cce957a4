#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrelline {

/// The English pronunciation lexicon of the speech synthesis front ends,
/// read once from `us_lexicon_cache.json` ({"lower": {word: [token…]},
/// "caseSensitive": {…}}) and reduced to the tokens the caller's model knows.
/// Its operations take turns.
class LexiconAssetCache {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    struct Lexicons {
        Lexicon word;
        Lexicon caseSensitive;
    };

    /// The file read from the Kokoro asset folder.
    static constexpr std::string_view fileName = "us_lexicon_cache.json";

    /// The lookup key of a word: lower-cased, only letters, marks, decimal
    /// digits and "'" kept ("Well-Known" gives "wellknown").
    static std::string normalizeKey(std::string_view word);

    LexiconAssetCache() = default;
    LexiconAssetCache(const LexiconAssetCache&) = delete;
    LexiconAssetCache& operator=(const LexiconAssetCache&) = delete;

    /// Reads and filters the file in `kokoroDirectory` unless a load with a
    /// non-empty case-sensitive map is done. Throws `TTSError::processingFailed`:
    /// a missing file and a file without "lower" entries leave the state as it
    /// was; any other failure empties both maps.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens);
    /// Both maps as they are now (empty before a successful load).
    Lexicons lexicons() const;

private:
    mutable std::mutex mutex_;
    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace ostrelline
