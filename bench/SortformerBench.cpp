// The Sortformer diarizers end to end on a written stand-in at real size
// (`writeSortformer`: about 113 M random weights, fp16 weights and tensors),
// each program written under a temporary folder of its own, loaded and the
// folder removed before the timing. The model is wrapped to time its calls.
//
// - SortformerOffline: `OfflineSortformerDiarizer::processComplete` of a
//   recording of `minutes` (windows of 30.72 s, 100 frames of overlap);
//   `x_realtime` (target: an hour at least 40), `ms_per_window`, and the peak
//   resident memory above the loaded fp32 weights, the caller's samples
//   (`audio_MB`) included (target: at most 800 MB for an hour).
// - SortformerFastChunk: `fastV2_1` streaming, 0.48 s of audio (one chunk)
//   per iteration through `process` once the FIFO and the speaker cache are
//   full; `ms_per_chunk` (target: at most 250), `ms_outside_model` and its
//   largest value over one chunk (target: at most 1), `x_realtime`.
// - SortformerHighContext: `highContextV2_1`, `processComplete` of
//   `minutes`; `x_realtime` (target: 10 minutes at least 30),
//   `ms_per_chunk`, `ms_outside_model`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/OfflineSortformerDiarizer.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerDiarizer.hpp"
#include "bench/DiarizationModels.hpp"

namespace {

using ostrelline::SortformerConfig;
using Clock = std::chrono::steady_clock;

constexpr double kSampleRate = 16000.0;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// The program of `streaming` (offline without), loaded with `threads` threads and timed.
std::shared_ptr<speechbench::TimedModel> sortformerModel(const std::optional<SortformerConfig>& streaming, int threads) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = threads;
    return std::make_shared<speechbench::TimedModel>(speechbench::loadWrittenModel(
        "sortformer", [&](const speechbench::fs::path& dir) { speechbench::writeSortformer(dir, streaming); }, configuration));
}

/// Megabytes the loaded model holds its weights in (expanded to floats).
double loadedWeightsMB() { return static_cast<double>(speechbench::SortformerShape{}.parameterCount()) * 4.0 / 1e6; }

void SortformerOffline(benchmark::State& state) {
    const double seconds = 60.0 * static_cast<double>(state.range(0));
    const auto model = sortformerModel(std::nullopt, static_cast<int>(state.range(1)));
    ostrelline::OfflineSortformerDiarizer diarizer;
    diarizer.initialize(ostrelline::OfflineSortformerModels(diarizer.config(), model, 0));
    diarizer.processComplete(speechbench::noiseSamples(16000 * 20));  // one window outside the timing
    model->reset();
    const std::vector<float> audio = speechbench::noiseSamples(static_cast<std::size_t>(seconds * kSampleRate));
    speechbench::resetPeakMemory();
    std::int64_t frames = 0;
    for (auto _ : state) frames = diarizer.processComplete(audio)->numFrames();
    const double runs = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(seconds * runs, benchmark::Counter::kIsRate);
    state.counters["ms_per_window"] = 1000.0 * model->seconds / static_cast<double>(model->calls);
    state.counters["windows"] = static_cast<double>(model->calls) / runs;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["weights_MB"] = loadedWeightsMB();
    state.counters["audio_MB"] = static_cast<double>(audio.size() * sizeof(float)) / 1e6;
    state.counters["peak_above_weights_MB"] = static_cast<double>(speechbench::peakResidentBytes()) / 1e6 - loadedWeightsMB();
}
BENCHMARK(SortformerOffline)
    ->ArgNames({"minutes", "threads"})->Args({10, 8})->Args({60, 8})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

/// A `fastV2_1` stream whose FIFO and speaker cache are full, kept for the
/// process's life so that each run of the benchmark goes on with it.
struct FastStream {
    std::shared_ptr<speechbench::TimedModel> model;
    ostrelline::SortformerDiarizer diarizer{SortformerConfig::fastV2_1()};
    std::vector<float> audio = speechbench::noiseSamples(16000 * 600);
    std::size_t position = 0;

    explicit FastStream(int threads) : model(sortformerModel(SortformerConfig::fastV2_1(), threads)) {
        diarizer.initialize(ostrelline::SortformerModels(diarizer.config(), model, 0));
        // 48 chunks: the FIFO has overflowed into the cache and the cache has been compressed.
        next(static_cast<std::size_t>(48 * SortformerConfig::fastV2_1().coreFrames() * SortformerConfig::melStride) + 9000);
    }
    /// Feeds the next `count` samples, from the start again after ten minutes.
    void next(std::size_t count) {
        if (position + count > audio.size()) position = 0;
        diarizer.process(std::span<const float>(audio).subspan(position, count), std::nullopt);
        position += count;
    }
};

void SortformerFastChunk(benchmark::State& state) {
    static FastStream stream(static_cast<int>(state.range(0)));
    const std::size_t step = static_cast<std::size_t>(SortformerConfig::fastV2_1().coreFrames() * SortformerConfig::melStride);
    stream.model->reset();
    double outsideLargest = 0, wall = 0;
    for (auto _ : state) {
        const double modelBefore = stream.model->seconds;
        const auto start = Clock::now();
        stream.next(step);
        const double elapsed = secondsSince(start);
        wall += elapsed;
        outsideLargest = std::max(outsideLargest, elapsed - (stream.model->seconds - modelBefore));
    }
    const double chunks = static_cast<double>(stream.model->calls);
    state.counters["chunks"] = chunks;
    state.counters["ms_per_chunk"] = 1000.0 * wall / chunks;
    state.counters["ms_outside_model"] = 1000.0 * (wall - stream.model->seconds) / chunks;
    state.counters["ms_outside_model_max"] = 1000.0 * outsideLargest;
    state.counters["x_realtime"] = static_cast<double>(state.iterations()) * static_cast<double>(step) / kSampleRate / wall;
}
BENCHMARK(SortformerFastChunk)->ArgName("threads")->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void SortformerHighContext(benchmark::State& state) {
    const double seconds = 60.0 * static_cast<double>(state.range(0));
    const auto model = sortformerModel(SortformerConfig::highContextV2_1(), static_cast<int>(state.range(1)));
    ostrelline::SortformerDiarizer diarizer(SortformerConfig::highContextV2_1());
    diarizer.initialize(ostrelline::SortformerModels(diarizer.config(), model, 0));
    // One chunk outside the timing.
    diarizer.processComplete(speechbench::noiseSamples(16000 * 32), std::nullopt, false, true, {});
    model->reset();
    const std::vector<float> audio = speechbench::noiseSamples(static_cast<std::size_t>(seconds * kSampleRate));
    double wall = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(diarizer.processComplete(audio, std::nullopt, false, true, {}));
        wall += secondsSince(start);
    }
    const double chunks = static_cast<double>(model->calls);
    state.counters["x_realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["chunks"] = chunks / static_cast<double>(state.iterations());
    state.counters["ms_per_chunk"] = 1000.0 * model->seconds / chunks;
    state.counters["ms_outside_model"] = 1000.0 * (wall - model->seconds) / chunks;
}
BENCHMARK(SortformerHighContext)
    ->ArgNames({"minutes", "threads"})->Args({10, 8})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
