#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// Encodes a pinyin syllable into the phoneme notation of the Kokoro
/// Mandarin voices: a bopomofo initial, the final as a bopomofo letter or one
/// Han character standing for a compound final, ㄦ for erhua and the tone
/// digit ("zhi", 4 gives "ㄓ十4").
class MandarinBopomofoMap {
public:
    /// The 21 initials in the order they are tried as prefixes (two-letter ones first).
    static const std::vector<std::string>& initialSearchOrder();
    static const std::map<std::string, std::string, std::less<>>& initialMap();
    static const std::map<std::string, std::string, std::less<>>& finalMap();
    /// The 15 punctuation characters the Mandarin front end passes through.
    static const std::set<std::string, std::less<>>& allowedPunctuation();

    /// Nothing when the syllable cannot be encoded (an empty base, a final
    /// outside the table). Tones 1 to 5 add their digit, any other tone none.
    static std::optional<std::string> encode(std::string_view base, int tone, bool erhua);

    /// The spelling of the table's zero-initial syllables ("yi" → "i",
    /// "wu" → "u"); other bases unchanged.
    static std::string normalizePinyinForLookup(std::string_view base);
    /// The final i after z, c, s is ii, after zh, ch, sh, r iii.
    static std::string sibilantIFix(std::string_view initial, std::string_view final);
};

}  // namespace ostrelline
