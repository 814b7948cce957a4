// Tensor transformations and tensor operations, against small references.

#include <array>
#include <numeric>

#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

namespace {

// Runs tensor ops as tiny models through Runner and compares the results with hand-written lists
// or plain reference loops. Many inputs are ramps from iota(), where an element's value is its own
// row-major offset, so an expected list reads as the source positions an op picked. Ops with one
// input are table rows run by a shared loop; ops with several inputs or outputs build their graph
// in a lambda, whose returned variables come back as results in the same order. expectNear is
// given tolerance zero throughout, as values are only moved or are small exact numbers.
std::vector<float> iota(int64_t n, float start = 0) {
    std::vector<float> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), start);
    return v;
}

/// One op over x = iota(shape) with literal parameters, and its expected result.
struct TensorOpsCase {
    const char* name;
    const char* op;
    std::vector<int64_t> shape;
    // Only the literal parameters; the loop that runs the table supplies "x" itself.
    Args params;
    std::vector<int64_t> outShape;
    std::vector<float> expected;
    // Last, with a default, so that only the rows whose op yields int32 (shape, argsort, non_zero)
    // need to name it.
    const char* outType = "fp32";
};

/// iota of a three-axis shape `dims`, transposed by `perm`.
std::vector<float> transposedIota(std::array<int64_t, 3> dims, std::array<int, 3> perm) {
    std::vector<float> v;
    // Indexed by source axis, although the loops below nest in output order. perm must hold 0, 1
    // and 2 once each, without the negative axes the op accepts, or an entry would stay
    // uninitialised.
    int64_t at[3];
    // The last output axis runs fastest. For dims {3, 200, 150} and perm {2, 0, 1} the innermost
    // loop steps source axis 1, so the list starts 0, 150, 300, and source axis 2 moves on only
    // after 3 * 200 values.
    for (at[perm[0]] = 0; at[perm[0]] < dims[perm[0]]; ++at[perm[0]])
        for (at[perm[1]] = 0; at[perm[1]] < dims[perm[1]]; ++at[perm[1]])
            for (at[perm[2]] = 0; at[perm[2]] < dims[perm[2]]; ++at[perm[2]])
                v.push_back(static_cast<float>((at[0] * dims[1] + at[1]) * dims[2] + at[2]));
    return v;
}

}  // namespace

