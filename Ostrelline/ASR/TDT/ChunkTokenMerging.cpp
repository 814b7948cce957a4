// Joining chunk token streams across their overlap, and the clean-up passes
// that follow (monotonic timestamps, seam-word duplicates).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Joins the token lists of two neighbouring chunks that cover some of the same audio, so that
// speech heard twice appears once. The two vocabulary tables built here tell the merge where a cut
// may fall and which ids differ only in letter case. The merge concatenates lists that don't
// overlap, otherwise aligns tokens by id and time, and falls back to a cut at the middle of the
// overlap when nothing aligns. Two separate passes then work on a joined list: one lifts
// timestamps that run backwards, the other drops a word repeated in different case.
constexpr double frameSeconds = 0.08;
// Three bytes long in UTF-8, so code that strips it removes size() bytes, while a plain leading
// space takes just one.
constexpr std::string_view wordBoundaryMarker = "\xE2\x96\x81";  // U+2581

bool beginsWord(std::string_view piece) {
    return piece.starts_with(wordBoundaryMarker) || piece.starts_with(' ');
}

// Timestamps count frames, so a token at frame 25 starts at 2.0 s.
double startSeconds(const FrameToken& token) { return token.timestamp * frameSeconds; }

// Carries a token's place in its full chunk list, because a position inside an overlap window
// differs from it as soon as earlier tokens were left out of the window.
struct IndexedToken {
    std::size_t index;  // position in the whole chunk list
    FrameToken token;
    double start;
    double end;
};

bool isSafe(const std::set<int>& safeIds, const FrameToken& token) { return safeIds.count(token.token) > 0; }

// Copies the half-open range [begin, end). An empty or inverted range adds nothing, which lets
// callers pass a gap of zero tokens without a check of their own; end must not exceed the size of
// the source.
void append(std::vector<FrameToken>& out, const std::vector<FrameToken>& from, std::size_t begin, std::size_t end) {
    if (begin < end) out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
                                from.begin() + static_cast<std::ptrdiff_t>(end));
}

// Walks the right list backwards from `endingAt` to 0 for a word-initial token.
std::optional<std::size_t> wordInitialIndex(const std::vector<FrameToken>& tokens, std::size_t endingAt,
                                            const std::set<int>& safeIds) {
    // Testing before the decrement visits endingAt first and index 0 last without wrapping the
    // unsigned counter. The set also holds punctuation pieces, so the walk can stop at a comma as
    // well as at a word start.
    for (std::size_t i = endingAt + 1; i-- > 0;) {
        if (isSafe(safeIds, tokens[i])) return i;
    }
    return std::nullopt;
}

// Removes the result's last word (its last splice-safe token and what follows).
bool popSeamWord(std::vector<FrameToken>& tokens, const std::set<int>& safeIds) {
    for (std::size_t i = tokens.size(); i-- > 0;) {
        if (isSafe(safeIds, tokens[i])) {
            // Drops the safe token together with what follows it. If no safe token exists the list
            // stays untouched and the caller gets false.
            tokens.resize(i);
            return true;
        }
    }
    return false;
}

