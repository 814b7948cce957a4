// Products with weights kept as 8-bit or 4-bit integers: both kernels
// against the expanded weights over shapes that cross tiles, panels and
// blocks, every scale layout, offsets, unsigned data, strided operands and
// the threaded split; and int8 and int4 models through written directories.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/coreml/mil/QuantizedConstant.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/QuantizedGemm.hpp"
#include "platform/coreml/ops/VectorMath.hpp"
#include "platform/dsp/InstructionSet.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"

namespace {

using namespace coreml::mil;
using ops::Int8Products;
using ops::MatrixView;
using ops::OutputView;
using ops::PackedMatrix;
using ops::QuantizedMatrix;

struct WeightCase {
    int64_t m, n, k;
    int64_t rowBlocks, columnBlocks;  // scale grid over [n, k]
    bool isSigned, offsets;
    int64_t firstRow = 0;             // product with rows [firstRow, n) only
    bool columnMajorA = false;
    bool fractionalOffset = false;    // one offset is not an integer
    int bits = 8;                     // 4: int4/uint4 data, packed two per byte
};

/// Why a kernel's test does not run: the instruction-set level in use (which
/// OSTRELLINE_MAX_ISA may have lowered) and what the kernel needs.
std::string skippedAtThisLevel(const char* needs) {
    return "at instruction-set level " + std::string(platform::dsp::instructionSetName(platform::dsp::instructionSet())) +
           " (this processor's: " + std::string(platform::dsp::instructionSetName(platform::dsp::processorInstructionSet())) + "): " +
           needs;
}
const char* const kNeedsAvx512 = "the quantized kernels need AVX-512, so quantized weights are expanded";
const char* const kNeedsVnni = "the 8-bit-activation kernel needs AVX-512 VNNI";

std::string describe(const WeightCase& c) {
    return std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) + " blocks " + std::to_string(c.rowBlocks) +
           "x" + std::to_string(c.columnBlocks) + (c.isSigned ? " int" : " uint") + std::to_string(c.bits) + (c.offsets ? " offsets" : "") +
           (c.firstRow ? " from row " + std::to_string(c.firstRow) : "") + (c.columnMajorA ? " column-major A" : "") +
           (c.fractionalOffset ? " fractional offset" : "");
}

QuantizedConstant makeWeight(const WeightCase& c, unsigned seed) {
    QuantizedConstant w;
    w.shape = Shape{c.n, c.k};
    w.blocks = Shape{c.rowBlocks, c.columnBlocks};
    w.isSigned = c.isSigned;
    w.bits = c.bits;
    const int levels = 1 << c.bits, lowest = c.isSigned ? -levels / 2 : 0;
    const auto raw = optest::randomValues(c.n * c.k, seed, 0.0f, static_cast<float>(levels));
    // Bytes as the constexpr ops leave them: the value's low 8 bits.
    for (float v : raw) w.data.push_back(static_cast<uint8_t>(std::min(levels - 1, static_cast<int>(v)) + lowest));
    const int64_t blocks = c.rowBlocks * c.columnBlocks;
    w.scale = optest::randomValues(blocks, seed + 1, 0.001f, 0.02f);
    if (c.offsets) {
        const float spread = static_cast<float>(levels) / 12.0f;
        for (float v : optest::randomValues(blocks, seed + 2, -spread, spread))
            w.offset.push_back(std::round(v) + (c.isSigned ? 0.0f : static_cast<float>(levels / 2)));
        if (c.fractionalOffset) w.offset[0] += 0.25f;
    }
    return w;
}

struct Result {
    std::vector<float> product, reference;
    double referenceNorm = 0, errorNorm = 0, maxError = 0;
};

