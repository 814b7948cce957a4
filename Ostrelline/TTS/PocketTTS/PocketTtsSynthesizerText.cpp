// PocketTTS request text: cutting it into chunks within the token budget, normalising each chunk, embedding its tokens.
#include <algorithm>
#include <set>

#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

using Chunk = PocketTtsSynthesizer::TextChunk;

// Entries are lowercase and carry no period, because periodEndsSentence lowercases the word before
// a period and looks it up without that period. "Dr." is found as "dr"; an entry written "Dr"
// would never match.
const std::set<std::string>& abbreviations() {
    static const std::set<std::string> set{"dr",   "mr",   "mrs",    "ms",  "prof", "sr",  "jr",  "st",  "vs",
                                           "etc",  "inc",  "ltd",    "co",  "corp", "dept", "univ", "govt", "approx",
                                           "avg",  "est",  "gen",    "gov", "hon",  "sgt", "cpl", "pvt", "capt",
                                           "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
    return set;
}

// This set replaces the other one for French text rather than adding to it, so "Mrs." ends a
// sentence there. The single-letter entries matter for lowercase uses such as "p. 12", because the
// initial rule in periodEndsSentence accepts only uppercase letters.
const std::set<std::string>& frenchAbbreviations() {
    static const std::set<std::string> set{"m",    "mm",  "mme",  "mmes", "mlle", "mlles", "mtre", "mtres", "dr", "drs",
                                           "pr",   "prs", "me",   "mes",  "st",   "ste",   "sts",  "stes",  "etc", "cf",
                                           "ibid", "op",  "cit",  "ndlr", "nb",   "p",     "pp",   "vol",   "chap", "tome",
                                           "fig",  "av",  "bd",   "bld",  "rte",  "no",    "nos"};
    return set;
}

/// Character classes of a whole character, taken from its first scalar.
char32_t leadScalar(const std::string& character) {
    // One character can hold several scalars. An "e" followed by a combining accent is judged by
    // the "e", so it still counts as a letter.
    const std::u32string scalars = text::toUTF32(character);
    // An empty string has no front() to read, so it is classed as U+0000 instead.
    return scalars.empty() ? U'\0' : scalars.front();
}
bool isLetter(const std::string& character) { return text::isLetter(leadScalar(character)); }
bool isNumber(const std::string& character) { return text::hasNumericType(leadScalar(character)); }
bool isUppercase(const std::string& character) { return text::isUppercase(leadScalar(character)); }

/// The pieces between blanks (U+0020), empty ones dropped.
std::vector<std::string> blankSeparated(const std::string& value) {
    // Callers that join these pieces again with one blank also collapse runs of blanks: "a  b"
    // becomes "a b". A tab or newline does not separate pieces and stays inside its word.
    std::vector<std::string> pieces;
    for (std::string& piece : text::split(value, " "))
        if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

// The budget checks of the chunking code all go through here. They encode the joined text afresh
// instead of adding up the counts of its parts, because a tokenizer may cut the text differently
// once the parts stand together.
int tokenCount(const SentencePieceTokenizer& tokenizer, const std::string& value) {
    return value.empty() ? 0 : static_cast<int>(tokenizer.encode(value).size());
}

std::string typographic(std::string value, PocketTtsLanguage language) {
    // Straight quotes are the form the later steps see. None of the replacements produces a
    // character that is itself searched for, so running this once on the whole text and again on
    // each chunk changes nothing the second time.
    static const std::pair<const char*, const char*> common[] = {
        {"\u2018", "'"}, {"\u2019", "'"}, {"\u201C", "\""}, {"\u201D", "\""}};
    // The no-break spaces have to become U+0020 before splitting, since the word walk and the word
    // count recognise no other blank. In other languages these four characters are left as they
    // are.
    static const std::pair<const char*, const char*> french[] = {
        {"\u00AB", "\""}, {"\u00BB", "\""}, {"\u00A0", " "}, {"\u202F", " "}};
    for (const auto& [from, to] : common) value = text::replacingOccurrences(value, from, to);
    if (language == PocketTtsLanguage::french24L)
        for (const auto& [from, to] : french) value = text::replacingOccurrences(value, from, to);
    return value;
}

/// Whether a character is one that trimming spaces and tabs removes.
bool isSpaceOrTab(const std::string& character) { return text::trimmingSpacesAndTabs(character).empty(); }

/// Whether the period at `index` closes a sentence. The piece it ends begins
/// at `contentStart` once trimmed of leading spaces and tabs. Only the word
/// before the period is looked at (and no more of it than the longest
/// abbreviation), so a run of periods that end nothing is walked once.
bool periodEndsSentence(const std::vector<std::string>& characters, std::size_t contentStart, std::size_t index,
                        const std::set<std::string>& abbreviationSet, std::size_t longestAbbreviation) {
    // A number right after the period makes it a decimal point or part of a longer number, so
    // "3.5" stays whole. The bounds test comes first because the period may be the last character.
    if (index + 1 < characters.size() && isNumber(characters[index + 1])) return false;
    // The last word: blanks before the period are skipped, the word runs back to a blank or the piece's start.
    std::size_t end = index;
    while (end > contentStart && characters[end - 1] == " ") --end;
    // The word is characters[begin, end). Both walks stop at contentStart, so a word of the
    // previous piece is never taken for this one's.
    std::size_t begin = end;
    while (begin > contentStart && characters[begin - 1] != " ") {
        // A word already longer than the longest entry cannot be an abbreviation or a single
        // initial, so the answer is known without walking to its start. With a limit of 6, the
        // walk gives up after 7 characters if the word goes on.
        if (end - begin > longestAbbreviation) return true;
        --begin;
    }
    std::string lastWord;
    for (std::size_t k = begin; k < end; ++k) lastWord += characters[k];
    // A period with nothing before it in its piece gives an empty word, which is in neither set
    // and no initial either, so it ends the piece.
    if (abbreviationSet.count(text::lowercased(lastWord))) return false;
    // One uppercase letter is taken for an initial: "J. Smith" is not cut after the "J.".
    return !(end - begin == 1 && isUppercase(characters[begin]));
}

// The length is counted in whole characters, not bytes, because periodEndsSentence compares it
// with a distance in its character vector. The result is 6 for the English set ("approx") and 5
// for the French one ("mlles").
std::size_t longestEntry(const std::set<std::string>& set) {
    std::size_t longest = 0;
    for (const std::string& entry : set) longest = std::max(longest, text::graphemes(entry).size());
    return longest;
}

// A piece of nothing but spaces and tabs disappears here, so the splitters never hand out an empty
// string.
void appendTrimmed(std::vector<std::string>& pieces, const std::string& piece) {
    std::string trimmed = text::trimmingSpacesAndTabs(piece);
    if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
}

/// The trimmed, non-empty pieces of `input`, cut after every character at
/// which `endsPiece(characters, index, piece so far)` holds.
template <class EndsPiece>
std::vector<std::string> splitAfter(const std::string& input, EndsPiece endsPiece) {
    // Working on whole characters means a cut cannot separate a letter from its combining marks.
    const std::vector<std::string> characters = text::graphemes(input);
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        // The character is added before the test, so the mark that ends a piece stays with it:
        // "Hi! Yes" gives "Hi!" and "Yes".
        current += characters[i];
        if (!endsPiece(characters, i, current)) continue;
        appendTrimmed(pieces, current);
        current.clear();
    }
    // Text after the last cut has no closing mark but is still a piece. If the input ended on a
    // cut, this is empty and gets dropped.
    appendTrimmed(pieces, current);
    return pieces;
}

}  // namespace

