// The model runtime on a conformer-shaped encoder at speech scale: 24 blocks
// of width 1024, 8-head self-attention over 188 frames (a 15 s window), two
// feed-forward modules of width 4096, a depthwise convolution of kernel 9 and
// layer norms; once with fp32 weights and tensors, once with fp16 weights and
// fp16 tensors after a cast of the fp32 input. EncoderWindow reports seconds
// per call, the real-time factor, and peak resident memory against the size
// of the weights; EncoderLoad the time to load the directory (page cache
// warm) and the peak resident memory above the weights during the load.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::filesystem::path encoderDirectory(const speechbench::EncoderShape& shape, const std::string& dtype) {
    return speechbench::cachedModel("encoder-24x1024-" + dtype, [&](const auto& d) { speechbench::writeEncoder(d, shape, dtype); });
}

/// Bytes of a weight element of `dtype`.
double weightBytes(const std::string& dtype) { return dtype == "fp16" ? 2.0 : 4.0; }

/// Reads every file of a directory once, so that loading finds it in the page cache.
void warmPageCache(const std::filesystem::path& dir) {
    std::vector<char> chunk(1 << 20);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            for (std::ifstream in(entry.path(), std::ios::binary); in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount();) {
            }
}

void EncoderWindow(benchmark::State& state, const std::string& dtype) {
    const speechbench::EncoderShape shape;
    const auto dir = encoderDirectory(shape, dtype);
    speechbench::resetPeakMemory();
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = static_cast<int>(state.range(0));
    auto model = coreml::MLModel::load(dir, configuration);
    auto features = MLMultiArray::make({1, shape.frames, shape.width}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < features->count(); ++i) features->setValue(i, std::sin(0.01 * static_cast<double>(i)));
    coreml::MLDictionaryFeatureProvider inputs{{"audio_features", features}};
    benchmark::DoNotOptimize(model->prediction(inputs));  // first call outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    const double calls = static_cast<double>(state.iterations());
    state.counters["s_per_call"] = benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_real_time"] = benchmark::Counter(calls * shape.audioSeconds, benchmark::Counter::kIsRate);
    state.counters["weights_MB"] = static_cast<double>(shape.parameterCount()) * weightBytes(dtype) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(speechbench::peakResidentBytes()) / 1e6;
}
BENCHMARK_CAPTURE(EncoderWindow, fp32, std::string("fp32"))
    ->ArgName("threads")->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5.0);
BENCHMARK_CAPTURE(EncoderWindow, fp16, std::string("fp16"))
    ->ArgName("threads")->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5.0);

void EncoderLoad(benchmark::State& state, const std::string& dtype) {
    const speechbench::EncoderShape shape;
    const auto dir = encoderDirectory(shape, dtype);
    warmPageCache(dir);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = static_cast<int>(state.range(0));
    // One load outside the timing: the first touch of fresh memory can cost
    // far more than the load itself under a hypervisor that backs guest
    // memory on demand.
    coreml::MLModel::load(dir, configuration).reset();
    int64_t peakAbove = 0;
    for (auto _ : state) {
        const int64_t before = speechbench::statusBytes("VmRSS:");
        speechbench::resetPeakMemory();
        auto model = coreml::MLModel::load(dir, configuration);
        peakAbove = std::max(peakAbove, speechbench::peakResidentBytes() - before);
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    const double weights = static_cast<double>(shape.parameterCount()) * 4.0;  // held as floats once loaded
    state.counters["s_per_load"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["loaded_weights_MB"] = weights / 1e6;
    state.counters["peak_above_weights_MB"] = (static_cast<double>(peakAbove) - weights) / 1e6;
}
BENCHMARK_CAPTURE(EncoderLoad, fp32, std::string("fp32"))
    ->ArgName("threads")->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(EncoderLoad, fp16, std::string("fp16"))
    ->ArgName("threads")->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
