// SSML processing: tags replaced by their text, with word-indexed phonetic overrides.
#include "Ostrelline/TextFrontEnd/SSMLProcessor.hpp"

#include <algorithm>

#include "Ostrelline/TextFrontEnd/SSMLTagParser.hpp"
#include "Ostrelline/TextFrontEnd/SayAsInterpreter.hpp"
#include "platform/foundation/Text.hpp"

namespace text = platform::text;

namespace ostrelline {

// Turns text holding phoneme, sub and say-as tags into plain text with a list of phonetic
// overrides. The tags come from SSMLTagParser, and each is replaced in a copy of the input,
// working from the back of the text to the front. A phoneme tag leaves its content in the text and
// has its pronunciation noted with a byte offset; sub gives its alias, and say-as goes through
// SayAsInterpreter. Once the text is final, the offsets become word indexes by counting runs of
// word characters.
const std::vector<std::string>& phoneticApostropheCharacters() {
    static const std::vector<std::string> characters = {"'", "\u02BC", "\u201B", "\u2035", "\u2032"};
    return characters;
}

bool isEmoji(std::string_view character) {
    for (const char32_t scalar : text::toUTF32(character)) {
        if (text::hasEmojiProperty(scalar)) return true;
    }
    return false;
}

namespace SSMLProcessor {

namespace {

// The first scalar alone decides for letters and numbers, so a letter followed by combining marks
// still counts; an apostrophe has to match as a whole cluster.
bool isWordCharacter(const std::string& character) {
    const std::u32string scalars = text::toUTF32(character);
    if (scalars.empty()) return false;
    if (text::isLetter(scalars.front()) || text::hasNumericType(scalars.front())) return true;
    const auto& apostrophes = phoneticApostropheCharacters();
    if (std::find(apostrophes.begin(), apostrophes.end(), character) != apostrophes.end()) return true;
    return isEmoji(character);
}

/// A phoneme tag's override with the byte offset of its content in the text
/// as it stands while the tags are replaced.
struct PendingOverride {
    TtsPhoneticOverride value;
    std::size_t contentOffset = 0;
};

}  // namespace

int countWordsBeforeIndex(std::string_view s, std::size_t index) {
    int count = 0;
    bool inWord = false;
    // The index is clamped, so one past the end counts over the whole text.
    for (const std::string& character : text::graphemes(s.substr(0, std::min(index, s.size())))) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    // A word still open at the index is left out: in "ab cd", index 2 gives 0, while 3 and 4 both
    // give 1.
    return count;
}

std::vector<std::string> tokenizePhonemes(std::string_view ph) {
    const std::string trimmed = text::trimmingWhitespace(ph);
    if (!text::contains(trimmed, " ")) return {trimmed};
    std::vector<std::string> tokens;
    for (auto& piece : text::split(trimmed, " ")) {
        if (!piece.empty()) tokens.push_back(std::move(piece));
    }
    return tokens;
}

SSMLProcessingResult process(std::string_view input) {
    // All tag patterns begin with '<', so text without one can skip the parsing.
    if (input.find('<') == std::string_view::npos) return {std::string(input), {}};
    std::string output(input);
    std::vector<PendingOverride> pending;
    // Tags come last first, so every range still to be replaced lies before
    // what has been replaced already; an override's content offset moves by
    // the change in length of each earlier tag replaced after it.
    std::size_t limit = input.size();
    for (const SSMLParsedTag& tag : SSMLTagParser::parse(input)) {
        if (tag.end > limit) continue;  // overlaps a tag already replaced
        limit = tag.start;
        std::string replacement;
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            replacement = phoneme->content;
            TtsPhoneticOverride override;
            override.tokens = tokenizePhonemes(phoneme->ph);
            // Taken from the untrimmed value, so blanks become scalar tokens too, unlike in
            // `tokens`.
            for (const char32_t scalar : text::toUTF32(phoneme->ph)) {
                override.scalarTokens.push_back(text::fromUTF32(std::u32string(1, scalar)));
            }
            override.raw = phoneme->ph;
            override.word = text::trimmingWhitespace(phoneme->content);
            // The replacement goes in at the tag's start, so that is where the content will begin.
            pending.push_back({std::move(override), tag.start});
        } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            replacement = sub->alias;
        } else {
            const auto& sayAs = std::get<SSMLParsedTag::SayAs>(tag.type);
            replacement = SayAsInterpreter::interpret(sayAs.content, sayAs.interpretAs, sayAs.format);
        }
        const std::size_t removed = tag.end - tag.start;
        output.replace(tag.start, removed, replacement);
        for (PendingOverride& later : pending) {
            // With a 24-byte sub tag at 2 replaced by "bee", an override at 27 moves to 27 - 24 +
            // 3 = 6. The entry just pushed for this same tag sits exactly at tag.start and must
            // not move, hence the strict comparison.
            if (later.contentOffset > tag.start) later.contentOffset = later.contentOffset - removed + replacement.size();
        }
    }
    std::vector<TtsPhoneticOverride> overrides;
    overrides.reserve(pending.size());
    for (PendingOverride& item : pending) {
        // Counting has to wait until all replacements are done, because an alias or a spoken form
        // can hold more or fewer words than its tag.
        item.value.wordIndex = countWordsBeforeIndex(output, item.contentOffset);
        overrides.push_back(std::move(item.value));
    }
    // The pending list runs from the last tag to the first, so this restores text order; overrides
    // with equal word indexes stay in the pending order, later tag first.
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return {std::move(output), std::move(overrides)};
}

}  // namespace SSMLProcessor

}  // namespace ostrelline
