// Cutting phoneme strings into trimmed pieces of bounded length at white space or punctuation.
#include "Ostrelline/TextFrontEnd/PhonemeChunker.hpp"

#include <algorithm>

#include "platform/foundation/Text.hpp"

namespace text = platform::text;

namespace ostrelline::PhonemeChunker {

namespace {

// Splits a phoneme string into pieces by walking over its characters with a window of the maximum
// length. Each window is cut after its last boundary character, or at full length if it has none,
// and the next window starts at the following non-blank character. Lengths count grapheme
// clusters, not bytes.
bool isWhitespaceCharacter(const std::string& character) {
    const std::u32string scalars = text::toUTF32(character);
    return !scalars.empty() && text::isWhitespaceOrNewline(scalars.front());
}

void appendChunk(const std::vector<std::string>& characters, std::size_t begin, std::size_t end,
                 std::vector<std::string>& chunks) {
    std::string run;
    for (std::size_t i = begin; i < end; ++i) run += characters[i];
    std::string trimmed = text::trimmingWhitespaceAndNewlines(run);
    // A run of white space alone adds no piece.
    if (!trimmed.empty()) chunks.push_back(std::move(trimmed));
}

}  // namespace

const std::set<std::string>& defaultBoundaryPunctuation() {
    static const std::set<std::string> marks = {",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return marks;
}

std::vector<std::string> chunk(std::string_view input, int maxLength, const std::set<std::string>& boundaryPunctuation) {
    const std::vector<std::string> characters = text::graphemes(input);
    const std::size_t n = characters.size();
    // A limit of zero would keep the loop below from advancing, and a negative one would become
    // huge when made unsigned.
    const auto limitLength = static_cast<std::size_t>(std::max(maxLength, 1));
    std::vector<std::string> chunks;
    if (n == 0) return chunks;
    if (n <= limitLength) {
        appendChunk(characters, 0, n, chunks);
        return chunks;
    }
    // Boundary marks compare by canonical equivalence.
    std::set<std::string> boundaries;
    // Normalising both sides lets the Greek question mark U+037E, for example, match ";".
    for (const auto& mark : boundaryPunctuation) boundaries.insert(text::nfc(mark));
    const auto isBoundary = [&](const std::string& character) {
        return isWhitespaceCharacter(character) || boundaries.count(text::nfc(character)) > 0;
    };
    std::size_t start = 0;
    while (start < n && isWhitespaceCharacter(characters[start])) ++start;
    while (n - start > limitLength) {
        const std::size_t limit = start + limitLength;
        std::size_t end = limit;
        // Searches backwards so that the piece is as long as possible, and the boundary mark stays
        // with it. With a limit of 5, "ab cdef" is cut after the blank at index 2, giving "ab" and
        // "cdef".
        for (std::size_t k = limit - 1; k > start; --k) {
            if (isBoundary(characters[k])) {
                end = k + 1;
                break;
            }
        }
        appendChunk(characters, start, end, chunks);
        start = end;
        while (start < n && isWhitespaceCharacter(characters[start])) ++start;
    }
    if (start < n) appendChunk(characters, start, n, chunks);
    return chunks;
}

}  // namespace ostrelline::PhonemeChunker
