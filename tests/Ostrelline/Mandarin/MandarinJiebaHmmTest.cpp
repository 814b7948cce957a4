// The HMM word segmenter: table files and their faults, the encoded round trip and Viterbi decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Ostrelline/Mandarin/MandarinJiebaHmm.hpp"
#include "tests/support/MandarinTestData.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::emitRecord;
using velmora::testsupport::float32Table;

// Marks an impossible start or transition: adding any finite score to it leaves negative infinity,
// so such a path cannot beat a possible one.
constexpr float negInf = -std::numeric_limits<float>::infinity();

// Start in begin or single; begin → end, end → begin/single, single → begin/single.
const std::vector<float> startTable = {-0.5f, negInf, negInf, -0.9f};
// Rows are the state left and columns the state entered, in the order begin, inside, end, single.
// The first row lets a begin go on to inside at -2.0 or to end at -0.2.
const std::vector<float> transTable = {negInf, -2.0f, -0.2f, negInf,  //
                                       negInf, -1.0f, -0.5f, negInf,  //
                                       -0.6f, negInf, negInf, -0.8f,  //
                                       -0.7f, negInf, negInf, -0.7f};

// Returns the error text so that each fault can be checked in one line; exceptions of other types
// pass through and fail the test.
std::string loadFault(const std::string& start, const std::string& trans, const std::string& emit) {
    try {
        MandarinJiebaHmmTables tables(start, trans, emit);
    } catch (const MandarinJiebaHmmTables::LoadError& error) {
        return error.description();
    }
    return "(no error)";
}

TEST(MandarinJiebaHmm, TableFaults) {
    const std::string start = float32Table(startTable), trans = float32Table(transTable);
    EXPECT_EQ(loadFault(start.substr(0, 12), trans, ""), "Jieba HMM table start has size 12 bytes, expected 16");
    EXPECT_EQ(loadFault(start, trans.substr(0, 60), ""), "Jieba HMM table trans has size 60 bytes, expected 64");
    // An emission record is 20 bytes, a four-byte code point and four floats, so 41 bytes are two
    // records and one byte over.
    EXPECT_EQ(loadFault(start, trans, std::string(41, '\0')),
              "Jieba HMM table emit (size not a multiple of 20) is truncated");
    // U+D800 is a surrogate and 0x110000 lies just past the last code point, 0x10FFFF. Neither can
    // be encoded as a UTF-8 key, though both records have the full length.
    EXPECT_EQ(loadFault(start, trans, emitRecord(0xD800, {0, 0, 0, 0})), "Jieba HMM table emit codepoint U+d800 is truncated");
    EXPECT_EQ(loadFault(start, trans, emitRecord(0x110000, {0, 0, 0, 0})),
              "Jieba HMM table emit codepoint U+110000 is truncated");
    // The first fault met is reported.
    EXPECT_EQ(loadFault("", "", "x"), "Jieba HMM table start has size 0 bytes, expected 16");
    EXPECT_EQ(loadFault(start, trans, "").substr(0, 10), "(no error)");
}

TEST(MandarinJiebaHmm, EncodedRoundTrip) {
    velmora::testsupport::TemporaryDirectory dir;
    const std::string start = float32Table(startTable), trans = float32Table(transTable);
    const std::string first = emitRecord(0x4E2D, {-1, -2, -3, -4});
    const std::string second = emitRecord(0x4E00, {-5, -6, -7, -8});
    const std::string replaced = emitRecord(0x4E2D, {-9, -9, -9, -9});
    dir.write("jieba_hmm_start.bin", start);
    dir.write("jieba_hmm_trans.bin", trans);
    // 中 appears twice with 一 between, so the load has to replace the earlier row and end with two
    // entries.
    dir.write("jieba_hmm_emit.bin", first + second + replaced);
    const auto tables = MandarinJiebaHmmTables::load(dir.path());
    EXPECT_EQ(tables.emit().size(), 2u);
    EXPECT_EQ(tables.emit().at("中"), (MandarinJiebaHmmTables::Row{-9, -9, -9, -9}));
    const auto [startBytes, transBytes, emitBytes] = tables.encoded();
    EXPECT_EQ(startBytes, start);
    EXPECT_EQ(transBytes, trans);
    // Encoding writes one record per character, 一 before 中, so a file with repeated records does
    // not come back byte for byte.
    EXPECT_EQ(emitBytes, second + replaced);
    std::filesystem::remove(dir.path() / "jieba_hmm_trans.bin");
    EXPECT_THROW(MandarinJiebaHmmTables::load(dir.path()), platform::PlatformError);
    // Index 3 is the last of the four states; 4 gives an empty result.
    EXPECT_EQ(jiebaHmmState(3), JiebaHmmState::single);
    EXPECT_FALSE(jiebaHmmState(4));
}

// Builds the segmenter from arrays, without the byte format. The flat transition list is split by
// row: k = 6 goes to row 1, column 2, the -0.5 from inside to end.
MandarinJiebaHmm model(std::unordered_map<std::string, MandarinJiebaHmmTables::Row> emit) {
    MandarinJiebaHmmTables::Row start{};
    std::array<MandarinJiebaHmmTables::Row, 4> trans{};
    for (std::size_t s = 0; s < 4; ++s) start[s] = startTable[s];
    for (std::size_t k = 0; k < 16; ++k) trans[k / 4][k % 4] = transTable[k];
    return MandarinJiebaHmm(MandarinJiebaHmmTables(start, trans, std::move(emit)));
}

TEST(MandarinJiebaHmm, Viterbi) {
    // A large finite penalty, unlike negInf, makes a state very unlikely for a character but still
    // leaves a score to compare.
    constexpr double no = -100;
    const auto hmm = model({
        {"甲", {0, no, no, -5}},   // begins words
        {"乙", {no, no, 0, -5}},   // ends words
        {"丙", {-5, no, -5, 0}},   // stands alone
        {"丁", {no, 0, no, no}},   // inside words
    });
    // For 甲乙, begin then end scores -0.5 - 0.2 = -0.7, while two singles score -0.9 - 5 - 0.7 - 5
    // = -11.6, so one word wins. 甲丁丁乙丙 takes begin, inside, inside, end, single for -0.5 - 2.0 -
    // 1.0 - 0.5 - 0.8 = -4.8.
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"甲", {"甲"}},
        {"甲乙", {"甲乙"}},
        {"丙丙", {"丙", "丙"}},
        {"甲丁丁乙丙", {"甲丁丁乙", "丙"}},
        {"丙甲乙丙", {"丙", "甲乙", "丙"}},
    };
    for (const auto& c : cases) EXPECT_EQ(hmm.segment(c.text), c.words) << c.text;
}

TEST(MandarinJiebaHmm, CharactersOutsideTheTableBreakTheRun) {
    constexpr double no = -100;
    // Only these two characters have emissions. Any other character must come out as a word of its
    // own, and the text on each side of it is decoded separately.
    const auto hmm = model({{"访", {0, no, no, -5}}, {"问", {no, no, 0, -5}}});
    // In 访．问 the mark parts a begin from its end, so each character is left as a word by itself.
    // Neighbours that are both outside the table, as in 子丑, are not joined either.
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"访问‘", {"访问", "‘"}},
        {"《访问》", {"《", "访问", "》"}},
        {"访问≠访问", {"访问", "≠", "访问"}},
        {"访．问", {"访", "．", "问"}},
        {"子丑", {"子", "丑"}},
    };
    for (const auto& c : cases) EXPECT_EQ(hmm.segment(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace ostrelline