// Longest common subsequence of the two overlap windows under `matches`, as
// (left, right) position pairs in ascending order. The backtrack tests the
// predicate itself rather than comparing table entries.
template <class Matcher>
std::vector<std::pair<std::size_t, std::size_t>> longestCommonSubsequence(const std::vector<IndexedToken>& left,
                                                                          const std::vector<IndexedToken>& right,
                                                                          Matcher& matches) {
    const std::size_t n = left.size(), m = right.size();
    // Row 0 and column 0 stand for an empty prefix and stay zero, which is why the table has one
    // more row and column than the windows have tokens.
    std::vector<int> dp((n + 1) * (m + 1), 0);
    // Row-major addressing: with m = 3 each row has 4 cells, so at(1, 2) is cell 6.
    auto at = [&](std::size_t i, std::size_t j) -> int& { return dp[i * (m + 1) + j]; };
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            // Taking the diagonal on a match is never worse than skipping a token, since a
            // neighbouring cell exceeds the diagonal one by at most 1. This holds for any
            // predicate, even one with a time tolerance that isn't transitive.
            at(i, j) = matches(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::size_t i = n, j = m;
    while (i > 0 && j > 0) {
        if (matches(left[i - 1], right[j - 1])) {
            pairs.emplace_back(i - 1, j - 1);
            if (i == 1 || j == 1) break;
            --i;
            --j;
        } else if (at(i, j - 1) < at(i - 1, j)) {
            // Goes up only when that cell is strictly larger; on a tie the right token is skipped
            // instead, which fixes the choice among equally long alignments.
            --i;
        } else {
            --j;
        }
    }
    // The backtrack collects pairs from the end, while the merge walks them forwards and measures
    // the gaps between successive pairs.
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

// Builds the joined list around the matched pairs: left tokens up to the first match, then each
// match with the fuller side of the gap after it, then the right chunk's tail. The matches must be
// non-empty and ascending on both sides, because the first and last are read unconditionally and
// gaps are index differences.
std::vector<FrameToken> mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                          const std::vector<IndexedToken>& overlapLeft,
                                          const std::vector<IndexedToken>& overlapRight,
                                          const std::vector<FrameToken>& left, const std::vector<FrameToken>& right,
                                          const std::optional<std::set<int>>& spliceSafeTokenIds) {
    std::vector<FrameToken> result;
    // Window positions are turned into full-list indices before any copying. Right tokens ahead of
    // the first match are dropped, as the left chunk covers that stretch.
    const std::size_t firstLi = overlapLeft[matches.front().first].index;
    append(result, left, 0, firstLi);

    for (std::size_t m = 0; m < matches.size(); ++m) {
        const std::size_t li = overlapLeft[matches[m].first].index;
        const std::size_t ri = overlapRight[matches[m].second].index;
        result.push_back(left[li]);  // a matched token comes from the left chunk
        if (m + 1 < matches.size()) {
            const std::size_t nextLi = overlapLeft[matches[m + 1].first].index;
            const std::size_t nextRi = overlapRight[matches[m + 1].second].index;
            // The comparison guards the unsigned subtraction against wrapping when two matches are
            // adjacent.
            const std::size_t leftGap = nextLi > li + 1 ? nextLi - li - 1 : 0;
            const std::size_t rightGap = nextRi > ri + 1 ? nextRi - ri - 1 : 0;
            // The side with more tokens between two matches wins, and a tie keeps the left. With
            // li = 4, nextLi = 7 and ri = 2, nextRi = 6 the gaps are 2 and 3, so right tokens 3 to
            // 5 are copied.
            if (rightGap > leftGap) {
                append(result, right, ri + 1, nextRi);
            } else {
                append(result, left, li + 1, nextLi);
            }
        }
    }

    const std::size_t lastLi = overlapLeft[matches.back().first].index;
    const std::size_t lastRi = overlapRight[matches.back().second].index;
    const std::size_t tail = lastRi + 1;
    // The last match was the right chunk's final token, so the result ends there and left tokens
    // after that match are not added.
    if (tail >= right.size()) return result;
    // Without a safe set there is no word information, and the tail is spliced as it stands.
    if (!spliceSafeTokenIds || isSafe(*spliceSafeTokenIds, right[tail])) {
        append(result, right, tail, right.size());
        return result;
    }

    // The right tail starts inside a word: take the seam word whole from the
    // right chunk when it holds the word's start ...
    const auto& safeIds = *spliceSafeTokenIds;
    // The order of the two tests matters: the result is shortened only once the right chunk is
    // known to hold a start. If the last match is "mor" in "▁to" "mor" "row", the result loses
    // "▁to" "mor" and the right chunk supplies the three pieces together.
    if (auto wordStart = wordInitialIndex(right, lastRi, safeIds); wordStart && popSeamWord(result, safeIds)) {
        append(result, right, *wordStart, right.size());
        return result;
    }
    // ... else finish the word from the left and resume at the next right word.
    for (std::size_t i = lastLi + 1; i < left.size() && !isSafe(safeIds, left[i]); ++i) result.push_back(left[i]);
    std::size_t resume = tail;
    while (resume < right.size() && !isSafe(safeIds, right[resume])) ++resume;
    // If the right tail has no safe token at all, it is appended from its first token rather than
    // lost.
    append(result, right, resume < right.size() ? resume : tail, right.size());
    return result;
}

}  // namespace

