// The host side of the SenseVoice and Paraformer decoders: the per-frame arg-max of a full SenseVoice logits output
// (1804 frames of 25055 classes, 32- and 16-bit), integrate-and-fire over 512 encoder rows, and token times of
// 128 tokens over 30 s of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "Ostrelline/Engines/LogitsArgmax.hpp"
#include "Ostrelline/Engines/Paraformer/ParaformerCif.hpp"
#include "Ostrelline/Engines/Paraformer/ParaformerTimestamps.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Builds a [1, frames, classes] array with one peak of 5.0 per frame, a value that both 32-bit and
// 16-bit floats hold exactly.
std::shared_ptr<MLMultiArray> logits(MLMultiArrayDataType type, std::int64_t frames, std::int64_t classes) {
    auto array = MLMultiArray::make({1, frames, classes}, type);
    // Stepping by 7919 modulo the class count scatters the peaks along the rows: with 25055
    // classes, frame 1 peaks at 7919 and frame 4 at 31676 - 25055 = 6621.
    for (std::int64_t t = 0; t < frames; ++t) array->setValue({0, t, (t * 7919) % classes}, 5.0);
    return array;
}

void BM_ArgmaxPerFrame(benchmark::State& state) {
    // The benchmark argument is a bit width; a value other than 32 selects float16.
    const auto type = state.range(0) == 32 ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16;
    // Built once outside the timed loop, since it has about 45 million elements: some 181 MB as
    // float32, half that as float16.
    const auto array = logits(type, 1804, 25055);
    for (auto _ : state) {
        auto ids = ostrelline::LogitsArgmax::argmaxPerFrame(*array, 1804);
        benchmark::DoNotOptimize(ids.data());
    }
}
BENCHMARK(BM_ArgmaxPerFrame)->Arg(32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IntegrateAndFire_512Rows(benchmark::State& state) {
    std::vector<std::vector<float>> rows(512, std::vector<float>(512));
    std::vector<float> alphas(512);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        // Weights cycle through 0.2, 0.3, 0.4, 0.5, 0.6, so five rows add 2.0 and all 512 add
        // about 204.5.
        alphas[t] = 0.2f + 0.1f * static_cast<float>(t % 5);
        for (std::size_t d = 0; d < 512; ++d) rows[t][d] = std::sin(static_cast<float>(t * 512 + d));
    }
    for (auto _ : state) {
        auto result = ostrelline::ParaformerCif::integrateAndFireWithFireFrames(rows, alphas);
        benchmark::DoNotOptimize(result.embeds.data());
    }
}
BENCHMARK(BM_IntegrateAndFire_512Rows)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TokenTimes_128Tokens_30s(benchmark::State& state) {
    std::vector<int> ids(128);
    std::unordered_map<int, std::string> vocabulary;
    for (int k = 0; k < 128; ++k) {
        ids[static_cast<std::size_t>(k)] = 3 + k % 50;
        // Ids repeat after 50 tokens and later writes win: id 3 gets "x@@" at k = 0 but ends as
        // "y" from k = 100.
        vocabulary[3 + k % 50] = k % 7 == 0 ? "x@@" : "y";
    }
    // The 60 classes must exceed the largest id, 3 + 49 = 52.
    const auto array = MLMultiArray::make({1, 128, 60}, MLMultiArrayDataType::float32);
    for (int k = 0; k < 128; ++k) array->setValue({0, k, ids[static_cast<std::size_t>(k)]}, 1.0);
    // 512 weights of 0.25 sum to 128, matching the token count.
    const std::vector<float> alphas(512, 0.25f);
    std::vector<float> audio(30 * 16000);
    // Tone and silence alternate every 4000 samples, a quarter second at 16 kHz.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = (i / 4000) % 2 == 0 ? 0.3f * std::sin(0.01f * i) : 0.0f;
    for (auto _ : state) {
        auto segments = ostrelline::ParaformerTimestamps::decodeWithTimestamps(*array, 128, alphas, audio, vocabulary);
        benchmark::DoNotOptimize(segments.data());
    }
}
BENCHMARK(BM_TokenTimes_128Tokens_30s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
