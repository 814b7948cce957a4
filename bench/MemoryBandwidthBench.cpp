// What a token step can read per second: a threaded read of a 1 GB buffer
// (one thread per processor this process may run on, each pinned to one of
// them; and the same read in chunks over the model runtime's pool), against
// the one-row fp16 products of a NeuTTS decode step (28 layers of 1024 wide
// with a 4096-wide gated MLP and the 32768-entry head, about 0.9 GB of
// distinct packed weights, so nothing stays in cache) run in sequence on the
// model runtime's thread pool. All report GB/s; the gap is what the product
// kernels and their splitting leave of the bandwidth, and the time per
// iteration the floor of a decode step's products.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/coreml/mil/Tensor.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/Gemm.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/dsp/InstructionSet.hpp"

namespace {

using namespace coreml::mil;

std::vector<int> allowedProcessors() {
    cpu_set_t set;
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) processors.push_back(c);
    if (processors.empty()) processors.push_back(0);
    return processors;
}

// Four running sums of one vector each, added up at the end (the order does
// not matter: only the bytes read do). Vectors of 32 bytes with AVX2, else the
// x86-64 baseline's 16.
using Floats8 = float __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));

template <class V>
[[gnu::always_inline]] inline float sumOfVectors(const float* p, std::size_t n) {
    constexpr std::size_t width = sizeof(V) / sizeof(float);
    V acc[4] = {};
    for (std::size_t i = 0; i + 4 * width <= n; i += 4 * width)
        for (std::size_t k = 0; k < 4; ++k) acc[k] += *reinterpret_cast<const V*>(p + i + k * width);
    const V lanes = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    float sum = 0;
    for (std::size_t j = 0; j < width; ++j) sum += lanes[j];
    return sum;
}

__attribute__((target("avx2"))) float sumOfAvx2(const float* p, std::size_t n) { return sumOfVectors<Floats8>(p, n); }

float sumOf(const float* p, std::size_t n) {
    return platform::dsp::allows(platform::dsp::InstructionSet::avx2) ? sumOfAvx2(p, n) : sumOfVectors<Floats4>(p, n);
}

void BM_MemoryRead(benchmark::State& state) {
    constexpr std::size_t kBytes = std::size_t{1} << 30;
    const Buffer buffer(kBytes);
    auto* data = static_cast<float*>(buffer.data());
    const std::size_t count = kBytes / sizeof(float);
    const std::vector<int> processors = allowedProcessors();
    const std::size_t threads = processors.size(), share = count / threads / 32 * 32;
    std::vector<float> sums(threads);
    const auto onAll = [&](auto&& body) {
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(processors[t], &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                body(t);
            });
        for (auto& w : workers) w.join();
    };
    // Each thread writes its own share first (its pages, touched once).
    onAll([&](std::size_t t) { std::memset(data + t * share, 0, share * sizeof(float)); });
    for (auto _ : state) {
        onAll([&](std::size_t t) { sums[t] = sumOf(data + t * share, share); });
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["GBps"] = benchmark::Counter(static_cast<double>(share * threads * sizeof(float)) * static_cast<double>(state.iterations()) / 1e9,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemoryRead)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The same read as the model runtime spreads a loop: the shared pool's
/// threads (unpinned) claiming 256 KB chunks in turn, so a core busy with
/// something else takes fewer chunks instead of holding up the rest.
void BM_MemoryReadPool(benchmark::State& state) {
    constexpr std::size_t kBytes = std::size_t{1} << 30, kChunk = std::size_t{256} << 10;
    const Buffer buffer(kBytes);
    auto* data = static_cast<float*>(buffer.data());
    auto pool = ThreadPool::shared(ThreadPool::hardwareThreads());
    constexpr int64_t chunks = kBytes / kChunk, perChunk = kChunk / sizeof(float);
    pool->parallelFor(chunks, 1, [&](int64_t begin, int64_t end) {
        std::memset(data + begin * perChunk, 0, static_cast<std::size_t>(end - begin) * kChunk);
    });
    std::vector<float> sums(chunks);
    for (auto _ : state) {
        pool->parallelFor(chunks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t c = begin; c < end; ++c) sums[static_cast<std::size_t>(c)] = sumOf(data + c * perChunk, perChunk);
        });
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["threads"] = pool->threadCount();
    state.counters["GBps"] = benchmark::Counter(static_cast<double>(kBytes) * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemoryReadPool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeStepProducts(benchmark::State& state) {
    constexpr int64_t kWidth = 1024, kKv = 512, kMlp = 4096, kVocab = 32768, kLayers = 28;
    struct Product {
        int64_t n, k;
    };
    std::vector<Product> shapes;
    for (int64_t layer = 0; layer < kLayers; ++layer)
        for (const Product p : {Product{kWidth, kWidth}, Product{kKv, kWidth}, Product{kKv, kWidth}, Product{kWidth, kWidth},
                                Product{kMlp, kWidth}, Product{kMlp, kWidth}, Product{kWidth, kMlp}})
            shapes.push_back(p);
    shapes.push_back({kVocab, kWidth});
    auto pool = ThreadPool::shared(ThreadPool::hardwareThreads());
    std::vector<ops::PackedMatrix> weights;
    std::vector<uint16_t> rows;
    double bytes = 0;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const auto [n, k] = shapes[i];
        rows.resize(static_cast<std::size_t>(n * k));
        for (std::size_t j = 0; j < rows.size(); ++j)
            rows[j] = platform::dsp::floatToHalf(static_cast<float>(static_cast<int>((j + i) * 7919 % 2001) - 1000) * 3e-5f);
        weights.push_back(ops::PackedMatrix::fromHalfRows(rows.data(), n, k, pool.get()));
        bytes += static_cast<double>(n * k) * 2;
    }
    std::vector<float> x(kMlp, 0.5f), y(kVocab);
    for (auto _ : state) {
        for (std::size_t i = 0; i < shapes.size(); ++i)
            weights[i].multiply(ops::MatrixView::rowMajor(x.data(), shapes[i].k), 1, ops::OutputView::rowMajor(y.data(), shapes[i].n), nullptr,
                                pool.get());
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["threads"] = pool->threadCount();
    state.counters["GBps"] = benchmark::Counter(bytes * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeStepProducts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
