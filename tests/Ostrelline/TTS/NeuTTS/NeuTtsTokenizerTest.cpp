/*
 * Checks how the tokenizer reads its JSON file and how it turns text into ids. Every test but the
 * byte table one writes a small JSON file into the fixture's temporary directory and builds a
 * tokenizer from it. Text is then followed through the stages that encoding runs in order:
 * normalizing, splitting into pieces, mapping bytes to symbols, merging by rank and looking up
 * ids. Most stages are also checked alone through their own accessors, so a failure points at the
 * stage that broke. The last test covers files and patterns that make construction throw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NeuTtsTestFiles.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Regex.hpp"

using namespace ostrelline;
using namespace neuttstest;
namespace fs = std::filesystem;
using Error = NeuTtsBpeTokenizer::TokenizerError;

namespace {

class NeuTtsTokenizer : public ::testing::Test {
protected:
    // The counter gives each tokenizer its own file, so a test can build several without one
    // overwriting another's input.
    NeuTtsBpeTokenizer make(const TokenizerSpec& spec = {}) {
        return NeuTtsBpeTokenizer(writeTokenizer(temp.path() / ("tokenizer" + std::to_string(++files) + ".json"), spec));
    }
    // Writes the text unchanged, so it can hold entries that `TokenizerSpec` cannot express, or no
    // valid JSON at all. What the constructor throws reaches the caller.
    NeuTtsBpeTokenizer makeRaw(const std::string& text) {
        const fs::path file = temp.path() / ("raw" + std::to_string(++files) + ".json");
        hubtest::writeFile(file, text);
        return NeuTtsBpeTokenizer(file);
    }
    hubtest::TemporaryDirectory temp{"neutts-tokenizer"};
    int files = 0;
};

}  // namespace

TEST_F(NeuTtsTokenizer, ByteTable) {
    const auto& table = NeuTtsBpeTokenizer::bytesToUnicode();
    // Printable bytes keep their own character; the others take code points from U+0100 upward in
    // byte order. Bytes 0 to 32 are all remapped, so the blank gets 256 + 32 = U+0120.
    EXPECT_EQ(table[32], "\u0120");
    EXPECT_EQ(table[0], "\u0100");
    // 173, the soft hyphen, is the last remapped byte: 67 come before it (0 to 32 and 127 to 160),
    // giving 256 + 67 = U+0143.
    EXPECT_EQ(table[173], "\u0143");
    EXPECT_EQ(table[255], "\u00FF");
    EXPECT_EQ(table['A'], "A");
    // The next remapped byte after the blank, hence the next code point although 94 printable
    // bytes lie between them.
    EXPECT_EQ(table[127], "\u0121");
}

TEST_F(NeuTtsTokenizer, DefaultPatternPieces) {
    const auto tokenizer = make();
    // The default spec writes no "pre_tokenizer" key, so the built-in pattern is the only one.
    EXPECT_EQ(tokenizer.splitPatterns(), std::vector<std::string>{std::string(NeuTtsBpeTokenizer::defaultSplitPattern)});
    EXPECT_EQ(tokenizer.pieces("Hello world"), (std::vector<std::string>{"Hello", " world"}));
    EXPECT_EQ(tokenizer.mapBytes(" world").front(), "\u0120");
    // The default pattern matches contractions in either case; GPT-2's own does not, as
    // SplitPatternSources shows.
    EXPECT_EQ(tokenizer.pieces("DON'T"), (std::vector<std::string>{"DON", "'T"}));
    EXPECT_EQ(tokenizer.pieces("2024"), (std::vector<std::string>{"2", "0", "2", "4"}));
    // Of two blanks the first stands alone and the second joins the word after it, while a newline
    // joins the punctuation before it. The pieces together still give the whole text.
    EXPECT_EQ(tokenizer.pieces("a  b!!\n"), (std::vector<std::string>{"a", " ", " b", "!!\n"}));
    EXPECT_TRUE(tokenizer.encode("").empty());
}

TEST_F(NeuTtsTokenizer, MergesAndEncoding) {
    const auto tokenizer = make();
    // A string entry and a two-string array give the same key; positions count every entry.
    EXPECT_EQ(tokenizer.mergeRank().at("h e"), 0);
    EXPECT_EQ(tokenizer.mergeRank().at("l l"), 1);
    // By rank: "h e" gives he l l o, "l l" gives he ll o, then "he ll" and "hell o" finish the
    // word.
    EXPECT_EQ(tokenizer.bpe({"h", "e", "l", "l", "o"}), (std::vector<std::string>{"hello"}));
    EXPECT_EQ(tokenizer.encode("hello"), (std::vector<int64_t>{263}));
    // "lll": the leftmost pair of equal rank merges first.
    EXPECT_EQ(tokenizer.bpe({"l", "l", "l"}), (std::vector<std::string>{"ll", "l"}));
    // The second piece is " hello". No merge takes the blank's symbol, so it stays as byte id 32
    // in front of the merged word.
    EXPECT_EQ(tokenizer.encode("hi hello"), (std::vector<int64_t>{'h', 'i', 32, 263}));
    // Special-token text is tokenized like any other text.
    EXPECT_EQ(tokenizer.encode("<|HAPPY|>").size(), 9u);
    // The single id is reached only by this lookup, not by encoding the text.
    EXPECT_EQ(tokenizer.specialTokenId("<|HAPPY|>"), happy);
}

namespace {

/// Merging as written down: the lowest-ranked adjacent pair, leftmost on ties, until none is ranked.
std::vector<std::string> mergedByScanning(const NeuTtsBpeTokenizer& tokenizer, std::vector<std::string> symbols) {
    // Rescans the whole list for each merge, which is slow but easy to verify, and fine for the 16
    // symbols at most that it is given. Empty and one-symbol lists come back unchanged.
    while (symbols.size() >= 2) {
        std::optional<int64_t> bestRank;
        std::size_t best = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = tokenizer.mergeRank().find(symbols[i] + " " + symbols[i + 1]);
            // The strict comparison keeps the first of several equal ranks; with <= the rightmost
            // pair would win.
            if (it != tokenizer.mergeRank().end() && (!bestRank || it->second < *bestRank)) {
                bestRank = it->second;
                best = i;
            }
        }
        if (!bestRank) break;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best + 1));
    }
    return symbols;
}

}  // namespace

TEST_F(NeuTtsTokenizer, MergeOrderOnOverlappingPairs) {
    // Merges that compete for the same symbols, of equal and of different ranks.
    TokenizerSpec spec;
    // Rank has to beat position: in b a a, "a a" (rank 0) merges before "b a" (rank 1) and leaves
    // b aa, where going left to right would give ba a. The merged symbols need no vocabulary
    // entries, since only `bpe` is called.
    spec.merges = nlohmann::json::array({"a a", "b a", "a b", "aa a", "ab b", "b b", "aa aa", "ba ab", "bb a", "c a"});
    const auto tokenizer = make(spec);
    // A fixed seed makes every run test the same 400 lists. The unsigned arithmetic wraps modulo
    // 2^64, as the generator needs.
    std::uint64_t state = 12345;
    for (int round = 0; round < 400; ++round) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top four bits give 0 to 15, so a list has 1 to 16 symbols and is never empty.
        std::vector<std::string> symbols(1 + (state >> 60));
        for (auto& symbol : symbols) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // Uses high bits because the low bits of such a generator repeat after short periods.
            // a and b are each twice as likely as c, which makes overlapping pairs frequent.
            symbol = std::string(1, "aabbc"[(state >> 33) % 5]);
        }
        EXPECT_EQ(tokenizer.bpe(symbols), mergedByScanning(tokenizer, symbols)) << round;
    }
}

TEST_F(NeuTtsTokenizer, LongPieceWithoutSpaces) {
    // 50,000 CJK characters are one piece of 150,000 byte symbols; each
    // character's three bytes merge into its token in two steps.
    const std::string character = "\u4E2D";
    // The UTF-8 bytes of U+4E2D. Vocabulary and merges hold byte symbols, not raw bytes, and 0xAD
    // is one of the remapped ones.
    const std::string first = byteSymbol(0xE4), second = byteSymbol(0xB8), third = byteSymbol(0xAD);
    TokenizerSpec spec;
    spec.extraVocab = {{first + second, 500}, {first + second + third, 501}};
    // All 50,000 merges of the first rank come before any of the second, so 100,000 merges happen
    // within one piece. Rescanning the piece for each of them would take far too long.
    spec.merges = nlohmann::json::array({first + " " + second, first + second + " " + third});
    const auto tokenizer = make(spec);
    std::string text;
    for (int i = 0; i < 50000; ++i) text += character;
    EXPECT_EQ(tokenizer.pieces(text).size(), 1u);
    EXPECT_EQ(tokenizer.encode(text), std::vector<int64_t>(50000, 501));
}

TEST_F(NeuTtsTokenizer, UnmergeableBytesVanish) {
    // "é" is the bytes C3 A9, whose symbols are not in this vocabulary.
    const auto tokenizer = makeRaw(
        R"({"model": {"vocab": {"a": 1, "b": 2, "\u0120b": 3, "x": 1.5}, "merges": ["\u0120 b", 7, ["a"], "b c"]}})");
    // The pieces are "aé" and " b". The two bytes of é have no id and are left out without an
    // error; the blank and b merge into the entry with id 3.
    EXPECT_EQ(tokenizer.encode("a\u00E9 b"), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(tokenizer.vocab().count("x"), 0u);
    // The malformed entries 7 and ["a"] add no merge but still use up positions 1 and 2.
    EXPECT_EQ(tokenizer.mergeRank().at("b c"), 3);
    EXPECT_TRUE(tokenizer.addedTokens().empty());
    // With no added tokens the lookup falls back to the vocabulary; a name in neither gives no
    // value.
    EXPECT_EQ(tokenizer.specialTokenId("b"), 2);
    EXPECT_EQ(tokenizer.specialTokenId("c"), std::nullopt);
}

TEST_F(NeuTtsTokenizer, AddedTokens) {
    // Objects lacking content or id are skipped; a later duplicate wins; the
    // added table is consulted before the vocabulary.
    const auto tokenizer = makeRaw(R"({"model": {"vocab": {"<s>": 9}, "merges": []},
        "added_tokens": [{"content": "<s>", "id": 1}, {"content": "<t>"}, {"id": 4}, {"content": "<s>", "id": 2},
                         {"content": "<u>", "id": "5"}, {"content": "<v>", "id": 18446744073709551615},
                         {"content": "<w>", "id": 6.0}]})");
    // Only "<s>" remains: an id must be a JSON integer that fits int64_t, which rules out "5",
    // 2^64 - 1 and 6.0.
    EXPECT_EQ(tokenizer.addedTokens().size(), 1u);
    EXPECT_EQ(tokenizer.specialTokenId("<s>"), 2);
    // An array that is not made of objects only gives no added tokens.
    const auto mixed = makeRaw(R"({"model": {"vocab": {}, "merges": []}, "added_tokens": [{"content": "<s>", "id": 1}, 3]})");
    EXPECT_TRUE(mixed.addedTokens().empty());
    TokenizerSpec none;
    none.withAddedTokens = false;
    EXPECT_TRUE(make(none).addedTokens().empty());
}

TEST_F(NeuTtsTokenizer, SplitPatternSources) {
    const nlohmann::json split = {{"type", "Split"}, {"pattern", {{"Regex", "[a-z]+"}}}, {"behavior", "Isolated"}};
    const nlohmann::json byteLevel = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}};
    const nlohmann::json byteLevelOnly = {{"type", "ByteLevel"}, {"use_regex", false}};
    const std::string fallback(NeuTtsBpeTokenizer::defaultSplitPattern);
    const std::string gpt2(NeuTtsBpeTokenizer::byteLevelSplitPattern);
    using Patterns = std::vector<std::string>;
    struct Case {
        const char* name;
        nlohmann::json preTokenizer;
        Patterns patterns;
    };
    // Patterns are gathered in file order, through nested sequences too. A ByteLevel step adds
    // GPT-2's pattern unless "use_regex" is false. The default steps in when nothing was gathered,
    // and a sequence with a non-object entry counts as nothing, even if it also holds a valid
    // split.
    const std::vector<Case> cases = {
        {"own", split, {"[a-z]+"}},
        {"split, then bytes only (Qwen2)", {{"type", "Sequence"}, {"pretokenizers", {split, byteLevelOnly}}}, {"[a-z]+"}},
        {"byte level with its pattern (GPT-2)", byteLevel, {gpt2}},
        {"byte level, pattern implied", {{"type", "ByteLevel"}}, {gpt2}},
        {"byte level, then a split", {{"type", "Sequence"}, {"pretokenizers", {{{"type", "ByteLevel"}}, split}}},
         {gpt2, "[a-z]+"}},
        {"nested sequences", {{"type", "Sequence"}, {"pretokenizers", {{{"type", "Sequence"}, {"pretokenizers", {split}}}, byteLevel}}},
         {"[a-z]+", gpt2}},
        {"bytes only", byteLevelOnly, {fallback}},
        {"string only", {{"type", "Split"}, {"pattern", {{"String", " "}}}}, {fallback}},
        {"sequence with a non-object", {{"type", "Sequence"}, {"pretokenizers", {split, 3}}}, {fallback}},
        {"not an object", "Split", {fallback}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenizerSpec spec;
        spec.preTokenizer = c.preTokenizer;
        EXPECT_EQ(make(spec).splitPatterns(), c.patterns);
    }
    // Text between matches is dropped.
    TokenizerSpec letters;
    letters.preTokenizer = split;
    EXPECT_EQ(make(letters).encode("hello, 42 he"), (std::vector<int64_t>{263, 260}));
    // GPT-2's pattern keeps runs of digits and a leading blank before them, where the default cuts each digit.
    TokenizerSpec gpt2Spec;
    gpt2Spec.preTokenizer = byteLevel;
    const auto gpt2Tokenizer = make(gpt2Spec);
    // GPT-2's contractions are lower case only, so 'T falls apart into the apostrophe and the
    // letter.
    EXPECT_EQ(gpt2Tokenizer.pieces("in 2024, DON'T"), (std::vector<std::string>{"in", " 2024", ",", " DON", "'", "T"}));
    EXPECT_EQ(make().pieces("in 2024, DON'T"),
              (std::vector<std::string>{"in", " ", "2", "0", "2", "4", ",", " DON", "'T"}));
    // Each pattern cuts the pieces of the one before.
    TokenizerSpec chained;
    chained.preTokenizer = {{"type", "Sequence"},
                            {"pretokenizers", {{{"type", "Split"}, {"pattern", {{"Regex", "[^,]+"}}}}, byteLevel}}};
    // The first pattern drops the comma and leaves "ab cd" and "ef"; the second then cuts only
    // inside those.
    EXPECT_EQ(make(chained).pieces("ab cd,ef"), (std::vector<std::string>{"ab", " cd", "ef"}));
}

TEST_F(NeuTtsTokenizer, NormalizersApplyInTheirOrder) {
    const nlohmann::json nfc = {{"type", "NFC"}};
    const nlohmann::json lowercase = {{"type", "Lowercase"}};
    struct Case {
        const char* name;
        nlohmann::json normalizer;
        std::string text, normalized;
    };
    // The lower-casing case needs both steps: NFC alone would give É, and lower-casing alone would
    // leave e and the accent as two code points. In the pattern replacement, $0 and the backslash
    // must come out as written, not as a group reference or an escape.
    const std::vector<Case> cases = {
        {"none", nullptr, "E\u0301", "E\u0301"},
        {"NFC (Qwen2)", nfc, "e\u0301", "\u00E9"},
        {"NFD", {{"type", "NFD"}}, "\u00E9", "e\u0301"},
        {"NFKC", {{"type", "NFKC"}}, "\uFB01\u2460", "fi1"},
        {"NFKD", {{"type", "NFKD"}}, "\u00BD", "1\u20442"},
        {"lower-casing after NFC", {{"type", "Sequence"}, {"normalizers", {nfc, lowercase}}}, "E\u0301", "\u00E9"},
        {"replace a string", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}, "a b",
         "a\u2581b"},
        {"replace a pattern, the content literal", {{"type", "Replace"}, {"pattern", {{"Regex", "[0-9]+"}}}, {"content", "$0\\"}},
         "a12b3", "a$0\\b$0\\"},
        {"prepend", {{"type", "Prepend"}, {"prepend", "\u2581"}}, "ab", "\u2581ab"},
        {"prepend nothing to nothing", {{"type", "Prepend"}, {"prepend", "\u2581"}}, "", ""},
        {"an unknown kind changes nothing", {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}, "E\u0301",
         "E\u0301"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `TokenizerSpec` has no normalizer field, so the key is added to the finished JSON. Each
        // case overwrites the same file before its own tokenizer is built.
        hubtest::writeFile(temp.path() / "normalized.json", [&] {
            auto root = tokenizerJson();
            root["normalizer"] = c.normalizer;
            return root.dump();
        }());
        const NeuTtsBpeTokenizer tokenizer(temp.path() / "normalized.json");
        EXPECT_EQ(tokenizer.normalized(c.text), c.normalized);
    }
    // Encoding sees the normalized text: the composed and the decomposed form give the same ids.
    hubtest::writeFile(temp.path() / "nfc.json", [&] {
        auto root = tokenizerJson();
        root["normalizer"] = nfc;
        return root.dump();
    }());
    const NeuTtsBpeTokenizer composing(temp.path() / "nfc.json");
    EXPECT_EQ(composing.encode("e\u0301"), composing.encode("\u00E9"));
    // Without composing there would be three ids, one for e and two for the accent's bytes.
    EXPECT_EQ(composing.encode("e\u0301").size(), 2u);  // the two bytes of U+00E9
}

TEST_F(NeuTtsTokenizer, MalformedFiles) {
    struct Case {
        const char* text;
        const char* detail;
    };
    // The second and third files lack usable merges as well, yet the vocabulary is reported, so it
    // is checked first.
    for (const Case& c : std::vector<Case>{{"[1, 2]", "root is not an object"},
                                           {R"({"vocab": {}})", "missing model.vocab"},
                                           {R"({"model": {"vocab": []}})", "missing model.vocab"},
                                           {R"({"model": {"vocab": {}}})", "missing model.merges"},
                                           {R"({"model": {"vocab": {}, "merges": {}}})", "missing model.merges"}}) {
        SCOPED_TRACE(c.text);
        const auto error = hubtest::thrown<Error>([&] { makeRaw(c.text); });
        // Has to be an ASSERT: it leaves the test before the next line dereferences an empty
        // result.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), std::string("Malformed tokenizer.json: ") + c.detail);
    }
    // Broken JSON, an absent file and a bad pattern surface as platform errors, not as
    // `TokenizerError`.
    EXPECT_THROW(makeRaw("{"), platform::json::JsonError);
    EXPECT_THROW(NeuTtsBpeTokenizer(temp.path() / "absent.json"), platform::Error);
    TokenizerSpec badPattern;
    badPattern.preTokenizer = {{"type", "Split"}, {"pattern", {{"Regex", "("}}}};
    // The pattern is compiled during construction, so a bad one fails here and not at the first
    // encoded text.
    EXPECT_THROW(make(badPattern), platform::RegexError);
}
