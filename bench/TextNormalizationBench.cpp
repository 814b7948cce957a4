// The English grammar normaliser on 10,000 news-style sentences written from
// templates, each with at least one number, date, time or amount; one thread.
// Counters: sentences per second, and the memory of the loaded English
// grammars (classify, verbalize, post-process).

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "fst_text_normalizer/EmbeddedGrammars.hpp"
#include "fst_text_normalizer/Grammar.hpp"
#include "fst_text_normalizer/fst_text_normalizer.h"

namespace {

std::vector<std::string> newsCorpus() {
    const char* const templates[] = {
        "Shares of the company rose {pct} on {date} after profits of {money} were reported.",
        "The council met at {time} and approved a budget of {money} for {year}.",
        "Police said {n} people were hurt when a bus crashed {dist} outside the city on {date}.",
        "The {ord} annual festival opens on {date} and runs until {time} every night.",
        "Temperatures reached {temp} in the capital, the highest since {year}.",
        "Call {phone} before {time} to claim the {money} refund.",
        "The rocket carried {weight} of cargo and reached orbit {n} minutes after launch.",
        "Inflation slowed to {pct} in {year}, down from {dec} a year earlier.",
    };
    const char* const months[] = {"Jan", "Feb", "March", "April", "May", "June", "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"};
    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<std::string> corpus;
    for (int i = 0; i < 10000; ++i) {
        std::string s = templates[i % 8];
        auto put = [&](const std::string& key, const std::string& value) {
            const auto at = s.find(key);
            if (at != std::string::npos) s.replace(at, key.size(), value);
        };
        put("{pct}", std::to_string(pick(1, 99)) + "%");
        put("{date}", std::string(months[pick(0, 11)]) + " " + std::to_string(pick(1, 28)) + ", " +
                          std::to_string(pick(1990, 2030)));
        put("{money}", "$" + std::to_string(pick(1, 999)) + "." + std::to_string(pick(10, 99)));
        put("{time}", std::to_string(pick(1, 12)) + ":" + std::to_string(pick(10, 59)) + (pick(0, 1) ? " pm" : " am"));
        put("{year}", std::to_string(pick(1950, 2030)));
        put("{n}", std::to_string(pick(2, 5000)));
        put("{dist}", std::to_string(pick(2, 80)) + " km");
        put("{ord}", std::to_string(pick(4, 20)) + "th");
        put("{temp}", std::to_string(pick(20, 45)) + "\xC2\xB0" "C");
        put("{phone}", "(" + std::to_string(pick(200, 999)) + ") " + std::to_string(pick(200, 999)) + "-" +
                           std::to_string(pick(1000, 9999)));
        put("{weight}", std::to_string(pick(2, 900)) + " kg");
        put("{dec}", std::to_string(pick(1, 9)) + "." + std::to_string(pick(1, 9)) + "%");
        corpus.push_back(s);
    }
    return corpus;
}

void BM_EnglishNewsSentences(benchmark::State& state) {
    const auto corpus = newsCorpus();
    nemo_free_string(nemo_tn_fst("warm up 1", "en"));
    for (auto _ : state) {
        for (const auto& sentence : corpus) {
            char* spoken = nemo_tn_fst(sentence.c_str(), "en");
            benchmark::DoNotOptimize(spoken);
            nemo_free_string(spoken);
        }
    }
    state.counters["sentences_per_s"] =
        benchmark::Counter(static_cast<double>(corpus.size()), benchmark::Counter::kIsIterationInvariantRate);
    std::size_t bytes = 0;
    for (const char* name : {"en_classify.fst", "en_verbalize.fst", "en_postprocess.fst"}) {
        bytes += fst_text_normalizer::parseGrammar(fst_text_normalizer::embeddedGrammar(name)).memoryBytes();
    }
    state.counters["grammar_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_EnglishNewsSentences)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