/// The product through a quantized matrix of `kind` and through the
/// expanded weights, packed as floats.
Result run(const WeightCase& c, Int8Products kind, ThreadPool* pool, std::optional<QuantizedMatrix>* keep = nullptr) {
    const QuantizedConstant w = makeWeight(c, 7);
    const Tensor expanded = w.expand();
    const int64_t rows = c.n - c.firstRow;
    const auto a = optest::randomValues(c.m * c.k, 3);
    std::vector<float> stored(a.size());
    for (int64_t i = 0; i < c.m; ++i)
        for (int64_t l = 0; l < c.k; ++l)
            stored[static_cast<std::size_t>(c.columnMajorA ? l * c.m + i : i * c.k + l)] = a[static_cast<std::size_t>(i * c.k + l)];
    const MatrixView av = c.columnMajorA ? MatrixView::columnMajor(stored.data(), c.m) : MatrixView::rowMajor(stored.data(), c.k);
    const auto bias = optest::randomValues(rows, 5);

    auto q = QuantizedMatrix::fromRows(w, c.firstRow, rows, kind);
    EXPECT_TRUE(q.has_value()) << describe(c);
    Result r;
    if (!q) return r;
    EXPECT_EQ(q->rows(), c.k);
    EXPECT_EQ(q->columns(), rows);
    r.product.assign(static_cast<std::size_t>(c.m * rows), NAN);
    q->multiply(av, c.m, OutputView::rowMajor(r.product.data(), rows), bias.data(), pool);
    const auto packed = PackedMatrix::fromRows(expanded.f32() + c.firstRow * c.k, rows, c.k);
    r.reference.assign(r.product.size(), NAN);
    packed.multiply(av, c.m, OutputView::rowMajor(r.reference.data(), rows), bias.data(), nullptr);
    for (std::size_t i = 0; i < r.product.size(); ++i) {
        const double e = std::abs(static_cast<double>(r.product[i]) - r.reference[i]);
        r.maxError = std::max(r.maxError, e);
        r.errorNorm += e * e;
        r.referenceNorm += static_cast<double>(r.reference[i]) * r.reference[i];
    }
    r.errorNorm = std::sqrt(r.errorNorm);
    r.referenceNorm = std::sqrt(r.referenceNorm);
    if (keep) *keep = std::move(q);
    return r;
}

const WeightCase kCases[] = {
    {1, 1, 1, 1, 1, true, false},
    {1, 37, 19, 37, 1, true, false},         // per channel, tails on both sides
    {3, 33, 130, 1, 1, true, true},          // per tensor with an offset
    {9, 70, 64, 70, 1, false, true},         // uint8 per channel with zero points
    {13, 65, 96, 65, 3, true, false},        // blocks of 32 along the input
    {2, 40, 128, 40, 4, false, true, 0, false, true},  // unsigned blocks with offsets
    {1, 48, 64, 3, 2, true, true, 0, false, true},     // row groups of 16
    {5, 50, 32, 50, 1, true, false, 20},     // a slice of the rows (recurrent candidate weights)
    {7, 31, 21, 31, 1, true, true, 0, true}, // column-major left operand
    {20, 130, 200, 130, 1, true, true},      // large enough to split over the threads
};

// 4-bit weights: tails of the nibble pairs along both sides, blocks of a
// multiple of eight inputs (pairs of input groups within a block) and of
// an odd number of groups of four (the dynamic kernel then keeps a byte per
// value), unsigned data with zero points, a row slice, a strided left
// operand and the many-row path.
const WeightCase kInt4Cases[] = {
    {1, 1, 1, 1, 1, true, false, 0, false, false, 4},
    {1, 37, 19, 37, 1, true, false, 0, false, false, 4},
    {1, 70, 640, 70, 20, true, false, 0, false, false, 4},     // blocks of 32, as converters write int4
    {2, 33, 60, 33, 3, true, false, 0, false, false, 4},       // blocks of 20: five groups of four
    {3, 65, 96, 65, 6, false, true, 0, false, false, 4},       // uint4, blocks of 16 with zero points
    {1, 48, 64, 3, 2, true, true, 0, false, true, 4},          // row groups, fractional offset
    {5, 50, 40, 50, 1, true, false, 20, false, false, 4},      // a slice of the rows
    {7, 31, 21, 31, 1, false, true, 0, true, false, 4},        // column-major left operand
    {20, 130, 200, 130, 5, true, true, 0, false, false, 4},    // many rows, over the threads
};

/// Whether a 4-bit case keeps its weights packed two per byte.
bool packsNibbles(const WeightCase& c, Int8Products kind) {
    const int64_t bk = c.k / c.columnBlocks;
    return c.bits == 4 && (kind == Int8Products::exact || c.columnBlocks == 1 || bk % 8 == 0);
}

TEST(QuantizedProduct, ExactKernelMatchesTheExpandedWeights) {
    if (!ops::quantizedProductsAvailable()) GTEST_SKIP() << skippedAtThisLevel(kNeedsAvx512);
    for (const auto& c : kCases) {
        const Result r = run(c, Int8Products::exact, nullptr);
        // Only the summation order may differ from the expanded product.
        EXPECT_LE(r.maxError, 2e-6 * std::max(1.0, r.referenceNorm)) << describe(c);
    }
}

