/*
 * Builds small SentencePiece model files in memory, byte by byte, and checks both the parser that
 * reads them and the tokenizer that segments text with them. ProtoWriter writes the protobuf
 * fields, model() wraps a list of pieces as a file, and vocabulary() is the list that most tests
 * share. A piece has no id of its own: its place in the list is its id, so the expected id lists
 * hold only while that order stays as it is. The later tests feed duplicates, empty pieces and
 * damaged bytes to pin which input is accepted and which kind of error the rest raises.
 */
#include "Ostrelline/TextFrontEnd/SentencePieceTokenizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ProtoWriter.hpp"

namespace ostrelline {
namespace {

using testsupport::ProtoWriter;
using Kind = SentencePieceProto::ParseError::Kind;

// The word marker U+2581. encode() puts one in front of the text and one in place of each blank,
// so "ab ab" is segmented as marker, ab, marker, ab.
const std::string marker = "\u2581";

using Type = SentencePieceProto::Piece::Type;

// The order of the members matters: the tables use positional initialisers and model() unpacks
// them by structured binding. An entry that gives no type is a normal piece.
struct ModelPiece {
    std::string text;
    float score;
    Type type = Type::normal;
};

/// A model file: one piece record (text, score, type) per entry, with the
/// trainer and normaliser settings a real file carries around them.
std::vector<uint8_t> model(const std::vector<ModelPiece>& pieces, bool withSettings = false) {
    ProtoWriter file;
    if (withSettings) {
        ProtoWriter trainer;
        // The trainer settings use field numbers 1 and 3, the same as a piece's text and type. A
        // parser that lost track of the enclosing record would take them for piece data.
        trainer.string(1, "corpus.txt").varint(3, 8000).float32(10, 0.9995f);
        file.message(2, trainer);
    }
    for (const auto& [text, score, type] : pieces) {
        ProtoWriter record;
        // Field 7 is one that Piece has no member for. Writing it into each record makes the
        // parser step over an eight-byte value before the next record.
        record.string(1, text).float32(2, score).varint(3, static_cast<std::uint64_t>(type)).fixed64(7, 42);
        file.message(1, record);
    }
    if (withSettings) {
        ProtoWriter normaliser;
        normaliser.string(1, "nmt_nfkc").varint(3, 1).fixed32(9, 7);
        // 300 needs two varint bytes, so skipping this top-level field means following the
        // continuation bit and not just dropping one byte.
        file.message(3, normaliser).varint(5, 300);
    }
    return file.data();
}

/// A small vocabulary: ids 0 to 13, of which 0 and 9 to 12 stand for no text.
std::vector<ModelPiece> vocabulary() {
    // Scores are chosen so that segmentations compete. For marker+"ab", piece 4 scores -1.5,
    // marker+"a" then "b" scores -2, and marker then "ab" scores -5. The unused and byte pieces
    // carry 5, so they would win at once if they could be matched.
    return {{"<unk>", 0.0f, Type::unknown},
            {marker, -2.0f},
            {"a", -1.0f},
            {"b", -1.0f},
            {marker + "ab", -1.5f},
            {"ab", -3.0f},
            {marker + "a", -1.0f},
            {"c", -1.0f},
            {"bc", -2.0f},
            {"<s>", 0.0f, Type::control},
            {"</s>", 0.0f, Type::control},
            {"cc", 5.0f, Type::unused},
            {"<0x63>", 5.0f, Type::byte},
            {"<sep>", 0.0f, Type::userDefined}};
}

// A segmentation's score is the sum of its pieces' scores, and the highest sum wins. With "bc" the
// marker costs -2 either way, and "bc" at -2 ties with "b" and "c" at -1 each, so the tie rule
// decides for piece 8.
TEST(SentencePieceTokenizerTest, EncodesWithTheBestScoringSegmentation) {
    const SentencePieceTokenizer tokenizer(model(vocabulary()));
    struct Case {
        const char* label;
        std::string text;
        std::vector<int> expected;
    };
    // The spaces row yields three ids for two blanks, because the leading marker is added as well.
    // In "x c y" the markers separate the unknown characters, so each of the two gets its own
    // unknown id.
    const std::vector<Case> cases = {
        {"empty text", "", {}},
        {"the first word matches a marker piece", "ab", {4}},
        {"blanks become markers", "ab ab", {4, 4}},
        {"spaces alone are markers", "  ", {1, 1, 1}},
        {"equal scores go to the longest piece", "bc", {1, 8}},
        {"an unknown character is the unknown piece, the rest segmented", "abx", {4, 0}},
        {"an unknown character before known ones", "xc", {1, 0, 7}},
        {"a run of unknown characters is one unknown piece", "a%&b", {6, 0, 3}},
        {"runs apart are one each", "x c y", {1, 0, 1, 7, 1, 0}},
        {"control pieces are not matched from text", "<s>", {1, 0}},
        {"nor the unknown piece", "a<unk>b", {6, 0, 3}},
        {"nor unused and byte pieces", "cc<0x63>", {1, 7, 7, 0}},
        {"user-defined pieces are", "<sep>", {1, 13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tokenizer.encode(c.text), c.expected);
    }
    // viterbiDecode segments the text as given and adds no marker, so id 1 does not lead the
    // result as it does in encode("bc").
    EXPECT_EQ(tokenizer.viterbiDecode("bc"), (std::vector<int>{8}));
    EXPECT_EQ(tokenizer.viterbiDecode(""), (std::vector<int>{}));
    // Five characters is the length of "<sep>". The byte piece "<0x63>" has six and does not
    // count, since it is not matched from text.
    EXPECT_EQ(tokenizer.maxPieceLength(), 5u);
    EXPECT_EQ(tokenizer.unknownId(), 0);
    // Control pieces cannot be looked up by text either, while the user-defined one can.
    EXPECT_EQ(tokenizer.pieceId("<s>"), -1);
    EXPECT_EQ(tokenizer.pieceId("<sep>"), 13);

    // Without an unknown piece, unknown characters vanish and the rest is segmented as usual.
    const SentencePieceTokenizer noUnknown(model({{marker, -1.0f}, {"ab", -1.0f}, {"a", -1.0f}}));
    EXPECT_EQ(noUnknown.unknownId(), -1);
    // The text becomes marker, "ab", "x", "ab". The "x" leaves no id behind, and each "ab" is
    // still found as a whole.
    EXPECT_EQ(noUnknown.encode("abxab"), (std::vector<int>{0, 1, 1}));
}

// The settings records and the extra fields must not change the result, so the same vocabulary is
// parsed with and without them and compared as a whole.
TEST(SentencePieceTokenizerTest, ReadsOnlyPieceTextScoreAndType) {
    const auto plain = SentencePieceProto::parse(model(vocabulary()));
    const auto withSettings = SentencePieceProto::parse(model(vocabulary(), true));
    EXPECT_EQ(plain, withSettings);
    ASSERT_EQ(plain.size(), 14u);
    // The two-value initialiser leaves the type at its default, so this also checks that a normal
    // piece is read back as normal.
    EXPECT_EQ(plain[4], (SentencePieceProto::Piece{marker + "ab", -1.5f}));
    EXPECT_EQ(plain[0], (SentencePieceProto::Piece{"<unk>", 0.0f, Type::unknown}));
    EXPECT_EQ(plain[10].type, Type::control);
    EXPECT_TRUE(SentencePieceProto::parse({}).empty());

    // A record without a text field still yields a piece, with empty text, and so keeps its id. In
    // the second record the text field occurs twice: the last value stands, and the missing score
    // is 0.
    ProtoWriter noText;
    noText.float32(2, 3.0f);
    ProtoWriter repeated;
    repeated.string(1, "x").string(1, "y");
    ProtoWriter file;
    file.message(1, noText).message(1, repeated);
    EXPECT_EQ(SentencePieceProto::parse(file.data()),
              (std::vector<SentencePieceProto::Piece>{{"", 3.0f}, {"y", 0.0f}}));
}

TEST(SentencePieceTokenizerTest, DuplicatesKeepTheLaterId) {
    // "a" has ids 0 and 2. The later one is used although its score of -5 is worse than -1, so
    // position decides and not score.
    const SentencePieceTokenizer tokenizer(model({{"a", -1.0f}, {"b", -1.0f}, {"a", -5.0f}, {marker, -1.0f}}));
    EXPECT_EQ(tokenizer.encode("a"), (std::vector<int>{3, 2}));
    EXPECT_EQ(tokenizer.pieceId("a"), 2);
}

TEST(SentencePieceTokenizerTest, PiecesCompareByCanonicalEquivalence) {
    // The model holds "e" followed by a combining acute accent, while the text holds the single
    // precomposed character. Their bytes differ, yet both must find piece 1.
    const SentencePieceTokenizer tokenizer(model({{marker, -1.0f}, {"e\u0301", -1.0f}}));
    EXPECT_EQ(tokenizer.encode("\u00E9"), (std::vector<int>{0, 1}));
    EXPECT_EQ(tokenizer.pieceId("\u00E9"), 1);
}

TEST(SentencePieceTokenizerTest, EmptyPiecesGiveTheFallback) {
    // Pieces with empty text can match nothing, so the longest piece length is 0. There is no
    // unknown piece either, so the text gives no ids at all, just as with an empty model file.
    const SentencePieceTokenizer tokenizer(model({{"", 0.0f}, {"", -1.0f}}));
    EXPECT_EQ(tokenizer.maxPieceLength(), 0u);
    EXPECT_EQ(tokenizer.encode("abc"), (std::vector<int>{}));
    const SentencePieceTokenizer none(std::vector<uint8_t>{});
    EXPECT_EQ(none.encode("abc"), (std::vector<int>{}));
}

// Takes ints so that the tables can mix hex values and characters without a cast on each one;
// every value is narrowed to one byte.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (const int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

TEST(SentencePieceTokenizerTest, RejectsTruncatedAndInvalidFiles) {
    const auto full = model(vocabulary());
    // Dropping three bytes leaves the last record shorter than the length it announces.
    const std::vector<uint8_t> truncated(full.begin(), full.end() - 3);

    ProtoWriter badText;
    // 0xFF cannot occur anywhere in UTF-8, so the text is invalid although its length is right.
    badText.bytes(1, bytes({0x61, 0xFF}));
    ProtoWriter badTextFile;
    badTextFile.message(1, badText);

    ProtoWriter shortScore;
    // Wire type 5 promises four bytes, and the record holds two.
    shortScore.key(2, 5).raw(bytes({0, 0}));
    ProtoWriter shortScoreFile;
    shortScoreFile.message(1, shortScore);

    ProtoWriter group;
    // Wire types 3 and 4 open and close a group. One is placed at the top level and the other
    // inside a piece, so both reading levels have to refuse them.
    group.key(4, 3);
    ProtoWriter pieceGroup;
    pieceGroup.key(9, 4);
    ProtoWriter pieceGroupFile;
    pieceGroupFile.message(1, pieceGroup);

    // A length of 2^63: ten-byte varint 0x80 ... 0x80 0x01.
    std::vector<uint8_t> hugeLength = {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    // The largest length that still fits: it must not wrap the offset.
    std::vector<uint8_t> nearlyHugeLength = {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'};

    // Data that stops too early is unexpectedEnd; data that could not be read at any length is
    // invalidData. In the row where text runs past its record, the five letters do follow in the
    // file, but the record is two bytes long, so the record's end must be the limit. The over-long
    // varint has eleven bytes, one more than a 64-bit value can need.
    const std::vector<std::pair<const char*, std::pair<std::vector<uint8_t>, Kind>>> cases = {
        {"truncated file", {truncated, Kind::unexpectedEnd}},
        {"record longer than the file", {bytes({0x0A, 0x05, 0x0A, 0x01}), Kind::unexpectedEnd}},
        {"varint cut off", {bytes({0x08, 0x80}), Kind::unexpectedEnd}},
        {"key cut off", {bytes({0x80}), Kind::unexpectedEnd}},
        {"fixed 64 cut off", {bytes({0x11, 1, 2, 3}), Kind::unexpectedEnd}},
        {"fixed 32 cut off", {bytes({0x15, 1, 2}), Kind::unexpectedEnd}},
        {"piece text running past its record", {bytes({0x0A, 0x02, 0x0A, 0x05, 'a', 'b', 'c', 'd', 'e'}), Kind::unexpectedEnd}},
        {"score cut off by its record", {shortScoreFile.data(), Kind::unexpectedEnd}},
        {"piece text not UTF-8", {badTextFile.data(), Kind::invalidUtf8}},
        {"group at the top level", {group.data(), Kind::invalidData}},
        {"group inside a piece", {pieceGroupFile.data(), Kind::invalidData}},
        {"wire type 7", {bytes({0x0F}), Kind::invalidData}},
        {"over-long varint",
         {bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), Kind::invalidData}},
        {"length of 2^63", {hugeLength, Kind::invalidData}},
        {"length beyond the data", {nearlyHugeLength, Kind::unexpectedEnd}},
    };
    for (const auto& [label, c] : cases) {
        SCOPED_TRACE(label);
        try {
            // Parsing happens in the constructor, so a bad file leaves no tokenizer behind.
            SentencePieceTokenizer tokenizer(c.first);
            ADD_FAILURE() << "parsed";
        } catch (const SentencePieceProto::ParseError& error) {
            EXPECT_EQ(error.kind(), c.second) << error.description();
        }
    }
}

TEST(SentencePieceTokenizerTest, TenByteVarintKeepsBit63) {
    // A varint field of 2^63 at the top level is skipped, not rejected.
    ProtoWriter file;
    // This value is written as nine 0x80 bytes and a 0x01, the same ten bytes that are refused
    // above when they stand for a length.
    file.varint(6, 1ull << 63);
    ProtoWriter record;
    record.string(1, "a");
    file.message(1, record);
    EXPECT_EQ(SentencePieceProto::parse(file.data()).size(), 1u);
}

}  // namespace
}  // namespace ostrelline
