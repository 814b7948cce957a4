// Removal of hesitation words, with the punctuation and capitals repaired around them.
#include "VelmoraCore/Corrections/FillerWordStripper.hpp"

#include <array>
#include <exception>
#include <string_view>

#include "platform/foundation/Precondition.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora {

namespace text = platform::text;

namespace {

constexpr std::array<std::string_view, 4> terminalMarks{".", "!", "?", "\u2026"};
constexpr std::array<std::string_view, 3> separatorMarks{",", ";", ":"};

bool isOneOf(std::string_view character, const auto& marks) {
    for (std::string_view mark : marks) {
        if (character == mark) return true;
    }
    return false;
}

/// A whitespace character: its first scalar has the White_Space property.
bool isWhitespaceCharacter(std::string_view character) {
    // Only the first scalar decides, so a line break stored as the pair "\r\n" counts as one
    // whitespace character.
    const std::u32string scalars = text::toUTF32(character);
    return !scalars.empty() && text::isWhitespaceOrNewline(scalars.front());
}

/// The last character (grapheme cluster) of `s`; empty for an empty string.
std::string_view lastCharacter(std::string_view s) {
    if (s.empty()) return {};
    const auto boundaries = text::graphemeBoundaries(s);
    // The boundaries include both 0 and the end of the text, so the last but one is where the last
    // character starts: "ab" gives 0, 1, 2 and the cut falls at 1.
    return s.substr(boundaries[boundaries.size() - 2]);
}

std::string_view dropLeadingWhitespace(std::string_view s) {
    const auto boundaries = text::graphemeBoundaries(s);
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        if (!isWhitespaceCharacter(s.substr(boundaries[i], boundaries[i + 1] - boundaries[i]))) break;
        start = boundaries[i + 1];
    }
    return s.substr(start);
}

/// Removes trailing characters while `shouldDrop(character)` holds.
template <typename Predicate>
void dropTrailing(std::string& s, Predicate shouldDrop) {
    while (!s.empty()) {
        const std::string_view last = lastCharacter(s);
        if (!shouldDrop(last)) break;
        // Cutting by the byte size of the whole character never splits a UTF-8 sequence. `last`
        // views `s`, so it is fetched again on each turn.
        s.resize(s.size() - last.size());
    }
}

/// Upper-cases the first character of `s` when it is lowercase (it changes
/// under upper-casing and not under lower-casing).
std::string capitalizingFirstCharacter(std::string_view s) {
    if (s.empty()) return {};
    const auto boundaries = text::graphemeBoundaries(s);
    const std::string_view first = s.substr(0, boundaries[1]);
    const std::string upper = text::uppercased(first);
    // Capitals and digits fail the first test because upper-casing leaves them alone. The second
    // keeps titlecase letters such as "ǅ", which change both ways.
    if (text::canonicallyEqual(upper, first) || !text::canonicallyEqual(text::lowercased(first), first)) {
        return std::string(s);
    }
    return upper + std::string(s.substr(first.size()));
}

/// The text without the match at [location, location + length), with the
/// punctuation, spacing and capitalisation around it repaired.
std::string removeMatch(std::string_view textValue, std::size_t location, std::size_t length,
                        std::string_view punctuation) {
    std::string prefix(textValue.substr(0, location));
    const std::string_view suffix = dropLeadingWhitespace(textValue.substr(location + length));
    const std::string trimmedPrefix = text::trimmingSpacesAndTabs(prefix);
    // True when the filler stood at the start of the text or right after a sentence end; what
    // follows then starts the sentence and needs the capital.
    const bool openedSentence = trimmedPrefix.empty() || isOneOf(lastCharacter(trimmedPrefix), terminalMarks);

    std::string terminal;
    // Separators that followed the filler vanish with it; only sentence-ending marks are
    // collected, in their order, so ",?" leaves "?".
    for (const auto& character : text::graphemes(punctuation)) {
        if (isOneOf(character, terminalMarks)) terminal += character;
    }

    // A mark after a filler that opened the sentence is dropped, as there are no words for it to
    // close: "Hello. Um. yes" becomes "Hello. Yes".
    if (terminal.empty() || openedSentence) {
        // Needed where the filler touched the mark before it: "well,um yes" becomes "well, yes".
        if (!suffix.empty() && !prefix.empty() && !isWhitespaceCharacter(lastCharacter(prefix))) {
            prefix.push_back(' ');
        }
        if (suffix.empty()) dropTrailing(prefix, isWhitespaceCharacter);
        // In mid-sentence the next word keeps its case.
        if (terminal.empty() && !openedSentence) return prefix + std::string(suffix);
    } else {
        prefix = trimmedPrefix;
        dropTrailing(prefix, [](std::string_view c) {
            return isOneOf(c, separatorMarks) || isWhitespaceCharacter(c);
        });
        prefix += terminal;
        if (!suffix.empty()) prefix.push_back(' ');
    }
    return prefix + capitalizingFirstCharacter(suffix);
}

}  // namespace