TEST(QuantizedProduct, Int4WeightsPackedTwoPerByteMatchTheExpandedWeights) {
    if (!ops::quantizedProductsAvailable()) GTEST_SKIP() << skippedAtThisLevel(kNeedsAvx512);
    ThreadPool four(4);
    for (const auto kind : {Int8Products::exact, Int8Products::dynamicActivations}) {
        if (kind == Int8Products::dynamicActivations && !ops::dynamicActivationsAvailable()) continue;
        for (const auto& c : kInt4Cases) {
            std::optional<QuantizedMatrix> q;
            const Result r = run(c, kind, &four, &q);
            ASSERT_TRUE(q) << describe(c);
            EXPECT_EQ(q->isNibblePacked(), packsNibbles(c, kind)) << describe(c);
            if (kind == Int8Products::exact) EXPECT_LE(r.maxError, 2e-6 * std::max(1.0, r.referenceNorm)) << describe(c);
            else EXPECT_LE(r.errorNorm, 0.01 * r.referenceNorm + 1e-6) << describe(c);
        }
    }
}

TEST(QuantizedProduct, DynamicActivationKernelStaysWithinItsEightBitError) {
    if (!ops::dynamicActivationsAvailable()) GTEST_SKIP() << skippedAtThisLevel(kNeedsVnni);
    for (const auto& c : kCases) {
        std::optional<QuantizedMatrix> q;
        const Result r = run(c, Int8Products::dynamicActivations, nullptr, &q);
        ASSERT_TRUE(q);
        // Blocks of 21 cannot be split into groups of four: the exact kernel runs.
        EXPECT_EQ(q->kind(), c.columnBlocks > 1 && (c.k / c.columnBlocks) % 4 ? Int8Products::exact : Int8Products::dynamicActivations);
        EXPECT_LE(r.errorNorm, 0.01 * r.referenceNorm + 1e-6) << describe(c);
    }
}

/// The 8-bit-activation product computed one output at a time with the
/// kernel's integer sums and float steps in its order: each row quantized
/// to bytes u (x ≈ minimum + step · u; for packed 4-bit weights taken as
/// u - 128, the minimum moved to match), the weights as t = q - shift with
/// the offsets o = offset - shift, per block the exact Σ u·t scaled once.
/// One integral offset for the whole matrix is folded into the integer
/// sums; otherwise each block takes its correction and offset in floats.
std::vector<float> dynamicReference(const QuantizedConstant& w, int64_t firstRow, int64_t rows, const std::vector<float>& a, int64_t m,
                                    const std::vector<float>& bias) {
    const int64_t N = w.shape[0], K = w.shape[1], blocks = w.blocks[1], bk = K / blocks, rowGroup = N / w.blocks[0];
    const bool nibbles = w.bits == 4 && (blocks <= 1 || bk % 8 == 0);
    const int unsignedShift = w.isSigned ? (w.bits == 4 ? 8 : 128) : 0;
    const int shift = w.bits == 4 ? -unsignedShift : (w.isSigned ? 0 : 128);
    auto at = [&](int64_t n, int64_t block) { return static_cast<std::size_t>((n / rowGroup) * blocks + block); };
    auto o = [&](int64_t n, int64_t block) { return (w.offset.empty() ? 0.0f : w.offset[at(n, block)]) - static_cast<float>(shift); };
    bool uniform = true;
    for (int64_t n = firstRow; n < firstRow + rows; ++n)
        for (int64_t block = 0; block < blocks; ++block) uniform = uniform && o(n, block) == o(firstRow, 0);
    const float o0 = o(firstRow, 0);
    const bool folded = uniform && std::floor(o0) == o0 && (std::abs(o0) * 255.0 + 32640.0) * static_cast<double>(bk) < 2147483647.0;
    std::vector<float> y(static_cast<std::size_t>(m * rows));
    for (int64_t i = 0; i < m; ++i) {
        const float* x = a.data() + i * K;
        float minimum = *std::min_element(x, x + K), maximum = *std::max_element(x, x + K);
        const float step = maximum > minimum ? (maximum - minimum) / 255.0f : 1.0f, inverse = 1.0f / step;
        std::vector<int32_t> u(static_cast<std::size_t>(K));
        for (int64_t l = 0; l < K; ++l)
            u[static_cast<std::size_t>(l)] = static_cast<int32_t>(std::clamp(std::nearbyint((x[l] - minimum) * inverse), 0.0f, 255.0f)) - (nibbles ? 128 : 0);
        if (nibbles) minimum += 128.0f * step;
        for (int64_t j = 0; j < rows; ++j) {
            const int64_t n = firstRow + j;
            float sum = 0.0f, correction = 0.0f;
            for (int64_t block = 0; block < blocks; ++block) {
                const float s = w.scale[at(n, block)], ob = o(n, block);
                int32_t ut = 0, us = 0, ts = 0;
                for (int64_t l = block * bk; l < (block + 1) * bk; ++l) {
                    const int32_t t = w.integerAt(n * K + l) - shift, v = u[static_cast<std::size_t>(l)];
                    ut += v * t;
                    us += v;
                    ts += t;
                }
                const float c = s * (static_cast<float>(ts) - ob * static_cast<float>(bk));
                if (folded) {
                    sum = std::fma(static_cast<float>(ut - static_cast<int32_t>(ob) * us), s, sum);
                    correction += c;
                } else {
                    sum = std::fma(static_cast<float>(ut), s * step, sum);
                    sum = std::fma(c, minimum, sum);
                    sum = std::fma(-(s * ob), step * static_cast<float>(us), sum);
                }
            }
            if (folded) sum = std::fma(sum, step, correction * minimum);
            y[static_cast<std::size_t>(i * rows + j)] = sum + bias[static_cast<std::size_t>(j)];
        }
    }
    return y;
}

