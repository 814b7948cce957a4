// The English word-class tagger of the inverse normaliser bridge on 2,000
// dictation-style sentences written from templates (symbol names as words
// and as signs, numbers, ordinals); one thread, the lexicon loaded before
// timing. Counter: words (tokens) per second. Needs liblingua-en-tagger-perl.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Ostrelline/TextFrontEnd/LexicalClassTagger.hpp"

namespace {

// Times how fast the shared English tagger labels words. A generator fills sentence templates from
// small word lists into a corpus, and the benchmark tags that corpus sentence by sentence,
// counting the tokens returned. The tagger is checked for its lexicon before the corpus is built,
// and both steps come before the timed loop.
std::vector<std::string> dictation() {
    const char* const templates[] = {
        "I think we should dash home before dinner and then send the dot file to {name}",
        "the budget rose {n} percent in the {ord} quarter so we will slash the travel costs",
        "open the page at {name} dot com and put a colon after the heading please",
        "she said that {n} dot {n} is close enough but the pipe in the kitchen is still broken",
        "add a dash of salt then stir for {n} minutes and serve it with the rest of the meal",
        "the period ended early because the players were tired and the crowd went home",
        "call me at {n} dash {n} after the meeting on the {ord} of next month",
        "cats plus dogs make a busy house and the plus side is that nobody is ever lonely",
    };
    const char* const names[] = {"example", "Anna", "the office", "our team", "Mark"};
    const char* const ordinals[] = {"first", "second", "third", "twenty-first", "fifth"};
    const char* const numbers[] = {"five", "twenty", "three", "forty two", "12"};
    // The fixed seed gives the same corpus on each run with the same standard library, so timings
    // can be compared.
    std::mt19937 rng(11);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    std::vector<std::string> corpus;
    for (int i = 0; i < 2000; ++i) {
        // The templates take turns, so each of the eight appears 250 times in the 2,000 sentences.
        std::string s = templates[i % 8];
        // The pairs hold plain pointers, so the list lengths are lost here: `pick(5)` below relies
        // on all three lists having five entries.
        for (const auto& [key, values] : {std::pair{"{name}", names}, std::pair{"{ord}", ordinals},
                                          std::pair{"{n}", numbers}}) {
            // The search starts again from the front after a replacement, so "{n} dot {n}" gets
            // two separate draws. It ends because no list entry contains a placeholder.
            for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) {
                s.replace(at, std::string(key).size(), values[pick(5)]);
            }
        }
        corpus.push_back(std::move(s));
    }
    return corpus;
}

void BM_TagDictation(benchmark::State& state) {
    const auto tagger = ostrelline::EnglishWordClassTagger::shared();
    // Without the lexicon the benchmark reports an error and returns before the timed loop.
    if (!tagger->isAvailable()) {
        state.SkipWithError("the lexicon of liblingua-en-tagger-perl is not installed");
        return;
    }
    const std::vector<std::string> corpus = dictation();
    // The count runs on over all iterations, matching the total elapsed time by which the rate
    // counter divides it.
    std::size_t words = 0;
    for (auto _ : state) {
        for (const std::string& sentence : corpus) {
            const auto tagged = tagger->tagWords(sentence);
            words += tagged.size();
            benchmark::DoNotOptimize(tagged.data());
        }
    }
    state.counters["words_per_second"] = benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TagDictation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