// Collects the ids at which a cut doesn't split a word: pieces that open a word, and pieces made
// only of punctuation or symbols.
std::optional<std::set<int>> ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
    // No value, as opposed to an empty set, makes the merge skip its word checks.
    if (vocabulary.empty()) return std::nullopt;
    std::set<int> safe;
    for (const auto& [id, piece] : vocabulary) {
        if (piece.empty()) continue;
        if (beginsWord(piece)) {
            safe.insert(id);
            continue;
        }
        const std::u32string scalars = platform::text::toUTF32(piece);
        const bool onlyMarks = std::all_of(scalars.begin(), scalars.end(), [](char32_t c) {
            return platform::text::isPunctuation(c) || platform::text::isSymbol(c);
        });
        // all_of is true for an empty range, so the second test keeps out a piece that yields no
        // scalars.
        if (onlyMarks && !scalars.empty()) safe.insert(id);
    }
    return safe;
}

// Maps each id whose piece has a case variant to one shared id, so two ids are variants when their
// mapped values are equal. Ids without a variant are absent from the map.
std::optional<std::map<int, int>> ChunkProcessor::caseVariantCanonicalIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Ids are visited in ascending order, so "first met" and "smallest" are
    // both well defined whatever the vocabulary's own order.
    std::vector<int> ids;
    ids.reserve(vocabulary.size());
    for (const auto& entry : vocabulary) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    std::map<std::string, std::vector<int>> groups;
    for (int id : ids) groups[platform::text::lowercased(vocabulary.at(id))].push_back(id);

    std::map<int, int> canonical;
    for (const auto& [lower, members] : groups) {
        if (members.size() < 2) continue;
        // The smallest id stands in unless some member is already lowercase. With 12 = "▁The" and
        // 40 = "▁the" both map to 40; with only "▁THE" = 5 and "▁The" = 12 both map to 5.
        int chosen = members.front();
        for (int id : members) {
            if (vocabulary.at(id) == lower) {
                chosen = id;
                break;
            }
        }
        for (int id : members) canonical[id] = chosen;
    }
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

