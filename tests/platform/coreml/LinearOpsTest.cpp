// linear, matmul, einsum, reductions and normalisations against naive loops.

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "platform/coreml/MilModel.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"
#include "tests/support/TemporaryDirectory.hpp"

using namespace optest;

namespace {

/// C = A[m,k] * B[k,n] (row-major), with the operands given transposed when asked.
std::vector<float> matmulRef(const std::vector<float>& a, const std::vector<float>& b, int64_t m, int64_t k, int64_t n,
                             bool ta, bool tb) {
    // Holds the m x n result whichever way the operands are stored; m, k and n are the sizes after
    // transposing. A transposed a is stored [k, m] and read at l * m + i, a transposed b is stored
    // [n, k] and read at j * k + l.
    std::vector<float> c(static_cast<std::size_t>(m * n));
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            // Products and sum are kept in double and rounded to float once at the end, so the
            // reference adds almost no error to the tolerance the tests allow.
            double s = 0;
            for (int64_t l = 0; l < k; ++l)
                s += static_cast<double>(a[static_cast<std::size_t>(ta ? l * m + i : i * k + l)]) *
                     b[static_cast<std::size_t>(tb ? j * k + l : l * n + j)];
            c[static_cast<std::size_t>(i * n + j)] = static_cast<float>(s);
        }
    return c;
}

}  // namespace

