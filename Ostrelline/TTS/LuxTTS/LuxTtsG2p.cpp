// The LuxTTS English G2P: data files, lexicon lookup, clause assembly, pronunciation choice and out-of-lexicon words.
#include "Ostrelline/TTS/LuxTTS/LuxTtsG2p.hpp"

#include <algorithm>
#include <array>

#include "Ostrelline/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsLines.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsResources.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsSpelling.hpp"
#include "platform/foundation/Compression.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace text = platform::text;
namespace json = platform::json;

namespace {

constexpr std::string_view primary = "\u02C8";
constexpr std::string_view secondary = "\u02CC";
constexpr std::array<std::string_view, 6> clausePunct{",", ".", "!", "?", ";", ":"};
constexpr std::array<std::string_view, 19> vowelScalars{"a", "e", "i", "o", "u", "\u00E6", "\u0251", "\u0250",
                                                        "\u0254", "\u0259", "\u025B", "\u025C", "\u026A", "\u028A",
                                                        "\u028C", "\u0289", "\u0252", "\u025A", "\u1D7B"};
constexpr std::array<std::string_view, 7> voiceless{"p", "t", "k", "f", "\u03B8", "s", "\u0283"};
constexpr std::array<std::string_view, 4> sibilant{"s", "z", "\u0283", "\u0292"};
constexpr std::array<std::string_view, 8> quotesAndBrackets{"\"", "'", "(", ")", "[", "]", "\u00AB", "\u00BB"};
constexpr std::string_view dotWord = "d\u02C8\u0251\u02D0t";
constexpr std::string_view bangWord = "\u02C8\u025Bkskl\u0259m\u02CCe\u026A\u0283\u0259n";
constexpr std::string_view rhotic = "\u0279";
constexpr std::string_view flap = "\u027E";

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& set, std::string_view character) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

bool isVowel(const std::optional<std::string>& phone) { return phone && isIn(vowelScalars, *phone); }

std::string apostrophes(std::string_view word) { return text::replacingOccurrences(word, "\u2019", "'"); }

std::string lower(std::string_view s) { return text::lowercased(s); }

bool isStressMark(std::string_view character) { return character == primary || character == secondary; }

/// The sound at `index` of a pronunciation, stress marks passed over.
std::optional<std::string> nthPhone(const std::string& pronunciation, std::size_t index) {
    for (const std::string& character : text::graphemes(pronunciation)) {
        if (isStressMark(character)) continue;
        if (index-- == 0) return character;
    }
    return std::nullopt;
}

std::optional<std::string> firstPhone(const std::string& pronunciation) { return nthPhone(pronunciation, 0); }

bool isUpperCharacter(const std::string& character) {
    const std::u32string scalars = text::toUTF32(character);
    if (scalars.size() == 1) return text::isUppercase(scalars[0]);
    return !scalars.empty() && text::uppercased(character) == character && text::lowercased(character) != character;
}

bool isLowerCharacter(const std::string& character) {
    const std::u32string scalars = text::toUTF32(character);
    if (scalars.size() == 1) return text::isLowercase(scalars[0]);
    return !scalars.empty() && text::lowercased(character) == character && text::uppercased(character) != character;
}

bool isAlphabeticCharacter(const std::string& character) {
    const std::u32string scalars = text::toUTF32(character);
    return !scalars.empty() && text::isAlphabetic(scalars[0]);
}

/// Two or more characters, all letters, unchanged by upper-casing.
bool isCapitalWord(const std::string& word) {
    const auto characters = text::graphemes(word);
    if (characters.size() < 2 || text::uppercased(word) != word) return false;
    return std::all_of(characters.begin(), characters.end(), isAlphabeticCharacter);
}

bool isSpaceScalar(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || text::isSpaceSeparatorOrTab(c) || c == 0x2028 || c == 0x2029;
}

std::optional<std::string> optionalText(const json::Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool allValues(const json::Json& object, bool (*check)(const json::Json&)) {
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items()) {
        if (!check(value)) return false;
    }
    return true;
}

bool isString(const json::Json& value) { return value.is_string(); }
bool isStringObject(const json::Json& value) { return allValues(value, isString); }
bool isObject(const json::Json& value) { return value.is_object(); }
bool isStringArray(const json::Json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const json::Json& v) { return v.is_string(); });
}

std::set<std::string> stringSet(const json::Json& flagSets, const char* name) {
    std::set<std::string> set;
    const auto it = flagSets.find(name);
    if (it == flagSets.end()) return set;
    for (const auto& value : *it) set.insert(value.get<std::string>());
    return set;
}

}  // namespace

struct LuxTtsG2p::Counters {
    int verb = 0, verbIfS = 0, noun = 0, past = 0;

    std::optional<std::string> homographKey(const std::string& token) const {
        if (verb > 0) return "verb";
        if (verbIfS > 0 && text::endsWith(lower(token), "s")) return "verb";
        if (past > 0) return "past";
        if (noun > 0) return "noun";
        return std::nullopt;
    }
};

/// What follows the unit being chosen (pass 3 walks backwards).
struct LuxTtsG2p::Following {
    std::optional<std::string> phone;
    bool breakFollows = false;
    bool stressForWords = false;
    bool stressForGroups = false;
};

LuxTtsG2p::LuxTtsG2p() {
    const auto lexicon = LuxTtsResources::url("luxtts_en_us_lexicon.tsv", "zz");
    const auto aux = LuxTtsResources::url("luxtts_en_us_g2p_aux", "json");
    if (!lexicon || !aux) {
        // Name the folders, so a broken installation shows where the files belong.
        std::string searched;
        for (const fs::path& folder : LuxTtsResources::folders())
            searched += (searched.empty() ? "" : ", ") + folder.string();
        throw LuxTtsError::tokenizerFailed("bundled G2P resources missing (looked in: " + searched + ")");
    }
    *this = LuxTtsG2p(*lexicon, *aux);
}

LuxTtsG2p::LuxTtsG2p(const fs::path& lexiconURL, const fs::path& auxURL) {
    const std::string compressed = platform::files::readContents(lexiconURL);
    std::string lexicon;
    try {
        lexicon = platform::compression::inflateRaw(compressed);
    } catch (const platform::Error& error) {
        throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + error.description());
    }
    if (!text::isValidUTF8(lexicon)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
    entries_.reserve(140000);
    for (std::string_view line : luxTtsLines(lexicon)) {
        const std::vector<std::string> fields = text::split(line, "\t");
        if (fields.size() < 2) continue;
        Row row{fields[1], {}, {}, {}, {}, {}, {}, {}};
        std::optional<std::string>* variants[] = {&row.final, &row.unstr, &row.vowel, &row.pause,
                                                  &row.start, &row.rvar,  &row.alone};
        for (std::size_t i = 0; i < std::size(variants) && i + 2 < fields.size(); ++i) {
            if (!fields[i + 2].empty()) *variants[i] = fields[i + 2];
        }
        entries_.insert_or_assign(fields[0], std::move(row));
    }

    const json::Json aux = json::parse(platform::files::readContents(auxURL));
    if (!aux.is_object() && !aux.is_array()) {
        throw json::JsonError(json::JsonError::Kind::dataCorrupted, "JSON text did not start with array or object");
    }
    const auto member = [&](const char* name) -> const json::Json* {
        if (!aux.is_object()) return nullptr;
        const auto it = aux.find(name);
        return it == aux.end() ? nullptr : &*it;
    };
    const json::Json* phrases = member("phrases");
    const json::Json* homographs = member("homographs");
    const json::Json* flagSets = member("flag_sets");
    const json::Json* letters = member("letters");
    if (!phrases || !homographs || !flagSets || !letters || !allValues(*phrases, isObject) ||
        !allValues(*homographs, isStringObject) || !allValues(*flagSets, isStringArray) || !isStringObject(*letters)) {
        throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON");
    }

    for (const auto& [key, description] : phrases->items()) {
        PhraseEntry entry;
        const auto flags = description.find("flags");
        if (flags != description.end() && isStringArray(*flags)) {
            for (const auto& flag : *flags) entry.atEndOnly = entry.atEndOnly || flag.get<std::string>() == "$atend";
        }
        entry.mid = optionalText(description, "mid");
        entry.midcap = optionalText(description, "midcap");
        entry.final = optionalText(description, "final");
        entry.vowel = optionalText(description, "vowel");
        entry.start = optionalText(description, "start");
        entry.startcap = optionalText(description, "startcap");
        entry.rvar = optionalText(description, "r");
        for (std::string& word : text::split(key, " ")) {
            if (!word.empty()) entry.flagWords.push_back(std::move(word));
        }
        maxPhraseLength_ = std::max(maxPhraseLength_, entry.flagWords.size());
        phrases_.insert_or_assign(key, std::move(entry));
    }
    for (const auto& [word, forms] : homographs->items()) {
        auto& target = homographs_[word];
        for (const auto& [key, value] : forms.items()) target[key] = value.get<std::string>();
    }
    verbf_ = stringSet(*flagSets, "verbf");
    verbsf_ = stringSet(*flagSets, "verbsf");
    nounf_ = stringSet(*flagSets, "nounf");
    pastf_ = stringSet(*flagSets, "pastf");
    verbextend_ = stringSet(*flagSets, "verbextend");
    verbobj_ = stringSet(*flagSets, "verbobj");
    pauseWords_ = stringSet(*flagSets, "pause");
    const auto breaks = stringSet(*flagSets, "brk");
    pauseWords_.insert(breaks.begin(), breaks.end());
    allcapsWords_ = stringSet(*flagSets, "allcaps");
    for (const std::string& word : stringSet(*flagSets, "abbrev")) allcapsWords_.erase(word);
    for (const auto& [letter, name] : letters->items()) letters_[letter] = name.get<std::string>();
}

