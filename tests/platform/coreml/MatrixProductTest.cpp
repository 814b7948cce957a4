// The packed matrix-product kernels and the intra-op thread pool: products
// against a double-precision reference over shapes that cross register
// tiles and panels, every operand layout, the same bits on any number of
// threads, and results rounded to fp16 as they are written.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/Gemm.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/platform/coreml/MultiplyAddChain.hpp"

namespace {

using namespace coreml::mil;
using ops::MatrixView;
using ops::OutputView;
using ops::PackedMatrix;

std::vector<float> values(int64_t count, unsigned seed) {
    std::vector<float> v(static_cast<std::size_t>(count));
    uint32_t s = seed * 2654435761u + 1;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int>(s >> 9) % 2001 - 1000) / 1000.0f;
    }
    return v;
}

struct ProductCase {
    int64_t m, n, k;
    bool columnMajorA, columnMajorC, bias;
};

TEST(MatrixProduct, PackedProductsMatchTheReferenceOnEveryLayoutAndThreadCount) {
    const int w = ops::packedPanelWidth();
    const ProductCase cases[] = {
        {1, 1, 1, false, false, false},         {1, 50, 37, false, false, true},
        {3, w + 1, 7, false, false, true},      {12, 2 * w, 64, true, false, false},
        {13, 3 * w - 5, 33, false, true, true}, {29, 70, 129, true, true, true},
        {138, 2 * w + 3, 300, false, false, true},  // large enough to split over the threads
        {64, 5 * w, 256, true, true, false},
    };
    ThreadPool four(4);
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k);
        const auto a = values(c.m * c.k, 1), weight = values(c.n * c.k, 2), bias = values(c.n, 3);
        const auto packed = PackedMatrix::fromRows(weight.data(), c.n, c.k);
        ASSERT_EQ(packed.rows(), c.k);
        ASSERT_EQ(packed.columns(), c.n);
        // A stored row-major [m, k] or column-major (as [k, m]).
        std::vector<float> stored(a.size());
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t l = 0; l < c.k; ++l) stored[static_cast<std::size_t>(c.columnMajorA ? l * c.m + i : i * c.k + l)] = a[static_cast<std::size_t>(i * c.k + l)];
        const MatrixView av = c.columnMajorA ? MatrixView::columnMajor(stored.data(), c.m) : MatrixView::rowMajor(stored.data(), c.k);
        auto run = [&](ThreadPool* pool, bool half) {
            std::vector<float> out(static_cast<std::size_t>(c.m * c.n), NAN);
            const OutputView cv = c.columnMajorC ? OutputView::columnMajor(out.data(), c.m) : OutputView::rowMajor(out.data(), c.n);
            packed.multiply(av, c.m, cv.roundedToHalf(half), c.bias ? bias.data() : nullptr, pool);
            return out;
        };
        const auto single = run(nullptr, false), threaded = run(&four, false), half = run(&four, true);
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t j = 0; j < c.n; ++j) {
                double expected = c.bias ? bias[static_cast<std::size_t>(j)] : 0.0;
                for (int64_t l = 0; l < c.k; ++l)
                    expected += static_cast<double>(a[static_cast<std::size_t>(i * c.k + l)]) * weight[static_cast<std::size_t>(j * c.k + l)];
                const std::size_t at = static_cast<std::size_t>(c.columnMajorC ? j * c.m + i : i * c.n + j);
                ASSERT_NEAR(single[at], expected, 1e-4 * (1.0 + std::sqrt(static_cast<double>(c.k)))) << name << " at " << i << ", " << j;
                ASSERT_EQ(threaded[at], single[at]) << name << " at " << i << ", " << j << " differs on four threads";
                ASSERT_EQ(half[at], platform::dsp::roundToHalf(single[at])) << name << " at " << i << ", " << j << " rounded to fp16";
            }
    }
}

