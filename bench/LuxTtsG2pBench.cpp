// The LuxTTS English front end over the data the build makes: the one-time
// load of the default G2P (read, inflate and parse the lexicon, read the
// auxiliary tables), and phonemizing a paragraph of plain English (normaliser
// included). One thread. Counters: the lexicon's rows, and phonemes (Unicode
// scalars of the output) per second.

#include <benchmark/benchmark.h>

#include <string>

#include "Ostrelline/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "platform/foundation/Text.hpp"

namespace {

const std::string paragraph =
    "The old lighthouse stood at the edge of the cliff for more than 150 years. Every night, the keeper climbed "
    "its 214 steps to light the lamp, and every morning he wrote the weather in a record book. In 1987 the light "
    "was automated, and the keeper's house became a small museum. Visitors can read his notes, see the brass "
    "instruments he used, and look out over the sea, where the wind still tears at the waves. Don't miss the "
    "view at sunset: it's worth the climb!";

void BM_LuxTtsG2pLoad(benchmark::State& state) {
    std::size_t rows = 0;
    for (auto _ : state) {
        const ostrelline::LuxTtsG2p g2p;
        rows = g2p.entries().size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LuxTtsG2pLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LuxTtsG2pParagraph(benchmark::State& state) {
    const ostrelline::LuxTtsG2p g2p;
    std::size_t phonemes = 0;
    for (auto _ : state) {
        const std::string out = g2p.phonemize(paragraph);
        phonemes += platform::text::scalarCount(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["phonemes_per_second"] = benchmark::Counter(static_cast<double>(phonemes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LuxTtsG2pParagraph)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