const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
    const std::string key = apostrophes(word);
    if (const auto it = entries_.find(key); it != entries_.end()) return &it->second;
    if (const auto it = entries_.find(lower(key)); it != entries_.end()) return &it->second;
    return nullptr;
}

// ---- Out-of-lexicon words ----

std::string LuxTtsG2p::suffixS(std::string_view pronunciation) {
    if (pronunciation.empty()) return std::string(pronunciation);
    const auto characters = text::graphemes(pronunciation);
    const std::string& last = characters.back();
    if (isIn(sibilant, last)) return std::string(pronunciation) + "\u1D7Bz";
    if (isIn(voiceless, last)) return std::string(pronunciation) + "s";
    return std::string(pronunciation) + "z";
}

std::string LuxTtsG2p::possessiveS(std::string_view stem, std::string_view pronunciation) {
    if (text::endsWith(lower(stem), "ch") && text::endsWith(pronunciation, "\u0283"))
        return std::string(pronunciation) + "\u026Az";
    return suffixS(pronunciation);
}

std::string LuxTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
    const std::string stripped =
        text::replacingOccurrences(text::replacingOccurrences(name, primary, ""), secondary, "");
    std::string before;
    const auto characters = text::graphemes(stripped);
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (isIn(vowelScalars, characters[i])) {
            std::string rest;
            for (std::size_t j = i; j < characters.size(); ++j) rest += characters[j];
            return before + std::string(mark) + rest;
        }
        before += characters[i];
    }
    return std::string(mark) + stripped;
}

std::string LuxTtsG2p::spellLetters(std::string_view word) const {
    std::vector<std::string> kept;
    for (const std::string& character : text::graphemes(lower(word))) {
        if (isAlphabeticCharacter(character)) kept.push_back(character);
    }
    std::string spelled;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto it = letters_.find(kept[i]);
        const std::string name = it == letters_.end() ? std::string() : it->second;
        spelled += letterNameWithStress(name, i + 1 == kept.size() ? primary : secondary);
    }
    return spelled;
}

std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
    const auto characters = text::graphemes(word);
    std::vector<std::string> parts;
    std::string current;
    const auto lowerOrApostrophe = [&](std::size_t k) {
        return k < characters.size() && (isLowerCharacter(characters[k]) || characters[k] == "'");
    };
    std::size_t j = 0;
    while (j < characters.size()) {
        if (isUpperCharacter(characters[j])) {
            std::size_t end = j;
            while (end < characters.size() && isUpperCharacter(characters[end])) ++end;
            std::string run;
            for (std::size_t k = j; k < end; ++k) run += characters[k];
            if (end == characters.size()) {
                parts.push_back(run);
                break;
            }
            if (lowerOrApostrophe(end)) {
                if (end - j >= 2) {
                    std::string head;
                    for (std::size_t k = j; k + 1 < end; ++k) head += characters[k];
                    parts.push_back(head);
                }
                current = characters[end - 1];
                j = end;
                while (lowerOrApostrophe(j)) current += characters[j++];
                parts.push_back(current);
                current.clear();
                continue;
            }
            parts.push_back(run);
            j = end;
            continue;
        }
        current = characters[j++];
        while (lowerOrApostrophe(j)) current += characters[j++];
        parts.push_back(current);
        current.clear();
    }
    std::erase_if(parts, [](const std::string& part) { return part.empty(); });
    return parts;
}

namespace {

/// A suffix as written and as eSpeak NG reads it after a stem ("" for the
/// endings whose sound depends on the stem's last phone: -s, -es, -ed).
struct Suffix {
    std::string_view written, spoken;
};
constexpr std::array<Suffix, 19> suffixes{{
    {"ness", "n\u0259s"}, {"less", "l\u0259s"}, {"ment", "m\u0259nt"}, {"able", "\u0259b\u0259l"},
    {"ize", "\u02CCa\u026Az"},
    {"ful", "f\u0259l"}, {"ism", "\u026Az\u0259m"}, {"ist", "\u026Ast"}, {"est", "\u026Ast"},
    {"ing", "\u026A\u014B"}, {"ers", "\u025Az"}, {"er", "\u025A"}, {"ly", "li"}, {"y", "i"}, {"en", "\u0259n"}, {"ed", ""},
    {"es", ""}, {"s", ""}, {"'s", ""},
}};



/// Prefixes as eSpeak NG reads them before a word (the word keeps its stress).
constexpr auto prefixes = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"giga", "\u0261\u02C8\u026A\u0261\u0259"}, {"tera", "t\u02C8\u025B\u0279\u0259"},
    {"peta", "p\u02C8\u025B\u027E\u0259"}, {"counter", "k\u02CCa\u028Ant\u025A"}, {"super", "s\u02CCu\u02D0p\u025A"}, {"trans", "t\u0279\u00E6ns"},
    {"under", "\u02CC\u028Cnd\u025A"}, {"over", "\u02CCo\u028Av\u025A"}, {"inter", "\u02CC\u026Ant\u025A"},
    {"be", "b\u1D7B"}, {"de", "di\u02D0"},
    {"anti", "\u02CC\u00E6nt\u026A"}, {"semi", "s\u02CC\u025Bm\u026A"}, {"non", "n\u02CC\u0251\u02D0n"},
    {"out", "a\u028At"}, {"mis", "m\u026As"}, {"dis", "d\u026As"}, {"sub", "s\u028Cb"}, {"pre", "p\u0279\u026A"},
    {"un", "\u028Cn"}, {"re", "\u0279\u1D7B"}, {"in", "\u026An"}, {"im", "\u026Am"}, {"il", "\u026Al"},
    {"ir", "\u026A\u0279"}, {"bi", "ba\u026A"}, {"arch", "\u02CC\u0251\u02D0\u0279t\u0283"},
});