TEST(MatrixProduct, HalfPanelsAndSingleRowsGiveTheBitsOfTheFullFloatProduct) {
    // fp16 weights kept as fp16 panels and widened in the kernels, and a
    // product of one row (its own kernel), against the float panels of the
    // widened weights multiplied with every row at once.
    const int w = ops::packedPanelWidth();
    const ProductCase cases[] = {
        {3, 1, 1, false, false, false},      {2, 4 * w + 3, 37, false, false, true}, {5, 9 * w - 1, 300, true, false, true},
        {13, 3 * w - 5, 33, false, true, true}, {1, 16 * w, 640, false, false, true},  // one row large enough to split
        {1, 5 * w - 3, 2000, false, false, true},  // one row split panel by panel, the last one ragged
    };
    ThreadPool four(4);
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k);
        const auto a = values(c.m * c.k, 7), bias = values(c.n, 8);
        std::vector<uint16_t> halves(static_cast<std::size_t>(c.n * c.k));
        std::vector<float> widened(halves.size());
        const auto weight = values(c.n * c.k, 9);
        for (std::size_t i = 0; i < halves.size(); ++i) {
            halves[i] = platform::dsp::floatToHalf(weight[i] * 3.0f);  // some beyond ±1, some subnormal after rounding
            if (i % 97 == 5) halves[i] = static_cast<uint16_t>(0x0001u + (i % 3) * 0x8000u);
            widened[i] = platform::dsp::halfToFloat(halves[i]);
        }
        const auto full = PackedMatrix::fromRows(widened.data(), c.n, c.k);
        const auto half = PackedMatrix::fromHalfRows(halves.data(), c.n, c.k, &four);
        ASSERT_EQ(half.columns(), c.n);
        std::vector<float> stored(a.size());
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t l = 0; l < c.k; ++l) stored[static_cast<std::size_t>(c.columnMajorA ? l * c.m + i : i * c.k + l)] = a[static_cast<std::size_t>(i * c.k + l)];
        const MatrixView av = c.columnMajorA ? MatrixView::columnMajor(stored.data(), c.m) : MatrixView::rowMajor(stored.data(), c.k);
        auto run = [&](const PackedMatrix& packed, ThreadPool* pool) {
            std::vector<float> out(static_cast<std::size_t>(c.m * c.n), NAN);
            const OutputView cv = c.columnMajorC ? OutputView::columnMajor(out.data(), c.m) : OutputView::rowMajor(out.data(), c.n);
            packed.multiply(av, c.m, cv, c.bias ? bias.data() : nullptr, pool);
            return out;
        };
        const auto reference = run(full, nullptr), halfSingle = run(half, nullptr), halfThreaded = run(half, &four);
        for (std::size_t i = 0; i < reference.size(); ++i) {
            ASSERT_EQ(halfSingle[i], reference[i]) << name << " at " << i;
            ASSERT_EQ(halfThreaded[i], reference[i]) << name << " at " << i << " on four threads";
        }
        for (int64_t i = 0; i < c.m; ++i) {
            // Row i alone, through a view that starts at it.
            const MatrixView row = c.columnMajorA ? MatrixView{stored.data() + i, 1, c.m} : MatrixView::rowMajor(stored.data() + i * c.k, c.k);
            for (const PackedMatrix* packed : {&full, &half}) {
                std::vector<float> out(static_cast<std::size_t>(c.n), NAN);
                packed->multiply(row, 1, OutputView::rowMajor(out.data(), c.n).roundedToHalf(true), c.bias ? bias.data() : nullptr, &four);
                for (int64_t j = 0; j < c.n; ++j) {
                    const float expected = reference[static_cast<std::size_t>(c.columnMajorC ? j * c.m + i : i * c.n + j)];
                    ASSERT_EQ(out[static_cast<std::size_t>(j)], platform::dsp::roundToHalf(expected)) << name << " row " << i << " at " << j;
                }
            }
        }
    }
}

