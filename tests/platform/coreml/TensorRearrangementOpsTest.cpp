// Block moves between spatial, channel and batch axes; reverse_sequence;
// reshape_like.

#include <numeric>

#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

namespace {

// Returns 0, 1, ..., n - 1, so each element's value is its own flat index and an expected list
// reads directly as "which input position landed here". n must not be negative, because the cast
// to size_t would wrap it to a huge length.
std::vector<float> counting(int64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

}  // namespace

TEST(TensorRearrangementOps, BlocksMoveBetweenAxes) {
    // The depth_to_space and pixel_shuffle rows share shapes but differ in order. From eight
    // channels with block 2, depth_to_space fills output channel 0 with input channels 0, 2, 4, 6,
    // while pixel_shuffle fills it with 0, 1, 2, 3. In the padded space_to_batch row, 5, 6 becomes
    // 0, 5, 6, 0; the even columns (0, 6) form batch 0 and the odd ones (5, 0) batch 1. Reversing
    // along columns turns column 0 from 0, 2, 4 into 2, 0, 4 for length 2, and column 1 from 1, 3,
    // 5 into 5, 3, 1 for length 3.
    const OneInputCase cases[] = {
        {"depth_to_space", "depth_to_space", {1, 8, 1, 1}, counting(8), {{"block_size", lit::i32(2)}}, {1, 2, 2, 2},
         {0, 2, 4, 6, 1, 3, 5, 7}},
        {"space_to_depth", "space_to_depth", {1, 2, 2, 2}, counting(8), {{"block_size", lit::i32(2)}}, {1, 8, 1, 1},
         {0, 4, 1, 5, 2, 6, 3, 7}},
        {"pixel_shuffle", "pixel_shuffle", {1, 8, 1, 1}, counting(8), {{"upscale_factor", lit::i32(2)}}, {1, 2, 2, 2}, counting(8)},
        {"pixel_unshuffle", "pixel_unshuffle", {1, 2, 2, 2}, counting(8), {{"downscale_factor", lit::tensor("uint32", {}, {2})}},
         {1, 8, 1, 1}, counting(8)},
        {"pixel_shuffle, two pixels per channel", "pixel_shuffle", {1, 4, 1, 2}, counting(8), {{"upscale_factor", lit::i32(2)}},
         {1, 1, 2, 4}, {0, 2, 1, 3, 4, 6, 5, 7}},
        {"space_to_batch", "space_to_batch", {1, 1, 2, 2}, counting(4),
         {{"block_shape", lit::ints({2, 2})}, {"paddings", lit::tensor("int32", {2, 2}, {0, 0, 0, 0})}}, {4, 1, 1, 1},
         {0, 1, 2, 3}},
        {"space_to_batch with padding", "space_to_batch", {1, 1, 1, 2}, {5, 6},
         {{"block_shape", lit::ints({1, 2})}, {"paddings", lit::tensor("int32", {2, 2}, {0, 0, 1, 1})}}, {2, 1, 1, 2},
         {0, 6, 5, 0}},
        {"batch_to_space", "batch_to_space", {4, 1, 1, 1}, counting(4),
         {{"block_shape", lit::ints({2, 2})}, {"crops", lit::tensor("int32", {2, 2}, {0, 0, 0, 0})}}, {1, 1, 2, 2},
         {0, 1, 2, 3}},
        {"batch_to_space with crops", "batch_to_space", {2, 1, 1, 2}, {0, 6, 5, 0},
         {{"block_shape", lit::ints({1, 2})}, {"crops", lit::tensor("int32", {2, 2}, {0, 0, 1, 1})}}, {1, 1, 1, 2}, {5, 6}},
        {"reverse_sequence along rows", "reverse_sequence", {2, 4}, counting(8),
         {{"lengths", lit::ints({3, 1})}, {"seq_axis", lit::i32(1)}, {"batch_axis", lit::i32(0)}}, {2, 4},
         {2, 1, 0, 3, 4, 5, 6, 7}},
        {"reverse_sequence along columns", "reverse_sequence", {3, 2}, counting(6),
         {{"lengths", lit::ints({2, 3})}, {"seq_axis", lit::i32(0)}, {"batch_axis", lit::i32(1)}}, {3, 2},
         {2, 5, 0, 3, 4, 1}},
    };
    Runner runner;
    runOneInputCases(runner, cases, 0);
}

TEST(TensorRearrangementOps, ShapesThatDoNotDivideFailThePrediction) {
    // Three channels cannot be split into 2 x 2 blocks, a height of 3 is not a multiple of 2, and
    // a length of 3 exceeds the two elements along axis 1. The expected values stay empty because
    // nothing should be produced.
    const OneInputCase cases[] = {
        {"channels not divisible", "depth_to_space", {1, 3, 1, 1}, counting(3), {{"block_size", lit::i32(2)}}, {1, 1, 2, 2}, {}},
        {"height not divisible", "space_to_depth", {1, 1, 3, 2}, counting(6), {{"block_size", lit::i32(2)}}, {1, 4, 1, 1}, {}},
        {"length past the sequence", "reverse_sequence", {1, 2}, counting(2),
         {{"lengths", lit::ints({3})}, {"seq_axis", lit::i32(1)}}, {1, 2}, {}},
    };
    Runner runner;
    for (const auto& c : cases) {
        try {
            runner.op(c.op, {{"x", "fp32", c.shape, c.x}}, c.params, "fp32", c.outShape);
            // Reached only when the call returned without throwing. The failure is recorded
            // without ending the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": ran";
        } catch (const coreml::MLModelError& e) {
            EXPECT_EQ(e.kind(), coreml::MLModelError::Kind::predictionFailed) << c.name << ": " << e.description();
        }
    }
}

// The result shape is pieced together from ranges of the reference shapes: a = {1, 2} gives
// dimensions 1 up to 2, which is {2}, and b = {5, 3} gives everything from dimension 1, which is
// {3}. Joined, they make {2, 3}, matching x's six elements. The end of 0 given for b has no
// effect, since its end mask is true.
TEST(TensorRearrangementOps, ReshapeLikeJoinsSlicesOfReferenceShapes) {
    Runner runner;
    auto r = runner.run({{"x", "fp32", {6}, counting(6)}, {"a", "fp32", {1, 2}, {0, 0}}, {"b", "fp32", {5, 3}, counting(15)}},
                        [](FunctionBuilder& f, const std::vector<Var>& v) {
                            auto i32 = [&](int64_t value) { return f.constant("int32", {}, {static_cast<double>(value)}); };
                            auto flag = [&](bool value) { return f.constant("bool", {}, {value ? 1.0 : 0.0}); };
                            auto y = f.op("reshape_like",
                                          {{"x", v[0]},
                                           {"ref_tensors", std::vector<Var>{v[1], v[2]}},
                                           {"begins", std::vector<Var>{i32(1), i32(1)}},
                                           {"ends", std::vector<Var>{i32(2), i32(0)}},
                                           {"end_masks", std::vector<Var>{flag(false), flag(true)}}},
                                          "fp32", {2, 3}, "result");
                            return std::vector<Var>{y};
                        });
    EXPECT_EQ(r[0]->shape(), (std::vector<int64_t>{2, 3}));
    // A reshape keeps the flat order, so x's own values are expected back; those of a and b must
    // not show up.
    expectNear(*r[0], counting(6), 0, "reshape_like");
}
