// Text utilities of the vocabulary rescorer: word timings from token timings,
// normalisation, term forms, similarity, capitalisation and the location of
// transcript words in their text.

#include <algorithm>
#include <map>
#include <unordered_map>

#include <unicode/uchar.h>

#include "Ostrelline/Vocabulary/StringUtils.hpp"
#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

// Turns recogniser tokens into timed words, reduces vocabulary terms and aliases to comparable
// forms, scores how alike two strings are, and finds the byte range of each transcript word in its
// text. Alignment runs in stages: WordPlacer first establishes that the words fit the text in
// exactly one way, then reads that placement back, and lexicalUTF8Range narrows each span past
// quotes and punctuation. An ambiguous or failed alignment gives absent ranges, not a guess. Term
// forms and the vocabulary set share normalizeForSimilarity, so their entries can be compared
// directly. Offsets are UTF-8 bytes, but cuts are checked against grapheme boundaries.
constexpr std::string_view wordBoundaryMark = "\u2581";

bool startsWithBoundary(std::string_view piece) {
    return piece.starts_with(wordBoundaryMark) || piece.starts_with(' ');
}

/// The first scalar of a UTF-8 text (0 when empty).
char32_t firstScalar(std::string_view s) {
    // Four bytes hold the longest UTF-8 scalar, so a long text is not converted just to read its
    // front.
    const auto scalars = text::toUTF32(s.substr(0, std::min<std::size_t>(s.size(), 4)));
    return scalars.empty() ? 0 : scalars.front();
}

// A grapheme of several scalars, such as a quotation mark with a combining accent, never matches.
bool isSingleScalarIn(const std::string& grapheme, std::u32string_view set) {
    const auto scalars = text::toUTF32(grapheme);
    return scalars.size() == 1 && set.find(scalars.front()) != std::u32string_view::npos;
}

// The straight quote stands in both wrapper sets because it opens and closes; the other marks
// belong to one side.
constexpr std::u32string_view leadingQuotationWrappers = U"\u0022\u201C\u00AB\u2039\u300C\u300E";
constexpr std::u32string_view trailingQuotationWrappers = U"\u0022\u201D\u00BB\u203A\u300D\u300F";
// Question and exclamation marks are in neither this set nor the technical one, so a word whose
// span ends in "?" gets no range.
constexpr std::u32string_view trailingSentencePunctuation = U"\u002E\u002C\u003B\u2026\u3002\u3001\uFF1B";
// These may stand at the edge of a word: "C#" keeps its "#" and ".net" its dot. A full stop at the
// end is stripped before this set is consulted.
constexpr std::u32string_view technicalPunctuation = U"#.@%&*/\\_-`'\u2019^";

// Judges a letter or number by its first scalar, so accents after it do not matter. Other
// graphemes must be listed technical punctuation or consist of mathematical or currency signs with
// optional combining marks, such as "+" or "€".
bool isSafeLexicalBoundary(const std::string& character) {
    const char32_t first = firstScalar(character);
    if (text::isLetter(first) || text::isNumber(first)) return true;
    if (isSingleScalarIn(character, technicalPunctuation)) return true;
    // Stays false for a grapheme of combining marks alone, which is then refused.
    bool noted = false;
    for (const char32_t scalar : text::toUTF32(character)) {
        const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
        if (mask & U_GC_M_MASK) continue;
        if (mask & (U_GC_SM_MASK | U_GC_SC_MASK)) {
            noted = true;
            continue;
        }
        return false;
    }
    return noted;
}

/// Byte offsets [lower, upper) of a word occurrence narrowed past wrapping
/// quotation marks and trailing sentence punctuation; absent when nothing
/// safe remains.
std::optional<VocabularyRescorer::Range> lexicalUTF8Range(const std::string& text, std::size_t lower,
                                                          std::size_t upper) {
    if (upper <= lower) return std::nullopt;
    const auto characters = text::graphemes(std::string_view(text).substr(lower, upper - lower));
    std::size_t first = 0;
    std::size_t last = characters.size();
    std::size_t lowerByte = lower;
    std::size_t upperByte = upper;
    // For the eight bytes of "Hello," inside straight quotes, this loop moves the lower offset
    // from 0 to 1; the loop below drops the closing quote and then the comma, giving [1, 6).
    while (first < last && isSingleScalarIn(characters[first], leadingQuotationWrappers)) {
        lowerByte += characters[first].size();
        ++first;
    }
    if (first == last) return std::nullopt;
    // Both sets are tested in one loop so that quotes and punctuation come off in whatever order
    // they are mixed.
    while (last > first && (isSingleScalarIn(characters[last - 1], trailingQuotationWrappers) ||
                            isSingleScalarIn(characters[last - 1], trailingSentencePunctuation))) {
        upperByte -= characters[last - 1].size();
        --last;
    }
    // Reached by a span such as "...", which has no leading wrapper but is stripped completely
    // from the end. It also keeps the index last - 1 below from underflowing.
    if (first == last) return std::nullopt;
    if (!isSafeLexicalBoundary(characters[first]) || !isSafeLexicalBoundary(characters[last - 1])) {
        return std::nullopt;
    }
    return VocabularyRescorer::Range{static_cast<int>(lowerByte), static_cast<int>(upperByte)};
}

