// English text to Kokoro phonemes: word splitting, lexicons, letter names, compounds and the model fallback.
#include "Ostrelline/TTS/Kokoro/KokoroAneEnglishPhonemizer.hpp"

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "Ostrelline/TextFrontEnd/LexiconAssetCache.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneEnglishPhonemizer");
    return instance;
}

constexpr std::string_view apostrophe = "'";

const std::set<std::string>& smartApostrophes() {
    static const std::set<std::string> set = {"\xE2\x80\x99", "\xE2\x80\x98", "\xCA\xBC"};
    return set;
}

// Stored in lower case with the straight apostrophe, because the lookup lower-cases the letters it
// gathers and `phonemize` replaces typographic apostrophes before it splits.
const std::set<std::string>& knownLeadingApostropheWords() {
    static const std::set<std::string> set = {"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    return set;
}

/// The first scalar of a character (grapheme cluster): its class is the character's.
char32_t leadScalar(const std::string& character) {
    const std::u32string scalars = text::toUTF32(character);
    return scalars.empty() ? U'\0' : scalars.front();
}

bool isLetter(const std::string& character) { return text::isLetter(leadScalar(character)); }
bool isDigit(const std::string& character) { return text::hasNumericType(leadScalar(character)); }
bool isWhitespace(const std::string& character) { return text::isWhitespaceOrNewline(leadScalar(character)); }

std::string joined(const std::vector<std::string>& pieces, std::string_view separator = {}) {
    return text::join(pieces, separator);
}

/// The apostrophe at `index` begins one of the known leading-apostrophe words.
bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, std::size_t index) {
    if (index + 1 >= characters.size() || !isLetter(characters[index + 1])) return false;
    std::string run;
    // The whole run of letters has to match, not just its start: "'Twas" gives "'twas" and is
    // known, while "'tissue" gives "'tissue" and is not.
    for (std::size_t i = index + 1; i < characters.size() && isLetter(characters[i]); ++i) run += characters[i];
    return knownLeadingApostropheWords().contains("'" + text::lowercased(run));
}

// Rebuilds a map with NFC keys, so precomposed and decomposed spellings meet as long as the lookup
// normalises its key too. If two source keys normalise to the same text, `emplace` keeps the one
// iterated first, and an unordered map does not define which that is.
template <typename Map>
Map normalizedKeys(const Map& map) {
    Map result;
    result.reserve(map.size());
    for (const auto& [key, value] : map) result.emplace(text::nfc(key), value);
    return result;
}

bool isAsciiCapitalAcronym(const std::string& word) {
    // Counting bytes is enough, since the loop rejects every non-ASCII byte: "NASA" passes, while
    // "A", "ABCDEF" and "MP3" do not.
    if (word.size() < 2 || word.size() > 5) return false;
    for (char c : word) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

}  // namespace

