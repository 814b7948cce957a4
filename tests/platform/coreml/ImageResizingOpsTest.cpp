// Image resizing, cropping and grid sampling, against hand-computed values.

#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

namespace {

using Case = OneInputCase;

// Each pixel equals 2 * row + column, so a bilinear sample inside the image follows the same
// formula: row 0.5, column 0.5 gives 1.5. An expected value therefore shows which position was
// sampled.
const std::vector<float> k2x2 = {0, 1, 2, 3};

}  // namespace

// What differs between the cases is the source position that output index i reads. Nearest takes
// the floor of i / factor: with 1.5 over {5, 7} the positions are 0, 0.67 and 1.33, which gives 5,
// 5, 7.
TEST(ImageResizingOps, NearestAndBilinearResizing) {
    // Bilinear positions beyond the edge pixels are clamped. From two pixels to five, DEFAULT
    // reads i * 2/5 (0, 0.4, 0.8, then clamped to 1), UNALIGN_CORNERS (i + 0.5) * 2/5 - 0.5 (-0.3
    // clamped to 0, then 0.1, 0.5, 0.9), OFFSET_CORNERS (i + 0.5) / 5 and STRICT_ALIGN_CORNERS i /
    // 4. A single ALIGN_CORNERS sample falls midway, hence 5. Crop pairs are the amounts removed
    // before and after: height {1, 0} drops the top row, width {0, 1} the last column.
    const std::vector<Case> cases = {
        {"nearest, factor 2", "upsample_nearest_neighbor", {1, 1, 2, 2}, k2x2,
         {{"scale_factor_height", lit::i32(2)}, {"scale_factor_width", lit::i32(2)}}, {1, 1, 4, 4},
         {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}},
        {"nearest, fractional factor", "upsample_nearest_neighbor", {1, 1, 2}, {5, 7},
         {{"scale_factor_height", lit::f32(1)}, {"scale_factor_width", lit::f32(1.5)}}, {1, 1, 3}, {5, 5, 7}},
        {"nearest to a target size", "resize_nearest_neighbor", {1, 1, 2, 2}, k2x2,
         {{"target_size_height", lit::i32(3)}, {"target_size_width", lit::i32(1)}}, {1, 1, 3, 1}, {0, 0, 2}},
        {"bilinear, aligned corners", "upsample_bilinear", {1, 1, 1, 2}, {0, 3},
         {{"scale_factor_width", lit::i32(2)}, {"align_corners", lit::boolean(true)}}, {1, 1, 1, 4}, {0, 1, 2, 3}},
        {"bilinear, half-pixel centres", "upsample_bilinear", {1, 1, 1, 2}, {0, 4},
         {{"scale_factor_width", lit::i32(2)}, {"align_corners", lit::boolean(false)}}, {1, 1, 1, 4}, {0, 1, 3, 4}},
        {"bilinear, neither", "upsample_bilinear", {1, 1, 1, 2}, {0, 4},
         {{"scale_factor_width", lit::i32(2)}, {"align_corners", lit::boolean(false)}, {"half_pixel_centers", lit::boolean(false)}},
         {1, 1, 1, 4}, {0, 2, 4, 4}},
        {"bilinear, both axes", "upsample_bilinear", {1, 1, 2, 2}, k2x2,
         {{"scale_factor_height", lit::f32(1.5)}, {"scale_factor_width", lit::f32(1.5)}}, {1, 1, 3, 3},
         {0, 0.5f, 1, 1, 1.5f, 2, 2, 2.5f, 3}},
        {"resize_bilinear DEFAULT", "resize_bilinear", {1, 1, 2}, {0, 10},
         {{"target_size_height", lit::i32(1)}, {"target_size_width", lit::i32(5)}}, {1, 1, 5}, {0, 4, 8, 10, 10}},
        {"resize_bilinear UNALIGN_CORNERS", "resize_bilinear", {1, 1, 2}, {0, 10},
         {{"target_size_height", lit::i32(1)}, {"target_size_width", lit::i32(5)}, {"sampling_mode", lit::str("UNALIGN_CORNERS")}},
         {1, 1, 5}, {0, 1, 5, 9, 10}},
        {"resize_bilinear OFFSET_CORNERS", "resize_bilinear", {1, 1, 2}, {0, 10},
         {{"target_size_height", lit::i32(1)}, {"target_size_width", lit::i32(5)}, {"sampling_mode", lit::str("OFFSET_CORNERS")}},
         {1, 1, 5}, {1, 3, 5, 7, 9}},
        {"resize_bilinear STRICT_ALIGN_CORNERS", "resize_bilinear", {1, 1, 2}, {0, 10},
         {{"target_size_height", lit::i32(1)}, {"target_size_width", lit::i32(5)},
          {"sampling_mode", lit::str("STRICT_ALIGN_CORNERS")}},
         {1, 1, 5}, {0, 2.5f, 5, 7.5f, 10}},
        {"resize_bilinear ALIGN_CORNERS to one sample", "resize_bilinear", {1, 1, 2}, {0, 10},
         {{"target_size_height", lit::i32(1)}, {"target_size_width", lit::i32(1)}, {"sampling_mode", lit::str("ALIGN_CORNERS")}},
         {1, 1, 1}, {5}},
        {"resize, last dim linear", "resize", {1, 1, 2}, {0, 10},
         {{"shape", lit::ints({1, 4})}, {"resized_dims", lit::tensor("uint32", {}, {1})}}, {1, 1, 4}, {0, 5, 10, 10}},
        {"resize, two dims nearest, 0 keeps a size", "resize", {1, 2, 2}, k2x2,
         {{"shape", lit::ints({4, 0})}, {"resized_dims", lit::tensor("uint32", {}, {2})},
          {"interpolation_mode", lit::str("NEAREST_NEIGHBOR")}},
         {1, 4, 2}, {0, 1, 0, 1, 2, 3, 2, 3}},
        {"crop", "crop", {1, 1, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8},
         {{"crop_height", lit::ints({1, 0})}, {"crop_width", lit::ints({0, 1})}}, {1, 1, 2, 2}, {3, 4, 6, 7}},
    };
    Runner runner;
    runOneInputCases(runner, cases);
}