TEST(LinearOps, LinearWithAndWithoutBias) {
    Runner runner;
    // One row and several rows are both covered, with the same weight and bias seeds each time.
    for (int64_t rows : {1, 5}) {
        const auto x = randomValues(rows * 7, 1), w = randomValues(3 * 7, 2), bias = randomValues(3, 3);
        auto y = runner.run({{"x", "fp32", {rows, 7}, x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            // The weight is [outputs, inputs] = [3, 7], so linear computes x times the transposed
            // weight. That is why the reference below passes tb = true.
            auto wc = f.constant("fp32", {3, 7}, toDoubles(w));
            auto bc = f.constant("fp32", {3}, toDoubles(bias));
            // Both products sit in one program and share the weight constant. Result 0 is the one
            // with the bias, result 1 the one without.
            return std::vector<Var>{f.op("linear", {{"x", v[0]}, {"weight", wc}, {"bias", bc}}, "fp32", {rows, 3}, "with"),
                                    f.op("linear", {{"x", v[0]}, {"weight", wc}}, "fp32", {rows, 3}, "without")};
        });
        // Computed without the bias and compared with y[1] first; the bias is then added in place
        // for y[0], so these steps cannot be swapped.
        auto expected = matmulRef(x, w, rows, 7, 3, false, true);
        expectNear(*y[1], expected, 1e-5f, "linear without bias");
        // Elements are row-major with three outputs per row, so i % 3 picks the bias of the output
        // column: element 7 is row 2, column 1.
        for (int64_t i = 0; i < rows * 3; ++i) expected[static_cast<std::size_t>(i)] += bias[static_cast<std::size_t>(i % 3)];
        expectNear(*y[0], expected, 1e-5f, "linear with bias");
    }
}

TEST(LinearOps, AWeightAnotherOpReadsKeepsItsValuesAfterPacking) {
    // linear keeps a packed copy of its weight; the original must survive for
    // the op that reads it at run time.
    Runner runner;
    const auto x = randomValues(2 * 7, 4), w = randomValues(3 * 7, 5), z = randomValues(3 * 7, 6);
    // z is a run-time input, so the sum cannot be worked out ahead of time and the add has to read
    // the weight during the prediction.
    auto y = runner.run({{"x", "fp32", {2, 7}, x}, {"z", "fp32", {3, 7}, z}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
        auto wc = f.constant("fp32", {3, 7}, toDoubles(w));
        // The same constant wc feeds both ops. Giving add a constant of its own would leave the
        // sharing untested.
        return std::vector<Var>{f.op("linear", {{"x", v[0]}, {"weight", wc}}, "fp32", {2, 3}, "projected"),
                                f.op("add", {{"x", wc}, {"y", v[1]}}, "fp32", {3, 7}, "sum")};
    });
    expectNear(*y[0], matmulRef(x, w, 2, 7, 3, false, true), 1e-5f, "linear");
    std::vector<float> sum(w.size());
    // Plain elementwise addition, so a weight left in a rearranged layout would show up here as
    // values in the wrong places.
    for (std::size_t i = 0; i < w.size(); ++i) sum[i] = w[i] + z[i];
    expectNear(*y[1], sum, 1e-6f, "the weight read again");
}

TEST(LinearOps, MatmulTransposesAndBroadcastsBatches) {
    struct Case {
        // a and b are the shapes as stored, before any transpose, and out is the shape the op must
        // report.
        std::vector<int64_t> a, b, out;
        bool ta, tb;
    };
    // The batched pair {10, 4, 3} and {5, 1, 3, 2} broadcasts in both directions: the batch axes
    // line up from the right as [1, 10] and [5, 1], giving [5, 10]. The last two cases give one
    // operand a single axis.
    const Case cases[] = {
        {{2, 3}, {3, 4}, {2, 4}, false, false},
        {{3, 2}, {3, 4}, {2, 4}, true, false},
        {{2, 3}, {4, 3}, {2, 4}, false, true},
        {{2, 2, 3}, {3, 4}, {2, 2, 4}, false, false},
        {{10, 4, 3}, {5, 1, 3, 2}, {5, 10, 4, 2}, false, false},
        {{3}, {3, 4}, {4}, false, false},
        {{2, 3}, {3}, {2}, false, false},
    };
    Runner runner;
    for (const auto& c : cases) {
        const auto a = randomValues(count(c.a), 4), b = randomValues(count(c.b), 5);
        auto y = runner.op("matmul", {{"x", "fp32", c.a, a}, {"y", "fp32", c.b, b}},
                           {{"transpose_x", lit::boolean(c.ta)}, {"transpose_y", lit::boolean(c.tb)}}, "fp32", c.out);
        // Reference: batch broadcast over the leading dims.
        std::vector<int64_t> as = c.a, bs = c.b;
        // A one-axis x counts as a row and a one-axis y as a column. The added axis of size 1 is
        // absent from c.out but leaves the number and order of the values alone.
        if (as.size() == 1) as.insert(as.begin(), 1);
        if (bs.size() == 1) bs.push_back(1);
        // Transposing swaps which of the last two axes is the row count and which the shared
        // depth. The depth is taken from x alone, so each case must give y a matching one.
        const int64_t m = c.ta ? as.back() : as[as.size() - 2], k = c.ta ? as[as.size() - 2] : as.back();
        const int64_t n = c.tb ? bs[bs.size() - 2] : bs.back();
        std::vector<int64_t> ba(as.begin(), as.end() - 2), bb(bs.begin(), bs.end() - 2);
        // The shorter batch shape is padded with leading ones, since broadcasting aligns axes from
        // the right. Without batch axes r is 0, and the loop below then needs count of an empty
        // shape to be 1 to run its single product.
        const std::size_t r = std::max(ba.size(), bb.size());
        while (ba.size() < r) ba.insert(ba.begin(), 1);
        while (bb.size() < r) bb.insert(bb.begin(), 1);
        std::vector<int64_t> batch(r);
        // Paired sizes are equal or one of them is 1, so the larger is the broadcast size.
        for (std::size_t i = 0; i < r; ++i) batch[i] = std::max(ba[i], bb[i]);
        std::vector<float> expected;
        for (int64_t t = 0; t < count(batch); ++t) {
            // Splits the flat batch index t into coordinates, last axis first, and builds the
            // matrix index within each operand; sa and sb are the strides so far. An axis of size
            // 1 adds nothing, which repeats that matrix. For batch [5, 10] and t = 23 the
            // coordinates are 2 and 3, so ia = 3 and ib = 2.
            int64_t rem = t, ia = 0, ib = 0, sa = 1, sb = 1;
            for (std::size_t i = r; i-- > 0;) {
                const int64_t idx = rem % batch[i];
                rem /= batch[i];
                ia += (ba[i] == 1 ? 0 : idx) * sa;
                ib += (bb[i] == 1 ? 0 : idx) * sb;
                sa *= ba[i];
                sb *= bb[i];
            }
            // A matrix takes m * k or k * n elements whether or not it is stored transposed, so
            // the same slice works for both; matmulRef sorts out the layout.
            std::vector<float> sa_(a.begin() + ia * m * k, a.begin() + (ia + 1) * m * k), sb_(b.begin() + ib * k * n, b.begin() + (ib + 1) * k * n);
            auto part = matmulRef(sa_, sb_, m, k, n, c.ta, c.tb);
            // t runs in row-major order over the batch, so appending the parts gives the output's
            // own element order.
            expected.insert(expected.end(), part.begin(), part.end());
        }
        EXPECT_EQ(y->shape(), c.out);
        expectNear(*y, expected, 1e-5f, "matmul");
    }
}

TEST(LinearOps, EinsumPatterns) {
    Runner runner;
    const auto x = randomValues(2 * 3 * 4 * 5, 6), w = randomValues(2 * 5 * 4 * 6, 7);
    // In this equation n and h are in both inputs and the output, so they act as batch axes, while
    // w is in both inputs only and is summed. It is a matrix product per (n, h), with the batch
    // axes not adjacent in either operand.
    auto r = runner.run({{"a", "fp32", {2, 3, 4, 5}, x}, {"b", "fp32", {2, 5, 4, 6}, w}}, [](FunctionBuilder& f, const std::vector<Var>& v) {
        return std::vector<Var>{f.op("einsum", {{"values", std::vector<Var>{v[0], v[1]}}, {"equation", lit::str("nchw,nwhu->nchu")}},
                                     "fp32", {2, 3, 4, 6}, "out")};
    });
    std::vector<float> expected(2 * 3 * 4 * 6);
    for (int n = 0; n < 2; ++n)
        for (int c = 0; c < 3; ++c)
            for (int h = 0; h < 4; ++h)
                for (int u = 0; u < 6; ++u) {
                    double s = 0;
                    // The summed axis is last in x but second in w, so wi steps through x by 1 and
                    // through w by 4 * 6 = 24 elements.
                    for (int wi = 0; wi < 5; ++wi) s += x[((n * 3 + c) * 4 + h) * 5 + wi] * w[((n * 5 + wi) * 4 + h) * 6 + u];
                    expected[((n * 3 + c) * 4 + h) * 6 + u] = static_cast<float>(s);
                }
    expectNear(*r[0], expected, 1e-5f, "einsum rank 4");
}

TEST(ReductionOps, EveryReductionOverAxesAndKeepDims) {
    struct Case {
        const char* op;
        // Gets the values of one group, in input order, and returns the reduced value in double.
        std::function<double(const std::vector<double>&)> fn;
    };
    // The mean and log-sum entries capture this lambda by reference, so it has to be declared
    // before the table and outlive it.
    auto sum = [](const std::vector<double>& v) { double s = 0; for (double x : v) s += x; return s; };
    const Case cases[] = {
        {"reduce_sum", sum},
        {"reduce_mean", [&](const std::vector<double>& v) { return sum(v) / static_cast<double>(v.size()); }},
        {"reduce_prod", [](const std::vector<double>& v) { double s = 1; for (double x : v) s *= x; return s; }},
        {"reduce_max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }},
        {"reduce_min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }},
        {"reduce_sum_square", [](const std::vector<double>& v) { double s = 0; for (double x : v) s += x * x; return s; }},
        {"reduce_l1_norm", [](const std::vector<double>& v) { double s = 0; for (double x : v) s += std::fabs(x); return s; }},
        {"reduce_l2_norm", [](const std::vector<double>& v) { double s = 0; for (double x : v) s += x * x; return std::sqrt(s); }},
        {"reduce_log_sum", [&](const std::vector<double>& v) { return std::log(sum(v)); }},
        {"reduce_log_sum_exp", [](const std::vector<double>& v) { double s = 0; for (double x : v) s += std::exp(x); return std::log(s); }},
    };
    const std::vector<int64_t> shape = {2, 3, 4};
    // Values from 0.5 to 1.5 keep the sums positive, so the logarithms are defined, and keep a
    // product of all 24 in float range.
    const auto x = randomValues(24, 8, 0.5f, 1.5f);
    struct AxesCase {
        std::vector<int64_t> axes;
        bool keep;
    };
    // Covers a negative axis, two axes that are not adjacent, a middle axis, and all axes without
    // keeping them, where the output shape is empty.
    const AxesCase axesCases[] = {{{-1}, false}, {{0, 2}, true}, {{1}, true}, {{0, 1, 2}, false}};
    Runner runner;
    for (const auto& c : cases)
        for (const auto& ac : axesCases) {
            std::vector<bool> reduced(3, false);
            // Negative axes count from the end: -1 becomes 2 for this rank of 3.
            for (int64_t a : ac.axes) reduced[static_cast<std::size_t>(a < 0 ? a + 3 : a)] = true;
            std::vector<int64_t> outShape;
            // A reduced axis vanishes, or stays as size 1 when keep is set. Axes {0, 2} kept turn
            // [2, 3, 4] into [1, 3, 1].
            for (int d = 0; d < 3; ++d)
                if (!reduced[static_cast<std::size_t>(d)]) outShape.push_back(shape[static_cast<std::size_t>(d)]);
                else if (ac.keep) outShape.push_back(1);
            // Reference: group by the kept coordinates.
            std::map<std::vector<int64_t>, std::vector<double>> groups;
            // Every element goes to the group named by its coordinates on the axes that remain.
            // Element 17 is at (1, 1, 1), so reducing axis 1 puts it under key {1, 1}. With all
            // axes reduced the key is empty and there is one group.
            for (int64_t i = 0; i < 24; ++i) {
                std::vector<int64_t> key;
                const int64_t coord[3] = {i / 12, (i / 4) % 3, i % 4};
                for (int d = 0; d < 3; ++d)
                    if (!reduced[static_cast<std::size_t>(d)]) key.push_back(coord[d]);
                groups[key].push_back(x[static_cast<std::size_t>(i)]);
            }
            std::vector<float> expected;
            // The map orders its keys lexicographically, which is the row-major order of the
            // output; an unordered container would scramble the expected values.
            for (const auto& [key, values] : groups) expected.push_back(static_cast<float>(c.fn(values)));
            auto y = runner.op(c.op, {{"x", "fp32", shape, x}}, {{"axes", lit::ints(ac.axes)}, {"keep_dims", lit::boolean(ac.keep)}},
                               "fp32", outShape);
            EXPECT_EQ(y->shape(), outShape) << c.op;
            expectNear(*y, expected, 1e-5f, c.op);
        }
}

TEST(ReductionOps, ManyGroupsSplitOverThreadsKeepEachGroupsOrder) {
    // A normalisation's mean over each of 300 positions (the last axis) and
    // a power spectrum's sum of two planes (a middle axis): the groups run
    // on four threads, each reduced in its own order (the bits of one pass).
    struct Case {
        // Names the case in failure messages.
        const char* name;
        std::vector<int64_t> shape;
        int64_t axis;
    };
    const Case shapes[] = {{"last axis", {300, 256}, -1}, {"middle axis", {3, 2, 4099}, 1}, {"middle axis, long run", {2, 70, 600}, 1}};
    Runner runner;
    runner.configuration = std::make_shared<coreml::MLModelConfiguration>();
    // Set before the first op runs, so that each case here runs with four threads.
    runner.configuration->threadCount = 4;
    for (const Case& c : shapes) {
        SCOPED_TRACE(c.name);
        const int64_t count = c.shape[0] * c.shape[1] * (c.shape.size() > 2 ? c.shape[2] : 1);
        const auto x = randomValues(count, 9, -3.0f, 3.0f);
        const int64_t axis = c.axis < 0 ? static_cast<int64_t>(c.shape.size()) + c.axis : c.axis;
        // Views the tensor as [outer, size, inner] around the reduced axis. {3, 2, 4099} on axis 1
        // gives 3, 2 and 4099; {300, 256} on its last axis gives 300, 256 and 1.
        int64_t outer = 1, size = c.shape[static_cast<std::size_t>(axis)], inner = 1;
        for (int64_t d = 0; d < axis; ++d) outer *= c.shape[static_cast<std::size_t>(d)];
        for (int64_t d = axis + 1; d < static_cast<int64_t>(c.shape.size()); ++d) inner *= c.shape[static_cast<std::size_t>(d)];
        std::vector<int64_t> outShape = c.shape;
        outShape[static_cast<std::size_t>(axis)] = 1;
        for (const std::string op : {"reduce_mean", "reduce_sum_square", "reduce_max"}) {
            std::vector<float> expected;
            for (int64_t o = 0; o < outer; ++o)
                for (int64_t i = 0; i < inner; ++i) {
                    // The maximum starts at minus infinity, so the first value of the group always
                    // replaces it; the two sums start at zero.
                    double s = op == "reduce_max" ? -INFINITY : 0.0;
                    for (int64_t k = 0; k < size; ++k) {
                        // Steps along the reduced axis are inner elements apart. The values are
                        // widened to double here, and the order of k fixes the order of additions,
                        // which the bit comparison depends on.
                        const double v = x[static_cast<std::size_t>((o * size + k) * inner + i)];
                        if (op == "reduce_max") s = std::max(s, v);
                        else s += op == "reduce_sum_square" ? v * v : v;
                    }
                    // Division happens in double before the single rounding to float. Rounding the
                    // sum first could change the last bit of the mean.
                    expected.push_back(static_cast<float>(op == "reduce_mean" ? s / static_cast<double>(size) : s));
                }
            auto y = runner.op(op, {{"x", "fp32", c.shape, x}}, {{"axes", lit::ints({c.axis})}, {"keep_dims", lit::boolean(true)}}, "fp32",
                               outShape);
            // Compares bit patterns instead of using a tolerance, so sums split within a group and
            // added in another order could fail even when numerically close.
            EXPECT_EQ(floatBits(*y), floatBits(*array(outShape, expected))) << op;
        }
    }
}

TEST(ReductionOps, ArgmaxArgminTakeTheFirstExtremum) {
    Runner runner;
    // The rows are {1, 5, 5, 0}, {3, 3, 1, 1} and {9, 2, 9, -1}. Each has a tie for its largest
    // value, and the second also has one for its smallest.
    const std::vector<float> x = {1, 5, 5, 0, 3, 3, 1, 1, 9, 2, 9, -1};  // [3, 4]
    struct Case {
        const char* op;
        int axis;
        bool keep;
        std::vector<int64_t> shape;
        std::vector<float> expected;
    };
    // The first of equal values wins: row 0 has 5 at indices 1 and 2 and answers 1, and argmin of
    // row 1 answers 2, not 3. Axis -2 is axis 0 here, so that case looks down the columns.
    const Case cases[] = {
        {"reduce_argmax", -1, false, {3}, {1, 0, 0}},
        {"reduce_argmax", 0, true, {1, 4}, {2, 0, 2, 1}},
        {"reduce_argmin", 1, false, {3}, {3, 2, 3}},
        {"reduce_argmin", -2, false, {4}, {0, 2, 1, 2}},
    };
    for (const auto& c : cases) {
        auto y = runner.op(c.op, {{"x", "fp32", {3, 4}, x}}, {{"axis", lit::i32(c.axis)}, {"keep_dims", lit::boolean(c.keep)}}, "int32", c.shape);
        // Indices must come back as int32, which the value comparison below does not check by
        // itself.
        EXPECT_EQ(y->dataType(), MLMultiArrayDataType::int32);
        EXPECT_EQ(y->shape(), c.shape);
        expectNear(*y, c.expected, 0, c.op);
    }
}

TEST(ReductionOps, ArgmaxArgminOfLongLinesAnswerAsTheScanInOrder) {
    // The first index a scan in order keeps (a later value wins only when
    // strictly larger or smaller): ties across vector blocks, NaNs (never
    // winning; a NaN first stays the answer), infinities, signed zeros, and
    // lines shorter than, equal to and longer than a vector.
    const auto scan = [](const std::vector<float>& line, bool isMax) {
        // Starting at index 0 with strict comparisons gives all the tie and NaN rules at once. Any
        // comparison with NaN is false, so a NaN at index 0 is never replaced and one further on
        // is never taken.
        std::size_t best = 0;
        for (std::size_t k = 1; k < line.size(); ++k)
            if (isMax ? line[k] > line[best] : line[k] < line[best]) best = k;
        // The cast to float is exact, since the largest index here is 8192.
        return static_cast<float>(best);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int64_t length;
        // Pairs of index and value written over the random line; the untouched positions keep
        // values between lo and hi.
        std::vector<std::pair<int64_t, float>> set;  // over random values in [lo, hi)
        // The default range stays inside the planted values such as 4 or -9, so those are the
        // extremes. The signed-zero case lowers the range to stay below zero.
        float lo = -1.0f, hi = 1.0f;
    };
    // Ties at 20, 40 and 8192 must answer 20. The two zeros compare equal although their signs
    // differ, so argmax must answer 0. In the case with NaNs inside, argmax is 31 and argmin 35,
    // past both NaNs. Of the two positive infinities at 5 and 30, index 5 wins.
    const Case cases[] = {{"ties in two blocks", 8193, {{20, 4.0f}, {40, 4.0f}, {8192, 4.0f}}},
                          {"extremes in the tail", 8193, {{8192, 9.0f}, {8191, -9.0f}}},
                          {"NaN first", 40, {{0, nan}, {7, 9.0f}}},
                          {"NaNs inside", 40, {{3, nan}, {16, nan}, {31, 2.0f}, {35, -2.0f}}},
                          {"infinities", 33, {{5, inf}, {6, -inf}, {30, inf}}},
                          {"signed zeros the largest", 17, {{0, -0.0f}, {1, 0.0f}}, -2.0f, -0.5f},
                          {"one element", 1, {}},
                          {"one vector", 16, {{15, 3.0f}}}};
    Runner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = randomValues(c.length, 12, c.lo, c.hi);
        for (const auto& [at, value] : c.set) line[static_cast<std::size_t>(at)] = value;
        // Both directions run on every line, so a case that plants just large values also checks
        // the minimum among the random ones.
        for (const bool isMax : {true, false}) {
            const char* op = isMax ? "reduce_argmax" : "reduce_argmin";
            // The line is the only row of a [1, length] input, so reducing the last axis leaves a
            // single index.
            auto y = runner.op(op, {{"x", "fp32", {1, c.length}, line}}, {{"axis", lit::i32(-1)}}, "int32", {1});
            expectNear(*y, {scan(line, isMax)}, 0, op);
        }
    }
}

TEST(NormalizationOps, BatchNormOverThreadsGivesThePlainExpressionsBits) {
    // Large enough to split its planes over four threads: each element is
    // x · scale + shift with its channel's scale and shift, as one pass makes it.
    const int64_t batches = 2, channels = 64, length = 700;
    const auto x = randomValues(batches * channels * length, 14, -4.0f, 4.0f);
    // The variance starts at 0.5, which keeps the square root well away from zero.
    const auto mean = randomValues(channels, 15), variance = randomValues(channels, 16, 0.5f, 2.0f);
    const auto gamma = randomValues(channels, 17), beta = randomValues(channels, 18);
    std::vector<float> expected(x.size());
    for (int64_t b = 0; b < batches; ++b)
        for (int64_t c = 0; c < channels; ++c) {
            const auto k = static_cast<std::size_t>(c);
            // Computed in float and once per channel. Folding the mean into shift rounds
            // differently from (x - mean) * scale, so with a bit comparison the form of the
            // expression matters as much as its value.
            const float scale = gamma[k] / std::sqrt(variance[k] + 1e-5f), shift = beta[k] - mean[k] * scale;
            for (int64_t i = 0; i < length; ++i) {
                // Flat position of element i in the plane of batch b and channel c. The channel's
                // scale and shift are the same in both batches.
                const auto at = static_cast<std::size_t>((b * channels + c) * length + i);
                expected[at] = x[at] * scale + shift;
            }
        }
    Runner runner;
    runner.configuration = std::make_shared<coreml::MLModelConfiguration>();
    runner.configuration->threadCount = 4;
    auto y = runner.run({{"x", "fp32", {batches, channels, length}, x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
        // Wraps one per-channel vector as a [channels] constant of the program.
        const auto vec = [&](const std::vector<float>& values) { return f.constant("fp32", {channels}, toDoubles(values)); };
        return std::vector<Var>{f.op("batch_norm",
                                     {{"x", v[0]}, {"mean", vec(mean)}, {"variance", vec(variance)}, {"gamma", vec(gamma)}, {"beta", vec(beta)},
                                      {"epsilon", lit::f32(1e-5)}},
                                     "fp32", {batches, channels, length}, "y")};
    });
    EXPECT_EQ(floatBits(*y[0]), floatBits(*array({batches, channels, length}, expected)));
}

TEST(NormalizationOps, LayerNormBatchNormInstanceNormL2Norm) {
    Runner runner;
    const std::vector<int64_t> shape = {2, 3, 4};
    const auto x = randomValues(24, 9, -2, 2);
    const auto gamma = randomValues(4, 10, 0.5f, 1.5f), beta = randomValues(4, 11);
    // layer_norm over the last axis with gamma/beta, and over axes [0, 2] without.
    auto normalize = [&](const std::vector<std::vector<int64_t>>& groups, const std::vector<float>* g, const std::vector<float>* b,
                         float eps) {
        std::vector<float> out(24);
        for (const auto& members : groups) {
            double mean = 0, var = 0;
            for (int64_t m : members) mean += x[static_cast<std::size_t>(m)];
            mean /= static_cast<double>(members.size());
            for (int64_t m : members) var += (x[static_cast<std::size_t>(m)] - mean) * (x[static_cast<std::size_t>(m)] - mean);
            // Divides by the member count, not by one less, so this is the population variance.
            var /= static_cast<double>(members.size());
            for (std::size_t k = 0; k < members.size(); ++k) {
                // Epsilon is added to the variance inside the root, not to the standard deviation.
                double y = (x[static_cast<std::size_t>(members[k])] - mean) / std::sqrt(var + eps);
                // gamma and beta are indexed by position within the group, so their length must
                // equal the group size, here the four elements of the last axis.
                if (g) y = y * (*g)[k] + (*b)[k];
                out[static_cast<std::size_t>(members[k])] = static_cast<float>(y);
            }
        }
        return out;
    };
    // rows are the six runs of four consecutive elements. columns gather axes 0 and 2 for each
    // middle index: index 1 takes elements 4 to 7 and 16 to 19.
    std::vector<std::vector<int64_t>> rows, columns;
    for (int64_t r = 0; r < 6; ++r) rows.push_back({r * 4, r * 4 + 1, r * 4 + 2, r * 4 + 3});
    for (int64_t c = 0; c < 3; ++c) {
        std::vector<int64_t> m;
        for (int64_t n = 0; n < 2; ++n)
            for (int64_t k = 0; k < 4; ++k) m.push_back(n * 12 + c * 4 + k);
        columns.push_back(m);
    }
    auto ln = runner.op("layer_norm", {{"x", "fp32", shape, x}},
                        {{"axes", lit::ints({-1})}, {"gamma", lit::floats(toDoubles(gamma))}, {"beta", lit::floats(toDoubles(beta))},
                         {"epsilon", lit::f32(1e-5)}},
                        "fp32", shape);
    expectNear(*ln, normalize(rows, &gamma, &beta, 1e-5f), 1e-5f, "layer_norm last axis");
    auto ln2 = runner.op("layer_norm", {{"x", "fp32", shape, x}}, {{"axes", lit::ints({0, 2})}, {"epsilon", lit::f32(1e-5)}}, "fp32", shape);
    expectNear(*ln2, normalize(columns, nullptr, nullptr, 1e-5f), 1e-5f, "layer_norm axes 0, 2");
    // instance_norm: per (n, c) over the last axis = the rows above.
    auto in = runner.op("instance_norm", {{"x", "fp32", shape, x}}, {{"epsilon", lit::f32(1e-5)}}, "fp32", shape);
    expectNear(*in, normalize(rows, nullptr, nullptr, 1e-5f), 1e-5f, "instance_norm");
    // batch_norm with per-channel statistics.
    const std::vector<double> mean = {0.1, -0.2, 0.3}, var = {1.0, 0.5, 2.0}, g = {1.0, 2.0, 0.5}, b = {0.0, 1.0, -1.0};
    std::vector<float> bnExpected(24);
    for (int64_t i = 0; i < 24; ++i) {
        // Recovers the channel from the flat index: element 17 gives 17 / 4 = 4, and 4 % 3 = 1.
        const std::size_t c = static_cast<std::size_t>((i / 4) % 3);
        bnExpected[static_cast<std::size_t>(i)] = static_cast<float>(g[c] * (x[static_cast<std::size_t>(i)] - mean[c]) / std::sqrt(var[c] + 1e-5) + b[c]);
    }
    auto bn = runner.op("batch_norm", {{"x", "fp32", shape, x}},
                        {{"mean", lit::floats(mean)}, {"variance", lit::floats(var)}, {"gamma", lit::floats(g)}, {"beta", lit::floats(b)},
                         {"epsilon", lit::f32(1e-5)}},
                        "fp32", shape);
    expectNear(*bn, bnExpected, 1e-5f, "batch_norm");
    // l2_norm over the last three axes (the whole tensor here, per batch of 1).
    double ss = 0;
    for (float v : x) ss += v * v;
    std::vector<float> l2Expected;
    // The op below is given no epsilon, so this 1e-6 has to match the default it applies.
    for (float v : x) l2Expected.push_back(static_cast<float>(v / std::sqrt(ss + 1e-6)));
    auto l2 = runner.op("l2_norm", {{"x", "fp32", shape, x}}, {}, "fp32", shape);
    expectNear(*l2, l2Expected, 1e-5f, "l2_norm");
}

TEST(LinearOps, ProductsOfOneInputShareAStepWithTheirOwnBits) {
    // A decoder's projections of one hidden state, or an encoder's of a
    // window (here three, of ragged widths, one with a bias) run as one
    // step; each output must keep the bits of its product run alone (the same products, each over its own
    // view of the input, do not fuse), one row or several, on any number of
    // threads, with fp16 and fp32 weights and results.
    using namespace coreml;
    struct Case {
        const char* name;
        int64_t rows;
        std::string type;
        int threads;
    };
    const Case cases[] = {{"one fp16 row, eight threads", 1, "fp16", 8}, {"one fp16 row, three threads", 1, "fp16", 3},
                          {"one fp32 row, four threads", 1, "fp32", 4},  {"one fp16 row, one thread", 1, "fp16", 1},
                          {"five fp16 rows, four threads", 5, "fp16", 4},
                          // A window of frames: the input packed once for all three, their tasks in one loop.
                          {"sixty fp32 rows, eight threads", 60, "fp32", 8}, {"fifty fp16 rows, three threads", 50, "fp16", 3},
                          {"sixty fp32 rows, one thread", 60, "fp32", 1}};
    // Also the input width of each product, so every weight is [n, 512].
    const int64_t depth = 512;  // large enough to split over the threads
    // The widths differ, and 96 and 40 are much smaller than 512, so the three products bring
    // unequal work to the shared step.
    const std::vector<int64_t> widths{512, 96, 40};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds the same three products either way, saves them under dir and loads them with the
        // case's thread count. Only the input each product reads depends on separate.
        const auto build = [&](const std::filesystem::path& dir, bool separate) {
            testsupport::ModelBuilder builder;
            auto& f = builder.function("main", "ios18");
            const Var x = f.input("x", c.type, {c.rows, depth});
            for (std::size_t i = 0; i < widths.size(); ++i) {
                const int64_t n = widths[i];
                // A separate identity per product gives each its own input value, which keeps the
                // three apart; without it they all read x directly.
                const Var in = separate ? f.op("identity", {{"x", x}}, c.type, {c.rows, depth}) : x;
                // The seeds depend only on i, so both programs hold identical weights. Otherwise
                // their outputs could not be compared bit for bit.
                testsupport::Args args{{"x", in}, {"weight", f.constant(c.type, {n, depth}, toDoubles(randomValues(n * depth, 10 + unsigned(i))))}};
                if (i == 1) args.emplace_back("bias", f.constant(c.type, {n}, toDoubles(randomValues(n, 20))));
                f.output(f.op("linear", args, c.type, {c.rows, n}, "y" + std::to_string(i)));
            }
            auto configuration = std::make_shared<MLModelConfiguration>();
            configuration->threadCount = c.threads;
            return MLModel::load(builder.write(dir), configuration);
        };
        // Declared before the models, so the directory is destroyed after them.
        testsupport::TemporaryDirectory dir;
        auto fused = build(dir.path() / "Fused.mlmodelc", false), alone = build(dir.path() / "Alone.mlmodelc", true);
        // Checks that the three products really became one step. If they did not fuse, the
        // comparison below could still pass without testing the shared path. The cast relies on
        // load returning a MilModel.
        EXPECT_EQ(std::dynamic_pointer_cast<MilModel>(fused)->compiledStepCount(), 1u);
        const auto type = c.type == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        // The input array is created in the case's element type, matching the type the program
        // declares for x.
        const MLDictionaryFeatureProvider inputs{{"x", MLFeatureValue(array({c.rows, depth}, randomValues(c.rows * depth, 30), type))}};
        auto expected = alone->prediction(inputs), actual = fused->prediction(inputs);
        for (std::size_t i = 0; i < widths.size(); ++i) {
            const std::string name = "y" + std::to_string(i);
            // Each product is compared on its own by output name, so a failure tells which width,
            // or the biased one, went wrong.
            EXPECT_EQ(floatBits(*actual->multiArrayValue(name)), floatBits(*expected->multiArrayValue(name))) << name;
        }
    }
}

TEST(LinearOps, MatmulReadsTransposedOperandsInPlaceWithTheBitsOfTheirCopies) {
    // Attention's shape: x [1, rows, heads, 64] and y [1, keys, heads, 64] go heads first through transposes
    // that only the product reads (folded into it: read through strides) or that an output reads as well
    // (copied). Both programs must give the same bits, for one row (direct loops) and for many (packed
    // panels), keys transposed (scores) or not (weighted values), and a permutation that moves the last axis
    // (never folded) still gives the right product.
    constexpr int64_t heads = 4, depth = 64, keys = 40;
    struct Case {
        // The number of rows in x for each head.
        int64_t rows;
        bool transposeY;
        // The permutation applied to y. Its last entry tells whether the last axis stays in place
        // (3) or moves (1).
        std::vector<int64_t> yPerm;
    };
    const std::vector<Case> cases = {{1, true, {0, 2, 1, 3}}, {16, true, {0, 2, 1, 3}}, {1, false, {0, 2, 1, 3}},
                                     {16, false, {0, 2, 1, 3}}, {3, false, {0, 2, 3, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + (c.transposeY ? " scores" : " values") + " perm last " + std::to_string(c.yPerm[3]));
        // For scores x is [1, rows, 4, 64] and meets keys of depth 64; for values x is [1, rows,
        // 4, 40] and weights the 40 keys.
        const int64_t inner = c.transposeY ? depth : keys;  // x's last axis: the product's depth
        // Chosen so that y comes out as [1, heads, keys, depth] under either permutation: {0, 2,
        // 3, 1} applied to [1, 64, 4, 40] gives [1, 4, 40, 64].
        const std::vector<int64_t> yShape = c.yPerm[3] == 3 ? std::vector<int64_t>{1, keys, heads, depth} : std::vector<int64_t>{1, depth, heads, keys};
        const auto x = randomValues(c.rows * heads * inner, 5), y = randomValues(keys * heads * depth, 6);
        std::vector<std::vector<float>> results;
        // The first pass leaves the transposes to the product alone; the second also exposes them
        // as outputs. The order matters because results[0] is the one checked against the
        // reference.
        for (const bool alsoOutput : {false, true}) {
            Runner runner;
            auto out = runner.run({{"x", "fp32", {1, c.rows, heads, inner}, x}, {"y", "fp32", yShape, y}},
                                  [&](FunctionBuilder& f, const std::vector<Var>& v) {
                                      auto tx = f.op("transpose", {{"x", v[0]}, {"perm", lit::ints({0, 2, 1, 3})}}, "fp32", {1, heads, c.rows, inner});
                                      std::vector<int64_t> permuted;
                                      // Output axis i of a transpose takes its size from input
                                      // axis perm[i].
                                      for (int64_t p : c.yPerm) permuted.push_back(yShape[static_cast<std::size_t>(p)]);
                                      auto ty = f.op("transpose", {{"x", v[1]}, {"perm", lit::ints(c.yPerm)}}, "fp32", permuted);
                                      const int64_t n = c.transposeY ? keys : depth;
                                      std::vector<Var> outs{f.op("matmul", {{"x", tx}, {"y", ty}, {"transpose_x", lit::boolean(false)},
                                                                             {"transpose_y", lit::boolean(c.transposeY)}},
                                                                 "fp32", {1, heads, c.rows, n}, "product")};
                                      if (alsoOutput) {
                                          // The extra readers mean each transposed array must
                                          // exist in its own right, and cannot be just a view
                                          // inside the product.
                                          outs.push_back(f.op("identity", {{"x", tx}}, "fp32", tx.shape, "xCopy"));
                                          outs.push_back(f.op("identity", {{"x", ty}}, "fp32", ty.shape, "yCopy"));
                                      }
                                      return outs;
                                  });
            results.push_back(out[0]->toFloats());
            // One check against the reference is enough, because the second program's result must
            // equal the first's below.
            if (!alsoOutput) {
                // Against plain sums, head by head.
                for (int64_t h = 0; h < heads; ++h) {
                    std::vector<float> a, b;
                    for (int64_t r = 0; r < c.rows; ++r)
                        for (int64_t l = 0; l < inner; ++l) a.push_back(x[static_cast<std::size_t>((r * heads + h) * inner + l)]);
                    for (int64_t j = 0; j < keys; ++j)
                        for (int64_t d = 0; d < depth; ++d)
                            b.push_back(c.yPerm[3] == 3 ? y[static_cast<std::size_t>((j * heads + h) * depth + d)]
                                                        : y[static_cast<std::size_t>((d * heads + h) * keys + j)]);
                    // b is [keys, depth]: the keys themselves (scores) or the values (weighted by x over keys).
                    const auto expected = matmulRef(a, b, c.rows, inner, c.transposeY ? keys : depth, false, c.transposeY);
                    const int64_t n = c.transposeY ? keys : depth;
                    // The product is [1, heads, rows, n], so head h starts at h * rows * n. ASSERT
                    // stops the test at the first wrong element instead of reporting thousands.
                    for (int64_t i = 0; i < c.rows * n; ++i)
                        ASSERT_NEAR(out[0]->value(h * c.rows * n + i), expected[static_cast<std::size_t>(i)], 1e-4) << h << " " << i;
                }
            }
        }
        EXPECT_EQ(results[0], results[1]);
    }
}
