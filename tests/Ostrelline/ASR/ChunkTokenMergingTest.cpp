/*
 * Checks how the token lists of two overlapping audio chunks become one list without lost or
 * doubled words. Two lookups derived from a vocabulary, the ids where a splice may happen and a
 * map that joins case variants, steer the merge, which takes them as optional arguments. The other
 * two steps work on a single list: one lifts timestamps that run backwards, the other drops a word
 * repeated at the seam in another letter case.
 */
#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"

using ostrelline::ChunkProcessor;
using ostrelline::FrameToken;

namespace {

const std::string W = "\xE2\x96\x81";  // word-initial marker

// The last two fields are the same in every token made here, so the outcomes below depend on ids
// and frames alone.
FrameToken tok(int id, int frame) { return FrameToken{id, frame, 0.9f, 1}; }

std::vector<std::pair<int, int>> idsAndFrames(const std::vector<FrameToken>& tokens) {
    std::vector<std::pair<int, int>> out;
    for (const auto& t : tokens) out.emplace_back(t.token, t.timestamp);
    return out;
}

// 1 ▁the, 2 ▁cat, 3 s, 4 ▁sat, 7 ▁on, 9 ting, 11 ▁sit, 12 er
const ChunkProcessor::Vocabulary words{{1, W + "the"}, {2, W + "cat"}, {3, "s"},    {4, W + "sat"},
                                       {7, W + "on"},  {9, "ting"},    {11, W + "sit"}, {12, "er"}};

}  // namespace

TEST(ChunkTokenMerging, SpliceSafeIdsAreWordStartsAndMarks) {
    // Ids 6, 7 and 8 must be left out: "the" and "s" are letters without the word marker, so a
    // splice there could cut a word in two, and the last piece is empty. A plain space counts as a
    // word start just as the marker does.
    const ChunkProcessor::Vocabulary vocabulary{{1, W + "the"}, {2, " "}, {3, ","},  {4, "$"},
                                                {5, "..."},     {6, "the"}, {7, "s"}, {8, ""}};
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds(vocabulary), (std::set<int>{1, 2, 3, 4, 5}));
    // An empty vocabulary gives no set at all, while one without a safe piece gives an empty set;
    // callers can tell the two apart.
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({}), std::nullopt);
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{1, "ab"}}), std::set<int>{});
}

TEST(ChunkTokenMerging, CaseVariantsMapToTheLowerCasePieceElseTheSmallestId) {
    // The three spellings share one lower-case form, so they map to id 9, the piece already in
    // lower case, although 5 is the smaller id. The canonical piece maps to itself.
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{5, W + "The"}, {9, W + "the"}, {12, W + "THE"}}),
              (std::map<int, int>{{5, 9}, {9, 9}, {12, 9}}));
    // Without a lower-case piece the smallest id, 5, stands for the group. "x" has no variant and
    // gets no entry; when no piece has one, the result is no map rather than an empty one.
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{5, W + "The"}, {12, W + "THE"}, {13, "x"}}),
              (std::map<int, int>{{5, 5}, {12, 5}}));
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{1, "a"}, {2, "b"}}), std::nullopt);
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({}), std::nullopt);
}

TEST(ChunkTokenMerging, MonotonicTimestampsRaiseOnlyWhatFallsBack) {
    std::vector<FrameToken> tokens;
    // The result is a running maximum: 11 and 9 fall below the 12 before them and become 12, while
    // 15 is already higher and stays.
    for (int frame : {10, 12, 11, 9, 15}) tokens.push_back(tok(1, frame));
    std::vector<int> frames;
    for (const auto& t : ChunkProcessor::enforceMonotonicTimestamps(tokens)) frames.push_back(t.timestamp);
    EXPECT_EQ(frames, (std::vector<int>{10, 12, 12, 12, 15}));
}

