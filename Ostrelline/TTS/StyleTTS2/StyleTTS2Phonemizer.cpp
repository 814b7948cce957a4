// English text to IPA for StyleTTS2 and Vantrel: lexicon, letter names, G2P fallback.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"

#include <set>

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "Ostrelline/TextFrontEnd/EnglishTextNormalizer.hpp"
#include "Ostrelline/TextFrontEnd/G2PModel.hpp"
#include "Ostrelline/TextFrontEnd/LexiconAssetCache.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

/// The first scalar of a character: its class is the character's.
char32_t leadScalar(const std::string& character) {
    const std::u32string scalars = text::toUTF32(character);
    // An empty character yields U+0000 instead of reading past the end.
    return scalars.empty() ? U'\0' : scalars.front();
}

const std::set<std::string>& punctuationCharacters() {
    // Built on the first call and shared afterwards. It holds whole graphemes, so membership is
    // tested per character, not per byte.
    static const std::set<std::string> set = [] {
        std::set<std::string> characters;
        for (std::string& c : text::graphemes(StyleTTS2TextCleaner::punctuation)) characters.insert(std::move(c));
        return characters;
    }();
    return set;
}

// True for an empty word as well, which is why `phonemize` skips empty words before asking.
bool isPunctuationWord(const std::string& word) {
    for (const std::string& character : text::graphemes(word)) {
        if (!punctuationCharacters().contains(character)) return false;
    }
    return true;
}

bool isShortCapitalAcronym(const std::string& word) {
    // Counts bytes, which equals letters here because the loop accepts only ASCII capitals. "NASA"
    // passes; "A", "Nasa" and a six-letter word do not.
    if (word.size() < 2 || word.size() > 5) return false;
    for (char c : word) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

// Cuts at a grapheme boundary, so the input quoted in an error message does not end in the middle
// of a multi-byte character.
std::string prefixCharacters(std::string_view s, std::size_t count) {
    const std::vector<std::size_t> boundaries = text::graphemeBoundaries(s);
    if (boundaries.size() <= count + 1) return std::string(s);
    return std::string(s.substr(0, boundaries[count]));
}

}  // namespace

StyleTTS2Phonemizer::G2P StyleTTS2Phonemizer::sharedG2P() {
    // The shared model is asked for when a word is phonemized, not when this function object is
    // made.
    return [](const std::string& word) { return G2PModel::shared().phonemize(word); };
}

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, G2P g2p)
    : logger_("StyleTTS2Phonemizer"),
      wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      g2p_(std::move(g2p)) {}