/// Counts, up to two, the ways of placing words [i, n) in the text from a
/// cursor with no letter or number left uncovered; memoised on (word, cursor)
/// so that repetitive texts cannot make the search exponential.
class WordPlacer {
public:
    WordPlacer(const std::string& text, const std::vector<std::string>& words) : text_(text), words_(words) {
        const auto boundaries = text::graphemeBoundaries(text);
        // One entry more than the text has bytes, because the end of the text is itself a valid
        // offset.
        isBoundary_.assign(text.size() + 1, false);
        for (const auto b : boundaries) isBoundary_[b] = true;
        // Letters and numbers before each byte offset (counted at scalar starts).
        alnumBefore_.assign(text.size() + 1, 0);
        std::size_t i = 0;
        int count = 0;
        while (i < text.size()) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const char32_t scalar = firstScalar(std::string_view(text).substr(i, length));
            const bool alnum = text::isLetter(scalar) || text::isNumber(scalar);
            // Each byte of a scalar gets the count from before that scalar. The second condition
            // keeps a sequence cut off at the end of the text from writing past it.
            for (std::size_t k = 0; k < length && i + k < text.size(); ++k) alnumBefore_[i + k] = count;
            if (alnum) ++count;
            i += length;
        }
        alnumBefore_[text.size()] = count;
    }

    // Tries each reachable occurrence of this word and adds up the ways to place the rest after
    // it. The recursion goes one level deeper per word.
    int count(std::size_t word, std::size_t cursor) {
        // Letters or numbers left after the last word spoil the placement: the single word "a"
        // does not cover "a b".
        if (word == words_.size()) return hasAlnum(cursor, text_.size()) ? 0 : 1;
        const auto key = std::make_pair(word, cursor);
        if (const auto found = memo_.find(key); found != memo_.end()) return found->second;
        int total = 0;
        forEachOccurrence(word, cursor, [&](std::size_t start) {
            total += count(word + 1, start + words_[word].size());
            // Two placements already prove ambiguity, so the search stops there.
            return total < 2;
        });
        // The sum can reach 3 when a first branch gives 1 and the next gives 2.
        total = std::min(total, 2);
        memo_[key] = total;
        return total;
    }

    /// The start of each word in the one placement (count(0, 0) must be 1).
    std::vector<std::size_t> uniquePlacement() {
        std::vector<std::size_t> starts;
        std::size_t cursor = 0;
        for (std::size_t word = 0; word < words_.size(); ++word) {
            std::size_t chosen = 0;
            forEachOccurrence(word, cursor, [&](std::size_t start) {
                // With a total of 1, just one start per word lets the remaining words fit. The
                // earlier count visited these same branches, so the answers come from the memo.
                if (count(word + 1, start + words_[word].size()) == 1) {
                    chosen = start;
                    return false;
                }
                return true;
            });
            starts.push_back(chosen);
            cursor = chosen + words_[word].size();
        }
        return starts;
    }

private:
    bool hasAlnum(std::size_t from, std::size_t to) const { return alnumBefore_[to] > alnumBefore_[from]; }

    /// Calls `visit(start)` for every occurrence of the word at or after the
    /// cursor that leaves no letter or number between; stops when it returns false.
    template <typename Visit>
    void forEachOccurrence(std::size_t word, std::size_t cursor, Visit visit) const {
        const std::string& needle = words_[word];
        std::size_t from = cursor;
        while (from <= text_.size()) {
            const auto start = text_.find(needle, from);
            if (start == std::string::npos) return;
            const auto end = start + needle.size();
            // Later occurrences only widen the gap: one letter in it ends the search.
            if (hasAlnum(cursor, start)) return;
            // Both ends must be grapheme boundaries, so "e" is not found inside an "e" that
            // carries a combining accent.
            if (isBoundary_[start] && isBoundary_[end]) {
                if (!visit(start)) return;
            }
            // Moves on by one grapheme, not by the word's length, so overlapping matches count
            // too: "--" occurs twice in "---".
            from = start + 1;
            while (from < text_.size() && !isBoundary_[from]) ++from;
        }
    }

    // Text and words are held by reference and must outlive the placer.
    const std::string& text_;
    const std::vector<std::string>& words_;
    std::vector<bool> isBoundary_;
    std::vector<int> alnumBefore_;
    std::map<std::pair<std::size_t, std::size_t>, int> memo_;
};

}  // namespace