TEST(MatrixProduct, ManyRowsInDepthBlocksGiveEachElementOneChainOfMultiplyAdds) {
    // Products of many rows over a long depth walk it in blocks, the sums
    // kept between them: each element must still be the multiply-add chain
    // over the whole depth in order (then the bias, then the rounding), on
    // any number of threads, with float and fp16 panels, ragged strips,
    // panels and depth blocks, and every operand layout.
    const int w = ops::packedPanelWidth();
    struct Case {
        int64_t m, n, k;
        bool columnMajorA, columnMajorC, bias, half;
    };
    const Case cases[] = {
        {48, 3 * w + 5, 257, false, false, true, false}, {200, 9 * w, 700, false, false, true, true},
        {61, 2 * w - 1, 1024, true, false, false, true},  {211, 17 * w + 3, 300, false, true, true, false},
        {768, w, 513, false, false, false, true},
    };
    ThreadPool four(4), eight(8);
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k);
        const auto a = values(c.m * c.k, 11), bias = values(c.n, 12), weight = values(c.n * c.k, 13);
        std::vector<uint16_t> halves(weight.size());
        std::vector<float> widened(weight.size());
        for (std::size_t i = 0; i < weight.size(); ++i) {
            halves[i] = platform::dsp::floatToHalf(weight[i] * 3.0f);
            widened[i] = platform::dsp::halfToFloat(halves[i]);
        }
        const auto packed = c.half ? PackedMatrix::fromHalfRows(halves.data(), c.n, c.k, &four) : PackedMatrix::fromRows(widened.data(), c.n, c.k);
        std::vector<float> stored(a.size());
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t l = 0; l < c.k; ++l) stored[static_cast<std::size_t>(c.columnMajorA ? l * c.m + i : i * c.k + l)] = a[static_cast<std::size_t>(i * c.k + l)];
        const MatrixView av = c.columnMajorA ? MatrixView::columnMajor(stored.data(), c.m) : MatrixView::rowMajor(stored.data(), c.k);
        for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &four, &eight}) {
            for (const bool rounded : {false, true}) {
                std::vector<float> out(static_cast<std::size_t>(c.m * c.n), NAN);
                const OutputView cv = c.columnMajorC ? OutputView::columnMajor(out.data(), c.m) : OutputView::rowMajor(out.data(), c.n);
                packed.multiply(av, c.m, cv.roundedToHalf(rounded), c.bias ? bias.data() : nullptr, pool);
                for (int64_t i = 0; i < c.m; ++i)
                    for (int64_t j = 0; j < c.n; ++j) {
                        float expected = 0.0f;
                        for (int64_t l = 0; l < c.k; ++l)
                            expected = optest::multiplyAdd(a[static_cast<std::size_t>(i * c.k + l)], widened[static_cast<std::size_t>(j * c.k + l)], expected);
                        if (c.bias) expected += bias[static_cast<std::size_t>(j)];
                        if (rounded) expected = platform::dsp::roundToHalf(expected);
                        const std::size_t at = static_cast<std::size_t>(c.columnMajorC ? j * c.m + i : i * c.n + j);
                        ASSERT_EQ(out[at], expected) << name << " at " << i << ", " << j << " on " << (pool ? pool->threadCount() : 1)
                                                     << " threads" << (rounded ? ", rounded" : "");
                    }
            }
        }
    }
}