TEST(ChunkTokenMerging, MergeCases) {
    // Ids 1, 2, 4, 7 and 11 carry the word marker and are safe; 3, 9 and 12 continue a word.
    const auto safe = ChunkProcessor::spliceSafeTokenIds(words);
    const std::map<int, int> theVariants{{1, 1}, {5, 1}};
    // Empty braces for safeIds or caseVariants mean no value, so the merge runs without that help.
    struct Case {
        const char* name;
        std::vector<FrameToken> left, right;
        std::optional<std::set<int>> safeIds;
        std::optional<std::map<int, int>> caseVariants;
        std::vector<std::pair<int, int>> expected;
    };
    // In the 12-frame case the matched tokens keep the left frames, 100 and 110, not 112 and 122.
    // At 13 frames nothing matches, and the cut falls halfway between the left end, 120, and the
    // right start, 113, so the left gives frames 100 and 110 and the right 123 and 130. One
    // expected list steps from frame 103 back to 102, so merged output need not be in time order.
    const std::vector<Case> cases{
        {"no overlap in time: concatenated", {tok(1, 10)}, {tok(2, 11)}, safe, {}, {{1, 10}, {2, 11}}},
        {"contiguous run, tail appended from the right",
         {tok(2, 90), tok(4, 95), tok(1, 100), tok(2, 101), tok(3, 102), tok(4, 104)},
         {tok(1, 100), tok(2, 101), tok(3, 102), tok(4, 104), tok(7, 106), tok(2, 108)},
         safe,
         {},
         {{2, 90}, {4, 95}, {1, 100}, {2, 101}, {3, 102}, {4, 104}, {7, 106}, {2, 108}}},
        {"12 frames apart is within tolerance",
         {tok(1, 100), tok(2, 110), tok(4, 120)},
         {tok(1, 112), tok(2, 122), tok(7, 130)},
         {},
         {},
         {{1, 100}, {2, 110}, {7, 130}}},
        {"13 frames apart never matches: midpoint cut",
         {tok(1, 100), tok(2, 110), tok(4, 120)},
         {tok(1, 113), tok(2, 123), tok(7, 130)},
         {},
         {},
         {{1, 100}, {2, 110}, {2, 123}, {7, 130}}},
        {"case variants do not align without the map",
         {tok(1, 100), tok(4, 101), tok(11, 102)},
         {tok(5, 100), tok(7, 101), tok(2, 103)},
         {},
         {},
         {{1, 100}, {4, 101}, {2, 103}}},
        {"case variants align with the map",
         {tok(1, 100), tok(4, 101), tok(11, 102)},
         {tok(5, 100), tok(7, 101), tok(2, 103)},
         {},
         theVariants,
         {{1, 100}, {7, 101}, {2, 103}}},
        {"longer unmatched right stretch wins between matches",
         {tok(1, 100), tok(20, 101), tok(21, 102), tok(2, 104)},
         {tok(1, 100), tok(30, 101), tok(31, 102), tok(32, 103), tok(2, 104)},
         {},
         {},
         {{1, 100}, {30, 101}, {31, 102}, {32, 103}, {2, 104}}},
        {"equal unmatched stretches keep the left one",
         {tok(1, 100), tok(20, 101), tok(21, 102), tok(2, 104)},
         {tok(1, 100), tok(30, 101), tok(31, 102), tok(2, 104)},
         {},
         {},
         {{1, 100}, {20, 101}, {21, 102}, {2, 104}}},
        {"tail inside a word: the seam word is taken whole from the right",
         {tok(1, 100), tok(2, 102), tok(11, 104)},
         {tok(1, 100), tok(2, 102), tok(11, 104), tok(9, 105), tok(7, 107)},
         safe,
         {},
         {{1, 100}, {2, 102}, {11, 104}, {9, 105}, {7, 107}}},
        {"scattered matches: the subsequence aligns them (the midpoint would take 32 for 22)",
         {tok(1, 100), tok(20, 101), tok(2, 102), tok(21, 103), tok(4, 104), tok(22, 105), tok(7, 106)},
         {tok(1, 100), tok(30, 101), tok(2, 102), tok(31, 103), tok(4, 104), tok(32, 105), tok(7, 106),
          tok(11, 108)},
         {},
         {},
         {{1, 100}, {20, 101}, {2, 102}, {21, 103}, {4, 104}, {22, 105}, {7, 106}, {11, 108}}},
        {"subsequence with a longer right stretch between two matches",
         {tok(1, 100), tok(20, 101), tok(2, 103), tok(21, 104), tok(4, 105), tok(22, 106), tok(7, 107)},
         {tok(1, 100), tok(30, 101), tok(31, 102), tok(2, 103), tok(32, 104), tok(4, 105), tok(7, 107)},
         {},
         {},
         {{1, 100}, {30, 101}, {31, 102}, {2, 103}, {21, 104}, {4, 105}, {22, 106}, {7, 107}}},
        {"tail inside a word the right chunk does not start: finished from the left",
         {tok(9, 100), tok(12, 101), tok(3, 103), tok(4, 105)},
         {tok(9, 100), tok(12, 101), tok(12, 102), tok(7, 104), tok(2, 106)},
         safe,
         {},
         {{9, 100}, {12, 101}, {3, 103}, {7, 104}, {2, 106}}},
        {"finished from the left, no later right word: the right tail follows whole",
         {tok(9, 100), tok(12, 101), tok(3, 103), tok(4, 105)},
         {tok(9, 100), tok(12, 101), tok(12, 102), tok(3, 104)},
         safe,
         {},
         {{9, 100}, {12, 101}, {3, 103}, {12, 102}, {3, 104}}},
        {"midpoint cut keeps the whole left list when no safe token follows",
         {tok(1, 100), tok(3, 104), tok(9, 105)},
         {tok(2, 104), tok(12, 106)},
         safe,
         {},
         {{1, 100}, {3, 104}, {9, 105}, {12, 106}}},
        {"midpoint cut without a safe set uses plain positions",
         {tok(1, 100), tok(3, 104), tok(9, 105)},
         {tok(2, 104), tok(12, 106)},
         {},
         {},
         {{1, 100}, {3, 104}, {12, 106}}},
        {"one-token windows go straight to the midpoint cut", {tok(1, 100)}, {tok(1, 100)}, {}, {}, {{1, 100}}},
        {"empty sides", {}, {tok(2, 1)}, safe, {}, {{2, 1}}},
    };
    ChunkProcessor processor;
    for (const auto& c : cases) {
        EXPECT_EQ(idsAndFrames(processor.mergeChunks(c.left, c.right, c.safeIds, c.caseVariants)), c.expected)
            << c.name;
    }
}