// Some slices traced: "slice masks" ignores the end 0 of axis 0 and the begin of axis 1, leaving
// rows 1 and 2 with columns 0 and 1, so 4, 5, 8, 9. "slice negative stride" starts at -1, which is
// index 4, and stops before 0, giving 4, 2. In "slice_by_size" the begin -3 on an axis of four is
// column 1, and size -1 runs to the end of the rows.
TEST(TensorOps, ShapeOpsOnIota) {
    // In "reshape 0 right-aligned" the target's last two entries line up with {2, 5}: the final 0
    // copies 5, the 0 with no source axis becomes 1, and -1 is inferred as 10 / 5 = 2. Reflect
    // padding does not repeat the edge: 0, 1, 2 padded by 2 and 1 gives 2, 1, 0, 1, 2, 1. The
    // exclusive reverse cumsum adds what lies to the right of each element: 1 + 2 + 3 = 6, then 5,
    // 3, 0. non_zero lists one [row, column] pair per hit and skips the 0 at [0, 0].
    const TensorOpsCase cases[] = {
        {"reshape -1", "reshape", {2, 3}, {{"shape", lit::ints({3, -1})}}, {3, 2}, iota(6)},
        {"reshape 0 right-aligned", "reshape", {2, 5}, {{"shape", lit::ints({1, 0, -1, 0})}}, {1, 1, 2, 5}, iota(10)},
        {"expand_dims negative", "expand_dims", {2, 3}, {{"axes", lit::ints({0, -1})}}, {1, 2, 3, 1}, iota(6)},
        {"squeeze all", "squeeze", {1, 2, 1, 3}, {}, {2, 3}, iota(6)},
        {"squeeze keeps non-1 axes", "squeeze", {1, 2, 3}, {{"axes", lit::ints({0, 1})}}, {2, 3}, iota(6)},
        {"flatten2d", "flatten2d", {2, 3, 4}, {{"axis", lit::i32(-1)}}, {6, 4}, iota(24)},
        {"transpose", "transpose", {2, 3}, {{"perm", lit::ints({1, 0})}}, {3, 2}, {0, 3, 1, 4, 2, 5}},
        {"transpose 3-d", "transpose", {2, 2, 2}, {{"perm", lit::ints({2, 0, -2})}}, {2, 2, 2}, {0, 2, 4, 6, 1, 3, 5, 7}},
        {"transpose split over the threads", "transpose", {3, 200, 150}, {{"perm", lit::ints({2, 0, 1})}}, {150, 3, 200}, transposedIota({3, 200, 150}, {2, 0, 1})},
        // Rows read in groups, the groups cut by the chunks and by the leading axis.
        {"last two axes swapped over the threads", "transpose", {3, 301, 131}, {{"perm", lit::ints({0, 2, 1})}}, {3, 131, 301}, transposedIota({3, 301, 131}, {0, 2, 1})},
        {"slice step 2", "slice_by_index", {6}, {{"begin", lit::ints({1})}, {"end", lit::ints({6})}, {"stride", lit::ints({2})}}, {3}, {1, 3, 5}},
        {"slice negative stride", "slice_by_index", {5}, {{"begin", lit::ints({-1})}, {"end", lit::ints({0})}, {"stride", lit::ints({-2})}}, {2}, {4, 2}},
        {"slice masks", "slice_by_index", {3, 4},
         {{"begin", lit::ints({1, 0})}, {"end", lit::ints({0, 2})}, {"end_mask", lit::bools({true, false})}, {"begin_mask", lit::bools({false, true})}},
         {2, 2}, {4, 5, 8, 9}},
        {"slice squeeze", "slice_by_index", {3, 4}, {{"begin", lit::ints({0, 2})}, {"end", lit::ints({3, 3})}, {"squeeze_mask", lit::bools({false, true})}}, {3}, {2, 6, 10}},
        {"slice reverse all", "slice_by_index", {4},
         {{"begin", lit::ints({0})}, {"end", lit::ints({0})}, {"stride", lit::ints({-1})}, {"begin_mask", lit::bools({true})}, {"end_mask", lit::bools({true})}},
         {4}, {3, 2, 1, 0}},
        {"slice_by_size", "slice_by_size", {3, 4}, {{"begin", lit::ints({1, -3})}, {"size", lit::ints({-1, 2})}}, {2, 2}, {5, 6, 9, 10}},
        {"pad constant", "pad", {2, 2}, {{"pad", lit::ints({0, 1, 1, 0})}, {"constant_val", lit::f32(-1)}}, {3, 3}, {-1, 0, 1, -1, 2, 3, -1, -1, -1}},
        {"pad reflect", "pad", {1, 3}, {{"pad", lit::ints({2, 1})}, {"mode", lit::str("reflect")}}, {1, 6}, {2, 1, 0, 1, 2, 1}},
        {"pad replicate", "pad", {3}, {{"pad", lit::ints({1, 2})}, {"mode", lit::str("replicate")}}, {6}, {0, 0, 1, 2, 2, 2}},
        {"tile", "tile", {2}, {{"reps", lit::ints({3})}}, {6}, {0, 1, 0, 1, 0, 1}},
        {"pad constant middle axis", "pad", {2, 2, 2}, {{"pad", lit::ints({0, 0, 1, 0, 0, 1})}, {"constant_val", lit::f32(-1)}}, {2, 3, 3},
         {-1, -1, -1, 0, 1, -1, 2, 3, -1, -1, -1, -1, 4, 5, -1, 6, 7, -1}},
        {"pad reflect two axes", "pad", {2, 3}, {{"pad", lit::ints({1, 1, 2, 1})}, {"mode", lit::str("reflect")}}, {4, 6},
         {5, 4, 3, 4, 5, 4, 2, 1, 0, 1, 2, 1, 5, 4, 3, 4, 5, 4, 2, 1, 0, 1, 2, 1}},
        {"pad replicate two axes", "pad", {2, 2}, {{"pad", lit::ints({1, 0, 0, 2})}, {"mode", lit::str("replicate")}}, {3, 4},
         {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3}},
        {"tile two axes", "tile", {2, 2}, {{"reps", lit::ints({2, 3})}}, {4, 6},
         {0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3}},
        {"tile 2-d", "tile", {1, 2}, {{"reps", lit::ints({2, 2})}}, {2, 4}, {0, 1, 0, 1, 0, 1, 0, 1}},
        {"reverse", "reverse", {2, 2}, {{"axes", lit::ints({-1})}}, {2, 2}, {1, 0, 3, 2}},
        {"band_part causal", "band_part", {3, 3}, {{"lower", lit::i32(-1)}, {"upper", lit::i32(0)}}, {3, 3}, {0, 0, 0, 3, 4, 0, 6, 7, 8}},
        {"band_part diagonal band", "band_part", {3, 3}, {{"lower", lit::i32(1)}, {"upper", lit::i32(0)}}, {3, 3}, {0, 0, 0, 3, 4, 0, 0, 7, 8}},
        {"cumsum", "cumsum", {4}, {{"axis", lit::i32(0)}}, {4}, {0, 1, 3, 6}},
        {"cumsum exclusive reverse", "cumsum", {4}, {{"axis", lit::i32(-1)}, {"exclusive", lit::boolean(true)}, {"reverse", lit::boolean(true)}}, {4}, {6, 5, 3, 0}},
        {"sliding_windows", "sliding_windows", {5}, {{"axis", lit::i32(0)}, {"size", lit::i32(3)}, {"stride", lit::i32(2)}}, {2, 3}, {0, 1, 2, 2, 3, 4}},
        {"identity", "identity", {2}, {}, {2}, {0, 1}},
        {"shape", "shape", {2, 3, 4}, {}, {3}, {2, 3, 4}, "int32"},
        {"argsort descending", "argsort", {4}, {{"axis", lit::i32(-1)}}, {4}, {3, 2, 1, 0}, "int32"},
        {"argsort ascending", "argsort", {4}, {{"ascending", lit::boolean(true)}}, {4}, {0, 1, 2, 3}, "int32"},
        {"non_zero", "non_zero", {2, 2}, {}, {3, 2}, {0, 1, 1, 0, 1, 1}, "int32"},
    };
    Runner runner;
    for (const auto& c : cases) {
        auto y = runner.op(c.op, {{"x", "fp32", c.shape, iota(count(c.shape))}}, c.params, c.outType, c.outShape);
        // Stops the test before a null result is dereferenced below.
        ASSERT_TRUE(y) << c.name;
        // The expected list is flat, and {2, 3} and {3, 2} would hold the same six values, so the
        // shape needs its own check.
        EXPECT_EQ(y->shape(), c.outShape) << c.name;
        expectNear(*y, c.expected, 0, c.name);
    }
}