// Tries the sources for each word in a fixed order: punctuation, letter-name override, lexicon,
// acronym spelling, then G2P. The first that succeeds supplies the piece. Input that is blank
// after trimming returns an empty string and does not throw.
std::string StyleTTS2Phonemizer::phonemize(std::string_view input) const {
    const std::string trimmed = text::trimmingWhitespaceAndNewlines(input);
    if (trimmed.empty()) return {};
    const std::vector<std::string> words = splitWords(EnglishTextNormalizer::normalizeForFrontend(trimmed));

    std::vector<std::string> pieces;
    int lexiconHits = 0;
    int g2pHits = 0;
    bool resolved = false;
    for (const std::string& word : words) {
        if (word.empty()) continue;
        if (isPunctuationWord(word)) {
            pieces.push_back(word);
            // Punctuation counts as resolved, so input made only of marks does not throw at the
            // end.
            resolved = true;
            continue;
        }
        // Comes before the lexicon, so an override wins over a pronunciation listed for the same
        // word.
        if (EnglishInitialisms::letterNameOverrides().contains(word)) {
            if (auto spelled = spellAsLetterNames(word)) {
                pieces.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger_.notice("Letter-name override '" + word + "' unspellable (missing per-letter lexicon " +
                           "entries); falling back to the bundled pronunciation");
        }
        // An entry with an empty token list counts as a miss and lets the later sources try.
        if (auto tokens = lookupLexicon(word); tokens && !tokens->empty()) {
            pieces.push_back(expandMisakiShorthand(text::join(*tokens, "")));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // Comes after the lexicon, so a capitalised word with an entry of its own keeps that
        // pronunciation and is not spelled out.
        if (isShortCapitalAcronym(word)) {
            if (auto spelled = spellAsLetterNames(word)) {
                pieces.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        // Exceptions are caught for each word, so one failure does not lose the rest of the text.
        try {
            const auto tokens = g2p_ ? g2p_(word) : std::nullopt;
            if (tokens && !tokens->empty()) {
                pieces.push_back(expandMisakiShorthand(text::join(*tokens, "")));
                ++g2pHits;
                resolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + word + "'; passing graphemes");
                // The word goes in as written, but `resolved` is left alone: raw spelling alone
                // does not count as success.
                pieces.push_back(word);
            }
        } catch (const std::exception& error) {
            logger_.warning("G2P failed for '" + word + "': " + platform::describe(error) + "; passing graphemes");
            pieces.push_back(word);
        }
    }
    if (!wordToPhonemes_.empty()) {
        logger_.debug("Phonemized " + std::to_string(words.size()) + " tokens \xE2\x80\x94 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pHits));
    }
    // One resolved word or mark is enough to avoid the error; unresolved words then remain in the
    // output as plain spelling. Text that normalises to no words at all also ends here.
    if (!resolved) {
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  prefixCharacters(input, 40) + "')");
    }
    // Every piece is separated by a space, punctuation included, so a comma is also preceded by
    // one.
    return text::join(pieces, " ");
}

std::vector<int32_t> StyleTTS2Phonemizer::encode(std::string_view input) const {
    return StyleTTS2TextCleaner::encode(phonemize(input), true);
}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    // Works byte by byte on UTF-8. Bytes of multi-byte characters are all 0x80 or above, so the
    // ASCII capitals cannot match inside one. For example, "hA" becomes "heɪ".
    for (char c : s) {
        switch (c) {
            case 'A': out += "e\xC9\xAA"; break;       // eɪ
            case 'O': out += "o\xCA\x8A"; break;       // oʊ
            case 'I': out += "a\xC9\xAA"; break;       // aɪ
            case 'Y': out += "\xC9\x94\xC9\xAA"; break;  // ɔɪ
            case 'W': out += "a\xCA\x8A"; break;       // aʊ
            default: out += c;
        }
    }
    return out;
}

// Letters, numerals, apostrophes and hyphens build up a word, whitespace ends it, and any other
// character ends it and becomes a word of its own. "Don't stop!" gives "Don't", "stop" and "!".
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view input) {
    std::vector<std::string> words;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // collected.
        current.clear();
    };
    for (const std::string& character : text::graphemes(input)) {
        const char32_t lead = leadScalar(character);
        if (text::isWhitespaceOrNewline(lead)) {
            flush();
        } else if (text::isLetter(lead) || text::hasNumericType(lead) || character == "'" || character == "-") {
            current += character;
        } else {
            flush();
            words.push_back(character);
        }
    }
    // Text that ends in a word has no separator after it, so the last word is added here.
    flush();
    return words;
}

std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    return LexiconAssetCache::normalizeKey(word);
}

std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    const auto find = [](const Lexicon& lexicon, const std::string& key) -> std::optional<std::vector<std::string>> {
        if (lexicon.empty()) return std::nullopt;
        const auto it = lexicon.find(key);
        if (it == lexicon.end()) return std::nullopt;
        return it->second;
    };
    // The exact spelling comes first, so an entry that depends on case wins. The normalised key is
    // then tried in the case-sensitive lexicon and, last, in the general one.
    if (auto hit = find(caseSensitiveWordToPhonemes_, word)) return hit;
    const std::string key = normalizeKey(word);
    // A word can normalise to nothing, and an empty key is treated as a miss.
    if (key.empty()) return std::nullopt;
    if (auto hit = find(caseSensitiveWordToPhonemes_, key)) return hit;
    return find(wordToPhonemes_, key);
}

// Works all or nothing: one letter without an entry gives no result, so the caller moves on to its
// next source instead of using a partly spelled word.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
    if (word.empty() || caseSensitiveWordToPhonemes_.empty()) return std::nullopt;
    std::vector<std::string> letters;
    for (const std::string& character : text::graphemes(word)) {
        // Letters are looked up exactly as written, without `normalizeKey`, so "USB" needs entries
        // for "U", "S" and "B".
        const auto it = caseSensitiveWordToPhonemes_.find(character);
        if (it == caseSensitiveWordToPhonemes_.end() || it->second.empty()) return std::nullopt;
        letters.push_back(expandMisakiShorthand(text::join(it->second, "")));
    }
    return text::join(letters, " ");
}

}  // namespace ostrelline