bool isVowelLetter(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

/// A suffix opening with a vowel, -y too (chalky, bratty, crumbly).
bool opensWithVowel(const Suffix& suffix) {
    return isVowelLetter(suffix.written[0]) || suffix.written == "y";
}

std::string withoutStress(std::string_view pronunciation) {
    return text::replacingOccurrences(text::replacingOccurrences(pronunciation, primary, ""), secondary, "");
}

/// The vowel groups of a pronunciation: its syllables. A stress mark opens a syllable and a long vowel ends
/// one (radio ɹˈeɪdɪˌoʊ has three, geo dʒˈiːoʊ and duel dˈuːəl two).
std::size_t syllableCount(std::string_view pronunciation) {
    std::size_t count = 0;
    bool inVowel = false;
    for (const std::string& character : text::graphemes(pronunciation)) {
        if (isStressMark(character) || character == "\u02D0") {
            inVowel = false;
            continue;
        }
        const bool vowel = isIn(vowelScalars, character);
        count += vowel && !inVowel;
        inVowel = vowel;
    }
    return count;
}

bool isUnitPrefix(std::string_view written) { return written == "giga" || written == "tera" || written == "peta"; }

/// The plural -s of a word: as its last sound asks, but a final house voices its s (doghouses).
std::string pluralS(std::string_view written, std::string_view pronunciation) {
    if (text::endsWith(written, "house") && text::endsWith(pronunciation, "s"))
        return std::string(pronunciation.substr(0, pronunciation.size() - 1)) + "z\u1D7Bz";
    return LuxTtsG2p::suffixS(pronunciation);
}

/// Two readings said as one word: an n closing the first is ŋ before a k or ɡ opening the second (unkind,
/// turncoat), and an ŋ closing it is ŋɡ before an l or ɹ (gangland, stingray).
std::string joined(std::string_view head, std::string_view tail) {
    const auto tailStart = firstPhone(std::string(tail));
    std::string out(head);
    if (tailStart && (*tailStart == "k" || *tailStart == "\u0261") && text::endsWith(out, "n")) {
        out.pop_back();
        out += "\u014B";
    } else if (tailStart && (*tailStart == "l" || *tailStart == rhotic) && text::endsWith(out, "\u014B")) {
        out += "\u0261";
    }
    return out + std::string(tail);
}

/// A stem's pronunciation before a suffix: a final t after a vowel or ɹ flaps
/// before a vowel (waited, starting).
std::string stemBefore(std::string_view stem, const Suffix& suffix, std::string_view written) {
    // The flapped t of -tle is a t again before -er and -ness (brittler, littleness; whittled, brittlest keep it).
    constexpr std::string_view flappedLe = "\u027E\u0259l";
    if (text::endsWith(stem, flappedLe) && text::endsWith(written, "tle") &&
        (suffix.written == "er" || suffix.written == "ers" || suffix.written == "ness")) {
        const std::string unflapped =
            std::string(stem.substr(0, stem.size() - flappedLe.size())) + "t\u0259l";
        return stemBefore(unflapped, suffix, written);
    }
    const auto characters = text::graphemes(stem);
    if (characters.empty()) return std::string(stem);
    std::string head;
    for (std::size_t i = 0; i + 1 < characters.size(); ++i) head += characters[i];
    const std::string& last = characters.back();
    std::string before;
    for (std::size_t i = characters.size() - 1; i-- > 0;) {
        if (!isStressMark(characters[i]) && characters[i] != "\u02D0") {
            before = characters[i];
            break;
        }
    }
    const bool vowelSuffix = opensWithVowel(suffix);
    // A t after a vowel or r is a glottal stop before -en, after s silent (smarten, whiten, moisten).
    if (last == "t" && suffix.written == "en" && (isIn(vowelScalars, before) || before == rhotic))
        return head + "\u0294";
    if (last == "t" && suffix.written == "en" && before == "s") return head;
    // An ŋ is ŋɡ before -er and -est (longer, wrongest).
    if (last == "\u014B" && (suffix.written == "er" || suffix.written == "ers" || suffix.written == "est"))
        return std::string(stem) + "\u0261";
    // A written c before -ize, -ism and -ist is s (italicize, asceticism, romanticist); arced and syncing keep k.
    if ((suffix.written == "ize" || suffix.written == "ism" || suffix.written == "ist") && last == "k" &&
        text::endsWith(written, "c"))
        return head + "s";
    // -ize is stressed: its t stays.
    if (last == "t" && vowelSuffix && suffix.written != "ize" && (isIn(vowelScalars, before) || before == rhotic)) return head + std::string(flap);
    // The syllabic l of -le joins the vowel of a suffix (ampler, babbling, crumbly, bicyclist; jeweling keeps it),
    // not that of -ed or of the stressed -ability, -ibility and -ization (inviolability), nor -ing where the l
    // keeps its ə (whittling).
    const bool joinsLe = vowelSuffix && suffix.written != "ed" && suffix.written != "ability" &&
                         suffix.written != "ibility" && suffix.written != "ization";
    const bool keepsLe = suffix.written == "ing" && luxTtsLeKeepsSchwaBeforeIng(written, stem);
    if (joinsLe && !keepsLe && text::endsWith(written, "le") && text::endsWith(stem, "\u0259l"))
        return std::string(stem.substr(0, stem.size() - std::string_view("\u0259l").size())) + "l";
    // An r-coloured vowel links to the suffix's vowel with ɹ (adventuring, alterable); a final ɹ after ɪ, ɛ or
    // oː is that link itself (dearer, bewaring, coring), after ʊ and ɑː it is said twice (curing, starring).
    if (vowelSuffix && suffix.written != "ed" &&
        (last == "\u025A" || text::endsWith(stem, "\u025C\u02D0") ||
         (last == rhotic && before != "\u026A" && before != "\u025B" && before != "o")))
        return std::string(stem) + std::string(rhotic);
    return std::string(stem);
}


}  // namespace

std::optional<std::string> LuxTtsG2p::menPlural(const std::string& word) const {
    // The plural of a lexicon word in -man or -woman: its -mən or -mæn is -mɛn, its -wʊmən -wɪmɪn, which takes
    // a secondary stress after two syllables or more (postmen, chairwomen; journeymen, policewomen).
    const bool women = text::endsWith(word, "women");
    if (word.size() < 5 || !text::endsWith(word, "men")) return std::nullopt;
    const Row* single = lookup(word.substr(0, word.size() - 2) + "an");
    if (!single) return std::nullopt;
    const std::string pronunciation = single->final.value_or(single->mid);
    std::string head;
    std::string_view ending = women ? "w\u028Am\u0259n" : "m\u0259n";
    static constexpr std::array<std::string_view, 2> womanEndings{"w\u028Am\u0259n", "w\u02CC\u028Am\u0259n"};
    static constexpr std::array<std::string_view, 2> manEndings{"m\u0259n", "m\u00E6n"};
    for (std::string_view written : women ? womanEndings : manEndings) {
        if (text::endsWith(pronunciation, written)) {
            head = pronunciation.substr(0, pronunciation.size() - written.size());
            ending = written;
        }
    }
    if (head.empty()) return std::nullopt;
    const bool marked = ending.find(secondary) != std::string_view::npos;
    const std::string_view mark = !marked && syllableCount(head) >= 2 ? secondary : std::string_view();
    if (women) return head + "w" + std::string(marked ? secondary : mark) + "\u026Am\u026An";
    return head + "m" + std::string(mark) + "\u025Bn";
}

