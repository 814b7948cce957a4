// Supertonic3 text encoding: the cleaning steps, the language tags and the character-id lookup.
#include "Ostrelline/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "Ostrelline/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

// Works on whole code points, which is why the caller converts to UTF-32 first. A flag is two code
// points of the last range, and both are dropped.
bool isDroppedSymbol(char32_t c) {
    return (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) ||
           (c >= 0x1F1E6 && c <= 0x1F1FF);
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> characterReplacements{{
    {"\u2013", "-"}, {"\u2011", "-"}, {"\u2014", "-"}, {"_", " "},
    {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"}, {"\u00B4", "'"}, {"`", "'"},
    {"[", " "}, {"]", " "}, {"|", " "}, {"/", " "}, {"#", " "}, {"\u2192", " "}, {"\u2190", " "},
}};

constexpr std::array<std::string_view, 5> removals{"\u2665", "\u2606", "\u2661", "\u00A9", "\\"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> phraseReplacements{{
    {"@", " at "}, {"e.g.,", "for example, "}, {"i.e.,", "that is, "}}};

constexpr std::array<std::string_view, 7> spacedPunctuation{" ,", " .", " !", " ?", " ;", " :", " '"};

// Each replacement is shorter than what it replaces, so repeating it until nothing is found must
// end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> doubledQuotes{
    {{"\"\"", "\""}, {"''", "'"}, {"``", "`"}}};

constexpr std::u32string_view closingMarks =
    U".!?;:,'\"\u201C\u201D\u2018\u2019)]}\u2026\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB";

}  // namespace

// The position in the list is the code point and the value there is the id, so the order of the
// JSON array must be kept; encode looks characters up by position.
std::vector<int64_t> Supertonic3UnicodeProcessor::decodeIndexer(std::string_view json) {
    const platform::json::Json root = platform::json::parse(json);
    std::vector<int64_t> indexer;
    for (long long id : platform::json::asIntArray(root, "unicode_indexer")) indexer.push_back(id);
    return indexer;
}

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view source, std::string_view lang) {
    // Compatibility decomposition comes first, so the tables below meet the decomposed form of the
    // text: a ligature is already separate letters and an accent is its own code point.
    std::u32string scalars = text::toUTF32(text::nfkd(source));
    std::erase_if(scalars, isDroppedSymbol);
    std::string cleaned = text::fromUTF32(scalars);
    for (const auto& [from, to] : characterReplacements) cleaned = text::replacingOccurrences(cleaned, from, to);
    for (std::string_view removed : removals) cleaned = text::replacingOccurrences(cleaned, removed, "");
    // The replacements bring their own spaces, and the white space step below evens them out: "a @
    // b" becomes "a  at  b" here and "a at b" there.
    for (const auto& [from, to] : phraseReplacements) cleaned = text::replacingOccurrences(cleaned, from, to);
    for (std::string_view spaced : spacedPunctuation)
        cleaned = text::replacingOccurrences(cleaned, spaced, spaced.substr(1));
    for (const auto& [doubled, single] : doubledQuotes)
        while (text::contains(cleaned, doubled)) cleaned = text::replacingOccurrences(cleaned, doubled, single);
    const platform::Regex whitespace("\\s+");
    // Trimming must come before the test of the last character, which would otherwise see a space
    // and add a full stop after it.
    cleaned = text::trimmingWhitespaceAndNewlines(whitespace.replacingMatches(cleaned, " "));
    if (!cleaned.empty()) {
        const std::u32string all = text::toUTF32(cleaned);
        // Text without a closing mark gets a full stop: "Hello" with "en" becomes
        // "<en>Hello.</en>". Empty text gets none and leaves just the two tags.
        if (closingMarks.find(all.back()) == std::u32string_view::npos) cleaned += ".";
    }
    const std::string tag(lang);
    return "<" + tag + ">" + cleaned + "</" + tag + ">";
}

std::size_t Supertonic3UnicodeProcessor::processedScalarCount(std::string_view source, std::string_view lang) {
    // The count includes the tags and any added full stop, 15 for "Hello" with "en". It is not cut
    // to the fixed width, so a caller can compare it with that width before encoding.
    return text::scalarCount(preprocess(source, lang));
}

std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<int64_t>& lengths,
                                                                                int64_t maxLen) {
    const int64_t width = std::max<int64_t>(maxLen, 0);
    std::vector<std::vector<std::vector<float>>> rows;
    rows.reserve(lengths.size());
    for (int64_t length : lengths) {
        std::vector<float> row(static_cast<std::size_t>(width), 0.0f);
        // The clamp keeps the fill inside the row for negative or too large lengths. A length of 2
        // and a width of 4 give 1 1 0 0.
        std::fill_n(row.begin(), std::clamp<int64_t>(length, 0, width), 1.0f);
        // The braces wrap the row in a list of one, giving the middle dimension of the batch, 1,
        // width layout.
        rows.push_back({std::move(row)});
    }
    return rows;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
    constexpr int64_t fixed = Supertonic3Constants::textTFixed;
    Encoded encoded;
    std::vector<int64_t> lengths;
    // Texts and languages are paired by position; whatever the longer list has beyond the shorter
    // one is ignored.
    const std::size_t count = std::min(texts.size(), languages.size());
    std::vector<std::u32string> processed;
    for (std::size_t i = 0; i < count; ++i) {
        // Checked before the language is written into the tags, and for all pairs before any ids
        // are looked up, so one unsupported language fails the whole batch.
        if (!Supertonic3Constants::isAvailableLanguage(languages[i]))
            throw Supertonic3Error::unsupportedLanguage(languages[i]);
        processed.push_back(text::toUTF32(preprocess(texts[i], languages[i])));
    }
    for (const std::u32string& scalars : processed) {
        // Text beyond the fixed width is cut off, the closing tag included, so chunks have to be
        // short enough beforehand.
        const int64_t length = std::min<int64_t>(static_cast<int64_t>(scalars.size()), fixed);
        std::vector<int64_t> row(fixed, 0);
        for (int64_t j = 0; j < length; ++j) {
            const auto value = static_cast<std::size_t>(scalars[static_cast<std::size_t>(j)]);
            // A code point past the end of the table gets -1, which keeps it apart from the 0 used
            // as padding. The position still counts as text in the mask.
            row[static_cast<std::size_t>(j)] = value < indexer_.size() ? indexer_[value] : -1;
        }
        encoded.ids.push_back(std::move(row));
        lengths.push_back(length);
    }
    encoded.mask = mask(lengths, fixed);
    return encoded;
}

}  // namespace ostrelline
