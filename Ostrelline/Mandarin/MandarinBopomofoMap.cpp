// Pinyin syllables to bopomofo with Han-character compound finals and tone digits.
#include "Ostrelline/Mandarin/MandarinBopomofoMap.hpp"

#include "platform/foundation/Text.hpp"

namespace ostrelline {

// Splits a pinyin syllable into initial and final, looks both up in fixed tables and joins the
// results into a phoneme string. encode drives this: it respells zero-initial syllables, takes the
// first matching initial as a prefix, bends the rest into a key of the final table, then appends
// the erhua letter and the tone digit. The tables are function-local statics, built on first use
// and only read afterwards. The punctuation set takes no part in encode; the lexicon check and the
// segmenter read it.
const std::vector<std::string>& MandarinBopomofoMap::initialSearchOrder() {
    static const std::vector<std::string> order = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                   "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
    return order;
}

// Every initial in the search order needs an entry here, because encode reads this table with
// at(), which throws on a missing key.
const std::map<std::string, std::string, std::less<>>& MandarinBopomofoMap::initialMap() {
    static const std::map<std::string, std::string, std::less<>> map = {
        {"b", "\u3105"},  {"p", "\u3106"},  {"m", "\u3107"},  {"f", "\u3108"}, {"d", "\u3109"}, {"t", "\u310A"},
        {"n", "\u310B"},  {"l", "\u310C"},  {"g", "\u310D"},  {"k", "\u310E"}, {"h", "\u310F"}, {"j", "\u3110"},
        {"q", "\u3111"},  {"x", "\u3112"},  {"zh", "\u3113"}, {"ch", "\u3114"}, {"sh", "\u3115"}, {"r", "\u3116"},
        {"z", "\u3117"},  {"c", "\u3118"},  {"s", "\u3119"},
    };
    return map;
}

// Keys are the full finals, so the short spellings "ui", "un" and "iu" are absent and encode has
// to expand them first.
const std::map<std::string, std::string, std::less<>>& MandarinBopomofoMap::finalMap() {
    static const std::map<std::string, std::string, std::less<>> map = {
        {"a", "\u311A"},    {"o", "\u311B"},    {"e", "\u311C"},    {"ie", "\u311D"},   {"ai", "\u311E"},
        {"ei", "\u311F"},   {"ao", "\u3120"},   {"ou", "\u3121"},   {"an", "\u3122"},   {"en", "\u3123"},
        {"ang", "\u3124"},  {"eng", "\u3125"},  {"er", "\u3126"},   {"i", "\u3127"},    {"u", "\u3128"},
        {"v", "\u3129"},    {"ii", "\u312D"},   {"iii", "\u5341"},  {"ve", "\u6708"},   {"ia", "\u538B"},
        {"ian", "\u8A00"},  {"iang", "\u9633"}, {"iao", "\u8981"},  {"in", "\u9634"},   {"ing", "\u5E94"},
        {"iong", "\u7528"}, {"iou", "\u53C8"},  {"ong", "\u4E2D"},  {"ua", "\u7A75"},   {"uai", "\u5916"},
        {"uan", "\u4E07"},  {"uang", "\u738B"}, {"uei", "\u4E3A"},  {"uen", "\u6587"},  {"ueng", "\u74EE"},
        {"uo", "\u6211"},   {"van", "\u5143"},  {"vn", "\u4E91"},
    };
    return map;
}

const std::set<std::string, std::less<>>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::set<std::string, std::less<>> set = {
        ";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026", "\"", "(", ")", "\u201C", "\u201D", " ",
    };
    return set;
}

// Only a whole syllable is respelled, never a prefix. None of the results starts with an initial
// from the search order, so encode treats them as bare finals.
std::string MandarinBopomofoMap::normalizePinyinForLookup(std::string_view base) {
    static const std::map<std::string, std::string, std::less<>> respelled = {
        {"yi", "i"},     {"ya", "ia"},     {"ye", "ie"},     {"yao", "iao"},  {"you", "iou"},  {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"yong", "iong"}, {"wu", "u"},     {"wa", "ua"},    {"wo", "uo"},
        {"wai", "uai"},  {"wei", "uei"},   {"wan", "uan"},   {"ying", "ing"}, {"wen", "uen"},  {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},     {"yue", "ve"},    {"yuan", "van"}, {"yun", "vn"},
    };
    const auto found = respelled.find(base);
    return found == respelled.end() ? std::string(base) : found->second;
}

std::string MandarinBopomofoMap::sibilantIFix(std::string_view initial, std::string_view final) {
    if (final != "i") return std::string(final);
    if (initial == "z" || initial == "c" || initial == "s") return "ii";
    if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") return "iii";
    return "i";
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view base, int tone, bool erhua) {
    if (base.empty()) return std::nullopt;
    const std::string spelled = normalizePinyinForLookup(base);
    std::string initial;
    // The first hit wins, so the two-letter initials must come first: "zhang" tried against "z"
    // would leave "hang", which is no final.
    for (const std::string& candidate : initialSearchOrder()) {
        if (platform::text::startsWith(spelled, candidate)) {
            initial = candidate;
            break;
        }
    }
    std::string final = sibilantIFix(initial, std::string_view(spelled).substr(initial.size()));
    // This must run before the expansion below: "jun" becomes j + "vn" here, while "un" would
    // otherwise turn into "uen". Likewise "xue" gives x + "ve".
    if ((initial == "j" || initial == "q" || initial == "x") && !final.empty() && final[0] == 'u') final[0] = 'v';
    if (!initial.empty()) {
        // Short spellings exist only after an initial: "gui" is looked up as g + "uei", "liu" as l
        // + "iou".
        if (final == "ui") final = "uei";
        else if (final == "un") final = "uen";
        else if (final == "iu") final = "iou";
    }
    std::string out;
    if (!initial.empty()) out += initialMap().at(initial);
    if (!final.empty()) {
        const auto found = finalMap().find(final);
        if (found == finalMap().end()) return std::nullopt;
        out += found->second;
    }
    if (erhua) out += finalMap().at("er");
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace ostrelline
