// Build-time generator of the LuxTTS English lexicon: the words of the CMU
// pronouncing dictionary as Festival ships it, each read by eSpeak NG (its
// en-us voice, Debian's libespeak-ng) in the IPA of the LuxTTS phoneme
// vocabulary, with the context variants English has, overlaid with our
// reviewed rows and written as raw DEFLATE.
//
// Usage: luxtts_lexicon_generator <cmudict-0.4.out> <reviewed rows .tsv> <output .tsv.zz>
//
// The LuxTTS acoustic model was trained on eSpeak NG's American readings, so a
// word's row is what eSpeak NG reads for it. Where that reading is not usable
// (several words, or symbols outside the vocabulary: foreign sounds, letters
// it could not place), the dictionary's own phones are converted instead.
//
// Each dictionary line reads ("word" pos (((phones...) stress) ...)): one list
// per syllable, stress 1 for a stressed syllable, 0 otherwise. The first line of
// a headword is its default; later lines (other parts of speech) are left to the
// reviewed homograph table of the auxiliary file.
//
// Festival's copy folds secondary into primary stress, so a word with several
// stressed syllables does not say which one carries the main stress; for the
// converted rows eSpeak NG's reading decides it among the dictionary's
// stressed syllables.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "EspeakReading.hpp"

namespace {

using luxtts::scalars;

struct Syllable {
    std::vector<std::string> phones;
    bool stressed = false;
};

struct Row {
    // mid, final, unstr, vowel, pause, start, rvar, alone: the lexicon's field order.
    std::vector<std::string> fields;
};

const std::map<std::string, std::string, std::less<>> consonants = {
    {"b", "b"},  {"ch", "tʃ"}, {"d", "d"},  {"dh", "ð"}, {"f", "f"},  {"g", "ɡ"}, {"hh", "h"},
    {"jh", "dʒ"}, {"k", "k"},  {"l", "l"},  {"m", "m"},  {"n", "n"},  {"ng", "ŋ"}, {"p", "p"},
    {"r", "ɹ"},  {"s", "s"},   {"sh", "ʃ"}, {"t", "t"},  {"th", "θ"}, {"v", "v"}, {"w", "w"},
    {"y", "j"},  {"z", "z"},   {"zh", "ʒ"},
};

// Stressed and unstressed forms; "ah"/"ax" and "er" reduce when unstressed.
struct Vowel {
    std::string stressed, unstressed;
};
const std::map<std::string, Vowel, std::less<>> vowels = {
    {"aa", {"ɑː", "ɑː"}}, {"ae", {"æ", "æ"}},  {"ah", {"ʌ", "ə"}},   {"ao", {"ɔː", "ɔː"}}, {"aw", {"aʊ", "aʊ"}},
    {"ax", {"ʌ", "ə"}},   {"ay", {"aɪ", "aɪ"}}, {"eh", {"ɛ", "ɛ"}},  {"er", {"ɜː", "ɚ"}}, {"ey", {"eɪ", "eɪ"}},
    {"ih", {"ɪ", "ɪ"}},   {"iy", {"iː", "iː"}}, {"ow", {"oʊ", "oʊ"}}, {"oy", {"ɔɪ", "ɔɪ"}}, {"uh", {"ʊ", "ʊ"}},
    {"uw", {"uː", "uː"}},
};

// A vowel followed by "r" in the same syllable: American English merges them
// into the r-coloured forms espeak-style IPA writes.
const std::map<std::string, std::string, std::less<>> beforeR = {
    {"aa", "ɑːɹ"}, {"ao", "ɔːɹ"}, {"ow", "oːɹ"}, {"iy", "ɪɹ"}, {"ih", "ɪɹ"}, {"eh", "ɛɹ"}, {"ey", "ɛɹ"},
    {"ae", "ɛɹ"},  {"uw", "ʊɹ"},  {"uh", "ʊɹ"},  {"ay", "aɪɚ"}, {"aw", "aʊɚ"}, {"oy", "ɔɪɚ"},
};

// Endings whose last stressed syllable carries only secondary stress
// (educate, organize, criticism): the primary goes to the stressed syllable before.
const std::vector<std::string_view> secondaryEndings = {"ate", "ates", "ize", "izes", "ise", "ises", "ism", "isms"};

bool isVowel(std::string_view phone) { return vowels.contains(phone); }

bool endsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

/// The stress of each syllable nucleus of an IPA reading, in order: 2 primary,
/// 1 secondary, 0 none. A nucleus is a vowel (a diphthong ending in ɪ or ʊ is
/// one; a vowel after a long one starts the next) or a syllabic consonant.
/// Empty when the reading is not one word.
std::vector<int> nucleusStress(std::string_view ipa) {
    static const std::u32string vowelSymbols = U"aeiouæɑɐɔəɛɜɪʊʌʉɒɚᵻɝɘɵɨ";
    std::vector<int> nuclei;
    int mark = 0;
    char32_t lastVowel = 0;
    for (const char32_t c : scalars(ipa)) {
        if (c == U' ') return {};
        if (c == U'ˈ' || c == U'ˌ') {
            mark = c == U'ˈ' ? 2 : 1;
            lastVowel = 0;
        } else if (c == U'\u0329') {  // syllabic mark under the consonant before
            nuclei.push_back(mark);
            mark = 0;
            lastVowel = 0;
        } else if (vowelSymbols.find(c) != std::u32string::npos) {
            const bool glide = (c == U'ɪ' || c == U'ʊ') &&
                               (lastVowel == U'a' || lastVowel == U'e' || lastVowel == U'o' || lastVowel == U'ɔ');
            if (!glide) {
                nuclei.push_back(mark);
                mark = 0;
            }
            lastVowel = c;
        } else {
            lastVowel = 0;
        }
    }
    return nuclei;
}

/// Which of the dictionary's stressed syllables carries the main stress by
/// the source's reading: the one of the same rank among the stressed ones when
/// both have as many, else the one nearest the source's primary syllable (the
/// same syllable when both count as many, else the same place in the word).
/// Absent when the reading has no single primary stress.
std::optional<std::size_t> primaryFromReading(const std::vector<int>& nuclei, std::size_t syllableCount,
                                              const std::vector<std::size_t>& stressed) {
    if (std::count(nuclei.begin(), nuclei.end(), 2) != 1) return std::nullopt;
    std::size_t primaryNucleus = 0, rank = 0, marked = 0;
    for (std::size_t i = 0; i < nuclei.size(); ++i) {
        if (nuclei[i] == 2) {
            primaryNucleus = i;
            rank = marked;
        }
        marked += nuclei[i] > 0;
    }
    if (marked == stressed.size()) return stressed[rank];
    // By place: the same syllable when both count as many, else the same share of the word.
    double target = static_cast<double>(primaryNucleus);
    if (nuclei.size() != syllableCount) {
        const double readLast = static_cast<double>(nuclei.size()) - 1;
        target = readLast > 0 ? target * static_cast<double>(syllableCount - 1) / readLast : 0.0;
    }
    std::size_t best = stressed.front();
    for (const std::size_t s : stressed)
        if (std::abs(static_cast<double>(s) - target) < std::abs(static_cast<double>(best) - target)) best = s;
    return best;
}

/// Parses one dictionary line; false for lines that are not entries.
bool parseLine(const std::string& line, std::string& word, std::vector<Syllable>& syllables) {
    if (line.size() < 4 || line[0] != '(' || line[1] != '"') return false;
    const auto close = line.find('"', 2);
    if (close == std::string::npos) return false;
    word = line.substr(2, close - 2);
    // Skip the part of speech, then read the syllable list.
    auto pos = line.find('(', close);
    if (pos == std::string::npos) return false;
    syllables.clear();
    // Tokens: "(", ")", words and digits.
    std::vector<std::string> tokens;
    for (std::size_t i = pos; i < line.size();) {
        const char c = line[i];
        if (c == '(' || c == ')') {
            tokens.emplace_back(1, c);
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else {
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '(' && line[j] != ')') ++j;
            tokens.push_back(line.substr(i, j - i));
            i = j;
        }
    }
    // ( ( (p p p) s ) ( (p p) s ) )
    std::size_t i = 0;
    if (i >= tokens.size() || tokens[i++] != "(") return false;
    while (i < tokens.size() && tokens[i] == "(") {
        ++i;
        if (i >= tokens.size() || tokens[i++] != "(") return false;
        Syllable syllable;
        while (i < tokens.size() && tokens[i] != ")") syllable.phones.push_back(tokens[i++]);
        if (i >= tokens.size()) return false;
        ++i;  // ")" of the phones
        if (i >= tokens.size()) return false;
        syllable.stressed = tokens[i++] != "0";
        if (i >= tokens.size() || tokens[i++] != ")") return false;
        syllables.push_back(std::move(syllable));
    }
    return !syllables.empty();
}

std::vector<std::size_t> stressedSyllables(const std::vector<Syllable>& syllables) {
    std::vector<std::size_t> stressed;
    for (std::size_t s = 0; s < syllables.size(); ++s)
        if (syllables[s].stressed) stressed.push_back(s);
    return stressed;
}

/// The main stress without a reading to decide it: the last stressed syllable
/// is the primary one in most words with several (understand, education,
/// afternoon), the one before it for -ate, -ize and -ism.
std::size_t primaryByRule(const std::string& word, const std::vector<Syllable>& syllables) {
    const std::vector<std::size_t> stressed = stressedSyllables(syllables);
    std::size_t primary = stressed.empty() ? syllables.size() : stressed.back();
    if (stressed.size() >= 2 && primary + 1 == syllables.size()) {
        for (std::string_view ending : secondaryEndings)
            if (endsWith(word, ending)) {
                primary = stressed[stressed.size() - 2];
                break;
            }
    }
    return primary;
}

/// True when the t opening syllable `s` is followed by a syllabic n: an
/// unstressed schwa and n with no vowel after (button, certain, patent,
/// buttoned), where American English holds the t as a glottal stop.
bool beforeSyllabicN(const std::vector<Syllable>& syllables, std::size_t s) {
    const auto& phones = syllables[s].phones;
    if (phones.size() < 3 || (phones[1] != "ax" && phones[1] != "ah") || phones[2] != "n") return false;
    if (phones.size() > 3) return !isVowel(phones[3]);
    return s + 1 == syllables.size() || !isVowel(syllables[s + 1].phones.front());
}

/// The IPA of one entry: a stress mark straight before the stressed vowel,
/// "ˈ" on the primary syllable and "ˌ" on the others.
std::string toIpa(const std::string& word, const std::vector<Syllable>& syllables, std::size_t primary) {
    std::string out;
    std::string_view previous;  // the phone before, across syllables
    for (std::size_t s = 0; s < syllables.size(); ++s) {
        const auto& phones = syllables[s].phones;
        const bool isStressed = syllables[s].stressed;
        const bool last = s + 1 == syllables.size();
        for (std::size_t p = 0; p < phones.size(); ++p) {
            const std::string& phone = phones[p];
            if (const auto v = vowels.find(phone); v != vowels.end()) {
                if (isStressed) out += s == primary ? "ˈ" : "ˌ";
                const bool rFollows = p + 1 < phones.size() && phones[p + 1] == "r";
                if (rFollows && phone != "er") {
                    if (phone == "ah" || phone == "ax") {
                        out += isStressed ? "ɜː" : "ɚ";
                    } else {
                        out += beforeR.at(phone);
                    }
                    ++p;  // the r is written
                    previous = "r";
                    continue;
                }
                if (phone == "iy" && !isStressed && last && p + 1 == phones.size()) {
                    out += "i";  // a final unstressed -y, as in happy
                } else {
                    out += isStressed ? v->second.stressed : v->second.unstressed;
                }
            } else if (const auto c = consonants.find(phone); c != consonants.end()) {
                // American flap: t opening an unstressed syllable between a vowel
                // (or r) and the syllable's vowel (butter, city, party); a glottal
                // stop before a syllabic n (button, certain).
                const bool flap = phone == "t" && p == 0 && s > 0 && !isStressed && p + 1 < phones.size() &&
                                  isVowel(phones[p + 1]) && (isVowel(previous) || previous == "r");
                out += !flap ? c->second : beforeSyllabicN(syllables, s) ? "ʔ" : "ɾ";
            } else {
                throw std::runtime_error("unknown phone '" + phone + "' in the entry of " + word);
            }
            previous = phone;
        }
    }
    return out;
}

/// The context variant eSpeak NG reads in running speech: a final r-coloured
/// vowel links to a vowel after it with ɹ (the butter is: bˈʌɾɚɹ). A final t
/// does not flap across the word boundary in its readings of content words.
void addVariants(Row& row) {
    const std::string& mid = row.fields[0];
    if (endsWith(mid, "ɚ") || endsWith(mid, "ɜː")) row.fields[3] = mid + "ɹ";
}

/// The form said alone (a text of one word): eSpeak NG gives a word a main
/// stress there where its reading in a clause has none ("the" ðˈə, "when"
/// wˈɛn, "me" mˈiː). Where the row's form at a clause end has no main stress
/// and the reading alone differs from it in its stress only, the row gets
/// that reading as its form alone.
void addFormAlone(Row& row, const std::string& word, const luxtts::Reader& reader) {
    const std::string& atEnd = row.fields[1].empty() ? row.fields[0] : row.fields[1];
    if (atEnd.find("ˈ") != std::string::npos) return;
    const auto [alone, unusable] = luxtts::tokenizerForm(reader.alone(word));
    if (unusable == luxtts::Unusable::none && alone != atEnd &&
        luxtts::withoutStress(alone) == luxtts::withoutStress(atEnd))
        row.fields[7] = alone;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string deflateRaw(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " <cmudict-0.4.out> <reviewed rows .tsv> <output .tsv.zz>\n";
        return 2;
    }
    try {
        std::unordered_map<std::string, Row> rows;
        std::vector<std::string> order;
        std::istringstream dictionary(readFile(argv[1]));
        std::string line, word;
        std::vector<Syllable> syllables;
        const luxtts::Reader reader;
        std::size_t fromReading = 0, changed = 0, severalWords = 0, outsideVocabulary = 0, empty = 0;
        while (std::getline(dictionary, line)) {
            if (!parseLine(line, word, syllables) || rows.contains(word)) continue;
            const std::string reading = reader.ipa(word);
            std::size_t primary = primaryByRule(word, syllables);
            if (const auto stressed = stressedSyllables(syllables); stressed.size() >= 2) {
                if (const auto read = primaryFromReading(nucleusStress(reading), syllables.size(), stressed))
                    primary = *read;
            }
            const std::string converted = toIpa(word, syllables, primary);
            auto [form, unusable] = luxtts::tokenizerForm(reading);
            Row row{std::vector<std::string>(8)};
            switch (unusable) {
                case luxtts::Unusable::none:
                    ++fromReading;
                    changed += form != converted;
                    row.fields[0] = std::move(form);
                    break;
                case luxtts::Unusable::empty: ++empty; break;
                case luxtts::Unusable::severalWords: ++severalWords; break;
                case luxtts::Unusable::outsideVocabulary: ++outsideVocabulary; break;
            }
            if (row.fields[0].empty()) row.fields[0] = converted;
            addVariants(row);
            if (unusable == luxtts::Unusable::none) addFormAlone(row, word, reader);
            rows.emplace(word, std::move(row));
            order.push_back(word);
        }
        const std::size_t dictionaryWords = order.size();
        if (rows.size() < 50000) throw std::runtime_error(std::string("too few entries in ") + argv[1]);
        // A capitalised headword (a name the dictionary spells with capitals)
        // is also found written in lower case, unless a lower-case row exists.
        for (std::size_t i = 0, n = order.size(); i < n; ++i) {
            std::string lower = order[i];
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!rows.contains(lower)) {
                rows.emplace(lower, rows.at(order[i]));
                order.push_back(lower);
            }
        }

        // The reviewed rows (function words with their forms in running speech,
        // contractions, readings of the normaliser) replace the generated ones,
        // field for field as written, and take their forms alone as they do.
        std::istringstream reviewed(readFile(argv[2]));
        while (std::getline(reviewed, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> fields;
            std::size_t start = 0;
            for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
                fields.push_back(line.substr(start, tab - start));
            fields.push_back(line.substr(start));
            if (fields.size() < 2 || fields.size() > 8) throw std::runtime_error("bad reviewed row: " + line);
            Row row{std::vector<std::string>(8)};
            for (std::size_t f = 1; f < fields.size(); ++f) row.fields[f - 1] = fields[f];
            addFormAlone(row, fields[0], reader);
            if (!rows.contains(fields[0])) order.push_back(fields[0]);
            rows[fields[0]] = std::move(row);
        }

        std::sort(order.begin(), order.end());
        std::string text;
        text.reserve(order.size() * 24);
        for (const auto& headword : order) {
            const auto& fields = rows.at(headword).fields;
            std::size_t used = fields.size();
            while (used > 1 && fields[used - 1].empty()) --used;
            text += headword;
            for (std::size_t f = 0; f < used; ++f) text += "\t" + fields[f];
            text += "\n";
        }
        const std::string compressed = deflateRaw(text);
        const std::string output = argv[3];
        const std::string temporary = output + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(compressed.data(), static_cast<std::streamsize>(compressed.size()));
            if (!out) throw std::runtime_error("cannot write " + temporary);
        }
        if (std::rename(temporary.c_str(), output.c_str()) != 0) throw std::runtime_error("cannot write " + output);
        std::cout << "LuxTTS lexicon: " << order.size() << " rows, " << text.size() << " bytes, " << compressed.size()
                  << " bytes compressed; of the " << dictionaryWords << " dictionary words " << fromReading
                  << " as eSpeak NG reads them (" << changed << " differ from the dictionary's phones), "
                  << dictionaryWords - fromReading << " from the dictionary's phones (" << outsideVocabulary
                  << " read with symbols outside the vocabulary, " << severalWords << " read as several words, "
                  << empty << " not read)\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "luxtts_lexicon_generator: " << error.what() << "\n";
        return 1;
    }
}
