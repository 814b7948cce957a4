// The Supertonic3 text chunker: paragraphs, sentences, comma parts and words packed up to a character limit.
#include "Ostrelline/TTS/Supertonic3/Supertonic3TextChunker.hpp"

#include <array>
#include <cstdint>

#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline::Supertonic3TextChunker {

namespace text = platform::text;

namespace {

constexpr std::array<std::string_view, 21> abbreviations{
    "Dr.", "Mr.", "Mrs.", "Ms.", "Prof.", "Sr.", "Jr.", "St.", "Ave.", "Rd.", "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

// All limits are measured with this, so an accented letter or a joined emoji counts as one
// character however many bytes it takes.
std::size_t length(std::string_view s) { return text::graphemeCount(s); }

void appendTrimmed(const std::string& current, std::vector<std::string>& chunks) {
    // Blank text adds nothing, so pack can call this at its end without testing whether anything
    // is pending.
    std::string trimmed = text::trimmingWhitespaceAndNewlines(current);
    if (!trimmed.empty()) chunks.push_back(std::move(trimmed));
}

/// Joins pieces with `separator` while the result stays within the limit;
/// `oversized` takes a piece longer than the limit itself.
template <typename Oversized>
void pack(const std::vector<std::string>& pieces, std::size_t maxLen, std::string_view separator,
          std::vector<std::string>& chunks, Oversized oversized) {
    std::string current;
    for (const std::string& raw : pieces) {
        const std::string piece = text::trimmingWhitespaceAndNewlines(raw);
        if (piece.empty()) continue;
        const std::size_t pieceLength = length(piece);
        if (pieceLength > maxLen) {
            // The pending text goes out before the oversized piece is cut up, which keeps the
            // chunks in text order. The next piece then starts a new chunk and is not joined to
            // the last part of the oversized one.
            appendTrimmed(current, chunks);
            current.clear();
            oversized(piece);
            continue;
        }
        // The separator counts towards the limit: with a limit of 10 and a one-character
        // separator, 6 and 3 characters are joined to exactly 10, while 7 and 3 would make 11 and
        // start a new chunk.
        if (!current.empty() && length(current) + pieceLength + length(separator) > maxLen) {
            chunks.push_back(current);
            current.clear();
        }
        current = current.empty() ? piece : current + std::string(separator) + piece;
    }
    appendTrimmed(current, chunks);
}

void packWords(const std::string& piece, std::size_t maxLen, std::vector<std::string>& chunks) {
    // The last level: there is nothing finer to cut at, so an oversized word is passed through,
    // and this ends the descent from sentences to comma parts to words.
    pack(text::splitWhitespace(piece), maxLen, " ", chunks, [&](const std::string& word) { chunks.push_back(word); });
}

void packCommas(const std::string& piece, std::size_t maxLen, std::vector<std::string>& chunks) {
    // Splitting takes the commas away, and the separator puts one back between parts that share a
    // chunk.
    pack(text::split(piece, ","), maxLen, ", ", chunks,
         [&](const std::string& part) { packWords(part, maxLen, chunks); });
}

void packSentences(const std::string& paragraph, std::size_t maxLen, std::vector<std::string>& chunks) {
    pack(splitSentences(paragraph), maxLen, " ", chunks,
         [&](const std::string& sentence) { packCommas(sentence, maxLen, chunks); });
}

}  // namespace

std::vector<std::string> splitParagraphs(std::string_view source) {
    static const platform::Regex paragraphBreak("\\n\\s*\\n");
    std::vector<std::string> pieces;
    std::size_t previous = 0;
    for (const auto& match : paragraphBreak.matches(source)) {
        const auto& whole = match.groups[0];
        // The break itself belongs to no piece. Match positions are used directly as offsets into
        // the source, so the pieces are cut from the original text.
        pieces.emplace_back(source.substr(previous, whole.location - previous));
        previous = whole.location + whole.length;
    }
    if (previous < source.size()) pieces.emplace_back(source.substr(previous));
    // Reached only for an empty source, so the result always has at least one piece.
    if (pieces.empty()) pieces.emplace_back(source);
    return pieces;
}

std::vector<std::string> splitSentences(std::string_view source) {
    static const platform::Regex sentenceEnd("([.!?])\\s+");
    std::vector<std::string> sentences;
    std::size_t start = 0;
    for (const auto& match : sentenceEnd.matches(source)) {
        const auto& whole = match.groups[0];
        const auto& mark = match.groups[1];
        // The text since the last accepted cut, ending in the mark but without the white space
        // after it, so that it can be compared with the abbreviations.
        const std::string candidate = text::trimmingWhitespace(source.substr(start, whole.location - start)) +
                                      std::string(source.substr(mark.location, mark.length));
        bool abbreviation = false;
        for (std::string_view entry : abbreviations) abbreviation = abbreviation || text::endsWith(candidate, entry);
        // The start stays where it is, so the text runs on to the next mark: "See Dr. Smith. Go
        // on." gives "See Dr. Smith. " and "Go on.". A sentence that really ends in "etc." is
        // joined to the next one too.
        if (abbreviation) continue;
        const std::size_t end = whole.location + whole.length;
        // Pieces are cut end to end, so put together they give the source again.
        sentences.emplace_back(source.substr(start, end - start));
        start = end;
    }
    if (start < source.size()) sentences.emplace_back(source.substr(start));
    if (sentences.empty()) sentences.emplace_back(source);
    return sentences;
}

std::vector<std::string> chunk(std::string_view source, int maxLen) {
    std::vector<std::string> chunks;
    if (text::trimmingWhitespaceAndNewlines(source).empty()) return chunks;
    // A negative limit counts as 0. Every piece is then oversized, and the text falls apart into
    // one chunk per word.
    const std::size_t limit = maxLen < 0 ? 0 : static_cast<std::size_t>(maxLen);
    for (const std::string& raw : splitParagraphs(text::trimmingWhitespaceAndNewlines(source))) {
        const std::string paragraph = text::trimmingWhitespaceAndNewlines(raw);
        if (paragraph.empty()) continue;
        if (length(paragraph) > limit) {
            packSentences(paragraph, limit, chunks);
        } else {
            // A paragraph that fits is a chunk of its own and keeps its inner line breaks; it is
            // not joined to a neighbour even when both would fit.
            chunks.push_back(paragraph);
        }
    }
    return chunks;
}

}  // namespace ostrelline::Supertonic3TextChunker