bool isWordBoundary(std::string_view piece) { return startsWithBoundary(piece); }

std::string stripWordBoundaryPrefix(std::string_view piece) {
    // Only one marker is removed, even when several stand in a row.
    if (piece.starts_with(wordBoundaryMark)) return std::string(piece.substr(wordBoundaryMark.size()));
    if (piece.starts_with(' ')) return std::string(piece.substr(1));
    return std::string(piece);
}

// Joins pieces until the next one that opens a word. The tokens "▁hel", "lo", "▁you" give "hello"
// with token range [0, 2) and "you" with [2, 3).
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double startTime = 0;
    double endTime = 0;
    int firstToken = 0;
    bool contiguous = true;
    int skipped = 0;
    int afterLast = 0;

    const auto finish = [&] {
        auto trimmed = text::trimmingSpacesAndTabs(current);
        if (trimmed.empty()) return;
        std::optional<Range> range;
        // A word interrupted by skipped tokens keeps its text and times but has no token range,
        // since the range would take in tokens that are not part of it.
        if (contiguous) range = Range{firstToken, afterLast};
        words.push_back(WordTiming{std::move(trimmed), startTime, endTime, range});
    };

    for (std::size_t k = 0; k < tokenTimings.size(); ++k) {
        const auto& token = tokenTimings[k];
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") {
            ++skipped;
            continue;
        }
        // A token that is only a marker leaves the current text empty, so the next token starts
        // the word afresh with its own start time and index.
        if (startsWithBoundary(token.token) || current.empty()) {
            if (!current.empty()) finish();
            current = stripWordBoundaryPrefix(token.token);
            startTime = token.startTime;
            firstToken = static_cast<int>(k);
            contiguous = true;
        } else {
            current += token.token;
            contiguous = contiguous && skipped == 0;
        }
        endTime = token.endTime;
        afterLast = static_cast<int>(k) + 1;
        // Reset after each piece, so blanks ahead of a word's first piece do not count against its
        // second.
        skipped = 0;
    }
    // No later boundary closes the last word, so it is flushed here.
    if (!current.empty()) finish();
    return words;
}

// Characters outside the kept set vanish without leaving a space, and runs of blanks shrink to
// one: "Wi-Fi  (2.4)" becomes "wi-fi 24".
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view input) {
    const auto lowered = text::toUTF32(text::lowercased(input));
    std::u32string output;
    // Starting as true drops leading blanks.
    bool lastWasSpace = true;
    for (const char32_t scalar : lowered) {
        if (text::isAlphanumeric(scalar) || scalar == U'\'' || scalar == U'-') {
            output.push_back(scalar);
            lastWasSpace = false;
        } else if (scalar == U'\t' || scalar == U'\n' || scalar == U' ') {
            if (!lastWasSpace && !output.empty()) output.push_back(U' ');
            lastWasSpace = true;
        }
    }
    return text::trimmingWhitespaceAndNewlines(text::fromUTF32(output));
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const std::string& canonicalTerm, const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    const auto add = [&](const std::string& candidate, std::optional<std::string> alias) {
        auto normalized = normalizeForSimilarity(candidate);
        // The first candidate with a given form wins. The canonical term is added first, so an
        // alias that normalises to the same text is dropped and the form keeps no alias.
        if (normalized.empty() || !seen.insert(normalized).second) return;
        int wordCount = 0;
        for (const auto& piece : text::split(normalized, " ")) {
            if (!piece.empty()) ++wordCount;
        }
        forms.push_back(NormalizedForm{std::move(normalized), wordCount, std::move(alias)});
    };
    add(canonicalTerm, std::nullopt);
    for (const auto& alias : aliases) add(alias, alias);
    return forms;
}

// Gathers aliases from all vocabulary entries that share the term's lowercased text, so a term
// listed twice gets the aliases of both. Repeats are dropped by normalizedForms.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<std::string> aliases;
    for (const auto& entry : vocabulary.terms) {
        if (entry.textLowercased == term.textLowercased && entry.aliases) {
            aliases.insert(aliases.end(), entry.aliases->begin(), entry.aliases->end());
        }
    }
    if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
    return normalizedForms(term.text, aliases);
}