std::optional<std::string> LuxTtsG2p::derivedPron(const std::string& word, int depth) const {
    // -ographer and -ologist put the main stress where -ography and -ology do (cryptographer, cosmologist), not
    // where a word before -er or -ist has it.
    for (std::string_view ending : {"ographer", "ographers", "ologist", "ologists"})
        if (text::endsWith(word, ending)) return std::nullopt;
    const auto known = [&](const std::string& stem) -> std::optional<std::string> {
        if (stem.size() < 2) return std::nullopt;
        if (const Row* row = lookup(stem)) return row->final.value_or(row->mid);
        if (depth > 1) return derivedPron(stem, depth - 1);
        return std::nullopt;
    };
    if (auto plural = menPlural(word)) return plural;
    // -ability, -ibility and -ization take the main stress; the stem keeps a secondary one (merchantability,
    // randomization).
    for (const auto& [ending, spoken] : {std::pair<std::string_view, std::string_view>{"ability", "\u0259b\u02C8\u026Al\u1D7B\u027Ei"},
                                         {"ibility", "\u1D7Bb\u02C8\u026Al\u1D7B\u027Ei"},
                                         {"ization", "\u1D7Bz\u02C8e\u026A\u0283\u0259n"}}) {
        if (!text::endsWith(word, ending) || word.size() < ending.size() + 3) continue;
        const std::string base = word.substr(0, word.size() - ending.size());
        for (const std::string& stem : {base, base + "e"}) {
            // The stem's last t flaps before the unstressed vowel (mutability, digitization).
            if (const auto pronunciation = known(stem))
                return stemBefore(text::replacingOccurrences(*pronunciation, primary, secondary),
                                  Suffix{ending, spoken}, stem) +
                       std::string(spoken);
        }
    }
    // -ically after a word in -ic is ɪkli (musically), not a word and "ally".
    if (text::endsWith(word, "ically") && word.size() >= 9) {
        if (const auto stem = known(word.substr(0, word.size() - 4))) return *stem + "li";
    }
    // A stem and a suffix: the stem as written before it, with a final e dropped (hoping), a final
    // consonant doubled (stopped) or a final y written i (babies, happier).
    const auto suffixed = [&](const auto& known) -> std::optional<std::string> {
        for (const Suffix& suffix : suffixes) {
            if (word.size() < suffix.written.size() + 3 || !text::endsWith(word, suffix.written)) continue;
            // A word in ss is no plural (Douglass is not Douglas and -s).
            if (suffix.written == "s" && text::endsWith(word, "ss")) continue;
            const std::string base = word.substr(0, word.size() - suffix.written.size());
            std::vector<std::string> stems;
            const std::size_t n = base.size();
            const bool doubled = n >= 3 && base[n - 1] == base[n - 2] && !isVowelLetter(base[n - 1]);
            if (suffix.written == "es") {
                // After s, x, z, ch and sh only (buses, boxes, wishes); hopes is hope and -s.
                // -izes and -yzes are -ize and -s (signalizes).
                const bool ize = text::endsWith(base, "iz") || text::endsWith(base, "yz");
                const bool sibilantLetters = (base.back() == 's' || base.back() == 'x' || base.back() == 'z' ||
                                              text::endsWith(base, "ch") || text::endsWith(base, "sh")) &&
                                             !ize;
                // A base in ns that is a lexicon word and -s takes no -es (manses is no mans-es, menses).
                const bool pluralNs = text::endsWith(base, "ns") && lookup(base.substr(0, n - 1));
                if (sibilantLetters && !pluralNs) stems.push_back(base);
                if (sibilantLetters && doubled) stems.push_back(base.substr(0, n - 1));
            } else if (suffix.written == "ize") {
                // -ize after a word of the lexicon as it is (serialize, fossilize; urbanize is not urbane-ize,
                // outsize no outs-ize).
                if (n >= 4 && base.back() != 's' && lookup(base)) stems.push_back(base);
            } else {
                // Before a vowel, a single consonant after a single vowel letter mostly ends a stem in e
                // (hoped, rated; hopped is doubled).
                const bool singleConsonant = n >= 3 && !isVowelLetter(base[n - 1]) && isVowelLetter(base[n - 2]) &&
                                             !isVowelLetter(base[n - 3]);
                const bool vowelSuffix = opensWithVowel(suffix);
                if (vowelSuffix && singleConsonant) stems.push_back(base + "e");
                // -ized and -izing have no stem in -iz (signalized); one syllable closed by a single consonant
                // doubles it before a vowel (sating is not sat and -ing; fixing, sewing and keyed keep theirs).
                const bool oneSyllable =
                    !isVowelLetter(base[0]) &&
                    std::count_if(base.begin() + 1, base.end(), [](char c) { return isVowelLetter(c) || c == 'y'; }) == 1;
                const bool wouldDouble = vowelSuffix && singleConsonant && oneSyllable &&
                                         std::string_view("hwxy").find(base.back()) == std::string_view::npos;
                if (!(vowelSuffix && (text::endsWith(base, "iz") || text::endsWith(base, "yz"))) && !wouldDouble)
                    stems.push_back(base);
                if (vowelSuffix && !singleConsonant) stems.push_back(base + "e");
                if (vowelSuffix && doubled) stems.push_back(base.substr(0, n - 1));
            }
            // A final i is the stem's y first (bandier is bandy and -er, not bandie); not before -s, which a y
            // takes as it is (incis-es is no incy-s).
            if (base.back() == 'i' && suffix.written != "s" && suffix.written != "'s")
                stems.insert(stems.begin(), base.substr(0, n - 1) + "y");
            // A stem the lexicon holds comes before one made of other words (cannoned is cannon and -ed, not
            // can-none and -d).
            std::stable_partition(stems.begin(), stems.end(), [&](const std::string& stem) { return lookup(stem); });
            // Before e or i, a base in a single g is first the lexicon's word in -ge, which the letter makes soft
            // (barging is barge and -ing, not barg and -ing); after n only after u or o, and after i before -ed, as
            // the reading makes it (binged is binge and -d; spongers; but ganged, binging).
            const bool softG =
                n >= 3 && base.back() == 'g' && base[n - 2] != 'g' &&
                (suffix.written[0] == 'e' || suffix.written[0] == 'i') &&
                (base[n - 2] != 'n' || base[n - 3] == 'u' || base[n - 3] == 'o' ||
                 (base[n - 3] == 'i' && suffix.written == "ed"));
            if (softG && lookup(base + "e"))
                std::stable_partition(stems.begin(), stems.end(), [&](const std::string& stem) { return stem == base + "e"; });
            for (const std::string& stem : stems) {
                // -eer is an ending of its own that takes the main stress (balladeer, privateer), not a word in e
                // and -er; a word of the lexicon in ee takes -r (freer), and one made of others in see (sightseer).
                if ((suffix.written == "er" || suffix.written == "ers") && base.back() == 'e' &&
                    (stem == base || !(lookup(stem) || text::endsWith(stem, "see"))))
                    continue;
                // A base in s after a consonant is no plural before a vowel where it is a word with e (tensed is
                // tense and -d, not tens and -ed; pulsing).
                if (stem == base && opensWithVowel(suffix) && n >= 3 && base.back() == 's' &&
                    !isVowelLetter(base[n - 2]) && base[n - 2] != 's' && lookup(base + "e"))
                    continue;
                // -en only after a consonant other than r or s (deaden, roughen; no pre-en, buns-en or dar-en).
                if (suffix.written == "en" &&
                    (isVowelLetter(base.back()) || base.back() == 'r' || base.back() == 's' || base.back() == 'y'))
                    continue;
                // -y only after a word of the lexicon closed by a consonant (chalky; cosmology is no cosmolog-y,
                // sashay no sasha-y), not after an s that follows a consonant, which reads s (woodsy, folksy).
                if (suffix.written == "y" &&
                    (!lookup(stem) || isVowelLetter(base.back()) ||
                     (n >= 2 && base.back() == 's' && !isVowelLetter(base[n - 2]))))
                    continue;
                auto pronunciation = known(stem);
                if (!pronunciation) continue;
                // The stem's y written i before the suffix (baggier, bobbies), or kept before -ing (muddying); a
                // stem's i before -ment (liniment).
                if ((suffix.written != "'s" && base.back() == 'i' &&
                     (stem == base.substr(0, n - 1) + "y" || suffix.written == "ment")) ||
                    (suffix.written == "ing" && base.back() == 'y' && stem == base))
                    *pronunciation = luxTtsYBeforeSuffix(stem, *pronunciation, suffix.written);
                if (suffix.written == "ed") {
                    const std::string before = stemBefore(*pronunciation, suffix, stem);
                    return before + luxTtsPastEnding(before);
                }
                if (suffix.written == "s") return pluralS(stem, *pronunciation);
                if (suffix.spoken.empty())
                    return suffix.written == "'s" ? possessiveS(stem, *pronunciation) : suffixS(*pronunciation);
                // -ly after a written l is i (hatefully; agilely keeps its l), -ically ɪkli (antithetically).
                if (suffix.written == "ly" && text::endsWith(word, "ically") && text::endsWith(*pronunciation, "k\u0259l"))
                    return pronunciation->substr(0, pronunciation->size() - std::string_view("\u0259l").size()) + "li";
                if (suffix.written == "ly" && stem.back() == 'l' && text::endsWith(*pronunciation, "l"))
                    return *pronunciation + "i";
                // -er and -est make the unstressed i of a last -id or -il long, as a silent e would (rapider,
                // fragilest).
                if ((suffix.written == "er" || suffix.written == "est") && stem == base && n >= 3 &&
                    base[n - 2] == 'i' && (base[n - 1] == 'd' || base[n - 1] == 'l') && !isVowelLetter(base[n - 3])) {
                    const std::string last(1, base[n - 1]);
                    for (const std::string_view weak : {"ɪ", "ᵻ", "ə"}) {
                        if (!text::endsWith(*pronunciation, std::string(weak) + last)) continue;
                        pronunciation->replace(pronunciation->size() - weak.size() - 1, weak.size(), "aɪ");
                        break;
                    }
                }
                return stemBefore(*pronunciation, suffix, stem) + std::string(suffix.spoken);
            }
        }
        return std::nullopt;
    };
    const auto row = [&](const std::string& stem) -> std::optional<std::string> {
        if (const Row* found = stem.size() >= 2 ? lookup(stem) : nullptr) return found->final.value_or(found->mid);
        return std::nullopt;
    };
    // A lexicon word and a suffix, a prefix and a lexicon word, two lexicon words; then the same with words
    // made of others (readonly is read-only, not re-adon-ly).
    if (auto derived = suffixed(row)) return derived;
    if (auto derived = prefixed(word, row)) return derived;
    if (auto compound = compoundPron(word)) return compound;
    if (auto derived = suffixed(known)) return derived;
    return prefixed(word, known);
}

