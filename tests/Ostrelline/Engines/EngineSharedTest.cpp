// What the offline engines share: the per-frame arg-max over every layout,
// the piece vocabulary file, and the padded frame blocks and rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Ostrelline/Engines/LogitsArgmax.hpp"
#include "Ostrelline/Engines/ModelArrays.hpp"
#include "Ostrelline/Engines/PieceVocabulary.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/foundation/Error.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using velmora::testsupport::TemporaryDirectory;

// Wraps `values`, written row by row, as one batch of `frames` rows of `classes` scores, so the
// list needs frames * classes entries.
std::shared_ptr<MLMultiArray> scores(std::int64_t frames, std::int64_t classes, MLMultiArrayDataType type,
                                     std::vector<float> values) {
    return MLMultiArray::fromValues({1, frames, classes}, type, values);
}

// One table is read in four storage types. Its scores are small whole numbers that each type holds
// exactly, so one set of answers fits them all.
TEST(LogitsArgmax, FirstLargestClassOfEachLeadingFrame) {
    const std::vector<float> values{0, 5, 5, 1,   // tie: the lower index
                                    9, 1, 2, 3,   //
                                    -4, -3, -9, -3,
                                    1, 1, 1, 8};  // past the frames asked for
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64,
                            MLMultiArrayDataType::int32}) {
        SCOPED_TRACE(coreml::dataTypeName(type));
        const auto logits = scores(4, 4, type, values);
        // Row 0 ties at 5 and gives 1, row 1 starts with its 9 and gives 0, and row 2 has negative
        // scores alone: a search that began from a best score of 0 instead of the row's first
        // value would miss the -3 at index 1.
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*logits, 3), (std::vector<int>{1, 0, 1}));
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*logits, 0), std::vector<int>{});
        // Asking for all 4 frames brings in the last row, whose 8 sits in the last class.
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*logits, 4).back(), 3);
    }
    // Half precision reads only the classes of each frame asked for: no values past them.
    auto half = MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::float16);
    // The best score is in the last class of frame 0, the edge of what may be read when one frame
    // is asked for.
    half->setValue({0, 0, 2}, 1.0);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*half, 1), std::vector<int>{2});
}

TEST(LogitsArgmax, ReadsPaddedFramesAndStridedClassesThroughTheStrides) {
    // Frames 6 apart holding 3 classes: the padding (99) is never a score.
    std::vector<float> padded{1, 2, 0, 99, 99, 99, 7, 0, 1, 99, 99, 99};
    // Strides {12, 6, 1} put class c of frame f at 6 f + c, so frame 0 is 1 2 0 and frame 1 is 7 0
    // 1. A search that ran on through all 6 values of frame 0 would answer 3.
    const auto frames = MLMultiArray::make(padded.data(), {1, 2, 3}, MLMultiArrayDataType::float32, {12, 6, 1});
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*frames, 2), (std::vector<int>{1, 0}));
    std::vector<std::uint16_t> halves(padded.size());
    for (std::size_t i = 0; i < padded.size(); ++i) halves[i] = platform::dsp::floatToHalf(padded[i]);
    const auto halfFrames = MLMultiArray::make(halves.data(), {1, 2, 3}, MLMultiArrayDataType::float16, {12, 6, 1});
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*halfFrames, 2), (std::vector<int>{1, 0}));
    // Class-major storage: class c of frame f at c * 2 + f.
    std::vector<float> transposed{1, 7, 2, 0, 0, 1};
    // With strides {6, 1, 2} frame 0 is elements 0, 2, 4 (1 2 0) and frame 1 is elements 1, 3, 5
    // (7 0 1), the same scores as in the padded layout and so the same answer.
    const auto classMajor = MLMultiArray::make(transposed.data(), {1, 2, 3}, MLMultiArrayDataType::float32, {6, 1, 2});
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*classMajor, 2), (std::vector<int>{1, 0}));
}

// Refused are a missing batch axis, more frames than the array has, a negative count and an empty
// batch. Zero frames is a valid request, as the first test shows.
TEST(LogitsArgmax, RefusesShapesItCannotRead) {
    const auto flat = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    const auto cube = MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::float32);
    const auto empty = MLMultiArray::make({0, 2, 3}, MLMultiArrayDataType::float32);
    // `logits` is a plain pointer that owns nothing; the arrays above must outlive the loop.
    struct Case {
        const MLMultiArray* logits;
        std::int64_t frames;
        std::string text;
    };
    for (const Case& c : {Case{flat.get(), 1, "ASR processing failed: Cannot take 1 frames of logits shaped [2, 3]"},
                          Case{cube.get(), 3, "ASR processing failed: Cannot take 3 frames of logits shaped [1, 2, 3]"},
                          Case{cube.get(), -1, "ASR processing failed: Cannot take -1 frames of logits shaped [1, 2, 3]"},
                          Case{empty.get(), 1, "ASR processing failed: Cannot take 1 frames of logits shaped [0, 2, 3]"}}) {
        try {
            LogitsArgmax::argmaxPerFrame(*c.logits, c.frames);
            ADD_FAILURE() << c.text;
        } catch (const ASRError& error) {
            // The whole text is compared, so the prefix, the frame count and the printed shape are
            // all part of the contract.
            EXPECT_EQ(error.description(), c.text);
        }
    }
}

