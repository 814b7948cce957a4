// Ten minutes of audio through the long-audio chunk processor with 1, 2
// and 4 workers, on the written v3 model set of the tests (run through the
// model runtime): the figures show how chunk decoding scales with the pool.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "tests/Ostrelline/ASR/TDT/TdtTestModels.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

using namespace ostrelline;

constexpr int kFrames = 600 * 16000 / 1280;  // ten minutes

void BM_TranscribeTenMinutes(benchmark::State& state) {
    velmora::testsupport::TemporaryDirectory directory;
    const auto folder = testing::tdt::writeV3ModelFolder(directory.path() / "parakeet-tdt-0.6b-v3");
    ModelHub::setOfflineMode(true);
    const AsrModels models = AsrModels::load(folder);
    ModelHub::setOfflineMode(false);

    ASRConfig config = ASRConfig::defaults();
    config.parallelChunkConcurrency = state.range(0);
    AsrManager engine(config, models);
    const std::vector<float> samples = testing::tdt::eventAudio(testing::tdt::sentenceEvents(kFrames));
    std::size_t words = 0;
    for (auto _ : state) {
        TdtDecoderState decoderState(engine.decoderLayerCount());
        const ASRResult result = engine.transcribe(samples, decoderState);
        words = result.tokenTimings->size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["tokens"] = static_cast<double>(words);
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranscribeTenMinutes)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
