// The English word-class tagger of the inverse normaliser bridge: a bigram
// HMM over a trained lexicon, number words, and the roles of symbol names.
#include "Ostrelline/TextFrontEnd/LexicalClassTagger.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <unordered_map>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Splits English text into tokens and gives each a part-of-speech tag and a coarse word class.
// Model reads three lexicon files, turns their counts and probabilities into log scores, and finds
// the best tag sequence for a whole token list. The tagger loads it on first use; number words and
// symbol names with fitting neighbours then take precedence over the class derived from the tag.
// Without a readable lexicon those two rules still work and other tokens get the class other.
// Positions are byte offsets into the caller's text throughout.
const AppLogger& logger() {
    static const AppLogger instance("TextNormalizer");
    return instance;
}

// Strips spaces only, not tabs. The result points into the argument's characters and must not
// outlive them.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

/// One line of the lexicon files: `key: { tag: value, tag: value }`, the
/// key quoted when it holds punctuation.
bool parseLine(std::string_view line, std::string& key, std::vector<std::pair<std::string, double>>& values) {
    // A false return can leave a key or values from this or an earlier line behind, so callers
    // must skip the line and not read them.
    values.clear();
    std::size_t pos = 0;
    if (line.empty() || line.starts_with("---")) return false;
    if (line[0] == '"') {
        // The key ends at the next quote; no escape sequences are recognised.
        const auto close = line.find('"', 1);
        if (close == std::string_view::npos) return false;
        key = line.substr(1, close - 1);
        pos = close + 1;
    } else {
        // Searching for the colon together with the brace lets an unquoted key contain a colon.
        // The line dog: { nn: 7, vb: 1 } gives key dog and the pairs (nn, 7) and (vb, 1).
        pos = line.find(": {");
        if (pos == std::string_view::npos) return false;
        key = line.substr(0, pos);
    }
    const auto open = line.find('{', pos);
    const auto end = line.rfind('}');
    if (open == std::string_view::npos || end == std::string_view::npos || end < open) return false;
    std::string_view items = line.substr(open + 1, end - open - 1);
    while (!items.empty()) {
        const auto comma = items.find(',');
        // Without a comma the count is npos and substr takes the whole remainder; the next line
        // then empties items, which ends the loop.
        const std::string_view item = items.substr(0, comma);
        items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
        const auto colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view tag = trimmed(item.substr(0, colon));
        const std::string number(trimmed(item.substr(colon + 1)));
        char* stop = nullptr;
        const double value = std::strtod(number.c_str(), &stop);
        // When strtod reads no number, stop stays at the start of the string. Such an item is
        // skipped and the rest of the line still counts.
        if (tag.empty() || stop == number.c_str()) continue;
        values.emplace_back(tag, value);
    }
    return !key.empty() && !values.empty();
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLetter(char c) { return isAsciiUpper(c) || (c >= 'a' && c <= 'z'); }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

/// Digits with at most grouping commas and one decimal point ("12", "3.5", "1,000").
bool isDigits(std::string_view word) {
    // The empty test must come first, since front and back need a character. Requiring a digit at
    // both ends rejects "3." and ",5".
    if (word.empty() || !isAsciiDigit(word.front()) || !isAsciiDigit(word.back())) return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return isAsciiDigit(c) || c == '.' || c == ','; });
}

// Expects lower case, as do the other word lists here: "Two" would not be found.
bool isCardinalWord(std::string_view lower) {
    // std::less<> allows lookup by string_view without building a std::string.
    static const std::set<std::string, std::less<>> words = {
        "zero",    "one",     "two",       "three",    "four",     "five",    "six",     "seven",   "eight",
        "nine",    "ten",     "eleven",    "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
        "eighteen", "nineteen", "twenty",  "thirty",   "forty",    "fifty",   "sixty",   "seventy", "eighty",
        "ninety",  "hundred", "thousand",  "million",  "billion",  "trillion"};
    return words.contains(lower);
}

bool isOrdinalWord(std::string_view lower) {
    static const std::set<std::string, std::less<>> words = {
        "first",       "second",      "third",       "fourth",     "fifth",      "sixth",      "seventh",
        "eighth",      "ninth",       "tenth",       "eleventh",   "twelfth",    "thirteenth", "fourteenth",
        "fifteenth",   "sixteenth",   "seventeenth", "eighteenth", "nineteenth", "twentieth",  "thirtieth",
        "fortieth",    "fiftieth",    "sixtieth",    "seventieth", "eightieth",  "ninetieth",  "hundredth",
        "thousandth",  "millionth",   "billionth"};
    if (words.contains(lower)) return true;
    // 1st, 22nd, 3rd, 4th
    std::size_t digits = 0;
    while (digits < lower.size() && isAsciiDigit(lower[digits])) ++digits;
    if (digits == 0) return false;
    // For "22nd" digits is 2 and rest is "nd". A bare "th" has already been turned away for lack
    // of digits.
    const std::string_view rest = lower.substr(digits);
    return rest == "st" || rest == "nd" || rest == "rd" || rest == "th";
}

