/*
 * Covers what the synthesizer's inputs are built from: the vocabulary that turns phoneme text into
 * ids, the voice pack that yields a style row for a given length, and the helpers that build and
 * read typed arrays. Expected values are mostly chosen so that a result reveals where it came
 * from, such as pack elements equal to their own index. Limits are tested on both sides, with the
 * exact error text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Ostrelline/TTS/Kokoro/KokoroAneArrays.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVocab.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVoicePack.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "platform/foundation/Json.hpp"
#include "KokoroHubFixture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

using namespace ostrelline;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using velmora::testsupport::TemporaryDirectory;

namespace {

// Runs the body and returns the KokoroAneError it throws. Other exception types pass through and
// fail the test. If nothing is thrown, the failure is recorded and a placeholder is returned so
// that the caller can carry on.
template <typename Body>
KokoroAneError kokoroError(Body body) {
    try {
        body();
    } catch (const KokoroAneError& error) {
        return error;
    }
    ADD_FAILURE() << "no KokoroAneError";
    return KokoroAneError::downloadFailed("none");
}

// Counts copies, not bytes, so a character of several bytes can be repeated whole.
std::string repeated(const std::string& character, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += character;
    return text;
}

}  // namespace

TEST(KokoroAneVocab, LoadKeepsOneCharacterIntegralIds) {
    TemporaryDirectory temp;
    // "é" precomposed and "e" + combining acute are one character each; the
    // second spelling looks up the first.
    const auto file = temp.write("vocab.json", R"({"ab": 5, "x": "5", "y": 1.5, "z": 7, "w": 8.0, "": 3,
        "n": null, "b": true, "o": {}, "big": 1, "h": 2147483648, "m": -2147483648, "\u00e9": 9, "q": 1e300,
        "u": 18446744073709551615})");
    const KokoroAneVocab vocab = KokoroAneVocab::load(file);
    EXPECT_EQ(vocab.size(), 4u);
    EXPECT_EQ(vocab.id("z"), 7);
    EXPECT_EQ(vocab.id("w"), 8);
    EXPECT_EQ(vocab.id("m"), -2147483648);
    EXPECT_EQ(vocab.id("e\xCC\x81"), 9);
    for (const char* skipped : {"ab", "x", "y", "n", "b", "o", "h", "q", "u"}) EXPECT_FALSE(vocab.id(skipped)) << skipped;

    // An empty object is a valid vocabulary, not a malformed one.
    EXPECT_EQ(KokoroAneVocab::load(temp.write("empty.json", "{}")).size(), 0u);
}

TEST(KokoroAneVocab, LoadErrors) {
    TemporaryDirectory temp;
    const auto missing = temp.path() / "vocab.json";
    auto error = kokoroError([&] { KokoroAneVocab::load(missing); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::vocabMissing);
    EXPECT_EQ(error.description(), "KokoroAne vocab.json not found at " + missing.string() + ".");

    // Valid JSON of the wrong shape is reported as a KokoroAneError, whereas the broken syntax
    // below comes through as the parser's own JsonError.
    const auto array = temp.write("array.json", "[1, 2]");
    error = kokoroError([&] { KokoroAneVocab::load(array); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::vocabParseFailed);
    EXPECT_EQ(error.description(),
              "KokoroAne vocab.json at " + array.string() + " is malformed: expected top-level JSON object");

    EXPECT_THROW(KokoroAneVocab::load(temp.write("bad.json", "{\"a\": ")), platform::json::JsonError);
    // A directory exists, so it doesn't count as a missing file; the attempt to read it fails with
    // a PlatformError instead.
    std::filesystem::create_directories(temp.path() / "dir.json");
    EXPECT_THROW(KokoroAneVocab::load(temp.path() / "dir.json"), platform::PlatformError);
}

TEST(KokoroAneVocab, EncodeAddsBoundariesAndDropsUnknownCharacters) {
    const KokoroAneVocab vocab({{"a", 43}, {" ", 16}, {"\u00e9", 50}});
    // The boundary ids are added even when there is no text.
    EXPECT_EQ(vocab.encode(""), (std::vector<int32_t>{0, 0}));
    // The b has no id and is left out, so three characters give two ids plus the boundaries.
    EXPECT_EQ(vocab.encode("a b"), (std::vector<int32_t>{0, 43, 16, 0}));
    EXPECT_EQ(vocab.encode("e\xCC\x81"), (std::vector<int32_t>{0, 50, 0})) << "canonical equivalence";

    // The limit applies to the text without its boundaries: 510 characters pass and give 512 ids,
    // while 511 fail and are reported as 511.
    const auto ids = vocab.encode(repeated("a", 510));
    EXPECT_EQ(ids.size(), 512u);
    auto error = kokoroError([&] { vocab.encode(repeated("a", 511)); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::phonemeSequenceTooLong);
    EXPECT_EQ(error.number(), 511);
    EXPECT_EQ(error.description(), "KokoroAne phoneme sequence has 511 characters (max 510).");

    // A letter with a combining mark is one character: 510 of them pass
    // although they are 1020 scalars.
    EXPECT_EQ(vocab.encode(repeated("e\xCC\x81", 510)).size(), 512u);
    EXPECT_THROW(vocab.encode(repeated("e\xCC\x81", 511)), KokoroAneError);
}

TEST(KokoroAneVoicePack, FileSizes) {
    TemporaryDirectory temp;
    const auto pack = KokoroAneVoicePack::load(temp.write("af_heart.bin", kokorotest::voicePackBytes()));
    // 130560 floats of 4 bytes make a file of 522240 bytes.
    EXPECT_EQ(pack.storage().size(), 130560u);
    EXPECT_EQ(pack.storage()[130559], 130559.0f);

    auto error = kokoroError([&] { KokoroAneVoicePack::load(temp.write("short.bin", kokorotest::voicePackBytes(0, 130559))); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::invalidVoicePack);
    EXPECT_EQ(error.description(), "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559");

    // One extra byte makes 522241, which is no whole number of floats, so the file is refused for
    // its size before elements are counted. The empty file below passes that test, as 0 is a
    // multiple of 4, and fails on the count.
    error = kokoroError([&] { KokoroAneVoicePack::load(temp.write("long.bin", kokorotest::voicePackBytes() + "x")); });
    EXPECT_EQ(error.text(), "file size 522241 is not a multiple of sizeof(Float)=4");

    error = kokoroError([&] { KokoroAneVoicePack::load(temp.write("empty.bin", "")); });
    EXPECT_EQ(error.text(), "expected 130560 fp32 elements, got 0");

    const auto missing = temp.path() / "none.bin";
    error = kokoroError([&] { KokoroAneVoicePack::load(missing); });
    EXPECT_EQ(error.description(), "KokoroAne voice pack not found at " + missing.string() + ".");

    // The constructor checks the element count too, so a pack built from memory obeys the same
    // rule as a loaded one.
    EXPECT_THROW(KokoroAneVoicePack(std::vector<float>(10)), KokoroAneError);
}

TEST(KokoroAneVoicePack, SliceRows) {
    std::vector<float> storage(130560);
    // Each element equals its index, so a value in a slice tells its offset in the pack. These
    // integers are small enough for a float to hold exactly.
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>(i);
    const KokoroAneVoicePack pack(storage);
    // Pairs of phoneme count and expected row. The row is count - 1, held within 0..509, so 1
    // gives row 0 and 5000 gives row 509. The two INT64 extremes make sure that the subtraction
    // doesn't overflow.
    const std::pair<int64_t, int64_t> rows[] = {
        {0, 0}, {1, 0}, {2, 1}, {510, 509}, {5000, 509}, {-7, 0}, {INT64_MIN, 0}, {INT64_MAX, 509}};
    for (const auto& [count, row] : rows) {
        const auto slice = pack.slice(count);
        ASSERT_EQ(slice.styleS.size(), 128u);
        ASSERT_EQ(slice.styleTimbre.size(), 128u);
        // A row holds 256 values, the first 128 for timbre and the last 128 for style_s. For a
        // count of 2 the row is 1, so timbre starts at 256 and style_s at 256 + 128 = 384.
        EXPECT_EQ(slice.styleTimbre.front(), static_cast<float>(row * 256)) << count;
        EXPECT_EQ(slice.styleTimbre.back(), static_cast<float>(row * 256 + 127)) << count;
        EXPECT_EQ(slice.styleS.front(), static_cast<float>(row * 256 + 128)) << count;
        EXPECT_EQ(slice.styleS.back(), static_cast<float>(row * 256 + 255)) << count;
    }
    EXPECT_EQ(pack.slice(2).styleS.front(), 384.0f);
    EXPECT_EQ(pack.slice(2).styleTimbre.front(), 256.0f);
}

TEST(KokoroAneArrays, BuildersAndReaders) {
    // These values are exact in half precision, so they survive the round trip and can be compared
    // with ==.
    const std::vector<float> values = {1.0f, 0.5f, -2.0f};
    const auto half = KokoroAneArrays::float16Array({1, 3}, values);
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half->shape(), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(KokoroAneArrays::readFloats(*half), values);

    const auto single = KokoroAneArrays::float32Array({3}, values);
    EXPECT_EQ(single->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(KokoroAneArrays::readFloats(*single), values);

    const std::vector<int32_t> ids = {0, 43, -7, 0};
    const auto integers = KokoroAneArrays::int32Array({1, 4}, ids);
    EXPECT_EQ(integers->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(integers->toInt32s(), ids);
    EXPECT_EQ(KokoroAneArrays::readFloats(*integers), (std::vector<float>{0, 43, -7, 0}));

    const auto scalar = KokoroAneArrays::float16Array({1}, std::vector<float>{1.25f});
    EXPECT_EQ(KokoroAneArrays::readFloats(*scalar), std::vector<float>{1.25f});
    // An empty shape describes a scalar and needs one value; a zero dimension, as in the next
    // check, means no values at all.
    EXPECT_EQ(KokoroAneArrays::float32Array({}, std::vector<float>{3.0f})->count(), 1);
    EXPECT_TRUE(KokoroAneArrays::readFloats(*KokoroAneArrays::float32Array({1, 0}, std::vector<float>{})).empty());
}

TEST(KokoroAneArrays, RetypingAndStridedSources) {
    // A [2, 3] view whose columns are contiguous: element (i, j) is data[i + 2 j].
    float data[] = {0, 1, 2, 3, 4, 5};
    const auto strided = MLMultiArray::make(data, {2, 3}, MLMultiArrayDataType::float32, {1, 2});
    EXPECT_FALSE(strided->isContiguous());
    // Row 0 reads data[0], data[2], data[4] and row 1 reads data[1], data[3], data[5]. Copying
    // memory straight through would give 0 to 5 in order instead.
    const std::vector<float> logical = {0, 2, 4, 1, 3, 5};
    EXPECT_EQ(KokoroAneArrays::readFloats(*strided), logical);
    EXPECT_EQ(KokoroAneArrays::readFloats(*KokoroAneArrays::float16Array({2, 3}, *strided)), logical);
    // The target shape may differ from the source's as long as the element count is the same.
    EXPECT_EQ(KokoroAneArrays::readFloats(*KokoroAneArrays::float32Array({6}, *strided)), logical);

    const auto half = KokoroAneArrays::float16Array({2, 3}, logical);
    const auto widened = KokoroAneArrays::float32Array({2, 3}, *half);
    EXPECT_EQ(widened->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(widened->toFloats(), logical);
    // Changing [2, 3] to [3, 2] keeps the row-major sequence of values; it is not a transpose.
    const auto narrowed = KokoroAneArrays::float16Array({3, 2}, *widened);
    EXPECT_EQ(narrowed->shape(), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(KokoroAneArrays::readFloats(*narrowed), logical);
    EXPECT_EQ(KokoroAneArrays::readFloats(*KokoroAneArrays::float16Array({6}, *narrowed)), logical) << "same type";

    const auto integers = KokoroAneArrays::int32Array({2}, std::vector<int32_t>{3, -4});
    EXPECT_EQ(KokoroAneArrays::float16Array({2}, *integers)->toFloats(), (std::vector<float>{3, -4}));

    // A size-1 dimension's stride is not looked at.
    float row[] = {1, 2, 3, 4, 5};
    // Row-major layout would give the first dimension a stride of 5, but it has a single index, so
    // a stride of 1 there changes nothing.
    EXPECT_TRUE(MLMultiArray::make(row, {1, 5}, MLMultiArrayDataType::float32, {1, 1})->isContiguous());
    EXPECT_EQ(KokoroAneArrays::readFloats(*MLMultiArray::make(row, {1, 5}, MLMultiArrayDataType::float32, {1, 1})),
              (std::vector<float>{1, 2, 3, 4, 5}));
    // Here the stride of 2 belongs to the dimension of five, which leaves gaps. The last element
    // would be at index 8, past the end of row, so this view is only asked about its layout and
    // not read.
    EXPECT_FALSE(MLMultiArray::make(row, {5, 1}, MLMultiArrayDataType::float32, {2, 1})->isContiguous());
}

// A shape that needs 2 * 2 = 4 values but gets 3 ends the process instead of throwing, so callers
// can't catch it. GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(KokoroAneArraysDeathTest, CountMismatchStops) {
    EXPECT_DEATH(KokoroAneArrays::float32Array({2, 2}, std::vector<float>{1, 2, 3}), "shape does not match");
}
