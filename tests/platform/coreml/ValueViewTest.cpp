// Reshapes, identities and casts between float types that see their
// input's elements instead of copying them: the viewed buffer stays alive
// while the view is read (later ops of the same buffer size must not take
// it), outputs keep buffers of their own (even of a value only they read), earlier outputs keep their values, and a cast that rounds to
// fp16 leaves its input as it was.

#include <gtest/gtest.h>

#include "platform/coreml/CoreML.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

using namespace coreml;
using optest::randomValues;
using testsupport::Var;
namespace lit = testsupport::lit;

constexpr int64_t kViewRows = 4, kViewColumns = 256;

/// x (fp16) is read once, by a cast to fp32 that views it, then reshaped
/// twice (views of the view); two transposes of y, each taking a buffer of
/// x's size, run before the views are read again.
std::shared_ptr<MLModel> writeViewProgram(const std::filesystem::path& dir) {
    testsupport::ModelBuilder model;
    auto& f = model.function();
    Var x = f.input("x", "fp16", {kViewRows, kViewColumns});
    Var y = f.input("y", "fp32", {kViewRows, kViewColumns});
    Var wide = f.op("cast", {{"x", x}, {"dtype", lit::str("fp32")}}, "fp32", {kViewRows, kViewColumns});
    Var flat = f.op("reshape", {{"x", wide}, {"shape", lit::ints({kViewRows * kViewColumns})}}, "fp32", {kViewRows * kViewColumns});
    Var back = f.op("reshape", {{"x", flat}, {"shape", lit::ints({kViewRows, kViewColumns})}}, "fp32", {kViewRows, kViewColumns});
    Var t1 = f.op("transpose", {{"x", y}, {"perm", lit::ints({1, 0})}}, "fp32", {kViewColumns, kViewRows});
    Var t2 = f.op("transpose", {{"x", t1}, {"perm", lit::ints({1, 0})}}, "fp32", {kViewRows, kViewColumns});
    f.output(f.op("add", {{"x", back}, {"y", t2}}, "fp32", {kViewRows, kViewColumns}, "sum"));
    // An output that is a reshape (its own buffer), of a value also read later.
    Var same = f.op("identity", {{"x", wide}}, "fp32", {kViewRows, kViewColumns}, "same");
    f.output(same);
    // A cast that rounds: y's own values must stay as they were.
    Var rounded = f.op("cast", {{"x", y}, {"dtype", lit::str("fp16")}}, "fp16", {kViewRows, kViewColumns});
    rounded = f.op("reshape", {{"x", rounded}, {"shape", lit::ints({kViewRows, kViewColumns})}}, "fp16", {kViewRows, kViewColumns});
    f.output(f.op("sub", {{"x", y}, {"y", f.op("cast", {{"x", rounded}, {"dtype", lit::str("fp32")}}, "fp32", {kViewRows, kViewColumns})}},
                  "fp32", {kViewRows, kViewColumns}, "rounding"));
    // An output reshaped from a value only it reads: a copy of its own.
    Var doubled = f.op("mul", {{"x", flat}, {"y", lit::f32(2.0)}}, "fp32", {kViewRows * kViewColumns});
    f.output(f.op("reshape", {{"x", doubled}, {"shape", lit::ints({kViewRows, kViewColumns})}}, "fp32", {kViewRows, kViewColumns}, "doubled"));
    return MLModel::load(model.write(dir));
}

TEST(ValueViews, ViewedBuffersLiveWhileTheirViewsAreRead) {
    testsupport::TemporaryDirectory dir;
    auto model = writeViewProgram(dir.path() / "Views.mlmodelc");
    std::vector<std::shared_ptr<MLFeatureProvider>> kept;
    for (unsigned call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        const auto x = randomValues(kViewRows * kViewColumns, 10 + call, -4, 4);
        auto y = randomValues(kViewRows * kViewColumns, 20 + call, -4, 4);
        y[1] = 1.0f + 1.0f / 4096.0f;  // between two fp16 values
        MLDictionaryFeatureProvider inputs{{"x", MLFeatureValue(optest::array({kViewRows, kViewColumns}, x, MLMultiArrayDataType::float16))},
                                           {"y", MLFeatureValue(optest::array({kViewRows, kViewColumns}, y))}};
        auto out = model->prediction(inputs);
        const auto sum = out->multiArrayValue("sum"), same = out->multiArrayValue("same");
        const auto rounding = out->multiArrayValue("rounding"), doubled = out->multiArrayValue("doubled");
        ASSERT_TRUE(sum && same && rounding && doubled);
        for (int64_t i = 0; i < kViewRows * kViewColumns; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            const float half = platform::dsp::roundToHalf(x[k]);
            ASSERT_EQ(sum->value(i), half + y[k]) << i;
            ASSERT_EQ(same->value(i), half) << i;
            ASSERT_EQ(doubled->value(i), half * 2.0f) << i;
            ASSERT_EQ(rounding->value(i), y[k] - platform::dsp::roundToHalf(y[k])) << i;
        }
        EXPECT_NE(rounding->value(1), 0.0);
        kept.push_back(out);
    }
    // Earlier outputs keep their values through later predictions.
    const auto first = kept.front()->multiArrayValue("same");
    const auto x0 = randomValues(kViewRows * kViewColumns, 10, -4, 4);
    for (int64_t i = 0; i < first->count(); ++i) ASSERT_EQ(first->value(i), platform::dsp::roundToHalf(x0[static_cast<std::size_t>(i)]));
}