/// Digits or a number word, also hyphenated (twenty-five).
bool isCardinal(std::string_view lower) {
    if (isDigits(lower) || isCardinalWord(lower)) return true;
    // Splits at the first hyphen only and looks both parts up as words, so "twenty-five" passes
    // but "20-five" does not.
    const auto hyphen = lower.find('-');
    return hyphen != std::string_view::npos && isCardinalWord(lower.substr(0, hyphen)) &&
           isCardinalWord(lower.substr(hyphen + 1));
}

/// A cardinal or an ordinal, also hyphenated (twenty-first).
bool isNumberWord(std::string_view lower) {
    if (isCardinal(lower) || isOrdinalWord(lower)) return true;
    // The cardinal must come first and the ordinal second: "twenty-first" passes, "first-hand"
    // does not.
    const auto hyphen = lower.find('-');
    return hyphen != std::string_view::npos && isCardinalWord(lower.substr(0, hyphen)) &&
           isOrdinalWord(lower.substr(hyphen + 1));
}

/// What stands on either side of a sign: a number, digits or a single letter.
bool isOperand(std::string_view lower) {
    return isCardinal(lower) || (lower.size() == 1 && isAsciiLetter(lower[0]));
}

bool isWebDomain(std::string_view lower) {
    static const std::set<std::string, std::less<>> domains = {"com", "org", "net", "edu", "gov", "io", "co",
                                                               "uk",  "de",  "fr",  "info", "biz", "us", "ca",
                                                               "au",  "app", "dev", "ai",  "me",  "tv"};
    return domains.contains(lower);
}

/// Whether the neighbours give one of the nine symbol names the role of its sign.
bool hasSymbolRole(const std::string& word, const std::string& previous, const std::string& next) {
    // A missing neighbour arrives as an empty string, which none of these tests accept, so
    // "percent" at the start of a text has no role.
    if (word == "percent") return isCardinal(previous);
    if (word == "hash") return isOperand(next);
    // Three ways to qualify: "three dot five" by its operands, "example dot com" by the domain
    // after it, "www dot example" by the word before it.
    if (word == "dot") return (isOperand(previous) && isOperand(next)) || isWebDomain(next) || previous == "www";
    if (word == "dash" || word == "slash" || word == "plus" || word == "colon" || word == "pipe") {
        return isOperand(previous) && isOperand(next);
    }
    // "period" ends up here, so no neighbours give it the symbol class and its class comes from
    // its tag.
    return false;
}

bool isSymbolName(std::string_view lower) {
    static const std::set<std::string, std::less<>> names = {"period", "dash", "colon", "pipe", "slash",
                                                             "dot",    "plus", "hash",  "percent"};
    return names.contains(lower);
}

// The prefix tests take in whole tag families, so nn and a longer tag such as nns both become
// nouns. wrb needs its own test because it does not start with rb. An unmatched or empty tag gives
// other.
LexicalClass classOfTag(std::string_view tag) {
    if (tag.starts_with("nn")) return LexicalClass::noun;
    if (tag.starts_with("vb") || tag == "md") return LexicalClass::verb;
    if (tag.starts_with("jj")) return LexicalClass::adjective;
    if (tag.starts_with("rb") || tag == "wrb") return LexicalClass::adverb;
    if (tag == "prp" || tag == "prps" || tag == "wp" || tag == "wps") return LexicalClass::pronoun;
    if (tag == "det" || tag == "pdt" || tag == "wdt") return LexicalClass::determiner;
    if (tag == "in" || tag == "to") return LexicalClass::preposition;
    if (tag == "cd") return LexicalClass::number;
    if (tag == "sym") return LexicalClass::symbol;
    return LexicalClass::other;
}

// Straight quotes count as both opening and closing marks, since the character alone does not tell
// which it is.
bool isOpeningMark(char c) { return c == '"' || c == '\'' || c == '(' || c == '[' || c == '{'; }
bool isClosingMark(char c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '"' || c == '\'' || c == ')' ||
           c == ']' || c == '}';
}

