// The English grammar normaliser on 10,000 news-style sentences written from
// templates, each with at least one number, date, time or amount; one thread.
// Counters: sentences per second, and the memory of the loaded English
// grammars (classify, verbalize, post-process). For Chinese, Japanese and
// Hindi: the time to load a language's grammars from their embedded members,
// and the time a sentence of a few numbers, dates, times and amounts takes.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fst_text_normalizer/EmbeddedGrammars.hpp"
#include "fst_text_normalizer/Grammar.hpp"
#include "fst_text_normalizer/fst_text_normalizer.h"

namespace {

// Cycles through the eight templates, so each one gives 1,250 of the 10,000 sentences. The
// generator is seeded with a constant, so repeated runs of one build time the same text.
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
        // Replaces the first match only, which is enough because no template above names a key
        // twice; a key the template lacks leaves the sentence as it was. The value is built before
        // the search, so every sentence draws from the generator for all keys, used or not.
        auto put = [&](const std::string& key, const std::string& value) {
            const auto at = s.find(key);
            if (at != std::string::npos) s.replace(at, key.size(), value);
        };
        put("{pct}", std::to_string(pick(1, 99)) + "%");
        // Days stop at 28 so that the date exists in whichever month is drawn.
        put("{date}", std::string(months[pick(0, 11)]) + " " + std::to_string(pick(1, 28)) + ", " +
                          std::to_string(pick(1990, 2030)));
        put("{money}", "$" + std::to_string(pick(1, 999)) + "." + std::to_string(pick(10, 99)));
        // Minutes start at 10 so that they have two digits without padding; the cents above do the
        // same.
        put("{time}", std::to_string(pick(1, 12)) + ":" + std::to_string(pick(10, 59)) + (pick(0, 1) ? " pm" : " am"));
        put("{year}", std::to_string(pick(1950, 2030)));
        put("{n}", std::to_string(pick(2, 5000)));
        put("{dist}", std::to_string(pick(2, 80)) + " km");
        // Every number from 4 to 20 takes "th"; a wider range would need "st", "nd" and "rd" as
        // well, as in 21st.
        put("{ord}", std::to_string(pick(4, 20)) + "th");
        // The degree sign is written as its two UTF-8 bytes. The literal is split before the C
        // because a hex escape takes every hex digit that follows, and C is one: joined, it would
        // read as \xB0C.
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
    // An untimed first call, so that loading the grammars on first use does not count towards the
    // sentences.
    nemo_free_string(nemo_tn_fst("warm up 1", "en"));
    for (auto _ : state) {
        for (const auto& sentence : corpus) {
            // The caller owns the returned string and must give it back through nemo_free_string;
            // that release is part of the measured time.
            char* spoken = nemo_tn_fst(sentence.c_str(), "en");
            benchmark::DoNotOptimize(spoken);
            nemo_free_string(spoken);
        }
    }
    // The value is the sentences of one iteration; the library multiplies it by the iteration
    // count before dividing by the time.
    state.counters["sentences_per_s"] =
        benchmark::Counter(static_cast<double>(corpus.size()), benchmark::Counter::kIsIterationInvariantRate);
    // Parses the three grammars afresh after the timed loop, purely to add up their sizes.
    std::size_t bytes = 0;
    for (const char* name : {"en_classify.fst", "en_verbalize.fst", "en_postprocess.fst"}) {
        bytes += fst_text_normalizer::parseGrammar(fst_text_normalizer::embeddedGrammar(name)).memoryBytes();
    }
    state.counters["grammar_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_EnglishNewsSentences)->Unit(benchmark::kMillisecond)->Iterations(3);

// Sentences of each language with numbers, dates, times, amounts and units,
// drawn from templates.
std::vector<std::string> languageCorpus(const std::string& lang) {
    std::vector<const char*> templates;
    if (lang == "zh") {
        templates = {"{y}年{m}月{d}日下午{h}:{mm}，公司宣布营收增长了{n}.{d}%，达到{n}亿元。",
                     "我们的队伍有{d}/{m}的人来自{n}个城市，平均每人花了${n}。",
                     "第{n}届比赛将于{m}月{d}日举行，气温约{d}℃，距离{n}km。",
                     "他买了{n}个苹果和{d}.{m}kg香蕉，一共{n}.{d}元。"};
    } else if (lang == "ja") {
        templates = {"{y}年{m}月{d}日午前{h}時{mm}分に、東京で{n}人が参加しました。",
                     "お問い合わせは090-{n}-{n}まで、受付は{h}:{mm}-{h}:{mm}です。",
                     "この荷物は{d}.{m}kgで、料金は¥{n}です。",
                     "第{n}回大会は{m}月{d}日〜{d}日に開かれ、{n}万人が来場した。"};
    } else {
        // Any language other than zh and ja gets the Hindi templates, so a new language needs its
        // own branch above.
        templates = {"{d}/{m}/{y} को सुबह {h}:{mm} बजे {n} लोग पहुँचे।",
                     "इस साल कीमत ₹{n} से बढ़कर ₹{n}.{mm} हो गई, यानी {d}% अधिक।",
                     "मेरा नंबर {n}{n}{n} है और पिन कोड {n}{n} है।",
                     "उसने {d}.{m} kg चावल और {n} लीटर दूध {y} में खरीदा।"};
    }
    std::mt19937 rng(11);
    auto pick = [&](int lo, int hi) { return std::to_string(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    std::vector<std::string> corpus;
    for (int i = 0; i < 200; ++i) {
        std::string s = templates[static_cast<std::size_t>(i) % templates.size()];
        for (const auto& [key, lo, hi] : std::vector<std::tuple<std::string, int, int>>{
                 {"{y}", 1990, 2030}, {"{m}", 1, 12}, {"{d}", 1, 28}, {"{h}", 1, 12}, {"{mm}", 10, 59}, {"{n}", 2, 9999}}) {
            // Fills every occurrence with its own draw, so a repeated {n} gives different numbers.
            // The loop ends because the inserted digits can never form a key again. The closing
            // brace is part of the key, so {m} does not match inside {mm}.
            for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), pick(lo, hi));
        }
        corpus.push_back(s);
    }
    return corpus;
}

// The benchmarks below take an index into this array as their argument, so its length must agree
// with both DenseRange(0, 2) registrations.
const char* const languages[] = {"zh", "ja", "hi"};

// Decompressing and reading a language's embedded grammars, as its first use does.
void BM_LoadGrammars(benchmark::State& state) {
    const std::string lang = languages[state.range(0)];
    std::vector<std::string> members;
    for (const auto& grammar : fst_text_normalizer::embeddedGrammars()) {
        // The underscore is part of the prefix compared: for zh, the first three characters must
        // be "zh_".
        if (grammar.memberName.substr(0, lang.size() + 1) == lang + "_") members.emplace_back(grammar.memberName);
    }
    std::size_t states = 0;
    for (auto _ : state) {
        // Reset on each pass so that the counter reports the states of one load, not the sum over
        // all five.
        states = 0;
        for (const auto& name : members) states += fst_text_normalizer::parseGrammar(fst_text_normalizer::embeddedGrammar(name)).stateCount();
    }
    state.SetLabel(lang);
    state.counters["states"] = static_cast<double>(states);
}
BENCHMARK(BM_LoadGrammars)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LanguageSentences(benchmark::State& state) {
    const std::string lang = languages[state.range(0)];
    const auto corpus = languageCorpus(lang);
    nemo_free_string(nemo_tn_fst("1", lang.c_str()));
    for (auto _ : state) {
        for (const auto& sentence : corpus) {
            char* spoken = nemo_tn_fst(sentence.c_str(), lang.c_str());
            benchmark::DoNotOptimize(spoken);
            nemo_free_string(spoken);
        }
    }
    // The label names the language, since the argument shows only its index. As an example of the
    // counter below, two passes over 200 sentences in 0.8 s give 0.2 * 2 / 0.8 = 0.5, inverted to
    // 2 ms a sentence.
    state.SetLabel(lang);
    // Sentences per millisecond, inverted: milliseconds a sentence.
    state.counters["ms_per_sentence"] = benchmark::Counter(static_cast<double>(corpus.size()) / 1000.0,
                                                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LanguageSentences)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