TEST(ImageResizingOps, ResizeTakesItsShapeAtRunTime) {
    Runner runner;
    // With resized_dims 1, the single element of size replaces just the last axis, 2 becoming 3,
    // and the leading axes keep their sizes.
    auto r = runner.run({{"x", "fp32", {1, 1, 2}, {0, 10}}, {"size", "int32", {1}, {3}}},
                        [](FunctionBuilder& f, const std::vector<Var>& v) {
                            // The last output dimension is declared -1 because it depends on the
                            // value fed to size, which the program does not hold as a constant.
                            return std::vector<Var>{f.op("resize",
                                                         {{"x", v[0]}, {"shape", v[1]},
                                                          {"resized_dims", lit::tensor("uint32", {}, {1})},
                                                          {"sampling_mode", lit::str("STRICT_ALIGN_CORNERS")}},
                                                         "fp32", {1, 1, -1}, "result")};
                        });
    // The result must carry the real length, not the declared -1. Strict alignment then puts the
    // three samples at 0, 0.5 and 1, giving 0, 5, 10.
    EXPECT_EQ(r[0]->shape(), (std::vector<int64_t>{1, 1, 3}));
    expectNear(*r[0], {0, 5, 10}, 1e-6f, "dynamic resize");
}

TEST(ImageResizingOps, CropResizeBoxes) {
    // Each pixel equals 3 * row + column, so the expected values name the sampled pixels directly.
    const std::vector<float> image = {0, 1, 2, 3, 4, 5, 6, 7, 8};  // [1, 1, 3, 3]
    // Two samples per axis with strictly aligned corners land exactly on the box's edges, so the
    // four outputs are the pixels at its corners.
    const Args aligned = {{"target_height", lit::i32(2)}, {"target_width", lit::i32(2)},
                          {"sampling_mode", lit::str("STRICT_ALIGN_CORNERS")}};
    // Works on a copy, so the shared arguments stay the same for each case that extends them.
    auto with = [&](Args extra) {
        Args a = aligned;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // Corner boxes are y1, x1, y2, x2. Normalized ones scale by size - 1: {0, 0, 0.5, 1} spans
    // rows 0 to 1 and columns 0 to 2, giving 0, 2, 3, 5. Width-first {1, 1.5, 2, 1} is centre x 1,
    // centre y 1.5, width 2, height 1, so columns 0 to 2 and rows 1 to 2. In the last case box 0
    // reads image 1 and box 1 reads image 0, hence 3 before 2.
    const std::vector<Case> cases = {
        {"the whole image", "crop_resize", {1, 1, 3, 3}, image,
         with({{"boxes", lit::tensor("fp32", {1, 4}, {0, 0, 2, 2})}}), {1, 1, 2, 2}, {0, 2, 6, 8}},
        {"normalized coordinates", "crop_resize", {1, 1, 3, 3}, image,
         with({{"boxes", lit::tensor("fp32", {1, 4}, {0, 0, 0.5, 1})}, {"normalized_coordinates", lit::boolean(true)}}),
         {1, 1, 2, 2}, {0, 2, 3, 5}},
        {"centre and size, width first", "crop_resize", {1, 1, 3, 3}, image,
         with({{"boxes", lit::tensor("fp32", {1, 4}, {1, 1.5, 2, 1})}, {"box_coordinate_mode", lit::str("CENTER_SIZE_WIDTH_FIRST")}}),
         {1, 1, 2, 2}, {3, 5, 6, 8}},
        {"samples outside take the pad value", "crop_resize", {1, 1, 3, 3}, image,
         with({{"boxes", lit::tensor("fp32", {1, 4}, {-1, 0, 1, 2})}, {"pad_value", lit::f32(7)}}), {1, 1, 2, 2},
         {7, 7, 3, 5}},
        {"one box per image index", "crop_resize", {2, 1, 1, 2}, {1, 2, 3, 4},
         {{"target_height", lit::i32(1)}, {"target_width", lit::i32(1)},
          {"boxes", lit::tensor("fp32", {2, 4}, {0, 0, 0, 0, 0, 1, 0, 1})},
          {"box_indices", lit::tensor("int32", {2}, {1, 0})}},
         {2, 1, 1, 1}, {3, 2}},
    };
    Runner runner;
    runOneInputCases(runner, cases);

    // The ios15 form: rois [N, 1, 4, 1, 1] cut from every image, output [N, B, C, h, w].
    runner.opset = "ios15";
    // The roi holds four coordinates and no image index. One roi over two images yields N = 1, B =
    // 2, and its row 0, columns 0 to 1 cover each image whole.
    const Case everyImage[] = {{"rois on every image", "crop_resize", {2, 1, 1, 2}, {1, 2, 3, 4},
                                {{"target_height", lit::i32(1)}, {"target_width", lit::i32(2)},
                                 {"roi", lit::tensor("fp32", {1, 1, 4, 1, 1}, {0, 0, 0, 1})},
                                 {"sampling_mode", lit::str("STRICT_ALIGN_CORNERS")}},
                                {1, 2, 1, 1, 2}, {1, 2, 3, 4}}};
    runOneInputCases(runner, everyImage);
}

TEST(ImageResizingOps, ResampleAtSinglePoints) {
    // x = [[0, 1], [2, 3]]; each case samples one grid point (x, y).
    struct Point {
        const char* name;
        // gx is the column and gy the row: the point (1, 0) expects 1, where swapped axes would
        // read 2.
        float gx, gy;
        const char* sampling;
        const char* padding;
        const char* coordinates;
        bool alignCorners;
        float expected;
    };
    // At x = -1 the padding modes part: constant gives 9, border clamps to column 0, reflection
    // mirrors about the centre of pixel 0 and lands on column 1, and symmetric mirrors about the
    // outer edge at -0.5 and lands on column 0. Unaligned, a normalized 0 maps to ((0 + 1) * 2 -
    // 1) / 2 = 0.5 on both axes, giving 1.5.
    const Point cases[] = {
        {"bilinear inside", 0.5f, 0.5f, "bilinear", "constant", "unnormalized", false, 1.5f},
        {"on a pixel", 1, 0, "bilinear", "constant", "unnormalized", false, 1},
        {"outside, constant", -1, 0, "bilinear", "constant", "unnormalized", false, 9},
        {"outside, border", -1, 0, "bilinear", "border", "unnormalized", false, 0},
        {"outside, reflection", -1, 0, "bilinear", "reflection", "unnormalized", false, 1},
        {"outside, symmetric", -1, 0, "bilinear", "symmetric", "unnormalized", false, 0},
        {"minus one to one, aligned", 1, 1, "bilinear", "constant", "normalized_minus_one_to_one", true, 3},
        {"minus one to one, unaligned centre", 0, 0, "bilinear", "constant", "normalized_minus_one_to_one", false, 1.5f},
        {"zero to one, aligned centre", 0.5f, 0.5f, "bilinear", "constant", "normalized_zero_to_one", true, 1.5f},
        {"nearest", 0.6f, 0.4f, "nearest", "constant", "unnormalized", false, 1},
    };
    Runner runner;
    for (const auto& c : cases) {
        // The grid is [1, 1, 1, 2], one output pixel whose last axis holds x then y. The padding
        // value 9 lies outside the image's range of 0 to 3, so padding cannot pass for a pixel.
        auto y = runner.op("resample", {{"x", "fp32", {1, 1, 2, 2}, k2x2}, {"coordinates", "fp32", {1, 1, 1, 2}, {c.gx, c.gy}}},
                           {{"sampling_mode", lit::str(c.sampling)}, {"padding_mode", lit::str(c.padding)},
                            {"padding_value", lit::f32(9)}, {"coordinates_mode", lit::str(c.coordinates)},
                            {"align_corners", lit::boolean(c.alignCorners)}},
                           "fp32", {1, 1, 1, 1});
        expectNear(*y, {c.expected}, 1e-6f, c.name);
    }
}

TEST(ImageResizingOps, AffineTransformsTheSamplingGrid) {
    // With aligned corners, -1 and 1 are the centres of the first and last pixels, so an identity
    // matrix at the input's own size returns the input unchanged.
    const Args fixed = {{"sampling_mode", lit::str("bilinear")}, {"padding_mode", lit::str("constant")},
                        {"padding_value", lit::f32(0)}, {"coordinates_mode", lit::str("normalized_minus_one_to_one")},
                        {"align_corners", lit::boolean(true)}};
    // The six values are a row-major 2x3 matrix applied to output coordinates: x' = m0 * x + m1 *
    // y + m2 and y' = m3 * x + m4 * y + m5. One size serves both output axes.
    auto with = [&](std::vector<double> matrix, int64_t size) {
        Args a = fixed;
        a.emplace_back("transform_matrix", lit::tensor("fp32", {1, 6}, matrix));
        a.emplace_back("output_height", lit::i32(size));
        a.emplace_back("output_width", lit::i32(size));
        return a;
    };
    // The matrix maps output positions to input positions, so a shift of +2 moves the picture
    // left: output x = -1 reads x' = 1, the last column (1 and 3), while output x = 1 reads x' =
    // 3, outside, and takes the padding 0.
    const std::vector<Case> cases = {
        {"identity", "affine", {1, 1, 2, 2}, k2x2, with({1, 0, 0, 0, 1, 0}, 2), {1, 1, 2, 2}, {0, 1, 2, 3}},
        {"mirrored", "affine", {1, 1, 2, 2}, k2x2, with({-1, 0, 0, 0, 1, 0}, 2), {1, 1, 2, 2}, {1, 0, 3, 2}},
        {"finer grid", "affine", {1, 1, 2, 2}, k2x2, with({1, 0, 0, 0, 1, 0}, 3), {1, 1, 3, 3},
         {0, 0.5f, 1, 1, 1.5f, 2, 2, 2.5f, 3}},
        {"shifted out of the image", "affine", {1, 1, 2, 2}, k2x2, with({1, 0, 2, 0, 1, 0}, 2), {1, 1, 2, 2}, {1, 0, 3, 0}},
    };
    Runner runner;
    runOneInputCases(runner, cases);
}