TEST(QuantizedProduct, DynamicActivationKernelGivesTheReferenceBits) {
    if (!ops::dynamicActivationsAvailable()) GTEST_SKIP() << skippedAtThisLevel(kNeedsVnni);
    ThreadPool four(4);
    std::vector<WeightCase> cases(std::begin(kCases), std::end(kCases));
    cases.insert(cases.end(), std::begin(kInt4Cases), std::end(kInt4Cases));
    // The token step's shapes: per-row scales and blocks of 32 over 640
    // and 1024 inputs, a partial group of panels at the end.
    cases.push_back({1, 8198, 640, 8198, 1, true, false, 0, false, false, 4});
    cases.push_back({1, 2560, 640, 2560, 20, true, false, 0, false, false, 4});
    cases.push_back({1, 640, 1024, 640, 32, true, false, 0, false, false, 4});
    cases.push_back({2, 200, 1024, 200, 32, true, false, 0, false, false, 4});
    for (const auto& c : cases) {
        const QuantizedConstant w = makeWeight(c, 11);
        const int64_t rows = c.n - c.firstRow;
        const auto q = QuantizedMatrix::fromRows(w, c.firstRow, rows, Int8Products::dynamicActivations);
        ASSERT_TRUE(q) << describe(c);
        if (q->kind() != Int8Products::dynamicActivations) continue;
        const auto a = optest::randomValues(c.m * c.k, 13), bias = optest::randomValues(rows, 17);
        const auto expected = dynamicReference(w, c.firstRow, rows, a, c.m, bias);
        for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &four}) {
            std::vector<float> y(expected.size(), NAN);
            q->multiply(MatrixView::rowMajor(a.data(), c.k), c.m, OutputView::rowMajor(y.data(), rows), bias.data(), pool);
            for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], expected[i]) << describe(c) << " element " << i;
        }
    }
}

TEST(QuantizedProduct, ThreadedSplitGivesTheSameBitsAsOneThread) {
    if (!ops::quantizedProductsAvailable()) GTEST_SKIP() << skippedAtThisLevel(kNeedsAvx512);
    ThreadPool four(4);
    for (const auto kind : {Int8Products::exact, Int8Products::dynamicActivations}) {
        for (const auto& c : {kCases[9], WeightCase{33, 300, 256, 300, 8, false, true}, kInt4Cases[8]}) {
            const Result one = run(c, kind, nullptr), split = run(c, kind, &four);
            ASSERT_EQ(one.product.size(), split.product.size());
            for (std::size_t i = 0; i < one.product.size(); ++i)
                ASSERT_EQ(one.product[i], split.product[i]) << describe(c) << " element " << i;
        }
    }
}

TEST(QuantizedProduct, NonFiniteActivationsGiveNonFiniteOutputs) {
    if (!ops::dynamicActivationsAvailable()) GTEST_SKIP() << skippedAtThisLevel(kNeedsVnni);
    const WeightCase c{1, 20, 40, 20, 1, true, false};
    const QuantizedConstant w = makeWeight(c, 1);
    const auto q = QuantizedMatrix::fromRows(w, 0, c.n, Int8Products::dynamicActivations);
    ASSERT_TRUE(q);
    for (float bad : {NAN, INFINITY}) {
        std::vector<float> x(40, 0.5f), y(20, 0.0f);
        x[37] = bad;
        q->multiply(MatrixView::rowMajor(x.data(), 40), 1, OutputView::rowMajor(y.data(), 20), nullptr, nullptr);
        for (float v : y) EXPECT_FALSE(std::isfinite(v)) << bad;
    }
}

