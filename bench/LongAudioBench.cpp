// Ten minutes of audio through the long-audio chunk processor with 1, 2
// and 4 workers. The models are the scripted position models of the tests;
// each front-end call spends a fixed amount of CPU time in place of a real
// encoder, so the figures show how well chunk decoding scales.
#include <benchmark/benchmark.h>

#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "tests/Ostrelline/ASR/TDT/FramePositionModels.hpp"

namespace {

using namespace ostrelline;

constexpr int kFrames = 600 * 16000 / 1280;  // ten minutes

void BM_TranscribeTenMinutes(benchmark::State& state) {
    testing::PositionModelSet set(kFrames);
    set.frontEnd->computeFor = std::chrono::milliseconds(40);
    ASRConfig config = ASRConfig::defaults();
    config.parallelChunkConcurrency = state.range(0);
    config.seamGapRepair = false;
    AsrManager engine(config, set.models());
    const std::vector<float> samples = testing::positionRecording(kFrames);
    for (auto _ : state) {
        TdtDecoderState decoderState(2);
        benchmark::DoNotOptimize(engine.transcribe(samples, decoderState));
    }
    state.counters["chunks"] = static_cast<double>(set.frontEnd->callsSnapshot().size()) /
                               static_cast<double>(state.iterations());
}
BENCHMARK(BM_TranscribeTenMinutes)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
