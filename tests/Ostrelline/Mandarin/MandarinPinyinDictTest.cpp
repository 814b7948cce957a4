// The pinyin dictionary files: records, truncations by section, later records winning and the longest phrase.
#include <gtest/gtest.h>

#include "Ostrelline/Mandarin/MandarinPinyinDict.hpp"
#include "tests/support/MandarinTestData.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::pinyinPhraseRecord;
using velmora::testsupport::pinyinSingleRecord;

// Builds binary data from numbers, since a plain string literal converted to std::string would
// stop at the first zero byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(MandarinPinyinDict, ParsesRecords) {
    // A record is a four-byte little-endian code point, a count of readings, and a length byte
    // before each reading. 2D 4E 00 00 is 0x4E2D, and the 6 counts bytes, not letters, because ō
    // takes two.
    const auto singles = MandarinPinyinDict::parseSingles(bytes({0x2D, 0x4E, 0, 0, 2, 6}) + "zh\xC5\x8Dng" +
                                                          bytes({6}) + "zh\xC3\xB2ng" + bytes({0x00, 0x4E, 0, 0, 0}));
    EXPECT_EQ(singles.at(0x4E2D), (std::vector<std::string>{"zh\u014Dng", "zh\u00F2ng"}));
    // A count of 0 still makes an entry, so a character can be present and have no readings.
    EXPECT_TRUE(singles.at(0x4E00).empty());

    // Phrases open with a two-byte little-endian length of the text in bytes, 6 for two Han
    // characters, and then continue with a count and readings as in the singles.
    const auto phrases = MandarinPinyinDict::parsePhrases(bytes({6, 0}) + "中国" + bytes({2, 6}) + "zh\xC5\x8Dng" +
                                                          bytes({4}) + "gu\xC3\xB3");
    EXPECT_EQ(phrases.at("中国"), (std::vector<std::string>{"zh\u014Dng", "gu\u00F3"}));

    // A reading of length 0 in the last byte is an empty reading.
    EXPECT_EQ(MandarinPinyinDict::parseSingles(bytes({0x2D, 0x4E, 0, 0, 1, 0})).at(0x4E2D),
              std::vector<std::string>{""});
    // No data at all is an empty dictionary and not a truncation.
    EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases("").empty());
}

TEST(MandarinPinyinDict, TruncationsNameTheirSection) {
    // The section tells how far the parser got: the record's opening, the length byte of a
    // reading, its payload, or its UTF-8. C3 28 has the full length but is invalid, as 28 is no
    // continuation byte, and it is still reported as truncated. In "phrases payload" the text is
    // complete and the count after it is missing.
    const struct {
        bool singles;
        std::string data;
        const char* section;
    } cases[] = {
        {true, bytes({0x2D, 0x4E, 0, 0}), "singles"},
        {true, bytes({0x2D, 0x4E, 0, 0, 1}), "singles pinyin"},
        {true, bytes({0x2D, 0x4E, 0, 0, 1, 3}) + "zh", "singles pinyin payload"},
        {true, bytes({0x2D, 0x4E, 0, 0, 1, 2, 0xC3, 0x28}), "singles pinyin utf8"},
        {false, bytes({1, 0}), "phrases"},
        {false, bytes({6, 0}) + "中国", "phrases payload"},
        {false, bytes({2, 0, 0xC3, 0x28, 0}), "phrases utf8"},
        {false, bytes({3, 0}) + "中" + bytes({1}), "phrases pinyin"},
        {false, bytes({3, 0}) + "中" + bytes({1, 1}), "phrases pinyin payload"},
        {false, bytes({3, 0}) + "中" + bytes({1, 1, 0xFF}), "phrases pinyin utf8"},
        // A fault in a later record discards the good records before it.
        {true, pinyinSingleRecord(0x4E2D, {"zh\u014Dng"}) + bytes({1, 2}), "singles"},
    };
    for (const auto& c : cases) {
        try {
            if (c.singles) MandarinPinyinDict::parseSingles(c.data);
            else MandarinPinyinDict::parsePhrases(c.data);
            // Reached only when the parser accepts the bad data, so a fault that goes unnoticed
            // fails the test.
            ADD_FAILURE() << c.section;
        } catch (const MandarinPinyinDict::LoadError& error) {
            EXPECT_EQ(error.section(), c.section);
            EXPECT_EQ(error.description(), std::string("Mandarin G2P dict ") + c.section + " is truncated");
        }
    }
}

TEST(MandarinPinyinDict, LaterRecordsWinAndLongestPhraseCounts) {
    const auto singles = MandarinPinyinDict::parseSingles(pinyinSingleRecord(0x4E2D, {"zh\u014Dng"}) +
                                                          pinyinSingleRecord(0x4E2D, {"zh\u00F2ng"}));
    // The later record replaces the whole list of readings; the two are not merged.
    EXPECT_EQ(singles.at(0x4E2D), std::vector<std::string>{"zh\u00F2ng"});
    const auto phrases = MandarinPinyinDict::parsePhrases(
        pinyinPhraseRecord("中国", {"a"}) + pinyinPhraseRecord("中国", {"b"}) +
        pinyinPhraseRecord("中华人民共", {"c"}) + pinyinPhraseRecord("人民", {"d"}));
    EXPECT_EQ(phrases.at("中国"), std::vector<std::string>{"b"});
    // The length is counted in characters: 中华人民共 is 5, though it takes 15 bytes in UTF-8.
    EXPECT_EQ(MandarinPinyinDict(phrases, singles).maxPhraseCharCount(), 5);
    // The count never falls below 1, even with no phrases at all.
    EXPECT_EQ(MandarinPinyinDict({}, singles).maxPhraseCharCount(), 1);
    EXPECT_EQ(MandarinPinyinDict({{"中", {"x"}}}, {}).maxPhraseCharCount(), 1);
}

TEST(MandarinPinyinDict, LoadsFiles) {
    velmora::testsupport::TemporaryDirectory dir;
    const auto singles = dir.write("pinyin_single.bin", pinyinSingleRecord(0x4E2D, {"zh\u014Dng"}));
    const auto phrases = dir.write("pinyin_phrases.bin", pinyinPhraseRecord("中国", {"zh\u014Dng", "gu\u00F3"}));
    const auto dict = MandarinPinyinDict::load(singles, phrases);
    EXPECT_EQ(dict.singles().size(), 1u);
    EXPECT_EQ(dict.phrases().size(), 1u);
    EXPECT_EQ(dict.maxPhraseCharCount(), 2);
    // The singles file is good here, so the error comes from the missing phrases file and is the
    // platform's, not LoadError.
    EXPECT_THROW(MandarinPinyinDict::load(singles, dir.path() / "missing.bin"), platform::PlatformError);
    // The singles file is parsed before the phrases file is read.
    const auto broken = dir.write("broken.bin", bytes({1}));
    // A single byte cannot hold the four-byte code point, so parsing fails. With both paths bad,
    // the type of the exception shows which file was handled first.
    EXPECT_THROW(MandarinPinyinDict::load(broken, dir.path() / "missing.bin"), MandarinPinyinDict::LoadError);
}

}  // namespace
}  // namespace ostrelline