/// The exact kernel's result, element by element in its own order: each
/// weight (u - offset) with u = q + shift and the offset shifted alike, a
/// block's multiply-adds one after the other and scaled once at its end,
/// the bias added last. One row sums a block in four chains (l modulo 4,
/// joined as (first + second) + (third + fourth), its tail then on the
/// first); several rows sum each output in one chain, so that a row's bits
/// do not depend on how many rows come with it.
float exactReference(const QuantizedConstant& w, const float* x, int64_t n, int64_t k, int64_t rowCount, float bias) {
    const int64_t columnBlocks = w.blocks[1], bk = k / columnBlocks, rowGroup = w.shape[0] / w.blocks[0];
    const int shift = w.isSigned ? (w.bits == 4 ? 8 : 128) : 0;
    float total = 0.0f;
    for (int64_t block = 0; block < columnBlocks; ++block) {
        const std::size_t q = static_cast<std::size_t>((n / rowGroup) * columnBlocks + block);
        const float offset = (w.offset.empty() ? 0.0f : w.offset[q]) + static_cast<float>(shift);
        auto weight = [&](int64_t l) { return static_cast<float>(w.integerAt(n * k + l) + shift) - offset; };
        const int64_t l1 = std::min(k, (block + 1) * bk);
        int64_t l = block * bk;
        float acc = 0.0f;
        if (rowCount == 1) {
            float e[3] = {0.0f, 0.0f, 0.0f};
            for (; l + 4 <= l1; l += 4) {
                acc = std::fma(x[l], weight(l), acc);
                for (int c = 0; c < 3; ++c) e[c] = std::fma(x[l + 1 + c], weight(l + 1 + c), e[c]);
            }
            acc = (acc + e[0]) + (e[1] + e[2]);
        }
        for (; l < l1; ++l) acc = std::fma(x[l], weight(l), acc);
        total = std::fma(acc, w.scale[q], total);
    }
    return total + bias;
}

// Products of 1 to 16 rows (a decoder's window of frames) give the exact
// kernel's bits in its own order, over odd column counts (tails of the
// 32-wide panels), per-row scales and blocks, offsets integral or not,
// unsigned data and 4-bit weights (one offset for all: the lookup form).
TEST(QuantizedProduct, FewRowProductsGiveTheBitsOfTheirOrder) {
    if (!ops::quantizedProductsAvailable()) GTEST_SKIP() << skippedAtThisLevel(kNeedsAvx512);
    const WeightCase shapes[] = {
        {0, 1, 5, 1, 1, true, false},
        {0, 33, 19, 33, 1, true, false},                       // per row, one panel and a column
        {0, 67, 130, 67, 1, false, true},                      // uint8 with zero points
        {0, 97, 96, 97, 3, true, true, 0, false, true},        // blocks of 32, a fractional offset
        {0, 45, 64, 3, 4, true, true},                         // row groups, blocks of 16
        {0, 71, 64, 71, 2, true, false, 0, false, false, 4},   // int4, one offset: looked up
        {0, 39, 40, 39, 1, false, true, 0, false, false, 4},   // uint4 with zero points
    };
    ThreadPool four(4);
    for (const auto& shape : shapes) {
        const QuantizedConstant w = makeWeight(shape, 11);
        const auto q = QuantizedMatrix::fromRows(w, 0, shape.n, Int8Products::exact);
        ASSERT_TRUE(q) << describe(shape);
        const auto bias = optest::randomValues(shape.n, 5);
        for (int64_t m = 1; m <= 16; ++m) {
            const auto a = optest::randomValues(m * shape.k, static_cast<unsigned>(20 + m));
            std::vector<float> y(static_cast<std::size_t>(m * shape.n), NAN);
            q->multiply(MatrixView::rowMajor(a.data(), shape.k), m, OutputView::rowMajor(y.data(), shape.n), bias.data(),
                        m % 2 ? &four : nullptr);
            for (int64_t i = 0; i < m; ++i)
                for (int64_t j = 0; j < shape.n; ++j) {
                    const float expected = exactReference(w, a.data() + i * shape.k, j, shape.k, m, bias[static_cast<std::size_t>(j)]);
                    ASSERT_EQ(y[static_cast<std::size_t>(i * shape.n + j)], expected)
                        << describe(shape) << ", " << m << " rows: row " << i << " column " << j;
                }
        }
    }
}

// ------------------------------------------------------------ models

using optest::Runner;

std::shared_ptr<coreml::MLModelConfiguration> configurationFor(Int8Products kind) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->quantizedActivations = kind == Int8Products::dynamicActivations;
    return configuration;
}
using testsupport::FunctionBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