TEST(TensorOps, PadMatchesTheIndexMapping) {
    // Padding on the leading and the last dimension, every mode, large enough to split over the threads;
    // then an empty last dimension padded with the constant.
    struct PadCase {
        const char* mode;
        // pad holds a (before, after) pair per dimension, in axis order.
        std::vector<int64_t> shape, pad;
    };
    // The reflect rows keep each pad below the size of its dimension, such as 2 on the axis of 3.
    // The reference loop mirrors an index only once, so a larger pad would lead it outside the
    // source.
    const PadCase cases[] = {
        {"constant", {3, 5, 700}, {1, 2, 0, 0, 3, 4}}, {"reflect", {3, 5, 700}, {2, 1, 1, 3, 5, 2}},
        {"replicate", {3, 5, 700}, {0, 3, 2, 0, 1, 6}}, {"reflect", {2, 40, 1201}, {0, 0, 0, 0, 1, 0}},
        {"constant", {4, 0}, {1, 0, 2, 3}},
    };
    Runner runner;
    for (const auto& c : cases) {
        // The pairs belong to the last dimensions, so a shorter pad would leave the leading ones
        // alone. The rows here give a pair for every dimension, which makes this 0.
        const int first = static_cast<int>(c.shape.size() - c.pad.size() / 2);
        std::vector<int64_t> outShape = c.shape, before(c.shape.size(), 0);
        for (std::size_t d = static_cast<std::size_t>(first); d < c.shape.size(); ++d) {
            before[d] = c.pad[2 * (d - static_cast<std::size_t>(first))];
            // For {3, 5, 700} with {1, 2, 0, 0, 3, 4} the output becomes {6, 5, 707}.
            outShape[d] += before[d] + c.pad[2 * (d - static_cast<std::size_t>(first)) + 1];
        }
        const auto x = randomValues(count(c.shape), 21);
        std::vector<float> expected(static_cast<std::size_t>(count(outShape)));
        for (int64_t i = 0; i < count(outShape); ++i) {
            // Splits the flat output index into coordinates, last axis first, while offset and
            // stride build up the row-major position in the source from the mapped coordinates.
            int64_t rest = i, offset = 0, stride = 1;
            bool inside = true;
            // Testing before the decrement lets the unsigned index reach 0 and stop without
            // wrapping in the body.
            for (std::size_t d = c.shape.size(); d-- > 0;) {
                // The coordinate in the source: negative in the leading padding, dim or more in
                // the trailing one.
                int64_t j = rest % outShape[d] - before[d];
                rest /= outShape[d];
                const int64_t dim = c.shape[d];
                if (j < 0 || j >= dim) {
                    // With dim 3, reflect turns -2 into 2 and 3 into 2 * 2 - 3 = 1, while
                    // replicate clamps them to 0 and 2. Constant mode leaves j as it is, so offset
                    // may then be meaningless and inside must guard its use.
                    if (std::string(c.mode) == "constant") inside = false;
                    else if (std::string(c.mode) == "reflect") j = j < 0 ? -j : 2 * (dim - 1) - j;
                    else j = j < 0 ? 0 : dim - 1;
                }
                offset += j * stride;
                stride *= dim;
            }
            // x is read only for inside positions. This matters for the shape {4, 0}: its output
            // is {5, 5}, every last coordinate is outside, and all 25 values are the constant
            // although x has no elements.
            expected[static_cast<std::size_t>(i)] = inside ? x[static_cast<std::size_t>(offset)] : -7.0f;
        }
        // constant_val is passed in every mode, so reflect and replicate must also show that they
        // ignore it.
        auto y = runner.op("pad", {{"x", "fp32", c.shape, x}},
                           {{"pad", lit::ints(c.pad)}, {"mode", lit::str(c.mode)}, {"constant_val", lit::f32(-7)}}, "fp32", outShape);
        ASSERT_TRUE(y) << c.mode;
        EXPECT_EQ(y->shape(), outShape) << c.mode;
        expectNear(*y, expected, 0, c.mode);
    }
}