const std::vector<std::string>& FillerWordStripper::defaultFillers() {
    // The list is built once and lives until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> fillers{"uh", "uhh", "uhm", "um", "umm", "erm"};
    return fillers;
}

FillerWordStripper::FillerWordStripper(const std::vector<std::string>& fillers) {
    std::string alternatives;
    for (const auto& filler : fillers) {
        if (filler.empty()) continue;
        if (!alternatives.empty()) alternatives.push_back('|');
        // Escaping makes characters with a meaning in patterns match literally.
        alternatives += text::escapeRegexLiteral(filler);
    }
    // `regex_` stays empty, which `strip` takes as nothing to remove.
    if (alternatives.empty()) return;
    // A letter, number, apostrophe or hyphen on either side blocks a match, so "uh-huh" stays
    // whole. The lookahead also makes the order of alternatives harmless: in "uhh" the shorter
    // "uh" is rejected and "uhh" is tried. Group 1 takes the marks that follow, possibly none.
    const std::string pattern = "(?<![\\p{L}\\p{N}'\u2019-])(?:" + alternatives +
                                ")(?![\\p{L}\\p{N}'\u2019-])([,.;:!?\u2026]*)";
    try {
        regex_.emplace(pattern, platform::Regex::Options{.caseInsensitive = true});
    } catch (const std::exception& error) {
        VELMORA_FATAL(("VelmoraCore/FillerWordStripper: the filler pattern does not compile: " +
                       std::string(error.what()))
                          .c_str());
    }
}

FillerWordStripper::Result FillerWordStripper::strip(const std::string& input) const {
    Result result{input, 0};
    if (!regex_) return result;
    // Each pass walks the matches of the current text from the start; a
    // filler written in capitals is passed over, any other is removed and the
    // walk starts again on the new text.
    bool removed = true;
    while (removed) {
        removed = false;
        for (const auto& match : regex_->matches(result.text)) {
            const auto& whole = match.groups.at(0);
            const auto& marks = match.groups.at(1);
            const std::string_view matched = std::string_view(result.text).substr(whole.location, whole.length);
            const std::string_view punctuation =
                marks.found ? std::string_view(result.text).substr(marks.location, marks.length)
                            : std::string_view{};
            const auto characters = text::graphemes(matched);
            const std::size_t punctuationCount = text::graphemeCount(punctuation);
            std::string word;
            // Leaves the filler without its marks: "um," has three characters, one of them
            // punctuation, so `word` is "um".
            for (std::size_t i = 0; i + punctuationCount < characters.size(); ++i) word += characters[i];
            // "UM" equals its upper-cased form and stays, while "Um" differs and goes. A
            // one-character filler is removed even as a capital, since case cannot tell emphasis
            // from a sentence start there.
            if (characters.size() - std::min(punctuationCount, characters.size()) >= 2 &&
                text::canonicallyEqual(text::uppercased(word), word)) {
                continue;
            }
            result.text = removeMatch(result.text, whole.location, whole.length, punctuation);
            ++result.removedCount;
            removed = true;
            // The remaining matches hold offsets into the replaced text, so the walk must restart.
            // "Um, um yes" first becomes "Um yes", then "Yes", with a count of 2.
            break;
        }
    }
    return result;
}

}  // namespace velmora