/// An int8 [4, 6] weight dequantized per row with zero points is a linear
/// layer's weight and is also sliced by an op that needs its values.
TEST(QuantizedModels, LinearWithInt8WeightsGivesTheDequantizedProduct) {
    const std::vector<double> q = {1, -2, 3, 0, 5, -6,  7, 8, -9, 10, 0, 0,  -128, 127, 0, 1, 2, 3,  4, 4, 4, 4, 4, 4};
    const std::vector<double> zero = {0, 1, -1, 4}, scale = {0.5, 0.25, 0.125, 2};
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};
    std::vector<float> expected(4);
    for (int o = 0; o < 4; ++o) {
        double s = 0.5 * o;  // bias
        for (int i = 0; i < 6; ++i) s += x[static_cast<std::size_t>(i)] * (q[static_cast<std::size_t>(o * 6 + i)] - zero[static_cast<std::size_t>(o)]) * scale[static_cast<std::size_t>(o)];
        expected[static_cast<std::size_t>(o)] = static_cast<float>(s);
    }
    for (const auto kind : {Int8Products::exact, Int8Products::dynamicActivations}) {
        Runner runner;
        runner.configuration = configurationFor(kind);
        const auto outs = runner.run({{"x", "fp32", {1, 6}, x}}, [&](FunctionBuilder& f, const std::vector<Var>& in) {
            Var w = f.op("constexpr_affine_dequantize",
                         {{"quantized_data", f.constant("int8", {4, 6}, q)}, {"zero_point", lit::tensor("int8", {4}, zero)},
                          {"scale", lit::floats(scale)}, {"axis", lit::i32(0)}},
                         "fp32", {4, 6});
            Var y = f.op("linear", {{"x", in[0]}, {"weight", w}, {"bias", lit::floats({0, 0.5, 1, 1.5})}}, "fp32", {1, 4}, "y");
            // The same constant read by an op without its own copy: expanded for it.
            Var row = f.op("slice_by_index", {{"x", w}, {"begin", lit::ints({2, 0})}, {"end", lit::ints({3, 6})}}, "fp32", {1, 6}, "row");
            return std::vector<Var>{y, row};
        });
        // x sits on an 8-bit grid (1 + k · 5/255), so even 8-bit activations are nearly exact.
        optest::expectNear(*outs[0], expected, kind == Int8Products::exact ? 1e-5f : 1e-4f, "linear");
        optest::expectNear(*outs[1], {-15.875, 16, 0.125, 0.25, 0.375, 0.5}, 0, "expanded row");
    }
}

/// uint8 data with an offset per block of two inputs: blocks this small are
/// expanded for the product instead of kept, with the same result.
TEST(QuantizedModels, LinearWithSmallBlocksUsesTheExpandedWeights) {
    const std::vector<double> q = {0, 255, 128, 7, 9, 200,  1, 2, 3, 4, 5, 6};
    const std::vector<double> scale = {0.5, 0.25, 2, 1, 0.125, 4}, offset = {128, 0, 3, 1, 255, 6};
    const std::vector<float> x = {1, -2, 0.5, 4, -1, 3};
    std::vector<float> expected(2);
    for (int o = 0; o < 2; ++o) {
        double sum = 0;
        for (int i = 0; i < 6; ++i) {
            const auto block = static_cast<std::size_t>(o * 3 + i / 2);
            sum += x[static_cast<std::size_t>(i)] * scale[block] * (q[static_cast<std::size_t>(o * 6 + i)] - offset[block]);
        }
        expected[static_cast<std::size_t>(o)] = static_cast<float>(sum);
    }
    for (const auto kind : {Int8Products::exact, Int8Products::dynamicActivations}) {
        Runner runner;
        runner.configuration = configurationFor(kind);
        const auto outs = runner.run({{"x", "fp32", {1, 6}, x}}, [&](FunctionBuilder& f, const std::vector<Var>& in) {
            Var w = f.op("constexpr_blockwise_shift_scale",
                         {{"data", f.constant("uint8", {2, 6}, q)}, {"scale", lit::tensor("fp32", {2, 3}, scale)},
                          {"offset", lit::tensor("uint8", {2, 3}, offset)}},
                         "fp32", {2, 6});
            return std::vector<Var>{f.op("linear", {{"x", in[0]}, {"weight", w}}, "fp32", {1, 2}, "y")};
        });
        optest::expectNear(*outs[0], expected, 1e-6f, "small blocks");
    }
}