TEST(TensorOps, ConcatStackSplit) {
    Runner runner;
    auto r = runner.run({{"a", "fp32", {2, 2}, {0, 1, 2, 3}}, {"b", "fp32", {2, 1}, {8, 9}}, {"c", "fp32", {2, 2}, {4, 5, 6, 7}}},
                        [](FunctionBuilder& f, const std::vector<Var>& v) {
                            // The inputs differ in size along the joined axis only: each row of
                            // "a" is followed by its single value from "b", as in 0, 1, 8.
                            auto cat = f.op("concat", {{"values", std::vector<Var>{v[0], v[1]}}, {"axis", lit::i32(-1)}}, "fp32", {2, 3}, "cat");
                            // Interleaving takes row 0 of each input, then row 1 of each: {0, 1},
                            // {4, 5}, {2, 3}, {6, 7}.
                            auto inter = f.op("concat", {{"values", std::vector<Var>{v[0], v[2]}}, {"axis", lit::i32(0)}, {"interleave", lit::boolean(true)}},
                                              "fp32", {4, 2}, "inter");
                            // Stacking adds a new last axis, which pairs equal positions: 0 with
                            // 4, 1 with 5.
                            auto st = f.op("stack", {{"values", std::vector<Var>{v[0], v[2]}}, {"axis", lit::i32(-1)}}, "fp32", {2, 2, 2}, "st");
                            // Splits the concat's own result, so the op also reads an intermediate
                            // value. The sizes 1 and 2 must add up to its 3 columns.
                            auto parts = f.ops("split", {{"x", cat}, {"axis", lit::i32(1)}, {"split_sizes", lit::ints({1, 2})}},
                                               {{"p0", "fp32", {2, 1}}, {"p1", "fp32", {2, 2}}});
                            // Four rows in two equal parts; the second holds the interleaved rows
                            // {2, 3} and {6, 7}.
                            auto halves = f.ops("split", {{"x", inter}, {"axis", lit::i32(0)}, {"num_splits", lit::i32(2)}},
                                                {{"h0", "fp32", {2, 2}}, {"h1", "fp32", {2, 2}}});
                            // This order fixes the meaning of r[0] to r[5] below. halves[0] is
                            // left out, so one output of the split is read by nothing.
                            return std::vector<Var>{cat, inter, st, parts[0], parts[1], halves[1]};
                        });
    expectNear(*r[0], {0, 1, 8, 2, 3, 9}, 0, "concat");
    expectNear(*r[1], {0, 1, 4, 5, 2, 3, 6, 7}, 0, "interleave");
    expectNear(*r[2], {0, 4, 1, 5, 2, 6, 3, 7}, 0, "stack");
    expectNear(*r[3], {0, 2}, 0, "split part 0");
    expectNear(*r[4], {1, 8, 3, 9}, 0, "split part 1");
    expectNear(*r[5], {2, 3, 6, 7}, 0, "num_splits");
}