// A half-open byte range [begin, end) in the text being tokenised.
struct Token {
    std::size_t begin = 0;
    std::size_t end = 0;
};

/// Blank-separated chunks, with leading and trailing punctuation and the
/// clitics n't, 's, 're, 'll, 've, 'm, 'd split off as tokens of their own.
std::vector<Token> tokenize(std::string_view text) {
    // For (don't stop!) the tokens are "(", "do", "n't", "stop", "!" and ")", with "do" at [1, 3)
    // and "n't" at [3, 6).
    std::vector<Token> tokens;
    std::size_t i = 0;
    const auto blank = [&](std::size_t k) {
        return text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r';
    };
    while (i < text.size()) {
        if (blank(i)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !blank(end)) ++end;
        std::size_t begin = i;
        // The scan position moves past the chunk before begin and end are narrowed, so the outer
        // loop goes on behind the stripped punctuation.
        i = end;
        while (begin < end && isOpeningMark(text[begin])) {
            tokens.push_back({begin, begin + 1});
            ++begin;
        }
        std::vector<Token> trailing;
        while (end > begin && isClosingMark(text[end - 1])) {
            trailing.push_back({end - 1, end});
            --end;
        }
        // A chunk made only of marks, such as "?!", has nothing left here and yields just its
        // marks.
        if (begin < end) {
            const std::string lower = platform::text::lowercased(text.substr(begin, end - begin));
            // The split point is counted back from end in the original text, not taken from an
            // offset in the lower-cased copy.
            std::size_t split = end;
            // The length test keeps a bare "n't" whole, since splitting it would leave an empty
            // token. The clitics below are guarded the same way.
            if (lower.size() > 3 && endsWith(lower, "n't")) {
                split = end - 3;
            } else {
                for (const char* clitic : {"'s", "'re", "'ll", "'ve", "'m", "'d"}) {
                    const std::size_t n = std::string_view(clitic).size();
                    if (lower.size() > n && endsWith(lower, clitic)) {
                        split = end - n;
                        break;
                    }
                }
            }
            tokens.push_back({begin, split});
            if (split < end) tokens.push_back({split, end});
        }
        // The closing marks were collected from the outside in, so they are appended in reverse to
        // restore text order.
        tokens.insert(tokens.end(), trailing.rbegin(), trailing.rend());
    }
    return tokens;
}

}  // namespace

// A hidden Markov model whose states are tags, numbered in the order they are first met. The
// lexicon holds unknown-word classes such as "-ing-" beside real words. load fills everything, and
// the lookup and decoding methods are const.
struct EnglishWordClassTagger::Model {
    struct Emission {
        int tag = 0;
        float score = 0;  // log P(tag | word) − log P(tag)
    };

    // tags and tagIndex are inverses: tags[tagIndex[t]] is t.
    std::vector<std::string> tags;
    std::unordered_map<std::string, int> tagIndex;
    std::vector<float> transition;  // log P(next | previous), previous-major
    std::unordered_map<std::string, std::vector<Emission>> lexicon;
    int start = 0;

    // The proposed number is the current size of tags, so a new tag takes the next free index; for
    // a known tag emplace changes nothing and the existing number is returned.
    int indexOf(const std::string& tag) {
        const auto [found, inserted] = tagIndex.emplace(tag, static_cast<int>(tags.size()));
        if (inserted) tags.push_back(tag);
        return found->second;
    }