// Lexicon keys and punctuation marks are stored in NFC, so every lookup must normalise as well.
// The letter-name overrides are kept as given and matched exactly, case included: an override "US"
// leaves "us" alone.
KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(const Lexicon& wordToPhonemes,
                                                       const Lexicon& caseSensitiveWordToPhonemes,
                                                       const CustomLexicon& customLexicon,
                                                       const std::set<std::string>& allowedPunctuation,
                                                       std::set<std::string> letterNameOverrides)
    : wordToPhonemes_(normalizedKeys(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(normalizedKeys(caseSensitiveWordToPhonemes)),
      customLexicon_(normalizedKeys(customLexicon)),
      letterNameOverrides_(std::move(letterNameOverrides)) {
    for (const auto& mark : allowedPunctuation) allowedPunctuation_.insert(text::nfc(mark));
}

const std::vector<std::string>* KokoroAneEnglishPhonemizer::find(const Lexicon& lexicon, const std::string& key) {
    const auto it = lexicon.find(text::nfc(key));
    return it == lexicon.end() ? nullptr : &it->second;
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view input, const Fallback& fallback) const {
    const std::string trimmed = text::trimmingWhitespaceAndNewlines(input);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    std::vector<std::string> output;
    for (const std::string& token : splitWords(normalizeApostrophes(trimmed))) {
        if (token.empty()) continue;
        // Anything longer than one character counts as a word, because `splitWords` emits marks
        // singly. A lone "-" is thus treated as punctuation, whereas "--" goes to `resolveWord`.
        if (text::graphemeCount(token) > 1 || isLetter(token) || isDigit(token)) {
            if (auto phonemes = resolveWord(token, fallback)) output.push_back(std::move(*phonemes));
            continue;
        }
        if (!allowedPunctuation_.contains(text::nfc(token))) continue;
        // A mark sticks to the piece before it, even an opening bracket in mid-sentence. With
        // nothing before it, it becomes a piece of its own: "(hi)" gives "(", a space, the
        // phonemes of "hi" and then ")".
        if (output.empty()) {
            output.push_back(token);
        } else {
            output.back() += token;
        }
    }
    std::string result = joined(output, " ");
    if (result.empty()) {
        throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    }
    return result;
}

// Tries the sources in a fixed order and stops at the first hit. `nullopt` means the word is
// skipped and the rest of the text goes on, while an exception from the fallback ends the whole
// phonemization.
std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word,
                                                                   const Fallback& fallback) const {
    const std::string key = normalizeKey(word);
    const std::string lower = text::lowercased(word);

    // The spelling as written is tried before the normalised key, so a user entry for "US" beats
    // one for "us" when the text says "US".
    for (const std::string* candidate : {&word, &key}) {
        const auto it = customLexicon_.find(text::nfc(*candidate));
        if (it != customLexicon_.end()) return it->second;
    }

    // Has to come before the lexicons: "US" would otherwise be lower-cased and could match the
    // pronoun "us".
    if (letterNameOverrides_.contains(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        logger().warning("Letter-name override '" + word + "' unspellable (missing per-letter lexicon entries); " +
                         "falling back to the bundled pronunciation");
    }

    const std::vector<std::string>* entry = find(caseSensitiveWordToPhonemes_, word);
    if (!entry) entry = find(caseSensitiveWordToPhonemes_, key);
    // `lower` still holds characters that the key drops, such as hyphens, so a compound listed as
    // one word is found before it is split. An entry that is found but has no phonemes ends this
    // search and falls through to the steps below.
    if (!entry) entry = find(wordToPhonemes_, lower);
    if (!entry) entry = find(wordToPhonemes_, key);
    if (entry && !entry->empty()) return joined(*entry);

    // Runs after the lexicons, so capitals that have an entry as a word are spoken as that word
    // and only unlisted ones are spelled out.
    if (isAsciiCapitalAcronym(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
    }
    if (word.find('-') != std::string::npos) {
        if (auto compound = resolveHyphenatedCompound(word, fallback)) return compound;
    }

    if (key.empty()) return std::nullopt;
    std::optional<std::vector<std::string>> pieces;
    try {
        // Calling an empty `std::function` would throw, so a missing fallback is treated as one
        // that found nothing.
        pieces = fallback ? fallback(key) : std::nullopt;
    } catch (const std::exception& error) {
        logger().warning("G2P failed on word '" + key + "': " + platform::describe(error));
        throw;
    }
    if (pieces && !pieces->empty()) return joined(*pieces);
    logger().warning("G2P returned nil for word '" + key + "' \xE2\x80\x94 skipping");
    return std::nullopt;
}

// All or nothing: if one part has no phonemes the compound is given up, and `resolveWord` sends
// the whole key to the fallback. The parts contain no hyphen, so the recursion goes one level
// deep.
std::optional<std::string> KokoroAneEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 const Fallback& fallback) const {
    std::vector<std::string> parts;
    for (const std::string& part : text::split(word, "-")) {
        if (!part.empty()) parts.push_back(part);
    }
    // Empty parts are already gone, so "pre-" leaves one part and is no compound, while
    // "well--known" leaves two.
    if (parts.size() < 2) return std::nullopt;
    std::vector<std::string> resolved;
    for (const std::string& part : parts) {
        auto phonemes = resolveWord(part, fallback);
        if (!phonemes || phonemes->empty()) return std::nullopt;
        resolved.push_back(std::move(*phonemes));
    }
    return joined(resolved, " ");
}

// Each character is looked up as written in the case-sensitive lexicon, so "AI" needs entries for
// "A" and "I". One missing letter fails the whole word, which prevents a partial spelling. The
// names are joined by spaces, like separate words.
std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    if (word.empty() || caseSensitiveWordToPhonemes_.empty()) return std::nullopt;
    std::vector<std::string> letters;
    for (const std::string& character : text::graphemes(word)) {
        const std::vector<std::string>* entry = find(caseSensitiveWordToPhonemes_, character);
        if (!entry || entry->empty()) return std::nullopt;
        letters.push_back(joined(*entry));
    }
    return joined(letters, " ");
}

std::string KokoroAneEnglishPhonemizer::normalizeApostrophes(std::string_view input) {
    bool any = false;
    for (const auto& mark : smartApostrophes()) any = any || input.find(mark) != std::string_view::npos;
    if (!any) return std::string(input);
    std::string result;
    result.reserve(input.size());
    for (const std::string& character : text::graphemes(input)) {
        result += smartApostrophes().contains(character) ? std::string(apostrophe) : character;
    }
    return result;
}

std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view input) {
    const std::vector<std::string> characters = text::graphemes(input);
    std::vector<std::string> tokens;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) tokens.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // gathered.
        current.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& character = characters[i];
        if (isWhitespace(character)) {
            flush();
        } else if (isLetter(character) || isDigit(character) || character == "-") {
            current += character;
        } else if (character == apostrophe) {
            // Separates an apostrophe inside a word from one at its edge: "don't" stays one token,
            // "dogs' " becomes "dogs" and "'", and "'hello'" becomes three tokens. "'tis" keeps
            // its apostrophe through the known-word check.
            const bool wordFollows =
                i + 1 < characters.size() && (isLetter(characters[i + 1]) || isDigit(characters[i + 1]));
            if (!current.empty() && wordFollows) {
                current += character;
            } else if (!current.empty()) {
                flush();
                tokens.emplace_back(apostrophe);
            } else if (startsKnownLeadingApostropheWord(characters, i)) {
                current += character;
            } else {
                tokens.emplace_back(apostrophe);
            }
        } else {
            flush();
            tokens.push_back(character);
        }
    }
    flush();
    return tokens;
}

std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
    return LexiconAssetCache::normalizeKey(word);
}

// A key is classed by its first scalar. Hyphen and apostrophe count as punctuation here, although
// `splitWords` can also place them inside words.
std::set<std::string> KokoroAneEnglishPhonemizer::punctuationOf(const std::vector<std::string>& characters) {
    std::set<std::string> punctuation;
    for (const std::string& character : characters) {
        if (!isLetter(character) && !isDigit(character) && !isWhitespace(character)) punctuation.insert(character);
    }
    return punctuation;
}

}  // namespace ostrelline