TEST(TensorOps, LargeConcatSplitOverTheThreads) {
    // Blocks of 160 kB, copied by several threads, each to its place.
    const int64_t W = 40000;
    const std::vector<float> a = iota(2 * W);
    std::vector<float> b(static_cast<std::size_t>(2 * W)), expected;
    // The sign tells which input a value came from and its size tells the position, so a block
    // copied to the wrong place shows up.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = -a[i];
    // Joining along axis 1 means the output alternates within each row: row 0 of a, b and a, then
    // row 1 of the same. Using "a" twice makes one source feed two destinations.
    for (int64_t row = 0; row < 2; ++row)
        for (const std::vector<float>* v : std::initializer_list<const std::vector<float>*>{&a, &b, &a}) expected.insert(expected.end(), v->begin() + row * W, v->begin() + (row + 1) * W);
    Runner runner;
    auto r = runner.run({{"a", "fp32", {2, W}, a}, {"b", "fp32", {2, W}, b}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
        return std::vector<Var>{f.op("concat", {{"values", std::vector<Var>{v[0], v[1], v[0]}}, {"axis", lit::i32(1)}}, "fp32", {2, 3 * W}, "cat")};
    });
    EXPECT_EQ(r[0]->toFloats(), expected);
}

TEST(TensorOps, GathersAndScatters) {
    Runner runner;
    const auto table = iota(12);  // [4, 3]
    struct GatherCase {
        const char* name;
        const char* op;
        std::vector<int64_t> indexShape;
        // Written as floats like all test data; the "int32" tag given to the runner sets the type
        // the model sees.
        std::vector<float> indices;
        Args params;
        std::vector<int64_t> outShape;
        std::vector<float> expected;
    };
    // Row r of the table holds 3r, 3r + 1 and 3r + 2. With batch_dims 1 each row uses its own
    // index: columns 0, 1, 2, 0 give 0, 4, 8, 9. In gather_nd the pair {1, 2} is 1 * 3 + 2 = 5,
    // while a tuple shorter than the rank picks a whole row. An index with the empty shape {} is a
    // scalar and removes the gathered axis.
    const GatherCase cases[] = {
        {"gather rows (embedding)", "gather", {2}, {3, 0}, {{"axis", lit::i32(0)}}, {2, 3}, {9, 10, 11, 0, 1, 2}},
        {"gather negative index", "gather", {1}, {-1}, {{"axis", lit::i32(1)}}, {4, 1}, {2, 5, 8, 11}},
        {"gather scalar index", "gather", {}, {2}, {{"axis", lit::i32(0)}}, {3}, {6, 7, 8}},
        {"gather batch_dims", "gather", {4, 1}, {0, 1, 2, 0}, {{"axis", lit::i32(1)}, {"batch_dims", lit::i32(1)}}, {4, 1}, {0, 4, 8, 9}},
        {"gather_along_axis", "gather_along_axis", {4, 1}, {2, 1, 0, 2}, {{"axis", lit::i32(1)}}, {4, 1}, {2, 4, 6, 11}},
        {"gather_nd", "gather_nd", {2, 2}, {1, 2, 3, 0}, {}, {2}, {5, 9}},
        {"gather_nd rows", "gather_nd", {1, 1}, {2}, {}, {1, 3}, {6, 7, 8}},
    };
    for (const auto& c : cases) {
        auto y = runner.op(c.op, {{"x", "fp32", {4, 3}, table}, {"indices", "int32", c.indexShape, c.indices}}, c.params, "fp32", c.outShape);
        EXPECT_EQ(y->shape(), c.outShape) << c.name;
        expectNear(*y, c.expected, 0, c.name);
    }
    // Index 4 is one past the last of the four rows and must end in an error, not in a read beyond
    // the table.
    EXPECT_THROW(runner.op("gather", {{"x", "fp32", {4, 3}, table}, {"indices", "int32", {1}, {4}}}, {{"axis", lit::i32(0)}}, "fp32", {1, 3}),
                 coreml::MLModelError);

    struct ScatterCase {
        const char* name;
        const char* op;
        std::vector<int64_t> indexShape;
        std::vector<float> indices;
        std::vector<int64_t> updateShape;
        std::vector<float> updates;
        Args params;
        std::vector<float> expected;
    };
    const std::vector<float> data = {1, 1, 1, 1};  // [2, 2]
    // "scatter add" sends both updates to row 0, which must accumulate: 1 + 1 + 3 = 5 and 1 + 2 +
    // 4 = 7. In "scatter_along_axis mul" each row has its own column: 3 goes to [0, 1] and 4 to
    // [1, 0]. "scatter_nd rows sub" gives a one-element index, so the whole row 0 becomes 1 - 1
    // and 1 - 2.
    const ScatterCase scatters[] = {
        {"scatter update", "scatter", {1}, {1}, {1, 2}, {5, 6}, {{"axis", lit::i32(0)}, {"mode", lit::str("update")}}, {1, 1, 5, 6}},
        {"scatter add", "scatter", {2}, {0, 0}, {2, 2}, {1, 2, 3, 4}, {{"axis", lit::i32(0)}, {"mode", lit::str("add")}}, {5, 7, 1, 1}},
        {"scatter_along_axis mul", "scatter_along_axis", {2, 1}, {1, 0}, {2, 1}, {3, 4}, {{"axis", lit::i32(1)}, {"mode", lit::str("mul")}}, {1, 3, 4, 1}},
        {"scatter_nd max", "scatter_nd", {1, 2}, {1, 1}, {1}, {7}, {{"mode", lit::str("max")}}, {1, 1, 1, 7}},
        {"scatter_nd rows sub", "scatter_nd", {1, 1}, {0}, {1, 2}, {1, 2}, {{"mode", lit::str("sub")}}, {0, -1, 1, 1}},
    };
    for (const auto& c : scatters) {
        // A scatter's result keeps the shape of "data", whatever the index and update shapes are,
        // so {2, 2} serves all rows.
        auto y = runner.op(c.op, {{"data", "fp32", {2, 2}, data}, {"indices", "int32", c.indexShape, c.indices}, {"updates", "fp32", c.updateShape, c.updates}},
                           c.params, "fp32", {2, 2});
        expectNear(*y, c.expected, 0, c.name);
    }
}