TEST(MatrixProduct, LeadingBlocksGiveTheBitsOfTheBlockPackedAlone) {
    // The first k' rows and n' columns of a packed B (attention's causal
    // blocks): one row, a few rows and many rows in depth blocks, float and
    // fp16 panels, against the block packed on its own.
    const int w = ops::packedPanelWidth();
    const int64_t n = 5 * w + 7, k = 520;
    const auto weight = values(n * k, 21);
    std::vector<uint16_t> halves(weight.size());
    std::vector<float> widened(weight.size());
    for (std::size_t i = 0; i < weight.size(); ++i) {
        halves[i] = platform::dsp::floatToHalf(weight[i]);
        widened[i] = platform::dsp::halfToFloat(halves[i]);
    }
    ThreadPool four(4);
    for (const bool half : {false, true}) {
        const auto packed = half ? PackedMatrix::fromHalfRows(halves.data(), n, k) : PackedMatrix::fromRows(widened.data(), n, k);
        for (const auto [rows, depth, columns] : {std::array<int64_t, 3>{1, 300, 2 * w + 3}, {7, 519, n}, {60, 300, w - 1}, {60, 0, w}}) {
            const std::string name = std::to_string(rows) + "x" + std::to_string(columns) + "x" + std::to_string(depth) + (half ? " fp16" : "");
            std::vector<float> block(static_cast<std::size_t>(columns * depth));
            for (int64_t j = 0; j < columns; ++j)
                for (int64_t l = 0; l < depth; ++l) block[static_cast<std::size_t>(j * depth + l)] = widened[static_cast<std::size_t>(j * k + l)];
            const auto alone = PackedMatrix::fromRows(block.data(), columns, depth);
            const auto a = values(rows * k, 22);
            std::vector<float> expected(static_cast<std::size_t>(rows * columns), NAN), actual(expected.size(), NAN);
            alone.multiply(MatrixView::rowMajor(a.data(), k), rows, OutputView::rowMajor(expected.data(), columns), nullptr, nullptr);
            packed.leading(depth, columns).multiply(MatrixView::rowMajor(a.data(), k), rows, OutputView::rowMajor(actual.data(), columns), nullptr, &four);
            for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(actual[i], expected[i]) << name << " at " << i;
        }
        EXPECT_THROW(packed.leading(k + 1, n), std::invalid_argument);
        EXPECT_THROW(packed.leading(k, n + 1), std::invalid_argument);
    }
}

TEST(MatrixProduct, GroupedViewsGiveTheBitsOfTheGatheredOperand) {
    // A read in place through groups of columns (a 1-D convolution's input: taps `dilation` apart within a
    // channel, channels a row apart) against the same elements gathered into a plain column-major A, with
    // float and fp16 panels, rows one and `stride` apart, and single rows.
    struct GroupCase {
        int64_t m, n, channels, taps, dilation, stride;
    };
    const int w = ops::packedPanelWidth();
    const GroupCase cases[] = {{1, w, 3, 4, 1, 1}, {13, 2 * w + 5, 6, 5, 3, 1}, {29, 40, 4, 7, 2, 3}, {150, w, 9, 3, 1, 2}};
    ThreadPool four(4);
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.m) + " rows, " + std::to_string(c.taps) + " taps, stride " + std::to_string(c.stride);
        const int64_t k = c.channels * c.taps, length = (c.m - 1) * c.stride + (c.taps - 1) * c.dilation + 1 + 3;
        const auto input = values(c.channels * length, 11), weight = values(c.n * k, 12), bias = values(c.n, 13);
        std::vector<uint16_t> halves(weight.size());
        std::vector<float> widened(weight.size());
        for (std::size_t i = 0; i < halves.size(); ++i) widened[i] = platform::dsp::halfToFloat(halves[i] = platform::dsp::floatToHalf(weight[i]));
        std::vector<float> gathered(static_cast<std::size_t>(k * c.m));
        for (int64_t l = 0; l < k; ++l)
            for (int64_t i = 0; i < c.m; ++i)
                gathered[static_cast<std::size_t>(l * c.m + i)] = input[static_cast<std::size_t>(l / c.taps * length + l % c.taps * c.dilation + i * c.stride)];
        const MatrixView grouped{input.data(), c.stride, c.dilation, c.taps, length};
        for (const auto& packed : {PackedMatrix::fromRows(widened.data(), c.n, k), PackedMatrix::fromHalfRows(halves.data(), c.n, k)}) {
            std::vector<float> expected(static_cast<std::size_t>(c.m * c.n)), single(expected.size(), NAN), threaded(expected.size(), NAN);
            packed.multiply(MatrixView::columnMajor(gathered.data(), c.m), c.m, OutputView::columnMajor(expected.data(), c.m), bias.data(), nullptr);
            packed.multiply(grouped, c.m, OutputView::columnMajor(single.data(), c.m), bias.data(), nullptr);
            packed.multiply(grouped, c.m, OutputView::columnMajor(threaded.data(), c.m), bias.data(), &four);
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(single[i], expected[i]) << name << " at " << i;
                ASSERT_EQ(threaded[i], expected[i]) << name << " at " << i << " on four threads";
            }
            // Row 1 alone (the one-row case goes through the tile kernel).
            if (c.m < 2) continue;
            std::vector<float> row(static_cast<std::size_t>(c.n), NAN);
            packed.multiply(MatrixView{input.data() + c.stride, c.stride, c.dilation, c.taps, length}, 1, OutputView::rowMajor(row.data(), c.n), bias.data(), nullptr);
            for (int64_t j = 0; j < c.n; ++j) ASSERT_EQ(row[static_cast<std::size_t>(j)], expected[static_cast<std::size_t>(j * c.m + 1)]) << name << " row 1 at " << j;
        }
    }
}