std::optional<std::string> LuxTtsG2p::prefixed(
    const std::string& word, const std::function<std::optional<std::string>(const std::string&)>& known) {
    for (const auto& [written, spoken] : prefixes) {
        if (word.size() < written.size() + 3 || !text::startsWith(word, written)) continue;
        // The negative in- is written il- before l, ir- before r and im- before m, p and b (illiberal, irredeemable,
        // immodest, impanel).
        const char next = word[written.size()];
        // de- is a prefix only before a word of five letters or more in a or o (deactivate, deodorize; deaves,
        // deescalate, deinvent and deupdate open with a vowel pair).
        if ((written == "il" && next != 'l') || (written == "ir" && next != 'r') ||
            (written == "de" && ((next != 'a' && next != 'o') || word.size() < 7)) ||
            (written == "im" && next != 'm' && next != 'p' && next != 'b'))
            continue;
        if (const auto rest = known(word.substr(written.size()))) {
            // A sound the prefix ends with and the word starts with is said once (illiberal, dissimilar,
            // transsexual), but a consonant twice after un-, non-, out- and sub-, and after mis- before another
            // consonant (unnamed, nonnegotiable, outtake, subbasement, misspell).
            const auto restStart = firstPhone(*rest);
            const bool twice = !isVowel(restStart) &&
                               (written == "un" || written == "non" || written == "out" || written == "sub" ||
                                (written == "mis" && !isVowel(nthPhone(*rest, 1))));
            if (restStart && text::endsWith(spoken, *restStart) && !twice) {
                return std::string(spoken.substr(0, spoken.size() - restStart->size())) + *rest;
            }
            // in- before k or ɡ is ɪŋ (incautious, ingrain).
            if (written == "in" && restStart && (*restStart == "k" || *restStart == "\u0261"))
                return "\u026A\u014B" + *rest;
            // sub- takes the main stress (subroutine, subclass), super-, counter- and the unit prefixes giga-,
            // tera- and peta- too with the word's own made secondary (superscript, countersign, gigabyte).
            // A prefix in ɚ links to a vowel with ɹ (overact, counterexample).
            const std::string link = text::endsWith(spoken, "\u025A") && isVowel(restStart) ? "\u0279" : "";
            if (written == "sub") return "s\u02C8\u028Cb" + withoutStress(*rest);
            // super- before a word of two syllables or fewer only (supermarket; but superabundance), semi- before
            // one of one syllable (semitone, semiskilled; but semicolon).
            if ((written == "super" && syllableCount(*rest) <= 2) || written == "counter" || isUnitPrefix(written) ||
                (written == "semi" && syllableCount(*rest) == 1))
                return text::replacingOccurrences(spoken, secondary, primary) + link +
                       text::replacingOccurrences(*rest, primary, secondary);
            // re- and pre- are long before a vowel (reanimate) and have a secondary stress two syllables or more
            // before the main one (recompile, preconceive).
            if (written == "re" || written == "pre") {
                const std::string head(written == "re" ? "\u0279" : "p\u0279");
                if (isVowel(restStart)) return head + "i\u02D0" + *rest;
                const auto mainAt = rest->find(primary);
                if (mainAt != std::string::npos && syllableCount(rest->substr(0, mainAt)) >= 1)
                    return head + std::string(secondary) + "i\u02D0" + *rest;
            }
            return joined(std::string(spoken) + link, *rest);
        }
    }
    return std::nullopt;
}

std::optional<std::string> LuxTtsG2p::compoundPron(const std::string& word) const {
    // Two stressed words of the lexicon, the more even split first (grave-stone, not graves-tone): after a
    // word of one syllable the second loses its stress (nightstick), after a longer one it keeps a secondary
    // stress (waterbed).
    // An ending that moves the main stress makes a word of its own (alternation, benediction, not alter-nation).
    static constexpr std::string_view stressEndings[] = {"tion", "tions", "ity", "ities", "ic", "ics", "ical", "icals",
                                                         "ian", "ians", "ally", "eer", "eers", "maniac", "maniacs"};
    if (std::any_of(std::begin(stressEndings), std::end(stressEndings),
                    [&](std::string_view ending) { return text::endsWith(word, ending); }))
        return std::nullopt;
    const Row* first = nullptr;
    const Row* second = nullptr;
    std::size_t bestShorter = 0;
    std::size_t bestCut = 0;
    for (std::size_t cut = 3; cut + 3 <= word.size(); ++cut) {
        // A c before h or k belongs with it, and an s before h (perc-heron, scor-cher, rick-shaw are no
        // compounds).
        if (word[cut - 1] == 'c' && (word[cut] == 'h' || word[cut] == 'k')) continue;
        if (word[cut - 1] == 's' && word[cut] == 'h') continue;
        // So is a t after a vowel before ch (blot-ches; but short-change).
        if (word[cut - 1] == 't' && isVowelLetter(word[cut - 2]) && word.compare(cut, 2, "ch") == 0) continue;
        // Three letters that are an unstressed prefix, or one of two letters and a consonant, begin a word of
        // their own, not a compound (deplaning, conjoined, incrusted).
        if (cut == 3) {
            static constexpr std::string_view threeLetter[] = {"con", "com", "pro", "pre", "per", "dis", "mis",
                                                                "sub", "sus"};
            static constexpr std::string_view twoLetter[] = {"ab", "ac", "ad", "af", "ap", "as", "at", "de",
                                                              "ex", "in", "en", "em", "im", "re", "ob"};
            const std::string_view head = std::string_view(word).substr(0, 3);
            if (std::find(std::begin(threeLetter), std::end(threeLetter), head) != std::end(threeLetter) ||
                (!isVowelLetter(head[2]) && head[2] != 'y' &&
                 std::find(std::begin(twoLetter), std::end(twoLetter), head.substr(0, 2)) != std::end(twoLetter)))
                continue;
        }
        const std::size_t shorter = std::min(cut, word.size() - cut);
        if (shorter <= bestShorter) continue;
        // A short part opening with a vowel is an ending, not a word (detract-ion); two short parts are
        // rarely words either (add-les, bet-cha).
        if (word.size() - cut <= 4 && isVowelLetter(word[cut]) && word.substr(cut) != "ache") continue;
        if (shorter <= 3 && word.size() - shorter <= 4) continue;
        // -les and -led after a consonant are a word in -le with its ending (stippled, snuffles).
        if ((word.substr(cut) == "les" || word.substr(cut) == "led") && !isVowelLetter(word[cut - 1])) continue;
        // -ter after s is the ending -ster (songster, trickster), not a word.
        if ((word.substr(cut) == "ter" || word.substr(cut) == "ters") && word[cut - 1] == 's') continue;
        // A consonant and -ing after a vowel are a stem's last consonant and its ending (bleat-ing, not blea-ting;
        // -ling is a word's ending of its own: hireling).
        if (word.size() - cut == 4 && text::endsWith(word, "ing") && !isVowelLetter(word[cut]) && word[cut] != 'l' &&
            isVowelLetter(word[cut - 1]))
            continue;
        const Row* head = lookup(word.substr(0, cut));
        const Row* tail = head ? lookup(word.substr(cut)) : nullptr;
        // Stressed words (a function word's form alone: make mˈeɪk).
        if (!tail || !text::contains(head->final.value_or(head->mid), primary) ||
            !text::contains(tail->final.value_or(tail->mid), primary))
            continue;
        first = head;
        second = tail;
        bestShorter = shorter;
        bestCut = cut;
    }
    if (!first) return std::nullopt;
    // A first word in s gives it to the second where both are words then (water-spouts, not waters-pouts).
    if (word[bestCut - 1] == 's' && bestCut >= 4) {
        const Row* head = lookup(word.substr(0, bestCut - 1));
        const Row* tail = head ? lookup(word.substr(bestCut - 1)) : nullptr;
        if (tail && text::contains(head->final.value_or(head->mid), primary) &&
            text::contains(tail->final.value_or(tail->mid), primary)) {
            first = head;
            second = tail;
            --bestCut;
        }
    }
    std::string head = first->final.value_or(first->mid);
    std::string tail = withoutStress(second->final.value_or(second->mid));
    // A second word's written s is s after a voiceless consonant, as the ending follows the last sound
    // (ear-aches, whose row has z).
    if (word.back() == 's' && text::endsWith(tail, "z")) {
        const auto characters = text::graphemes(tail);
        if (characters.size() >= 2 && isIn(voiceless, characters[characters.size() - 2])) tail.back() = 's';
    }
    // -man, -land and -let are said weak in a compound (marksman, dreamland, coverlet).
    static constexpr std::pair<std::string_view, std::string_view> weakTails[] = {
        {"man", "\u00E6"}, {"mann", "\u00E6"}, {"land", "\u00E6"}, {"lands", "\u00E6"}, {"let", "\u025B"},
        {"lets", "\u025B"}};
    for (const auto& [written, vowel] : weakTails)
        if (word.substr(bestCut) == written)
            tail = text::replacingOccurrences(tail, vowel, vowel == "\u025B" ? "\u026A" : "\u0259");
    // The first word's final i is short before the second (pussyfoot, clergywoman); a consonant ending the first
    // and opening the second is said once (goddaughter).
    if (text::endsWith(head, "i") && (word[bestCut - 1] == 'y' || word[bestCut - 1] == 'i'))
        head = head.substr(0, head.size() - 1) + "\u026A";
    const auto tailStart = firstPhone(tail);
    if (tailStart && !isVowel(tailStart) && text::endsWith(head, *tailStart) && word[bestCut - 1] == word[bestCut])
        head = head.substr(0, head.size() - tailStart->size());
    // A first word's written s said z is s before a voiceless consonant (moonscape, pigsties, salesclerk).
    if (tailStart && isIn(voiceless, *tailStart) && word[bestCut - 1] == 's' && text::endsWith(head, "z"))
        head = head.substr(0, head.size() - 1) + "s";
    // A combining form leaves the main stress to a word of two syllables or more after it (radiotherapy,
    // photojournalist, multivitamin), geo-, nano-, retro- and electro- to any (geocache); the others keep it
    // (microfilm, telecast, monogram, psychotherapy).
    static constexpr std::string_view yieldingForms[] = {"poly", "radio", "photo", "bio", "multi", "hyper", "pyro",
                                                         "meta", "hypo", "auto", "ultra"};
    static constexpr std::string_view alwaysYieldingForms[] = {"geo", "nano", "retro", "electro"};
    // The word's syllables are counted without an ending -ing or -es (hyperlinking, hyperspaces keep it).
    const std::string_view form = std::string_view(word).substr(0, bestCut);
    const std::string stressedTail = second->final.value_or(second->mid);
    const std::string_view tailWord = std::string_view(word).substr(bestCut);
    std::size_t tailSyllables = syllableCount(stressedTail);
    if (tailSyllables > 0 && (tailWord.ends_with("ing") || tailWord.ends_with("es"))) --tailSyllables;
    const bool yields =
        std::find(std::begin(alwaysYieldingForms), std::end(alwaysYieldingForms), form) !=
            std::end(alwaysYieldingForms) ||
        (tailSyllables >= 2 && std::find(std::begin(yieldingForms), std::end(yieldingForms), form) !=
                                   std::end(yieldingForms));
    if (yields && text::contains(stressedTail, primary))
        return joined(text::replacingOccurrences(text::replacingOccurrences(head, secondary, ""), primary, secondary),
                      stressedTail);
    if (syllableCount(head) == 1) return joined(head, tail);
    return joined(head, letterNameWithStress(tail, secondary));
}

