// The runtime's packed matrix-product kernel against OpenBLAS sgemm on the
// encoder's shapes (188 frames against 1024/4096-wide weights) and the
// joint network's output layer (one row against 8198 × 640) and the NeuTTS
// prefill's (768 rows against 1024/4096-wide weights), one thread and the
// model's thread pool (threads 0: one per processor the process may run
// on), with float panels and with fp16 ones; and
// that one-row product against int4 weights packed two per byte (a scale
// per row, or per row and block of 32 inputs) through the exact and the
// 8-bit-activation kernels; and 1 to 16 rows against the multilingual
// joint's int8 output layer (13088 x 640) through the exact kernel, with
// the time of one row. Reports GFLOP/s.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <vector>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/mil/QuantizedConstant.hpp"
#include "platform/coreml/ops/Gemm.hpp"
#include "platform/coreml/ops/QuantizedGemm.hpp"
#include "platform/dsp/Float16.hpp"

namespace {

using namespace coreml::mil;

struct Shape {
    int64_t m, n, k;
};
constexpr Shape kShapes[] = {{188, 4096, 1024}, {188, 1024, 4096}, {188, 1024, 1024}, {1, 8198, 640},
                             {768, 4096, 1024}, {768, 1024, 4096}, {768, 1024, 1024}, {768, 512, 1024}};

std::vector<float> values(int64_t count, float scale) {
    std::vector<float> v(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale * static_cast<float>(static_cast<int>(i * 7919 % 2001) - 1000) / 1000.0f;
    return v;
}

void report(benchmark::State& state, const Shape& s) {
    state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(s.m * s.n * s.k) * static_cast<double>(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate);
}

void PackedProduct(benchmark::State& state) {
    const Shape s = kShapes[state.range(0)];
    const auto a = values(s.m * s.k, 1.0f), w = values(s.n * s.k, 0.03f);
    std::vector<float> c(static_cast<std::size_t>(s.m * s.n));
    std::vector<uint16_t> halves(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) halves[i] = platform::dsp::floatToHalf(w[i]);
    const auto packed = state.range(2) ? ops::PackedMatrix::fromHalfRows(halves.data(), s.n, s.k) : ops::PackedMatrix::fromRows(w.data(), s.n, s.k);
    ThreadPool pool(state.range(1) ? static_cast<int>(state.range(1)) : ThreadPool::hardwareThreads());
    for (auto _ : state) {
        packed.multiply(ops::MatrixView::rowMajor(a.data(), s.k), s.m, ops::OutputView::rowMajor(c.data(), s.n), nullptr, &pool);
        benchmark::DoNotOptimize(c.data());
    }
    report(state, s);
}
BENCHMARK(PackedProduct)->ArgNames({"shape", "threads", "fp16"})->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 8}, {0, 1}})->UseRealTime();

void OpenBlasProduct(benchmark::State& state) {
    const Shape s = kShapes[state.range(0)];
    const auto a = values(s.m * s.k, 1.0f), w = values(s.n * s.k, 0.03f);
    std::vector<float> c(static_cast<std::size_t>(s.m * s.n));
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(s.m), static_cast<blasint>(s.n), static_cast<blasint>(s.k),
                    1.0f, a.data(), static_cast<blasint>(s.k), w.data(), static_cast<blasint>(s.k), 0.0f, c.data(), static_cast<blasint>(s.n));
        benchmark::DoNotOptimize(c.data());
    }
    report(state, s);
}
/// One row against the joint's output layer with int4 weights, one thread.
void QuantizedRowProduct(benchmark::State& state) {
    const Shape s = kShapes[3];
    const bool perRow = state.range(0) == 0;
    const auto kind = state.range(1) ? ops::Int8Products::dynamicActivations : ops::Int8Products::exact;
    QuantizedConstant w;
    w.shape = coreml::mil::Shape{s.n, s.k};
    w.blocks = coreml::mil::Shape{s.n, perRow ? 1 : s.k / 32};
    w.bits = 4;
    for (std::size_t i = 0; i < static_cast<std::size_t>(s.n * s.k); ++i) w.data.push_back(static_cast<uint8_t>(static_cast<int>(i * 7919 % 15) - 7));
    w.scale.assign(static_cast<std::size_t>(w.blocks.count()), 0.01f);
    const auto matrix = ops::QuantizedMatrix::fromRows(w, 0, s.n, kind);
    if (!matrix) {
        state.SkipWithError("the weight was not kept packed");
        return;
    }
    const auto a = values(s.k, 1.0f);
    std::vector<float> c(static_cast<std::size_t>(s.n));
    for (auto _ : state) {
        matrix->multiply(ops::MatrixView::rowMajor(a.data(), s.k), 1, ops::OutputView::rowMajor(c.data(), s.n), nullptr, nullptr);
        benchmark::DoNotOptimize(c.data());
    }
    report(state, s);
}
BENCHMARK(QuantizedRowProduct)->ArgNames({"blocks32", "vnni"})->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

/// A few rows (the speculative decoder's window of frames) against the
/// multilingual joint's output layer, 13088 x 640 int8 weights with a scale
/// per row, through the exact kernel, one thread and eight. `row_time`: the
/// time of one row, which a kernel that reads each weight once for all its
/// rows brings well below the one-row product's.
void QuantizedFewRowProduct(benchmark::State& state) {
    const Shape s{state.range(0), 13088, 640};
    QuantizedConstant w;
    w.shape = coreml::mil::Shape{s.n, s.k};
    w.blocks = coreml::mil::Shape{s.n, 1};
    w.isSigned = true;
    for (std::size_t i = 0; i < static_cast<std::size_t>(s.n * s.k); ++i) w.data.push_back(static_cast<uint8_t>(static_cast<int>(i * 7919 % 255) - 127));
    w.scale.assign(static_cast<std::size_t>(s.n), 0.001f);
    const auto matrix = ops::QuantizedMatrix::fromRows(w, 0, s.n, ops::Int8Products::exact);
    if (!matrix) {
        state.SkipWithError("the weight was not kept packed");
        return;
    }
    ThreadPool pool(static_cast<int>(state.range(1)));
    const auto a = values(s.m * s.k, 1.0f);
    std::vector<float> c(static_cast<std::size_t>(s.m * s.n));
    for (auto _ : state) {
        matrix->multiply(ops::MatrixView::rowMajor(a.data(), s.k), s.m, ops::OutputView::rowMajor(c.data(), s.n), nullptr, &pool);
        benchmark::DoNotOptimize(c.data());
    }
    report(state, s);
    state.counters["row_time"] = benchmark::Counter(static_cast<double>(s.m) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(QuantizedFewRowProduct)->ArgNames({"rows", "threads"})->ArgsProduct({{1, 2, 4, 8, 16}, {1, 8}})->UseRealTime();

BENCHMARK(OpenBlasProduct)->ArgName("shape")->DenseRange(0, 7)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