TEST(TensorOps, SelectRangeFillTopkOneHotSliceUpdate) {
    Runner runner;
    // "n" is an input so that the range's length is known only when the model runs; its output is
    // therefore declared {-1}.
    auto r = runner.run({{"a", "fp32", {2, 2}, {1, 2, 3, 4}}, {"n", "int32", {}, {4}}}, [](FunctionBuilder& f, const std::vector<Var>& v) {
        // Strictly greater, so the 2 itself is replaced by -1 in the select.
        auto mask = f.op("greater", {{"x", v[0]}, {"y", lit::f32(2)}}, "bool", {2, 2});
        auto sel = f.op("select", {{"cond", mask}, {"a", v[0]}, {"b", lit::f32(-1)}}, "fp32", {2, 2}, "sel");
        auto range = f.op("range_1d", {{"start", lit::i32(0)}, {"end", v[1]}, {"step", lit::i32(1)}}, "int32", {-1}, "range");
        // The end is exclusive when counting down too: (0 - 1) / -0.25 gives four values, and 0 is
        // not among them. Quarters are exact in binary, which allows the zero tolerance.
        auto frange = f.op("range_1d", {{"start", lit::f32(1)}, {"end", lit::f32(0)}, {"step", lit::f32(-0.25)}}, "fp32", {4}, "frange");
        // Fill gets its shape from another op's result instead of a literal.
        auto shape = f.op("shape", {{"x", v[0]}}, "int32", {2});
        auto filled = f.op("fill", {{"shape", shape}, {"value", lit::f32(7)}}, "fp32", {2, 2}, "filled");
        // Two outputs, the values and their indices; the larger value of each row sits in column
        // 1.
        auto top = f.ops("topk", {{"x", v[0]}, {"k", lit::i32(1)}, {"axis", lit::i32(-1)}}, {{"tv", "fp32", {2, 1}}, {"ti", "int32", {2, 1}}});
        // The range holds 0 to 3 but there are only 3 classes, so index 3 has no column and its
        // row stays all zero.
        auto hot = f.op("one_hot", {{"indices", range}, {"one_hot_vector_size", lit::i32(3)}, {"axis", lit::i32(-1)}}, "int32", {4, 3}, "hot");
        // The slice covers both rows of column 1 and would be {2, 1}; squeezing axis 1 makes it
        // {2}, the shape of the update. So 9 and 8 replace 2 and 4.
        auto upd = f.op("slice_update", {{"x", v[0]}, {"update", lit::tensor("fp32", {2}, {9, 8})}, {"begin", lit::ints({0, 1})},
                                         {"end", lit::ints({2, 2})}, {"squeeze_mask", lit::bools({false, true})}},
                        "fp32", {2, 2}, "upd");
        // The checks below index r in this order, so a variable added in the middle shifts them.
        return std::vector<Var>{sel, range, frange, filled, top[0], top[1], hot, upd};
    });
    expectNear(*r[0], {-1, -1, 3, 4}, 0, "select");
    expectNear(*r[1], {0, 1, 2, 3}, 0, "range_1d from a runtime end");
    expectNear(*r[2], {1, 0.75f, 0.5f, 0.25f}, 0, "range_1d counting down");
    expectNear(*r[3], {7, 7, 7, 7}, 0, "fill from a runtime shape");
    expectNear(*r[4], {2, 4}, 0, "topk values");
    expectNear(*r[5], {1, 1}, 0, "topk indices");
    expectNear(*r[6], {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 0, "one_hot out of range row is all off");
    expectNear(*r[7], {1, 9, 3, 8}, 0, "slice_update");
}
