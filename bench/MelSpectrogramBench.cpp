// Log-mel features of 10 minutes of 16 kHz audio with the Unified engine's configuration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"

namespace {

// Together with `seconds` this gives 9,600,000 samples.
constexpr int rate = 16000;
constexpr int seconds = 600;

std::vector<float> tenMinutes() {
    std::vector<float> x(static_cast<std::size_t>(rate) * seconds);
    std::uint32_t noise = 99;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Wraps modulo 2^32; the fixed start value makes the signal identical on every run.
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        // The top 24 bits over 2^24 give a value in [0, 1), so the noise stays within ±0.025 and
        // the whole signal within ±0.425.
        x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * 2400 * t) +
                                  0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

ostrelline::AudioMelSpectrogram unifiedMel() {
    return ostrelline::AudioMelSpectrogram(rate, 128, 512, 160, 400, 0.97f, 1, 1.0f / 16777216.0f,
                                           ostrelline::AudioMelSpectrogram::LogFloorMode::additive, false);
}

// Audio seconds over elapsed seconds: one pass taking 2 s gives 300. Call it after the timing
// loop, when the iteration count is final.
void setRealTimeFactor(benchmark::State& state) {
    state.counters["realTimeFactor"] =
        benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MelFlatTransposed_10min(benchmark::State& state) {
    const auto audio = tenMinutes();
    // Constructed outside the loop, so its setup isn't timed.
    auto mel = unifiedMel();
    for (auto _ : state) {
        auto result = mel.computeFlatTransposed(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    setRealTimeFactor(state);
}
BENCHMARK(BM_MelFlatTransposed_10min)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Unified engine's use: 15-second windows.
void BM_MelFlatTransposed_15sWindows_10min(benchmark::State& state) {
    const auto audio = tenMinutes();
    auto mel = unifiedMel();
    // 240,000 samples, so the audio splits into 40 full windows.
    const std::size_t window = 15 * rate;
    for (auto _ : state) {
        for (std::size_t start = 0; start < audio.size(); start += window) {
            // Shortens the last window if the audio length stops being a multiple of 15 s.
            const std::size_t n = std::min(window, audio.size() - start);
            // The span avoids a copy. Later windows also pass the sample just before them; the
            // first has none and passes 0, as `start - 1` would wrap.
            auto result = mel.computeFlatTransposed(std::span<const float>(audio.data() + start, n),
                                                    start == 0 ? 0.0f : audio[start - 1]);
            benchmark::DoNotOptimize(result.mel.data());
        }
    }
    setRealTimeFactor(state);
}
BENCHMARK(BM_MelFlatTransposed_15sWindows_10min)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
