// The catalogue of polyphonic characters and their bopomofo labels.
#include "Ostrelline/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

// Parses a text of character and label lines into a numbered label list and, for each character,
// the indexes of its labels. The constructor works in two passes: it first collects and checks the
// lines, then sorts the distinct labels and resolves each line against them, because an index is
// known only once all labels have been seen. A malformed line throws before any index is built.
// The look-ups then go from a character to candidate indexes and from an index to a label, as
// written or with its tone as a digit.
MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view source) {
    // Labels are told apart by their scalars, so the text must decode.
    if (!text::isValidUTF8(source)) throw LoadError::malformed("text is not UTF-8");
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t lineStart = 0;
    // Running to `i == source.size()` makes the end of the text close the last line, so it needs
    // no newline. A "\r\n" pair yields an extra empty line, which is skipped.
    for (std::size_t i = 0; i <= source.size(); ++i) {
        if (i < source.size() && source[i] != '\r' && source[i] != '\n') continue;
        const std::string line = text::trimmingSpacesAndTabs(source.substr(lineStart, i - lineStart));
        lineStart = i + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t separator = line.find_first_of(" \t");
        if (separator == std::string::npos) {
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
        }
        const std::string character = line.substr(0, separator);
        if (text::graphemeCount(character) != 1) {
            throw LoadError::malformed("expected single hanzi in column 1, got '" + character + "'");
        }
        // The label is all that follows the first space or tab, so a wider gap between the columns
        // is trimmed away.
        const std::string label = text::trimmingSpacesAndTabs(line.substr(separator + 1));
        if (label.empty()) throw LoadError::malformed("empty bopomofo for '" + character + "'");
        lines.emplace_back(character, label);
    }
    // The set drops repeated labels and orders the rest by code point. Label indexes come from
    // this order, not from the line order, so adding or removing a distinct label can shift the
    // indexes of those sorted after it.
    std::set<std::u32string> distinct;
    for (const auto& line : lines) distinct.insert(text::toUTF32(line.second));
    std::map<std::string, std::size_t> labelIndex;
    for (const std::u32string& label : distinct) {
        labelIndex[text::fromUTF32(label)] = labels_.size();
        labels_.push_back(text::fromUTF32(label));
    }
    for (const auto& [character, label] : lines) {
        // `emplace` succeeds only for a character's first line, which keeps `charIndex_` in step
        // with the positions in `chars_`.
        if (charIndex_.emplace(character, chars_.size()).second) chars_.push_back(character);
        std::vector<std::size_t>& candidates = candidatesByChar_[character];
        const std::size_t index = labelIndex.at(label);
        // Repeated lines add nothing. If a character's lines carry labels with indexes 5, 2 and 5,
        // its candidates are 5, 2.
        if (std::find(candidates.begin(), candidates.end(), index) == candidates.end()) candidates.push_back(index);
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    return MandarinPolyphoneCatalog(platform::files::readUTF8Text(fileURL));
}

// Returns null for a character not in the catalogue. The pointer refers into the catalogue's own
// map, so it must not outlive the catalogue.
const std::vector<std::size_t>* MandarinPolyphoneCatalog::candidates(const std::string& character) const {
    const auto found = candidatesByChar_.find(character);
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::size_t labelIndex) const {
    if (labelIndex >= labels_.size()) return std::nullopt;
    return labels_[labelIndex];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::size_t labelIndex) const {
    const auto label = bopomofo(labelIndex);
    if (!label) return std::nullopt;
    return toneDigitForm(*label);
}

// Splits off the last grapheme and swaps a known mark for its digit, so "ㄇㄚˇ" becomes "ㄇㄚ3". An
// empty label stays empty; returning early also ensures that the second to last boundary exists.
std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) return {};
    const std::vector<std::size_t> bounds = text::graphemeBoundaries(label);
    const std::size_t lastStart = bounds[bounds.size() - 2];
    const std::string_view last = label.substr(lastStart);
    const std::string_view head = label.substr(0, lastStart);
    if (last == "\u02CA") return std::string(head) + "2";
    if (last == "\u02C7") return std::string(head) + "3";
    if (last == "\u02CB") return std::string(head) + "4";
    if (last == "\u02D9") return std::string(head) + "5";
    // The last character is not one of the four marks, so it belongs to the syllable and the whole
    // label is kept: "ㄇㄚ" becomes "ㄇㄚ1".
    return std::string(label) + "1";
}

}  // namespace ostrelline