    // All three files are read before the transition table is sized, because each of them can add
    // tags. Returns null when a file cannot be opened, when no usable word or tag pair was found,
    // or when the tag "pp" is missing.
    static std::unique_ptr<Model> load(const std::filesystem::path& directory) {
        auto model = std::make_unique<Model>();
        std::string key;
        std::vector<std::pair<std::string, double>> values;
        std::vector<std::pair<std::string, std::vector<std::pair<int, double>>>> words;
        for (const char* name : {"words.yml", "unknown.yml"}) {
            std::ifstream file(directory / name);
            if (!file) return nullptr;
            for (std::string line; std::getline(file, line);) {
                if (!parseLine(line, key, values)) continue;
                std::vector<std::pair<int, double>> counts;
                for (const auto& [tag, count] : values) counts.emplace_back(model->indexOf(tag), count);
                words.emplace_back(key, std::move(counts));
            }
        }
        std::vector<std::tuple<int, int, double>> pairs;
        {
            std::ifstream file(directory / "tags.yml");
            if (!file) return nullptr;
            for (std::string line; std::getline(file, line);) {
                if (!parseLine(line, key, values)) continue;
                const int previous = model->indexOf(key);
                for (const auto& [tag, p] : values) pairs.emplace_back(previous, model->indexOf(tag), p);
            }
        }
        // "pp" is required because its row supplies the transitions into the first word of a text.
        if (words.empty() || pairs.empty() || !model->tagIndex.contains("pp")) return nullptr;
        const auto count = model->tags.size();
        model->start = model->tagIndex.at("pp");
        // Pairs absent from the file keep log(1e-7), about -16.1, instead of negative infinity:
        // they are costly but do not rule out a path.
        model->transition.assign(count * count, std::log(1e-7f));
        for (const auto& [previous, next, p] : pairs) {
            // Row is the previous tag, column the next: with 40 tags, previous 2 and next 5 use
            // index 85. A p of 0 or less has no logarithm and keeps the floor.
            if (p > 0) model->transition[static_cast<std::size_t>(previous) * count + static_cast<std::size_t>(next)] =
                static_cast<float>(std::log(p));
        }
        // Tag priors from the lexicon's counts.
        std::vector<double> total(count, 1.0);
        // Each tag's total starts at 1, so the grand total starts at the number of tags. The two
        // must stay in step for the priors to add up to 1, and the extra 1 keeps a tag without
        // lexicon counts from having a prior of 0.
        double all = static_cast<double>(count);
        for (const auto& [word, counts] : words) {
            for (const auto& [tag, n] : counts) {
                total[static_cast<std::size_t>(tag)] += n;
                all += n;
            }
        }
        // Rarely seen words may also take the open classes they were never
        // seen in (the corpus saw "dot" twice, both times as a verb).
        std::vector<int> open;
        for (const char* tag : {"nn", "vb", "vbp", "jj", "rb"}) {
            // Looks the tag up instead of calling indexOf, because a tag added now would lie
            // outside the transition table and the priors, which are already sized.
            if (const auto found = model->tagIndex.find(tag); found != model->tagIndex.end()) {
                open.push_back(found->second);
            }
        }
        // Runs after the priors are summed, so the small counts added here do not shift them.
        for (auto& [word, counts] : words) {
            double seen = 0;
            for (const auto& [tag, n] : counts) seen += n;
            // Keys starting with "-" or "*", among them the unknown-word classes, keep just the
            // tags the files give them.
            if (seen < 10 && !word.starts_with("-") && !word.starts_with("*")) {
                for (const int tag : open) {
                    if (std::none_of(counts.begin(), counts.end(), [&](const auto& c) { return c.first == tag; })) {
                        counts.emplace_back(tag, 0.2);
                        seen += 0.2;
                    }
                }
            }
            std::vector<Emission> emissions;
            const double smoothing = 0.5;
            // If an entry has only vb: 2 and all five open tags exist, four tags are added at 0.2.
            // Then seen is 2.8 and the denominator 2.8 + 0.5 × 5 = 5.3, which gives vb 2.5 / 5.3,
            // about 0.47, and each added tag 0.7 / 5.3, about 0.13.
            const double denominator = seen + smoothing * static_cast<double>(counts.size());
            for (const auto& [tag, n] : counts) {
                const double pTagGivenWord = (n + smoothing) / denominator;
                const double prior = total[static_cast<std::size_t>(tag)] / all;
                // By Bayes' rule this equals log P(word | tag) up to log P(word), which is the
                // same for all tags of a word and so does not affect which path wins.
                emissions.push_back({tag, static_cast<float>(std::log(pTagGivenWord) - std::log(prior))});
            }
            // A key that occurs again replaces the earlier entry, so unknown.yml wins over
            // words.yml.
            model->lexicon[word] = std::move(emissions);
        }
        return model;
    }

