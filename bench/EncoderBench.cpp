// The model runtime on a conformer-shaped encoder at speech scale: 24 blocks
// of width 1024, 8-head self-attention over 188 frames (a 15 s window), two
// feed-forward modules of width 4096, a depthwise convolution of kernel 9 and
// layer norms, fp32 or fp16 weights and activations. Reports seconds per call, the real-time factor,
// and peak resident memory against the size of the weights.

#include <benchmark/benchmark.h>

#include <cmath>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

void EncoderWindow(benchmark::State& state) {
    const speechbench::EncoderShape shape;
    const std::string dtype = state.range(1) == 16 ? "fp16" : "fp32";
    const auto dir = speechbench::cachedModel("encoder-24x1024-" + dtype,
                                              [&](const auto& d) { speechbench::writeEncoder(d, shape, dtype); });
    speechbench::resetPeakMemory();
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = static_cast<int>(state.range(0));
    auto model = coreml::MLModel::load(dir, configuration);
    auto features = MLMultiArray::make({1, shape.frames, shape.width},
                                       dtype == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < features->count(); ++i) features->setValue(i, std::sin(0.01 * static_cast<double>(i)));
    coreml::MLDictionaryFeatureProvider inputs{{"audio_features", features}};
    benchmark::DoNotOptimize(model->prediction(inputs));  // first call outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    const double calls = static_cast<double>(state.iterations());
    state.counters["s_per_call"] = benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_real_time"] = benchmark::Counter(calls * shape.audioSeconds, benchmark::Counter::kIsRate);
    state.counters["weights_MB"] = static_cast<double>(shape.parameterCount()) * (dtype == "fp16" ? 2.0 : 4.0) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(speechbench::peakResidentBytes()) / 1e6;
}
BENCHMARK(EncoderWindow)->ArgNames({"threads", "bits"})->Args({8, 32})->Args({8, 16})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