std::string LuxTtsG2p::oovPron(std::string_view word, bool saidAlone) const {
    const std::string v = apostrophes(lower(word));
    // Said alone, a lexicon word's possessive or plural has the stress of the word said alone (when's wˈɛnz).
    const auto stemForm = [&](const Row& row) -> const std::string& {
        return saidAlone && row.alone ? *row.alone : row.mid;
    };
    for (std::string_view ending : {std::string_view("'s"), std::string_view("s'")}) {
        if (!text::endsWith(v, ending)) continue;
        const std::string stem = apostrophes(v.substr(0, v.size() - ending.size()));
        auto it = entries_.find(stem);
        if (it == entries_.end()) it = entries_.find(lower(stem));
        if (it != entries_.end())
            return ending == "'s" ? possessiveS(stem, stemForm(it->second)) : suffixS(stemForm(it->second));
    }
    if (text::endsWith(v, "s") && !text::endsWith(v, "ss")) {
        if (const Row* row = lookup(v.substr(0, v.size() - 1)))
            return pluralS(v.substr(0, v.size() - 1), stemForm(*row));
    }
    // A closing quote after a word ('hot', 'in place') is no part of it.
    if (text::endsWith(v, "'") && v.size() >= 2) {
        const std::string quoted = apostrophes(std::string(word));
        const std::string inside = quoted.substr(0, quoted.size() - 1);
        if (const Row* row = lookup(inside)) return row->mid;
        return oovPron(inside);
    }
    const std::string written(word);
    if (text::graphemeCount(written) >= 2 && text::uppercased(written) == written && !text::contains(written, "'")) {
        return spellLetters(written);
    }
    // The plural or possessive of an initialism: its letters and the ending (ABCs, ABC's), not a word of
    // its last letter.
    for (std::string_view ending : {std::string_view("'s"), std::string_view("s")}) {
        const std::string plain = apostrophes(written);
        if (!text::endsWith(plain, ending)) continue;
        const std::string stem = plain.substr(0, plain.size() - ending.size());
        if (isCapitalWord(stem)) return suffixS(spellLetters(stem));
    }
    const auto parts = camelParts(written);
    if (parts.size() < 2) {
        // A word written with a capital is a name of a person or place.
        const bool name = written[0] >= 'A' && written[0] <= 'Z';
        const bool plain =
            std::all_of(v.begin(), v.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '\''; });
        if (plain && v.size() >= 5) {
            // A British spelling of a lexicon word, or of a word made of them: the American one's reading
            // (behaviour, prioritise, centre).
            static constexpr std::pair<std::string_view, std::string_view> spellings[] = {
                {"our", "or"},     {"ours", "ors"},   {"oured", "ored"}, {"ouring", "oring"}, {"ise", "ize"},
                {"ised", "ized"},  {"ises", "izes"},  {"ising", "izing"}, {"isation", "ization"},
                {"yse", "yze"},    {"tre", "ter"},    {"tres", "ters"}};
            for (const auto& [british, american] : spellings) {
                if (v.size() < british.size() + 3 || !text::endsWith(v, british)) continue;
                const std::string spelled = v.substr(0, v.size() - british.size()) + std::string(american);
                if (const Row* row = lookup(spelled)) return row->mid;
                if (auto derived = derivedPron(spelled, 3)) return *derived;
            }
            // The British doubled l after a lexicon word in an unstressed -el: the American single one's
            // reading (modelled, towelling; compelled is compel's).
            for (const std::string_view ending : {std::string_view("led"), std::string_view("ling"), std::string_view("lings")}) {
                if (!text::endsWith(v, "el" + std::string(ending))) continue;
                const std::string stem = v.substr(0, v.size() - ending.size());
                const Row* row = lookup(stem);
                if (!row || !text::endsWith(row->mid, "əl")) continue;
                if (auto derived = derivedPron(stem + std::string(ending.substr(1)), 3)) return *derived;
            }
            // A name ending in a, i or o, or in -ton, is read whole, not as words run together (Kristina,
            // Mandingo, Svengali, Anniston), its possessive too.
            const std::string_view bare = text::endsWith(v, "'s") ? std::string_view(v).substr(0, v.size() - 2) : v;
            const bool whole = !bare.empty() && (bare.back() == 'a' || bare.back() == 'i' || bare.back() == 'o' ||
                                                 bare.ends_with("ton"));
            if (!(name && whole)) {
                if (auto derived = derivedPron(v, 3)) return *derived;
            }
        }
        // A word of letters that reads as a word: from its spelling, a possessive with its ending; one of two
        // or three letters only when it is shaped as an English word (fum, erg, tog; dpi, Rte and abc are spelled).
        if (plain && v.size() >= 2) {
            const bool possessive = text::endsWith(v, "'s");
            const std::string letters = possessive ? v.substr(0, v.size() - 2) : v;
            // A lexicon word and a weak 've, 're, 'd or 'll, a t before it flapped after a vowel or ɹ (could've,
            // who're, that'll); a word with other apostrophes is read without them (bo'sun, Qur'an), not
            // spelled.
            static constexpr std::pair<std::string_view, std::string_view> contractions[] = {
                {"'ve", "\u0259v"}, {"'re", "\u025A"}, {"'d", "\u0259d"}, {"'ll", "\u0259l"}};
            for (const auto& [ending, spoken] : contractions) {
                if (!text::endsWith(v, ending)) continue;
                const Row* row = lookup(v.substr(0, v.size() - ending.size()));
                if (!row) continue;
                std::string head = row->mid;
                const auto characters = text::graphemes(head);
                if (characters.size() >= 2 && characters.back() == "t" &&
                    (isIn(vowelScalars, characters[characters.size() - 2]) || characters[characters.size() - 2] == rhotic))
                    head = head.substr(0, head.size() - 1) + std::string(flap);
                // A weak form said alone takes the main stress on its vowel (could've kˈʊdəv).
                if (!text::contains(head, primary) && text::contains(head, secondary)) {
                    head = text::replacingOccurrences(head, secondary, primary);
                } else if (!text::contains(head, primary)) {
                    std::string stressed;
                    bool marked = false;
                    for (const std::string& character : text::graphemes(head)) {
                        if (!marked && isIn(vowelScalars, character)) {
                            stressed += primary;
                            marked = true;
                        }
                        stressed += character;
                    }
                    head = stressed;
                }
                return head + std::string(spoken);
            }
            if (letters.find('\'') != std::string::npos && letters.front() != '\'') {
                std::string bare;
                for (char c : letters) if (c != '\'') bare += c;
                if (bare.size() >= 3)
                    if (auto read = luxTtsSpelledWord(possessive ? bare + "'s" : bare, name)) return *read;
            }
            if (letters.find('\'') == std::string::npos && (letters.size() >= 4 || luxTtsShapedAsWord(letters))) {
                if (auto read = luxTtsSpelledWord(v, name)) return *read;
            }
        }
        return spellLetters(written);
    }
    std::vector<std::string> pieces;
    for (const std::string& part : parts) {
        if (text::graphemeCount(part) == 1 && isAlphabeticCharacter(part)) {
            const auto it = letters_.find(lower(part));
            pieces.push_back(letterNameWithStress(it == letters_.end() ? std::string() : it->second, primary));
        } else if (const Row* row = lookup(part)) {
            pieces.push_back(row->mid);
        } else {
            pieces.push_back(oovPron(part));
        }
    }
    return text::join(pieces, " ");
}