    /// The lexicon entry for a word: as written, in lower case, else its
    /// unknown-word class.
    const std::vector<Emission>& emissionsOf(const std::string& word) const {
        if (const auto found = lexicon.find(word); found != lexicon.end()) return found->second;
        const std::string lower = platform::text::lowercased(word);
        if (const auto found = lexicon.find(lower); found != lexicon.end()) return found->second;
        const auto cls = [&](const char* name) -> const std::vector<Emission>* {
            const auto found = lexicon.find(name);
            return found == lexicon.end() ? nullptr : &found->second;
        };
        const char* name = "-unknown-";
        // Bytes with the high bit set belong to non-ASCII UTF-8 characters and count as letters
        // here, so a word in another script is not taken for a symbol.
        const bool hasLetterOrDigit = std::any_of(word.begin(), word.end(), [](char c) {
            return isAsciiLetter(c) || isAsciiDigit(c) || (static_cast<unsigned char>(c) & 0x80) != 0;
        });
        if (isDigits(word)) {
            name = "*NUM*";
        } else if (isAsciiDigit(word[0])) {
            // Starts with a digit but is not a plain number, such as "22nd". The ordinal class is
            // used only if the lexicon has it.
            name = cls("*ORD*") ? "*ORD*" : "*NUM*";
        } else if (!hasLetterOrDigit) {
            name = "-sym-";
        } else if (isAsciiUpper(word[0]) && std::all_of(word.begin(), word.end(), [](char c) {
                       return isAsciiUpper(c) || c == '.' || c == '-';
                   })) {
            // This test precedes the hyphen and capital tests, which "X-RAY" or "NATO" would
            // otherwise meet.
            name = "-abr-";
        } else if (const auto hyphen = word.rfind('-');
                   hyphen != std::string::npos && hyphen > 0 && hyphen + 1 < word.size()) {
            // The part after the last hyphen decides: "well-known" is looked up as "known" and
            // takes the adjective class if jj is among that word's tags, including a jj that load
            // added to a rarely seen word.
            const auto tail = lexicon.find(platform::text::lowercased(word.substr(hyphen + 1)));
            const auto jj = tagIndex.find("jj");
            const bool adjective = tail != lexicon.end() && jj != tagIndex.end() &&
                                   std::any_of(tail->second.begin(), tail->second.end(),
                                               [&](const Emission& e) { return e.tag == jj->second; });
            name = adjective ? "-hyp-adj-" : "-hyp-";
        } else if (isAsciiUpper(word[0])) {
            // Capitalised words stop here, so the endings below are tested only on words without
            // an ASCII capital in front: "Blorping" is "-cap-", "blorping" is "-ing-".
            name = "-cap-";
        } else if (endsWith(lower, "ing")) {
            name = "-ing-";
        } else if (endsWith(lower, "s")) {
            name = "-s-";
        } else if (endsWith(lower, "tion")) {
            name = "-tion-";
        } else if (endsWith(lower, "ly")) {
            name = "-ly-";
        } else if (endsWith(lower, "ed")) {
            name = "-ed-";
        }
        // A class missing from the lexicon falls back to "-unknown-", and if that is missing too,
        // to an empty list that decode replaces.
        if (const auto* found = cls(name)) return *found;
        static const std::vector<Emission> none;
        const auto* unknown = cls("-unknown-");
        return unknown ? *unknown : none;
    }

    /// Viterbi over the tokens: the best tag of each.
    std::vector<int> decode(const std::vector<std::string>& words) const {
        const std::size_t count = tags.size();
        constexpr float impossible = -std::numeric_limits<float>::infinity();
        std::vector<std::vector<Emission>> states;
        states.reserve(words.size());
        for (const std::string& word : words) {
            const auto& emissions = emissionsOf(word);
            // A word without emissions becomes a noun with a neutral score, so every position has
            // at least one state and the path is never broken.
            states.push_back(emissions.empty() ? std::vector<Emission>{{tagIndex.at("nn"), 0}} : emissions);
        }
        // score[j][s] is the best log score of a path ending in state s of word j. back[j][s] is a
        // position in states[j - 1], not a tag number.
        std::vector<std::vector<float>> score(words.size());
        std::vector<std::vector<std::size_t>> back(words.size());
        for (std::size_t j = 0; j < words.size(); ++j) {
            score[j].assign(states[j].size(), impossible);
            back[j].assign(states[j].size(), 0);
            for (std::size_t s = 0; s < states[j].size(); ++s) {
                const auto tag = static_cast<std::size_t>(states[j][s].tag);
                if (j == 0) {
                    // The first word has no predecessor and is scored from the start tag's row.
                    score[j][s] = transition[static_cast<std::size_t>(start) * count + tag] + states[j][s].score;
                    continue;
                }
                for (std::size_t p = 0; p < states[j - 1].size(); ++p) {
                    const auto previous = static_cast<std::size_t>(states[j - 1][p].tag);
                    const float candidate = score[j - 1][p] + transition[previous * count + tag] + states[j][s].score;
                    // With previous scores -3 and -4, transitions -2 and -0.5 and an emission of
                    // 1, the candidates are -4 and -3.5, so the second predecessor is kept. On a
                    // tie the earlier one stays.
                    if (candidate > score[j][s]) {
                        score[j][s] = candidate;
                        back[j][s] = p;
                    }
                }
            }
        }
        std::vector<int> best(words.size());
        // Must come before score.back(), which needs at least one word.
        if (words.empty()) return best;
        std::size_t s = static_cast<std::size_t>(
            std::max_element(score.back().begin(), score.back().end()) - score.back().begin());
        // Follows the back pointers from the best final state to the first word. The condition
        // tests j before decrementing it, so the unsigned index ends cleanly at 0.
        for (std::size_t j = words.size(); j-- > 0;) {
            best[j] = states[j][s].tag;
            s = back[j][s];
        }
        return best;
    }
};