/// Slices of x [2, 3, 64] (doubled first, so that the sliced value owns its
/// buffer): the second of the two blocks (a view at an offset), the same
/// block with bounds computed per call, the middle row of each block (two
/// runs: a copy), a block of the input itself, and a block that is an output.
/// Transposes of y, each taking a buffer of x's size class, run between the
/// slices and their readers.
std::shared_ptr<MLModel> writeSliceProgram(const std::filesystem::path& dir) {
    testsupport::ModelBuilder model;
    auto& f = model.function();
    Var x = f.input("x", "fp32", {2, 3, 64});
    Var y = f.input("y", "fp32", {2, 3, 64});
    Var at = f.input("at", "int32", {3});
    Var doubled = f.op("mul", {{"x", x}, {"y", lit::f32(2.0)}}, "fp32", {2, 3, 64});
    Var second = f.op("slice_by_index", {{"x", doubled}, {"begin", lit::ints({1, 0, 0})}, {"end", lit::ints({2, 3, 64})}}, "fp32", {1, 3, 64});
    Var end = f.op("add", {{"x", at}, {"y", f.constant("int32", {3}, {1, 3, 64}, "", true)}}, "int32", {3});
    Var moved = f.op("slice_by_index", {{"x", doubled}, {"begin", at}, {"end", end}}, "fp32", {1, 3, 64});
    Var rows = f.op("slice_by_index", {{"x", doubled}, {"begin", lit::ints({0, 1, 0})}, {"end", lit::ints({2, 2, 64})}}, "fp32", {2, 1, 64});
    Var firstOfInput = f.op("slice_by_index", {{"x", x}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 3, 64})}}, "fp32", {1, 3, 64});
    Var t1 = f.op("transpose", {{"x", y}, {"perm", lit::ints({2, 1, 0})}}, "fp32", {64, 3, 2});
    Var t2 = f.op("transpose", {{"x", t1}, {"perm", lit::ints({2, 1, 0})}}, "fp32", {2, 3, 64});
    f.output(f.op("add", {{"x", second}, {"y", moved}}, "fp32", {1, 3, 64}, "blocks"));
    f.output(f.op("add", {{"x", rows}, {"y", lit::f32(0.0)}}, "fp32", {2, 1, 64}, "rows"));
    f.output(f.op("add", {{"x", firstOfInput}, {"y", t2}}, "fp32", {2, 3, 64}, "input"));
    f.output(f.op("slice_by_index", {{"x", doubled}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 3, 64})}}, "fp32", {1, 3, 64}, "output"));
    return MLModel::load(model.write(dir));
}

TEST(ValueViews, SlicesOfOneBlockViewTheirInput) {
    testsupport::TemporaryDirectory dir;
    auto model = writeSliceProgram(dir.path() / "Slices.mlmodelc");
    std::vector<std::shared_ptr<MLFeatureProvider>> kept;
    for (unsigned call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        const auto x = randomValues(2 * 3 * 64, 30 + call, -4, 4), y = randomValues(2 * 3 * 64, 40 + call, -4, 4);
        const int64_t block = call % 2;  // the block the computed bounds take
        MLDictionaryFeatureProvider inputs{{"x", MLFeatureValue(optest::array({2, 3, 64}, x))},
                                           {"y", MLFeatureValue(optest::array({2, 3, 64}, y))},
                                           {"at", MLFeatureValue(optest::array({3}, std::vector<float>{float(block), 0, 0}, MLMultiArrayDataType::int32))}};
        auto out = model->prediction(inputs);
        const auto blocks = out->multiArrayValue("blocks"), rows = out->multiArrayValue("rows");
        const auto input = out->multiArrayValue("input"), output = out->multiArrayValue("output");
        ASSERT_TRUE(blocks && rows && input && output);
        for (std::size_t i = 0; i < 3 * 64; ++i) {
            ASSERT_EQ(blocks->value(int64_t(i)), 2 * x[192 + i] + 2 * x[std::size_t(block) * 192 + i]) << i;
            ASSERT_EQ(output->value(int64_t(i)), 2 * x[i]) << i;
        }
        for (std::size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(rows->value(int64_t(i)), 2 * x[64 + i]) << i;
            ASSERT_EQ(rows->value(int64_t(64 + i)), 2 * x[256 + i]) << i;
        }
        for (std::size_t i = 0; i < 2 * 3 * 64; ++i) ASSERT_EQ(input->value(int64_t(i)), x[i % 192] + y[i]) << i;
        kept.push_back(out);
    }
    // An output slice keeps its values through later predictions.
    const auto x0 = randomValues(2 * 3 * 64, 30, -4, 4);
    const auto first = kept.front()->multiArrayValue("output");
    for (std::size_t i = 0; i < 3 * 64; ++i) ASSERT_EQ(first->value(int64_t(i)), 2 * x0[i]);
}

}  // namespace