// Aligns the two lists in stages, from strict to loose: a long contiguous run, then a common
// subsequence, then a cut by time alone. Both lists should be in time order, since the last left
// token and the first right token are taken as the bounds of the overlap.
std::vector<FrameToken> ChunkProcessor::mergeChunks(const std::vector<FrameToken>& left,
                                                    const std::vector<FrameToken>& right,
                                                    const std::optional<std::set<int>>& spliceSafeTokenIds,
                                                    const std::optional<std::map<int, int>>& caseVariantIds) const {
    if (left.empty()) return right;
    if (right.empty()) return left;

    // A token is treated as one frame long, so a last token at frame 100 ends the left chunk at
    // 8.08 s.
    const double leftEnd = startSeconds(left.back()) + frameSeconds;
    const double rightStart = startSeconds(right.front());
    if (leftEnd <= rightStart) {
        std::vector<FrameToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    std::vector<IndexedToken> overlapLeft;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = startSeconds(left[i]);
        // The window reaches overlapSeconds further back than the right chunk's first token, so
        // that tokens the two decodes placed at different times can still meet. The right window
        // is widened the same way past leftEnd.
        if (start + frameSeconds > rightStart - overlapSeconds) {
            overlapLeft.push_back({i, left[i], start, start + frameSeconds});
        }
    }
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = startSeconds(right[i]);
        if (start < leftEnd + overlapSeconds) overlapRight.push_back({i, right[i], start, start + frameSeconds});
    }

    const double tolerance = overlapSeconds * 0.5;
    const bool useCaseVariants = caseVariantIds && !caseVariantIds->empty();
    auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        bool sameToken = a.token.token == b.token.token;
        // Both ids must be in the map; an id missing from it can equal only itself.
        if (!sameToken && useCaseVariants) {
            auto ca = caseVariantIds->find(a.token.token);
            auto cb = caseVariantIds->find(b.token.token);
            sameToken = ca != caseVariantIds->end() && cb != caseVariantIds->end() && ca->second == cb->second;
        }
        // The time limit keeps a common token from pairing with another occurrence of itself
        // elsewhere in the overlap.
        return sameToken && std::fabs(a.start - b.start) < tolerance;
    };

    if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
        // Longest contiguous run; the first-found longest wins.
        std::size_t bestI = 0, bestJ = 0, bestLength = 0;
        for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
            for (std::size_t j = 0; j < overlapRight.size(); ++j) {
                std::size_t length = 0;
                while (i + length < overlapLeft.size() && j + length < overlapRight.size() &&
                       matches(overlapLeft[i + length], overlapRight[j + length])) {
                    ++length;
                }
                // Strictly greater, so among runs of equal length the earliest left position is
                // kept, then the earliest right one.
                if (length > bestLength) {
                    bestI = i;
                    bestJ = j;
                    bestLength = length;
                }
            }
        }
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        // A run is trusted when it covers half the left window, rounded down: 3 tokens suffice for
        // a window of 7. Shorter runs give way to the subsequence, which may step over tokens the
        // decodes disagree on.
        if (bestLength > 0 && bestLength >= overlapLeft.size() / 2) {
            for (std::size_t k = 0; k < bestLength; ++k) pairs.emplace_back(bestI + k, bestJ + k);
        } else {
            pairs = longestCommonSubsequence(overlapLeft, overlapRight, matches);
        }
        if (!pairs.empty()) {
            return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
        }
    }

    // Midpoint cut.
    const double mid = (leftEnd + rightStart) / 2;
    // With rightStart = 8.0 and leftEnd = 10.0 the cut is at 9.0 s: left keeps tokens that start
    // before it and right those that start at or after it.
    std::size_t k = 0;
    while (k < left.size() && startSeconds(left[k]) < mid) ++k;
    std::size_t l = 0;
    while (l < right.size() && startSeconds(right[l]) < mid) ++l;
    if (spliceSafeTokenIds) {
        // Moves the left cut forward so that a word already begun is finished from the left. When
        // k is 0 no left word has begun, and nothing needs finishing.
        if (k > 0 && k < left.size()) {
            while (k < left.size() && !isSafe(*spliceSafeTokenIds, left[k])) ++k;
        }
        if (l < right.size()) {
            std::size_t safeL = l;
            while (safeL < right.size() && !isSafe(*spliceSafeTokenIds, right[safeL])) ++safeL;
            // The right side skips the rest of a split word, but keeps its original cut when no
            // safe token follows, so its tail isn't discarded.
            if (safeL < right.size()) l = safeL;
        }
    }
    std::vector<FrameToken> result(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(k));
    append(result, right, l, right.size());
    return result;
}

// Takes a running maximum without reordering or removing tokens: frames 5, 9, 7, 8, 12 become 5,
// 9, 9, 9, 12.
std::vector<FrameToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<FrameToken> tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    }
    return tokens;
}