// Only stores the path; the files are read when model() is first called.
EnglishWordClassTagger::EnglishWordClassTagger(std::filesystem::path lexiconDirectory)
    : directory_(std::move(lexiconDirectory)) {}

// Defaulted here, below the definition of Model, where the type of the owned object is complete.
EnglishWordClassTagger::~EnglishWordClassTagger() = default;

std::shared_ptr<const EnglishWordClassTagger> EnglishWordClassTagger::shared() {
    // Initialised once even when several threads call at the same time, so all users of shared()
    // work with one loaded lexicon.
    static const auto instance = std::make_shared<const EnglishWordClassTagger>();
    return instance;
}

const EnglishWordClassTagger::Model* EnglishWordClassTagger::model() const {
    // Concurrent first callers wait until loading is done. A load that gives null is not tried
    // again, so the warning appears once per tagger and the null result stays.
    std::call_once(loaded_, [&] {
        model_ = Model::load(directory_);
        if (!model_) {
            logger().warning("English word-class lexicon not readable in " + directory_.string() +
                             " (install liblingua-en-tagger-perl): symbol names are left to the inverse normaliser");
        }
    });
    return model_.get();
}

// The first call may read the lexicon files, since the answer is only known after loading.
bool EnglishWordClassTagger::isAvailable() const { return model() != nullptr; }

std::vector<EnglishWordClassTagger::TaggedWord> EnglishWordClassTagger::tagWords(std::string_view text) const {
    const std::vector<Token> tokens = tokenize(text);
    std::vector<std::string> words;
    std::vector<std::string> lower;
    // Both spellings are kept: the model uses capitals to classify unknown words, while the number
    // and symbol rules compare in lower case.
    for (const Token& token : tokens) {
        words.emplace_back(text.substr(token.begin, token.end - token.begin));
        lower.push_back(platform::text::lowercased(words.back()));
    }
    const Model* hmm = model();
    // With a model, decode returns one tag index per token, which is what makes best[j] valid
    // below.
    const std::vector<int> best = hmm ? hmm->decode(words) : std::vector<int>();
    std::vector<TaggedWord> tagged;
    tagged.reserve(tokens.size());
    const std::string none;
    for (std::size_t j = 0; j < tokens.size(); ++j) {
        TaggedWord word{tokens[j].begin, tokens[j].end, hmm ? hmm->tags[static_cast<std::size_t>(best[j])] : "",
                        LexicalClass::other};
        // Tested before the tag's class, so "second" is a number even where the model tags it as a
        // noun.
        if (isNumberWord(lower[j])) {
            word.lexicalClass = LexicalClass::number;
        } else if (isSymbolName(lower[j]) &&
                   hasSymbolRole(lower[j], j > 0 ? lower[j - 1] : none, j + 1 < tokens.size() ? lower[j + 1] : none)) {
            // Neighbours are tokens, punctuation included: "percent" is a symbol in "five
            // percent", but in "five, percent" the token before it is the comma and the tag
            // decides.
            word.lexicalClass = LexicalClass::symbol;
        } else if (hmm) {
            word.lexicalClass = classOfTag(word.tag);
        }
        tagged.push_back(std::move(word));
    }
    return tagged;
}

// Tags the whole text on each call, because a word's class depends on its neighbours. To ask about
// several offsets in one text, calling tagWords once does the work a single time.
LexicalClass EnglishWordClassTagger::tag(std::string_view text, std::size_t byteOffset) const {
    for (const TaggedWord& word : tagWords(text)) {
        // The end is exclusive: in "five percent" offset 5 finds "percent", while offset 4, the
        // blank, and offset 12, past the end, give other.
        if (byteOffset >= word.begin && byteOffset < word.end) return word.lexicalClass;
    }
    return LexicalClass::other;
}

}  // namespace ostrelline
