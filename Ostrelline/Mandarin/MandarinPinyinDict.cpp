// The pinyin dictionary: the binary single-character and phrase files and their look-up maps.
#include "Ostrelline/Mandarin/MandarinPinyinDict.hpp"

#include <algorithm>

#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Decodes two length-prefixed binary formats into hash maps and keeps both maps in one dictionary
// object. The two parsers walk their bytes record by record, check a record's fixed part, and hand
// the rest to `readReadings`, whose return value is where the next record starts. Multi-byte
// numbers are little-endian and built from `byteAt`, whose cast keeps bytes from 0x80 up from
// turning negative. Lengths are checked before the bytes they cover are read, and the first fault
// ends the parse with a `LoadError`.
std::size_t byteAt(std::string_view data, std::size_t index) { return static_cast<unsigned char>(data[index]); }

/// Reads `count` readings from `q` on (each a length byte and UTF-8 text),
/// naming the faults after `section`; returns the position after them.
std::size_t readReadings(std::string_view data, std::size_t q, std::size_t count, const std::string& section,
                         std::vector<std::string>& readings) {
    const std::size_t size = data.size();
    readings.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (q >= size) throw MandarinPinyinDict::LoadError::truncated(section);
        const std::size_t length = byteAt(data, q);
        // `q` is below `size` here, so the subtraction cannot wrap. With `size` 14 and `q` 10,
        // three bytes follow the length byte: a length of 3 passes, 4 throws.
        if (length > size - q - 1) throw MandarinPinyinDict::LoadError::truncated(section + " payload");
        const std::string_view reading = data.substr(q + 1, length);
        if (!platform::text::isValidUTF8(reading)) throw MandarinPinyinDict::LoadError::truncated(section + " utf8");
        readings.emplace_back(reading);
        q += 1 + length;
    }
    return q;
}

}  // namespace

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    // Walks the member, since the parameter has been moved from. Lengths count graphemes, not
    // bytes; with no phrases the maximum stays 1.
    for (const auto& entry : phrases_) {
        maxPhraseCharCount_ =
            std::max(maxPhraseCharCount_, static_cast<int>(platform::text::graphemeCount(entry.first)));
    }
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view data) {
    Singles singles;
    const std::size_t size = data.size();
    for (std::size_t p = 0; p < size;) {
        if (size - p < 5) throw LoadError::truncated("singles");
        // The bytes 2D 4E 00 00 give 0x4E2D (中). `byteAt` returns `size_t`, so the shift by 24
        // does not run into the sign bit of an `int`.
        const auto codePoint = static_cast<uint32_t>(byteAt(data, p) | byteAt(data, p + 1) << 8 |
                                                     byteAt(data, p + 2) << 16 | byteAt(data, p + 3) << 24);
        std::vector<std::string> readings;
        p = readReadings(data, p + 5, byteAt(data, p + 4), "singles pinyin", readings);
        singles[codePoint] = std::move(readings);
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view data) {
    Phrases phrases;
    const std::size_t size = data.size();
    for (std::size_t p = 0; p < size;) {
        if (size - p < 3) throw LoadError::truncated("phrases");
        const std::size_t length = byteAt(data, p) | byteAt(data, p + 1) << 8;
        // The 3 covers the two length bytes and the count byte after the phrase, so the count read
        // below stays in range. With 9 bytes left, a phrase may take up to 6.
        if (length > size - p - 3) throw LoadError::truncated("phrases payload");
        const std::string_view phrase = data.substr(p + 2, length);
        if (!platform::text::isValidUTF8(phrase)) throw LoadError::truncated("phrases utf8");
        std::vector<std::string> readings;
        p = readReadings(data, p + 3 + length, byteAt(data, p + 2 + length), "phrases pinyin", readings);
        phrases[std::string(phrase)] = std::move(readings);
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    Singles singles = parseSingles(platform::files::readContents(singlesURL));
    Phrases phrases = parsePhrases(platform::files::readContents(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace ostrelline