// ---- Pronunciation choice within a clause ----

bool LuxTtsG2p::accepts(const PhraseEntry& e, bool atEnd, bool atStart) const {
    if (e.mid) return true;
    const bool anywhere = e.midcap || e.vowel || e.rvar;
    const bool contextual = anywhere || (atEnd && e.final) || (atStart && (e.start || e.startcap));
    if (!e.atEndOnly) return contextual;
    return atEnd ? contextual : anywhere;
}

std::vector<LuxTtsG2p::Unit> LuxTtsG2p::groupUnits(const std::vector<Item>& items, bool clauseInitial,
                                                   const std::vector<bool>& breakBefore) const {
    const std::size_t n = items.size();
    const auto breakAt = [&](std::size_t k) { return k < breakBefore.size() && breakBefore[k]; };
    std::vector<Unit> units;
    std::size_t i = 0;
    while (i < n) {
        const Item& item = items[i];
        if (item.kind != Item::Kind::word) {
            units.push_back({item.kind == Item::Kind::hyph ? UnitKind::hyph : UnitKind::literal, nullptr, i, 1});
            ++i;
            continue;
        }
        const std::size_t longest = std::min(n - i, maxPhraseLength_);
        std::optional<Unit> phrase;
        for (std::size_t length = longest; length >= 2 && !phrase; --length) {
            bool usable = true;
            std::string key;
            for (std::size_t k = i; k < i + length && usable; ++k) {
                usable = items[k].kind == Item::Kind::word && (k == i || !breakAt(k));
                key += (k == i ? "" : " ") + lower(items[k].text);
            }
            if (!usable) continue;
            const auto it = phrases_.find(key);
            if (it == phrases_.end()) continue;
            if (accepts(it->second, i + length == n, clauseInitial && i == 0)) {
                phrase = Unit{UnitKind::phrase, &it->second, i, length};
            }
        }
        units.push_back(phrase ? *phrase : Unit{UnitKind::word, nullptr, i, 1});
        i += units.back().length;
    }
    return units;
}

void LuxTtsG2p::applyContext(const std::string& written, Counters& counters) const {
    const std::string w = apostrophes(lower(written));
    std::string base = w;
    if (!(w == "i" && written != "I")) {
        static const std::map<std::string, std::string> contractionBase{
            {"won't", "will"}, {"can't", "can"}, {"shan't", "shall"}};
        if (const auto it = contractionBase.find(w); it != contractionBase.end()) base = it->second;
        else if (text::endsWith(w, "n't")) base = w.substr(0, w.size() - 3);
        else if (text::endsWith(w, "'ll")) base = "will";
        else if (text::endsWith(w, "'ve")) base = "have";
        else if (text::endsWith(w, "'s")) base = "is";
        if (pastf_.contains(base)) {
            counters.noun = 0;
            counters.past = 3;
            counters.verb = 0;
        } else if (verbf_.contains(base)) {
            counters.noun = 0;
            counters.verbIfS = 0;
            counters.verb = 2;
        } else if (verbsf_.contains(base)) {
            counters.past = 0;
            counters.verb = 0;
            counters.noun = 0;
            counters.verbIfS = 2;
        } else if (nounf_.contains(base)) {
            counters.past = 0;
            counters.noun = 2;
            counters.verbIfS = 0;
            counters.verb = 0;
        }
    }
    if (!verbextend_.contains(base)) {
        for (int* counter : {&counters.verb, &counters.verbIfS, &counters.noun, &counters.past}) {
            if (*counter > 0) --*counter;
        }
    }
}

bool LuxTtsG2p::opensWithVerb(const std::vector<Item>& items, const std::vector<bool>& breakBefore) const {
    // A homograph opening the clause before a determiner or an object pronoun
    // ("Close the door", "Present your ticket") is the verb.
    if (items.size() < 2 || items[1].kind != Item::Kind::word) return false;
    if (breakBefore.size() > 1 && breakBefore[1]) return false;
    if (!verbobj_.contains(apostrophes(lower(items[1].text)))) return false;
    const auto it = homographs_.find(lower(items[0].text));
    return it != homographs_.end() && it->second.contains("verb");
}

std::string LuxTtsG2p::chooseFromRow(const Row& row, bool atEnd, bool atStart, bool stressFollows,
                                     const Following& next) const {
    if (atEnd) return row.final.value_or(row.mid);
    const bool vowelNext = isVowel(next.phone);
    if (row.unstr && !stressFollows && !next.breakFollows) {
        const std::string& unstr = *row.unstr;
        if (row.vowel && vowelNext && !row.mid.empty()) {
            const auto midCharacters = text::graphemes(row.mid);
            const std::string& last = midCharacters.back();
            const std::string midHead = row.mid.substr(0, row.mid.size() - last.size());
            if (*row.vowel == row.mid + std::string(rhotic) && text::endsWith(unstr, last)) {
                return unstr + std::string(rhotic);
            }
            if (*row.vowel == midHead + std::string(flap) && text::endsWith(unstr, last)) {
                const auto unstrCharacters = text::graphemes(unstr);
                return unstr.substr(0, unstr.size() - unstrCharacters.back().size()) + std::string(flap);
            }
        }
        return unstr;
    }
    if (next.breakFollows) return row.pause.value_or(row.mid);
    if (next.phone == rhotic && row.rvar) return *row.rvar;
    if (vowelNext && row.vowel) return *row.vowel;
    if (atStart && row.start) return *row.start;
    return row.mid;
}

bool LuxTtsG2p::spelledAsCapitals(const std::string& word) const {
    return isCapitalWord(word) && !allcapsWords_.contains(lower(word));
}

std::string LuxTtsG2p::selectWord(const std::string& word, const std::optional<std::string>& key, bool atEnd,
                                  bool atStart, Following& next) const {
    if (spelledAsCapitals(word)) return spellLetters(word);
    if (key) {
        if (const auto it = homographs_.find(lower(word)); it != homographs_.end()) {
            if (const auto form = it->second.find(*key); form != it->second.end()) return form->second;
        }
    }
    const Row* row = lookup(word);
    if (!row) return oovPron(word);
    return chooseFromRow(*row, atEnd, atStart, next.stressForWords, next);
}

std::string LuxTtsG2p::selectHyph(const std::vector<std::string>& parts, bool atEnd, bool atStart,
                                  Following& next) const {
    std::string result;
    if (const Row* row = lookup(text::join(parts, "-"))) {
        result = chooseFromRow(*row, atEnd, atStart, next.stressForGroups, next);
    } else {
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const Row* part = lookup(parts[i]);
            result += part ? part->mid : oovPron(parts[i]);
        }
        const std::string& last = parts.back();
        if (spelledAsCapitals(last)) {
            result += spellLetters(last);
        } else if (const Row* lastRow = lookup(last)) {
            // The last part chooses as a word would, without the clause-start variant.
            result += chooseFromRow(*lastRow, atEnd, false, next.stressForGroups, next);
        } else {
            result += oovPron(last);
        }
    }
    next.stressForWords = next.stressForGroups;
    return result;
}