// In an array the index is the id. In an object the key is parsed as a decimal int with an
// optional sign; keys that are no number ("word") or do not fit an int (99999999999) are skipped,
// while -3 is kept. When "7" and "+7" name the same id, the piece written later in the file is
// expected.
TEST(PieceVocabulary, ArraysAndObjectsOfDecimalIds) {
    TemporaryDirectory folder("piece-vocabulary");
    struct Case {
        std::string json;
        std::unordered_map<int, std::string> pieces;
    };
    const std::vector<Case> cases{
        {R"(["a", "b"])", {{0, "a"}, {1, "b"}}},
        {R"(["x", "y", "z"])", {{0, "x"}, {1, "y"}, {2, "z"}}},
        {R"({"1": "a", "+2": "b", "word": "c"})", {{1, "a"}, {2, "b"}}},
        {R"({"7": "a", "+8": "b", "a": "c", "-3": "d", "99999999999": "e"})", {{7, "a"}, {8, "b"}, {-3, "d"}}},
        {R"({"7": "first", "+7": "later"})", {{7, "later"}}},
        {R"([])", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loadPieceVocabulary(folder.write("vocab.json", c.json)), c.pieces) << c.json;
    }
    // Unlike a bad key, one piece that is not a string refuses the whole file, with the same
    // message as broken JSON or a top-level value of another kind.
    for (const std::string json : {"42", R"({"7": 7})", R"(["a", 1])", R"({"7": )", R"("text")", "null"}) {
        try {
            loadPieceVocabulary(folder.write("vocab.json", json));
            ADD_FAILURE() << json;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), "ASR processing failed: Failed to parse vocab.json (expected array or dict)")
                << json;
        }
    }
    // A file that cannot be read is a PlatformError, not the ASRError of bad contents, so callers
    // can tell the two apart.
    EXPECT_THROW(loadPieceVocabulary(folder.path() / "missing.json"), platform::PlatformError);
}

TEST(ModelArrays, PaddedFramesAndRowsOfAnyLayout) {
    // Two frames of width 2, zero-padded to four.
    const auto contiguous = MLMultiArray::fromValues({1, 3, 2}, MLMultiArrayDataType::float32, {1, 2, 3, 4, 5, 6});
    // The arguments are the array, the frames to keep, the frames to return and the width. The
    // third row (5, 6) is dropped although it exists, and rows 2 and 3 of the result are zeros.
    EXPECT_EQ(ModelArrays::paddedFrames(*contiguous, 2, 4, 2)->toFloats(), (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0}));
    const auto half = MLMultiArray::fromValues({1, 3, 2}, MLMultiArrayDataType::float16, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(ModelArrays::paddedFrames(*half, 2, 3, 2)->toFloats(), (std::vector<float>{1, 2, 3, 4, 0, 0}));
    std::vector<float> storage{1, 3, 5, 2, 4, 6};  // feature-major
    // Value d of row f lies at f + 3 d, so row 0 is elements 0 and 3 (1, 2). A plain block copy
    // would give 1 3 5 2 4 6.
    const auto strided = MLMultiArray::make(storage.data(), {1, 3, 2}, MLMultiArrayDataType::float32, {6, 1, 3});
    EXPECT_EQ(ModelArrays::paddedFrames(*strided, 3, 3, 2)->toFloats(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // A width below the array's own takes the leading values of each row: 1 from (1, 2) and 3 from
    // (3, 4).
    EXPECT_EQ(ModelArrays::rows(*strided, 2, 1), (std::vector<std::vector<float>>{{1}, {3}}));
    EXPECT_TRUE(ModelArrays::holds(*contiguous, 3, 2, true));
    EXPECT_FALSE(ModelArrays::holds(*contiguous, 4, 2));
    // With the last argument true a width of 1 is refused, although the rows are 2 wide and could
    // supply it.
    EXPECT_FALSE(ModelArrays::holds(*contiguous, 3, 1, true));
    EXPECT_EQ(ModelArrays::int32Scalar(7)->toInt32s(), std::vector<std::int32_t>{7});
}

}  // namespace
}  // namespace ostrelline