/// A two-step LSTM whose weights are block-quantized int8 or int4 agrees
/// with the same LSTM written with the expanded float weights.
TEST(QuantizedModels, RecurrentLayerWithBlockQuantizedWeightsMatchesFloatWeights) {
    for (const std::string dataType : {"int8", "int4"}) {
        SCOPED_TRACE(dataType);
        const int64_t H = 20, I = 36, S = 2;
        const float largest = dataType == "int8" ? 127 : 7;
        const auto wihQ = optest::randomValues(4 * H * I, 11, -largest, largest), whhQ = optest::randomValues(4 * H * H, 12, -largest, largest);
        auto rounded = [](std::vector<float> v) {
            for (auto& x : v) x = std::round(x);
            return std::vector<double>(v.begin(), v.end());
        };
        const auto wihData = rounded(wihQ), whhData = rounded(whhQ);
        // Scales of a like weight range for both widths.
        const float up = 127 / largest;
        const auto wihScale = optest::randomValues(4 * H * 2, 13, 0.001f * up, 0.01f * up),
                   whhScale = optest::randomValues(4 * H, 14, 0.001f * up, 0.02f * up);
        auto expand = [](const std::vector<double>& q, const std::vector<float>& s, int64_t rows, int64_t cols, int64_t blocks) {
            std::vector<double> out(q.size());
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t c = 0; c < cols; ++c)
                    out[static_cast<std::size_t>(r * cols + c)] =
                        static_cast<double>(static_cast<float>(s[static_cast<std::size_t>(r * blocks + c / (cols / blocks))] * q[static_cast<std::size_t>(r * cols + c)]));
            return out;
        };
        const auto x = optest::randomValues(S * I, 15), h0 = optest::randomValues(H, 16), c0 = optest::randomValues(H, 17);
        const std::vector<optest::Input> inputs = {{"x", "fp32", {S, 1, I}, x}, {"h", "fp32", {1, H}, h0}, {"c", "fp32", {1, H}, c0}};
        auto lstm = [&](FunctionBuilder& f, const std::vector<Var>& in, const Var& wih, const Var& whh) {
            return f.ops("lstm",
                         {{"x", in[0]}, {"initial_h", in[1]}, {"initial_c", in[2]}, {"weight_ih", wih}, {"weight_hh", whh},
                          {"bias", f.constant("fp32", {4 * H}, optest::toDoubles(optest::randomValues(4 * H, 18)))},
                          {"output_sequence", lit::boolean(true)}},
                         {Var{"seq", "fp32", {S, 1, H}}, Var{"h_out", "fp32", {1, H}}, Var{"c_out", "fp32", {1, H}}});
        };
        Runner runner;
        const auto floats = runner.run(inputs, [&](FunctionBuilder& f, const std::vector<Var>& in) {
            return lstm(f, in, f.constant("fp32", {4 * H, I}, expand(wihData, wihScale, 4 * H, I, 2)),
                        f.constant("fp32", {4 * H, H}, expand(whhData, whhScale, 4 * H, H, 1)));
        });
        for (const auto kind : {Int8Products::exact, Int8Products::dynamicActivations}) {
            runner.configuration = configurationFor(kind);
            const auto quantized = runner.run(inputs, [&](FunctionBuilder& f, const std::vector<Var>& in) {
                auto shiftScale = [&](const std::vector<double>& q, const std::vector<float>& s, int64_t cols, int64_t blocks) {
                    return f.op("constexpr_blockwise_shift_scale",
                                {{"data", f.constant(dataType, {4 * H, cols}, q)},
                                 {"scale", f.constant("fp32", {4 * H, blocks}, optest::toDoubles(s))}},
                                "fp32", {4 * H, cols});
                };
                return lstm(f, in, shiftScale(wihData, wihScale, I, 2), shiftScale(whhData, whhScale, H, 1));
            });
            for (int i = 0; i < 3; ++i) {
                std::vector<float> reference(static_cast<std::size_t>(floats[static_cast<std::size_t>(i)]->count()));
                for (std::size_t k = 0; k < reference.size(); ++k) reference[k] = static_cast<float>(floats[static_cast<std::size_t>(i)]->value(static_cast<int64_t>(k)));
                optest::expectNear(*quantized[static_cast<std::size_t>(i)], reference, kind == Int8Products::exact ? 1e-5f : 0.02f,
                                   kind == Int8Products::exact ? "exact" : "dynamic");
            }
        }
    }
}

}  // namespace