std::string LuxTtsG2p::selectPhrase(const Unit& unit, const std::vector<Item>& items, bool atEnd, bool atStart,
                                    const Following& next) const {
    const PhraseEntry& e = *unit.entry;
    const std::string& firstWord = items[unit.start].text;
    const auto firstCharacters = text::graphemes(firstWord);
    const bool capFirst = !firstCharacters.empty() && isUpperCharacter(firstCharacters.front());
    if (atStart) {
        if (capFirst && e.startcap) return *e.startcap;
        if (e.start) return *e.start;
    }
    if (atEnd && e.final) return *e.final;
    if (next.phone && !atEnd && !next.breakFollows) {
        if (*next.phone == rhotic && e.rvar) return *e.rvar;
        if (isVowel(next.phone) && e.vowel) return *e.vowel;
    }
    if (!atEnd) {
        if (capFirst && e.midcap) return *e.midcap;
        if (e.mid) return *e.mid;
    }
    std::vector<std::string> pieces;
    for (std::size_t k = unit.start; k < unit.start + unit.length; ++k) {
        const std::string& word = items[k].text;
        const Row* row = lookup(word);
        if (!row) pieces.push_back(oovPron(word));
        else if (atEnd && k + 1 == unit.start + unit.length) pieces.push_back(row->final.value_or(row->mid));
        else pieces.push_back(row->mid);
    }
    return text::join(pieces, " ");
}

std::vector<std::string> LuxTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                    const std::vector<bool>& breakBefore) const {
    const std::size_t n = items.size();
    if (n == 0) return {};
    const auto breakAt = [&](std::size_t k) { return k < breakBefore.size() && breakBefore[k]; };
    const std::vector<Unit> units = groupUnits(items, clauseInitial, breakBefore);

    // Pass 2: homograph keys and pauses, forwards.
    std::vector<std::optional<std::string>> keys(units.size());
    std::vector<bool> pauseBefore(units.size(), false);
    Counters counters;
    int64_t sinceBreak = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const Unit& unit = units[u];
        const std::size_t h = unit.start;
        int64_t f = breakAt(h) ? 0 : sinceBreak;
        if (unit.kind == UnitKind::word) {
            keys[u] = counters.homographKey(items[h].text);
            if (!keys[u] && clauseInitial && h == 0 && opensWithVerb(items, breakBefore)) keys[u] = "verb";
            if (pauseWords_.contains(lower(items[h].text)) && f >= 2 && h != n - 1) {
                pauseBefore[u] = true;
                f = 0;
            }
        }
        for (std::size_t k = h; k < h + unit.length; ++k) {
            if (items[k].kind == Item::Kind::word) applyContext(items[k].text, counters);
            if (!pauseBefore[u]) ++f;
        }
        sinceBreak = f;
    }

    // Pass 3: the choice, backwards.
    std::vector<std::string> results(units.size());
    Following next;
    for (std::size_t u = units.size(); u-- > 0;) {
        const Unit& unit = units[u];
        const bool atEnd = unit.start + unit.length == n;
        const bool atStart = clauseInitial && unit.start == 0;
        std::string result;
        switch (unit.kind) {
            case UnitKind::phrase: result = selectPhrase(unit, items, atEnd, atStart, next); break;
            case UnitKind::word: result = selectWord(items[unit.start].text, keys[u], atEnd, atStart, next); break;
            case UnitKind::hyph: result = selectHyph(items[unit.start].parts, atEnd, atStart, next); break;
            case UnitKind::literal: result = items[unit.start].text; break;
        }
        if (text::contains(result, primary)) {
            next.stressForWords = true;
            next.stressForGroups = true;
        }
        next.phone = firstPhone(result);
        next.breakFollows = pauseBefore[u] || breakAt(unit.start);
        results[u] = std::move(result);
    }
    return results;
}

// ---- Text to clauses ----

std::vector<LuxTtsG2p::RawToken> LuxTtsG2p::rawTokens(std::string_view source) {
    const std::u32string scalars = text::toUTF32(source);
    std::vector<RawToken> tokens;
    const auto isAsciiLetter = [](char32_t c) { return c <= 0x7F && text::isLetterOrMark(c); };
    std::size_t i = 0;
    while (i < scalars.size()) {
        const char32_t c = scalars[i];
        if (isSpaceScalar(c)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        if (isAsciiLetter(c)) {
            while (end < scalars.size() && (isAsciiLetter(scalars[end]) || scalars[end] == U'\'')) ++end;
        } else if (text::isDecimalDigit(c)) {
            while (end < scalars.size() && text::isDecimalDigit(scalars[end])) ++end;
        }
        tokens.push_back({text::fromUTF32(scalars.substr(i, end - i)), static_cast<int64_t>(i),
                          static_cast<int64_t>(end)});
        i = end;
    }
    return tokens;
}

std::string LuxTtsG2p::phonemize(std::string_view source) const {
    return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(source));
}

std::string LuxTtsG2p::phonemizeNormalized(std::string_view source) const {
    struct UnitOf {
        std::optional<Item> item;
        std::string punct;
        int64_t start;
        int64_t end;
    };
    const auto tokens = rawTokens(source);
    const auto startsWithLetter = [](const std::string& s) {
        const std::u32string scalars = text::toUTF32(s);
        return !scalars.empty() && text::isLetterOrMark(scalars[0]);
    };
    const auto isWordToken = [&](const RawToken& token) {
        const std::u32string scalars = text::toUTF32(token.text);
        return !scalars.empty() && (text::isLetterOrMark(scalars[0]) || text::isDecimalDigit(scalars[0]));
    };
    std::vector<UnitOf> units;
    for (std::size_t i = 0; i < tokens.size();) {
        const RawToken& token = tokens[i];
        if (!isWordToken(token)) {
            units.push_back({std::nullopt, token.text, token.start, token.end});
            ++i;
            continue;
        }
        std::vector<std::string> parts{token.text};
        int64_t end = token.end;
        std::size_t j = i + 1;
        if (startsWithLetter(token.text)) {
            while (j + 1 < tokens.size() && tokens[j].text == "-" && tokens[j].start == end &&
                   tokens[j + 1].start == tokens[j].end && startsWithLetter(tokens[j + 1].text)) {
                parts.push_back(tokens[j + 1].text);
                end = tokens[j + 1].end;
                j += 2;
            }
        }
        if (parts.size() > 1) units.push_back({Item::hyph(parts), {}, token.start, end});
        else units.push_back({Item::word(token.text), {}, token.start, token.end});
        i = j;
    }

    std::vector<Item> pending;
    std::vector<bool> breaks;
    bool pendingBreak = false;
    std::vector<std::string> output;
    const auto flush = [&] {
        // A clause of one word (a text of one word too) is the word said alone.
        std::optional<std::string> alone;
        if (pending.size() == 1 && pending[0].kind == Item::Kind::word && !spelledAsCapitals(pending[0].text)) {
            const std::string& word = pending[0].text;
            if (const Row* row = lookup(word)) {
                alone = row->alone;
            } else if (!homographs_.contains(lower(word))) {
                alone = oovPron(word, true);
            }
        }
        if (alone) {
            if (!alone->empty()) output.push_back(std::move(*alone));
        } else if (!pending.empty()) {
            std::vector<std::string> spoken;
            for (std::string& piece : phonemizeClause(pending, true, breaks)) {
                if (!piece.empty()) spoken.push_back(std::move(piece));
            }
            std::string joined = text::join(spoken, " ");
            if (!joined.empty()) output.push_back(std::move(joined));
        }
        pending.clear();
        breaks.clear();
        pendingBreak = false;
    };
    for (std::size_t i = 0; i < units.size(); ++i) {
        const UnitOf& unit = units[i];
        if (unit.item) {
            pending.push_back(*unit.item);
            breaks.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        std::string p = unit.punct;
        if (p == "\u2014" || p == "\u2013") p = ";";
        // A mark between two words with no space either side ("a.b", "c!d") is read out; one before a
        // closing quote or bracket ("stop.\"") ends the clause.
        const bool glued = i > 0 && i + 1 < units.size() && units[i - 1].item && units[i + 1].item &&
                           units[i - 1].end == unit.start && unit.end == units[i + 1].start;
        if (isIn(clausePunct, p) || p == "\u2026") {
            if (glued && p == ".") {
                pending.push_back(Item::literal(std::string(dotWord)));
                breaks.push_back(false);
            } else if (glued && p == "!") {
                pending.push_back(Item::literal(std::string(bangWord)));
                breaks.push_back(false);
            } else if (glued && p == ",") {
            } else if (glued && p == "?") {
                flush();
            } else {
                flush();
                if (p != "\u2026") {
                    output.push_back(p);
                    if (p == "," || p == ";" || p == ":") output.push_back(" ");
                }
            }
        } else if (isIn(quotesAndBrackets, p)) {
            if (!pending.empty()) pendingBreak = true;
        }
    }
    flush();
    std::string result = text::join(output, "");
    while (text::contains(result, "  ")) result = text::replacingOccurrences(result, "  ", " ");
    return text::trimmingSpacesAndTabs(result);
}

}  // namespace ostrelline