TEST(MatrixProduct, RuntimeProductsHonourTransposesAndAccumulation) {
    struct Case {
        int64_t m, n, k;
        bool transA, transB, accumulate;
    };
    const Case cases[] = {
        {1, 9, 5, false, true, false}, {2, 9, 17, true, false, true}, {4, 40, 33, true, true, false},
        {5, 33, 20, false, false, true}, {20, 3, 70, true, true, true}, {37, 50, 8, false, true, false},
    };
    ThreadPool three(3);
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k);
        const auto a = values(c.m * c.k, 4), b = values(c.k * c.n, 5), start = values(c.m * c.n, 6);
        const int64_t lda = c.transA ? c.m : c.k, ldb = c.transB ? c.k : c.n;
        auto out = start;
        ops::gemm(c.transA, c.transB, c.m, c.n, c.k, a.data(), lda, b.data(), ldb, out.data(), c.n, c.accumulate, &three);
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t j = 0; j < c.n; ++j) {
                double expected = c.accumulate ? start[static_cast<std::size_t>(i * c.n + j)] : 0.0;
                for (int64_t l = 0; l < c.k; ++l)
                    expected += static_cast<double>(a[static_cast<std::size_t>(c.transA ? l * lda + i : i * lda + l)]) *
                                b[static_cast<std::size_t>(c.transB ? j * ldb + l : l * ldb + j)];
                ASSERT_NEAR(out[static_cast<std::size_t>(i * c.n + j)], expected, 1e-4) << name << " at " << i << ", " << j;
            }
    }
}

TEST(MatrixProduct, FewRowProductsKeepTheirSummationOrder) {
    // Products of up to four rows against a runtime operand run direct loops: against B's rows (transB),
    // eight float sums over the depth, l ≡ u mod 8, joined pairwise, then the tail; otherwise each element
    // adds its terms in depth order. Vectorised, they must keep those bits exactly, also with B's rows far
    // apart (a cache read in place) and with column counts off the vector blocks.
    struct Case {
        int64_t m, n, k, ldbExtra;
        bool transA, transB;
    };
    const Case cases[] = {{1, 512, 64, 960, false, true}, {2, 37, 45, 0, false, true}, {1, 64, 512, 960, false, false},
                          {3, 37, 20, 0, true, false}, {4, 19, 9, 0, false, false}, {2, 33, 7, 300, true, true}};
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k);
        const int64_t lda = c.transA ? c.m : c.k, ldb = (c.transB ? c.k : c.n) + c.ldbExtra;
        const auto a = values(c.m * c.k, 7), b = values((c.transB ? c.n : c.k) * ldb, 8);
        std::vector<float> out(static_cast<std::size_t>(c.m * c.n), NAN);
        ops::gemm(c.transA, c.transB, c.m, c.n, c.k, a.data(), lda, b.data(), ldb, out.data(), c.n, false, nullptr);
        const auto A = [&](int64_t i, int64_t l) { return a[static_cast<std::size_t>(c.transA ? l * lda + i : i * lda + l)]; };
        const auto B = [&](int64_t l, int64_t j) { return b[static_cast<std::size_t>(c.transB ? j * ldb + l : l * ldb + j)]; };
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t j = 0; j < c.n; ++j) {
                float expected = 0.0f;
                if (c.transB && !c.transA) {
                    float acc[8] = {};
                    int64_t l = 0;
                    for (; l + 8 <= c.k; l += 8)
                        for (int u = 0; u < 8; ++u) acc[u] += A(i, l + u) * B(l + u, j);
                    float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
                    for (; l < c.k; ++l) sum += A(i, l) * B(l, j);
                    expected += sum;
                } else {
                    for (int64_t l = 0; l < c.k; ++l) expected += A(i, l) * B(l, j);
                }
                ASSERT_EQ(out[static_cast<std::size_t>(i * c.n + j)], expected) << name << " at " << i << ", " << j;
            }
    }
}