/// One step of an LSTM with int4 weights (per-row scales) through the
/// 8-bit-activation kernel gives the bits of its plain steps: the two
/// products through the same packed weights, then the gate sums, the
/// activations, the new cell (optionally clipped) and the output one value
/// at a time. At the prediction network's width and at one with partial
/// vectors of lanes.
TEST(QuantizedModels, LstmStepGivesTheBitsOfItsPlainSteps) {
    if (!ops::dynamicActivationsAvailable()) GTEST_SKIP() << skippedAtThisLevel(kNeedsVnni);
    struct LstmCase {
        int64_t hidden, inputs;
        float clip;  // 0: none
    };
    for (const LstmCase c : {LstmCase{640, 640, 0}, LstmCase{40, 24, 0}, LstmCase{40, 24, 0.3f}}) {
        SCOPED_TRACE("H " + std::to_string(c.hidden) + " clip " + std::to_string(c.clip));
        const int64_t H = c.hidden, I = c.inputs, G = 4 * H;
        auto weight = [&](int64_t cols, unsigned seed) {
            QuantizedConstant w;
            w.shape = Shape{G, cols};
            w.blocks = Shape{G, 1};
            w.bits = 4;
            for (float v : optest::randomValues(G * cols, seed, -8.0f, 8.0f))
                w.data.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::min(7, static_cast<int>(std::floor(v))))));
            w.scale = optest::randomValues(G, seed + 1, 0.002f, 0.03f);
            return w;
        };
        const QuantizedConstant wih = weight(I, 21), whh = weight(H, 23);
        const auto bias = optest::randomValues(G, 25), x = optest::randomValues(I, 26), h0 = optest::randomValues(H, 27),
                   c0 = optest::randomValues(H, 28, -2.0f, 2.0f);
        // The plain steps.
        std::vector<float> proj(static_cast<std::size_t>(G)), g(static_cast<std::size_t>(G));
        QuantizedMatrix::fromRows(wih, 0, G, Int8Products::dynamicActivations)
            ->multiply(MatrixView::rowMajor(x.data(), I), 1, OutputView::rowMajor(proj.data(), G), nullptr, nullptr);
        QuantizedMatrix::fromRows(whh, 0, G, Int8Products::dynamicActivations)
            ->multiply(MatrixView::rowMajor(h0.data(), H), 1, OutputView::rowMajor(g.data(), G), nullptr, nullptr);
        for (std::size_t k = 0; k < g.size(); ++k) g[k] += proj[k];
        for (std::size_t k = 0; k < g.size(); ++k) g[k] += bias[k];
        ops::vectorSigmoid(g.data(), g.data(), 2 * H);
        ops::vectorTanh(g.data() + 3 * H, g.data() + 3 * H, H);
        std::vector<float> cell = c0, h(static_cast<std::size_t>(H));
        for (int64_t j = 0; j < H; ++j) {
            const auto u = static_cast<std::size_t>(j);
            float cn = g[u + static_cast<std::size_t>(H)] * cell[u] + g[u] * g[u + static_cast<std::size_t>(3 * H)];
            if (c.clip > 0) cn = std::min(std::max(cn, -c.clip), c.clip);
            cell[u] = h[u] = cn;
        }
        ops::vectorSigmoid(g.data() + 2 * H, g.data() + 2 * H, H);
        ops::vectorTanh(h.data(), h.data(), H);
        for (int64_t j = 0; j < H; ++j) h[static_cast<std::size_t>(j)] *= g[static_cast<std::size_t>(2 * H + j)];

        Runner runner;
        runner.configuration = configurationFor(Int8Products::dynamicActivations);
        const auto outs = runner.run(
            {{"x", "fp32", {1, 1, I}, x}, {"h", "fp32", {1, H}, h0}, {"c", "fp32", {1, H}, c0}},
            [&](FunctionBuilder& f, const std::vector<Var>& in) {
                auto shiftScale = [&](const QuantizedConstant& w) {
                    std::vector<double> q;
                    for (uint8_t b : w.data) q.push_back(static_cast<int8_t>(b));
                    return f.op("constexpr_blockwise_shift_scale",
                                {{"data", f.constant("int4", {G, w.shape[1]}, q)},
                                 {"scale", f.constant("fp32", {G, 1}, optest::toDoubles(w.scale))}},
                                "fp32", {G, w.shape[1]});
                };
                testsupport::Args args = {
                    {"x", in[0]}, {"initial_h", in[1]}, {"initial_c", in[2]}, {"weight_ih", shiftScale(wih)}, {"weight_hh", shiftScale(whh)},
                    {"bias", f.constant("fp32", {G}, optest::toDoubles(bias))}, {"output_sequence", lit::boolean(true)}};
                if (c.clip > 0) args.push_back({"clip", lit::f32(c.clip)});
                return f.ops("lstm", args, {Var{"seq", "fp32", {1, 1, H}}, Var{"h_out", "fp32", {1, H}}, Var{"c_out", "fp32", {1, H}}});
            });
        for (int64_t j = 0; j < H; ++j) {
            ASSERT_EQ(static_cast<float>(outs[1]->value(j)), h[static_cast<std::size_t>(j)]) << "h " << j;
            ASSERT_EQ(static_cast<float>(outs[2]->value(j)), cell[static_cast<std::size_t>(j)]) << "c " << j;
        }
    }
}