std::vector<Chunk> PocketTtsSynthesizer::chunkTextWithMetadata(const std::string& input,
                                                               const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                               PocketTtsLanguage language) {
    const std::string cleaned = typographic(text::trimmingWhitespaceAndNewlines(input), language);
    // Text within the budget is returned whole without looking for sentences. Empty input counts
    // as 0 tokens and so normally gives one empty chunk, not an empty list.
    if (tokenCount(tokenizer, cleaned) <= maxTokens) return {{cleaned, false}};
    std::vector<Chunk> chunks;
    for (const std::string& sentence : splitSentences(cleaned, language)) {
        if (tokenCount(tokenizer, sentence) > maxTokens) {
            const auto pieces = splitOversizedSentence(sentence, tokenizer, maxTokens);
            // The first piece opens the sentence and is not flagged; the later ones continue it.
            // normalizeText reads the flag to decide whether to capitalise and close the text.
            for (std::size_t i = 0; i < pieces.size(); ++i) chunks.push_back({pieces[i], i > 0});
        } else {
            chunks.push_back({sentence, false});
        }
    }
    // The merging below starts from chunks.front(), which needs at least one element.
    if (chunks.empty()) return {{cleaned, false}};
    std::vector<Chunk> merged;
    Chunk current = chunks.front();
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const Chunk& next = chunks[i];
        // Chunks with different flags stay apart even if they would fit together, because one flag
        // has to describe the whole merged text. An oversized sentence in three pieces gives
        // false, true, true: its opening may join the sentence before it, but not its own second
        // piece.
        if (next.isMidSentence != current.isMidSentence) {
            merged.push_back(std::move(current));
            current = next;
            continue;
        }
        // The splitters trimmed both sides, so one blank restores the gap. If joined counts simply
        // added up, sentences of 20, 25 and 10 tokens under a budget of 50 would give a chunk of
        // 45 and one of 10.
        std::string candidate = current.text + " " + next.text;
        if (tokenCount(tokenizer, candidate) > maxTokens) {
            merged.push_back(std::move(current));
            current = next;
        } else {
            current.text = std::move(candidate);
        }
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(const std::string& input, PocketTtsLanguage language) {
    const bool french = language == PocketTtsLanguage::french24L;
    const auto& set = french ? frenchAbbreviations() : abbreviations();
    // Both lengths are computed because a static is initialised once, on the first call. A single
    // static taken from the chosen set would keep the first caller's language for good.
    static const std::size_t longest = longestEntry(abbreviations()), longestFrench = longestEntry(frenchAbbreviations());
    // The first character of the current piece that is no space or tab, moved on as the walk goes.
    std::size_t pieceStart = 0, contentStart = 0;
    // The lambda carries state between calls and relies on splitAfter visiting each index once, in
    // rising order. contentStart only moves forward, so skipping leading blanks costs one pass
    // over the text in total.
    return splitAfter(input, [&](const std::vector<std::string>& characters, std::size_t i, const std::string&) {
        if (contentStart < pieceStart) contentStart = pieceStart;
        while (contentStart <= i && isSpaceOrTab(characters[contentStart])) ++contentStart;
        const std::string& c = characters[i];
        const bool ends = c == "!" || c == "?" ||
                          (c == "." && periodEndsSentence(characters, contentStart, i, set, french ? longestFrench : longest));
        // The next piece starts after the closing mark; the following call lifts contentStart to
        // it.
        if (ends) pieceStart = i + 1;
        return ends;
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(const std::string& sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens) {
    std::vector<std::string> result;
    std::string current;
    for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
        // Clauses are packed greedily: each joins the current piece as long as the result fits, so
        // a piece may hold several clauses.
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (tokenCount(tokenizer, candidate) > maxTokens) {
            // The collected piece must go out before the parts of the long clause, or the text
            // would come out in the wrong order.
            if (!current.empty()) result.push_back(current);
            if (tokenCount(tokenizer, clause) > maxTokens) {
                for (std::string& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens))
                    result.push_back(std::move(piece));
                // The last part of a clause split by words is already in the result, so the next
                // clause starts afresh instead of joining it.
                current.clear();
            } else {
                current = clause;
            }
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) result.push_back(current);
    // A sentence that yields no clause is handed back as it is, so the caller gets at least one
    // piece.
    if (result.empty()) result.push_back(sentence);
    return result;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(const std::string& input) {
    return splitAfter(input, [](const std::vector<std::string>& characters, std::size_t i, const std::string&) {
        const std::string& c = characters[i];
        // The cut falls after the mark, which stays with the clause it closes. "1,000" is left
        // whole, while "1, 2" is cut because a blank follows the comma.
        if (c != "," && c != ";" && c != ":") return false;
        // A comma between two digits belongs to the number.
        return !(c == "," && i > 0 && i + 1 < characters.size() && isNumber(characters[i - 1]) &&
                 isNumber(characters[i + 1]));
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(const std::string& input,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens) {
    const std::vector<std::string> words = blankSeparated(input);
    // A single word is never cut, so it comes back unchanged even when it alone is over the
    // budget.
    if (words.size() < 2) return {input};
    std::vector<std::vector<std::string>> pieces;
    std::vector<std::string> current;
    for (const std::string& word : words) {
        // The first word of a piece is taken without measuring it. This guarantees progress: an
        // oversized word gets a piece of its own and the loop moves on.
        if (!current.empty()) {
            std::vector<std::string> candidate = current;
            candidate.push_back(word);
            if (tokenCount(tokenizer, text::join(candidate, " ")) > maxTokens) {
                pieces.push_back(std::move(current));
                // The moved-from vector is given a new value before it is used again.
                current = {word};
                continue;
            }
        }
        current.push_back(word);
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    // A lone last word takes the previous piece's last word with it.
    if (pieces.size() >= 2 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() > 1) {
        // Pieces "a b c" and "d" become "a b" and "c d". The previous piece has at least two words
        // here, so it cannot end up empty.
        auto& previous = pieces[pieces.size() - 2];
        pieces.back().insert(pieces.back().begin(), previous.back());
        previous.pop_back();
    }
    std::vector<std::string> result;
    for (const auto& piece : pieces) result.push_back(text::join(piece, " "));
    return result;
}

PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(const std::string& input, bool isMidSentence,
                                                                         PocketTtsLanguage language) {
    static const platform::Regex whitespaceRun("\\s+");
    std::string value = typographic(text::trimmingWhitespaceAndNewlines(input), language);
    // This runs after the French no-break spaces have been replaced and turns newlines and tabs
    // into blanks, which the word count below depends on.
    value = whitespaceRun.replacingMatches(value, " ");
    // A continuation keeps its first letter and its closing mark as they are; a capital or a
    // period would make it read as a separate sentence.
    if (!isMidSentence) {
        std::vector<std::string> characters = text::graphemes(value);
        while (!characters.empty() &&
               (characters.back() == "," || characters.back() == ";" || characters.back() == ":"))
            characters.pop_back();
        // Removing the marks can expose a blank, as in "hello ,", which has to go before a period
        // is added. "hello world," ends up as "Hello world.".
        characters = text::graphemes(text::trimmingSpacesAndTabs(text::join(characters, "")));
        if (!characters.empty() && isLetter(characters.front())) characters.front() = text::uppercased(characters.front());
        if (!characters.empty() && characters.back() != "." && characters.back() != "!" && characters.back() != "?")
            characters.push_back(".");
        value = text::join(characters, "");
    }
    // A continuation takes this path however few words it has, so the leading blanks are never put
    // into the middle of a sentence.
    if (isMidSentence ||
        static_cast<int>(blankSeparated(value).size()) >= PocketTtsConstants::shortTextWordThreshold)
        return {value, PocketTtsConstants::longTextExtraFrames};
    return {std::string(8, ' ') + value, PocketTtsConstants::shortTextPadFrames};
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& tokens,
                                                                  const PocketTtsConstantsBundle& constants) {
    constexpr std::size_t width = PocketTtsConstants::embeddingDim;
    // The table is flat, one row of width values after another. The division rounds down, so an
    // incomplete last row is not counted.
    const auto rows = static_cast<long long>(constants.textEmbedTable.size() / width);
    std::vector<std::vector<float>> result;
    result.reserve(tokens.size());
    for (const int token : tokens) {
        long long id = token;
        if (id < 0 || id >= rows) {
            logger().warning("Token ID " + std::to_string(token) + " out of range [0, " + std::to_string(rows) +
                             "), clamping");
            // A negative id becomes 0 and one past the end becomes rows - 1. The inner max keeps
            // the upper bound at 0 for an empty table, since std::clamp is undefined when the
            // upper bound lies below the lower.
            id = std::clamp<long long>(id, 0, std::max<long long>(rows - 1, 0));
        }
        if (rows == 0) {
            // A table without rows: silence rather than a read past its end.
            result.emplace_back(width, 0.0f);
            continue;
        }
        // Row id covers the values from id * width up to (id + 1) * width. Each token adds one
        // row, so the result matches the tokens in number and order.
        const auto begin = constants.textEmbedTable.begin() + static_cast<std::ptrdiff_t>(id * static_cast<long long>(width));
        result.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return result;
}

}  // namespace ostrelline