TEST(ThreadPool, RunsEveryIndexOnceAndRethrowsTheFirstFailure) {
    ThreadPool pool(4);
    for (int64_t grain : {1, 7, 1000}) {
        std::vector<std::atomic<int>> hits(503);
        pool.parallelFor(503, grain, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
        });
        for (const auto& h : hits) ASSERT_EQ(h.load(), 1) << "grain " << grain;
    }
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallelFor(64, 1,
                                  [&](int64_t begin, int64_t) {
                                      ++ran;
                                      if (begin == 10) throw std::runtime_error("chunk failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 64);  // the other chunks still ran
}

TEST(ThreadPool, SleepingWorkersWakeForTheNextLoopAndALongChunkWakesItsCaller) {
    ThreadPool pool(4);
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    for (int round = 0; round < 3; ++round) {
        // Long enough idle for every worker to fall asleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Each chunk waits until all four threads hold one: only woken workers let it go on.
        std::atomic<int> arrived{0};
        std::atomic<bool> allMet{true};
        pool.parallelFor(4, 1, [&](int64_t, int64_t) {
            ++arrived;
            const auto until = deadline();
            while (arrived.load() < 4)
                if (std::chrono::steady_clock::now() > until) {
                    allMet = false;
                    return;
                }
        });
        EXPECT_TRUE(allMet.load()) << "round " << round;
        // One chunk far longer than the caller's watch: the caller sleeps and its worker wakes it.
        std::atomic<int> ran{0};
        pool.parallelFor(2, 1, [&](int64_t begin, int64_t) {
            if (begin == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
        });
        EXPECT_EQ(ran.load(), 2);
    }
    // Back-to-back loops of tiny chunks: every index once each time.
    for (int loop = 0; loop < 2000; ++loop) {
        std::atomic<int64_t> sum{0};
        pool.parallelFor(16, 1, [&](int64_t begin, int64_t end) { sum += end - begin; });
        ASSERT_EQ(sum.load(), 16) << "loop " << loop;
    }
}

TEST(ThreadPool, NestedAndConcurrentLoopsRunOnTheCallersThread) {
    ThreadPool pool(3);
    std::atomic<int64_t> sum{0};
    std::atomic<int> movedThread{0};
    // A loop inside a loop and loops from several threads at once: each
    // finishes, the busy pool's callers doing their own work, and an inner
    // loop stays on the thread of the chunk that started it.
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            pool.parallelFor(20, 1, [&](int64_t begin, int64_t end) {
                const auto outer = std::this_thread::get_id();
                for (int64_t i = begin; i < end; ++i)
                    pool.parallelFor(10, 1, [&](int64_t b, int64_t e) {
                        sum += e - b;
                        if (std::this_thread::get_id() != outer) ++movedThread;
                    });
            });
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(sum.load(), 4 * 20 * 10);
    EXPECT_EQ(movedThread.load(), 0);
}

}  // namespace