TEST(ChunkTokenMerging, SeamWordDuplicateCollapse) {
    const ChunkProcessor::Vocabulary vocabulary{
        {1, W + "the"},   {2, W + "The"},  {3, W + "THE"}, {4, W + "Hello"}, {5, W + "hello"}, {6, W + "done"},
        {7, "."},         {8, W + "Done"}, {9, W + "3D"},  {10, W + "3d"},   {11, ","},        {12, W + "cat"}};
    struct Case {
        const char* name;
        std::vector<FrameToken> tokens;
        std::vector<int> expectedIds;
    };
    // A pair collapses only when the words differ in letter case alone, start with a letter and
    // lie at most 25 frames apart with no sentence end between them. The lower-case spelling
    // survives whichever comes first: "the The" loses the second word, "Hello hello" the first. A
    // comma between them does not prevent the drop and stays.
    const std::vector<Case> cases{
        {"the The: The dropped", {tok(1, 100), tok(2, 104), tok(12, 106)}, {1, 12}},
        {"Hello hello: Hello dropped", {tok(4, 100), tok(5, 103)}, {5}},
        {"the the: identical words stay", {tok(1, 100), tok(1, 103)}, {1, 1}},
        {"done. Done: a sentence end separates", {tok(6, 100), tok(7, 101), tok(8, 103)}, {6, 7, 8}},
        {"26 frames apart: both stay", {tok(1, 100), tok(2, 126)}, {1, 2}},
        {"25 frames apart: The dropped", {tok(1, 100), tok(2, 125)}, {1}},
        {"3D 3d: not a letter first", {tok(9, 100), tok(10, 102)}, {9, 10}},
        {"the The THE reduce to the", {tok(1, 100), tok(2, 102), tok(3, 104)}, {1}},
        {"punctuation stays with the kept word", {tok(1, 100), tok(11, 101), tok(2, 103)}, {1, 11}},
        {"one token", {tok(2, 1)}, {2}},
    };
    ChunkProcessor processor;
    for (const auto& c : cases) {
        std::vector<int> ids;
        for (const auto& t : processor.collapseSeamWordDuplicates(c.tokens, vocabulary)) ids.push_back(t.token);
        EXPECT_EQ(ids, c.expectedIds) << c.name;
    }
    // Without a vocabulary the ids cannot be read as words, so the tokens come back as they were.
    const std::vector<FrameToken> tokens{tok(1, 100), tok(2, 104)};
    EXPECT_EQ(processor.collapseSeamWordDuplicates(tokens, {}), tokens);
}