namespace {

// Groups the tokens of one word so that it is kept or dropped whole. The core is the text used for
// comparison, without punctuation or spaces at its edges.
struct Word {
    std::vector<FrameToken> tokens;
    std::string core;
    int startTimestamp = 0;
    bool endsSentence = false;
};

bool isTrimmedAtWordEdges(char32_t c) {
    return platform::text::isPunctuation(c) || platform::text::isSpaceSeparatorOrTab(c);
}

// Trims whole scalars rather than bytes, so a multi-byte mark isn't cut in half. Text made only of
// marks gives an empty core, which never counts as a duplicate.
std::string trimmedCore(const std::string& text) {
    std::u32string scalars = platform::text::toUTF32(text);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && isTrimmedAtWordEdges(scalars[begin])) ++begin;
    while (end > begin && isTrimmedAtWordEdges(scalars[end - 1])) --end;
    return platform::text::fromUTF32(std::u32string_view(scalars).substr(begin, end - begin));
}

bool endsWithSentenceMark(const std::string& text) {
    // An empty text has no last grapheme to read.
    if (text.empty()) return false;
    const auto characters = platform::text::graphemes(text);
    const std::string& last = characters.back();
    return last == "." || last == "?" || last == "!" || last == ":";
}

}  // namespace

// Removes one of two successive words whose cores differ only in case, as when one chunk heard
// "The" and the next "the". Words with identical cores are left alone, since a speaker may really
// repeat a word.
std::vector<FrameToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<FrameToken>& tokens,
                                                                   const Vocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() <= 1) return tokens;

    std::vector<Word> words;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto piece = vocabulary.find(tokens[i].token);
        // The first token opens a word even without a marker, so words.back() is valid from then
        // on. An id missing from the vocabulary joins the current word and adds no text.
        const bool startsWord = i == 0 || (piece != vocabulary.end() && beginsWord(piece->second));
        if (startsWord) {
            words.push_back(Word{{}, {}, tokens[i].timestamp, false});
            texts.emplace_back();
        }
        words.back().tokens.push_back(tokens[i]);
        if (piece != vocabulary.end()) {
            std::string_view text = piece->second;
            if (text.starts_with(wordBoundaryMarker)) {
                text.remove_prefix(wordBoundaryMarker.size());
            } else if (text.starts_with(' ')) {
                text.remove_prefix(1);
            }
            texts.back() += text;
        }
    }
    for (std::size_t w = 0; w < words.size(); ++w) {
        words[w].core = trimmedCore(texts[w]);
        words[w].endsSentence = endsWithSentenceMark(texts[w]);
    }

    // The overlap in whole frames; 2 s would give 25.
    const int maxGapFrames = static_cast<int>(std::lround(overlapSeconds / frameSeconds));
    std::vector<bool> kept(words.size(), true);
    // The latest word still kept, against which the next is compared. It stays put when the next
    // word is dropped, so a third variant is measured from the survivor.
    std::optional<std::size_t> reference;
    for (std::size_t b = 0; b < words.size(); ++b) {
        if (!reference) {
            reference = b;
            continue;
        }
        const Word& A = words[*reference];
        const Word& B = words[b];
        const std::string lowerA = platform::text::lowercased(A.core);
        const std::string lowerB = platform::text::lowercased(B.core);
        // The emptiness tests come first because front() needs a scalar. A sentence mark on the
        // earlier word rules out a duplicate, as a new sentence may well start with the same word.
        const bool duplicate = !A.core.empty() && !B.core.empty() && A.core != B.core && lowerA == lowerB &&
                               platform::text::isLetter(platform::text::toUTF32(B.core).front()) &&
                               !A.endsSentence && B.startTimestamp - A.startTimestamp <= maxGapFrames;
        if (!duplicate) {
            reference = b;
            continue;
        }
        // The lowercase form is preferred: "the The" loses its second word and "The the" its
        // first. If neither is lowercase, the earlier one stays.
        if (B.core != lowerB) {
            kept[b] = false;
        } else if (A.core != lowerA) {
            kept[*reference] = false;
            reference = b;
        } else {
            kept[b] = false;
        }
    }

    std::vector<FrameToken> result;
    result.reserve(tokens.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (kept[w]) result.insert(result.end(), words[w].tokens.begin(), words[w].tokens.end());
    }
    return result;
}

}  // namespace ostrelline