std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    const auto add = [&](const std::string& text) {
        auto normalized = normalizeForSimilarity(text);
        // A term made only of punctuation normalises to nothing and must not put an empty entry in
        // the set.
        if (!normalized.empty()) set.insert(std::move(normalized));
    };
    for (const auto& term : vocabulary.terms) {
        add(term.text);
        if (term.aliases) {
            for (const auto& alias : *term.aliases) add(alias);
        }
    }
    return set;
}

// One minus the edit distance over the longer length, ignoring case: "color" and "colour" differ
// by one edit in six characters, giving about 0.83.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const auto left = StringUtils::canonicalCharacters(text::lowercased(a));
    const auto right = StringUtils::canonicalCharacters(text::lowercased(b));
    const auto longer = std::max(left.size(), right.size());
    // Two empty texts count as equal, which also avoids dividing by zero.
    if (longer == 0) return 1.0f;
    const int distance = StringUtils::levenshteinDistance(left, right);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// Only ever raises the first letter: "kubernetes" replacing "Cooper" becomes "Kubernetes", while a
// replacement that already starts with a capital is left alone.
std::string VocabularyRescorer::preserveCapitalization(const std::string& original, const std::string& replacement) {
    if (original.empty() || replacement.empty()) return replacement;
    if (!text::isUppercase(firstScalar(original)) || !text::isLowercase(firstScalar(replacement))) {
        return replacement;
    }
    const auto characters = text::graphemes(replacement);
    return text::uppercased(characters.front()) + replacement.substr(characters.front().size());
}

std::optional<std::string> VocabularyRescorer::substring(const std::string& input, Range utf8Range) {
    // The signs are checked before the casts, because a negative offset would turn into a huge
    // unsigned one.
    if (utf8Range.lowerBound < 0 || utf8Range.upperBound < utf8Range.lowerBound ||
        static_cast<std::size_t>(utf8Range.upperBound) > input.size()) {
        return std::nullopt;
    }
    const auto boundaries = text::graphemeBoundaries(input);
    const auto onBoundary = [&](int offset) {
        // The binary search relies on the boundaries being in ascending order.
        return std::binary_search(boundaries.begin(), boundaries.end(), static_cast<std::size_t>(offset));
    };
    if (!onBoundary(utf8Range.lowerBound) || !onBoundary(utf8Range.upperBound)) return std::nullopt;
    return input.substr(utf8Range.lowerBound, utf8Range.count());
}

std::vector<std::optional<VocabularyRescorer::Range>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    const std::string& baseText, const std::vector<std::string>& baseWords) {
    std::vector<std::optional<Range>> ranges(baseWords.size());
    if (baseWords.empty()) return ranges;
    for (const auto& word : baseWords) {
        // An empty word would match at every position, so one of them leaves all ranges absent.
        if (word.empty()) return ranges;
    }
    WordPlacer placer(baseText, baseWords);
    // The word "-" fits "- -" at bytes 0 and 2, so it gets no range; "the", "the" fits "the the"
    // only at 0 and 4.
    if (placer.count(0, 0) != 1) return ranges;
    const auto starts = placer.uniquePlacement();
    for (std::size_t i = 0; i < baseWords.size(); ++i) {
        // Narrowing can still fail for one word while its neighbours keep their ranges.
        ranges[i] = lexicalUTF8Range(baseText, starts[i], starts[i] + baseWords[i].size());
    }
    return ranges;
}

namespace {

std::unordered_set<std::string> wordSet(std::string_view words) {
    std::unordered_set<std::string> set;
    for (auto& word : text::split(words, " ")) {
        if (!word.empty()) set.insert(std::move(word));
    }
    return set;
}

constexpr std::string_view commonStopwords =
    "a an the some any no every each all and or but so if then than as in on at to for of with by from up down "
    "out about into over after before between under is are was were be been being am have has had do does did "
    "will would can could i you he she it we they me him her us them my your his its our their this that these "
    "those who what which where when how why";

// These words join the set of stopwords() but not that of multiWordStopwords().
constexpr std::string_view singleWordOnlyStopwords =
    "go goes went come comes came get got take took make made say said see saw know knew think thought just also "
    "only even still now here there very well back way own new old good great first last";

}  // namespace

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    // Built once on the first call; the returned reference stays valid until the program ends.
    static const auto set = [] {
        auto words = wordSet(commonStopwords);
        words.merge(wordSet(singleWordOnlyStopwords));
        return words;
    }();
    return set;
}

const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    static const auto set = wordSet(commonStopwords);
    return set;
}

}  // namespace ostrelline
