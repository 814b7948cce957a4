// The C interface: argument checks, the built-in grammars, ownership of the
// returned strings, concurrent calls, and what a shared build exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fst_text_normalizer/EmbeddedGrammars.hpp"
#include "fst_text_normalizer/Engine.hpp"
#include "fst_text_normalizer/Grammar.hpp"
#include "fst_text_normalizer/Languages.hpp"
#include "fst_text_normalizer/fst_text_normalizer.h"

namespace {

// Strings from nemo_tn_fst go back through nemo_free_string rather than free or delete. unique_ptr
// skips the deleter for a null result.
struct Freed {
    void operator()(char* s) const { nemo_free_string(s); }
};
using Owned = std::unique_ptr<char, Freed>;

Owned normalize(const char* text, const char* lang) { return Owned(nemo_tn_fst(text, lang)); }

// The order matters: tests use the position in this array to find expected results and to give
// each racing thread its first language.
const char* const languages[] = {"en", "zh", "ja", "fr", "es", "de", "hi"};

TEST(NemoTnFst, BadArgumentsGiveNull) {
    EXPECT_EQ(nemo_tn_fst(nullptr, "en"), nullptr);
    EXPECT_EQ(nemo_tn_fst("text", nullptr), nullptr);
    // A code must match exactly: other case, a region suffix, or a shorter or longer code is
    // refused.
    for (const char* code : {"EN", "En", "eng", "en-US", "en_GB", "", "xx", "e"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(nemo_tn_fst("text", code), nullptr);
    }
    // Text that is not well-formed UTF-8 is refused in either argument.
    for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_EQ(nemo_tn_fst(bad, "en"), nullptr);
        EXPECT_EQ(nemo_tn_fst("text", bad), nullptr);
    }
    // Freeing null must be harmless; there is nothing to compare, the call just has to return.
    nemo_free_string(nullptr);
}

TEST(NemoTnFst, EverySupportedLanguageAnswers) {
    for (const char* code : languages) {
        SCOPED_TRACE(code);
        const auto empty = normalize("", code);
        // Null means the call was refused, so this stops the test before the content is compared.
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty.get(), "");
        const auto word = normalize("word", code);
        ASSERT_NE(word, nullptr);
        EXPECT_STREQ(word.get(), "word");
    }
}

TEST(EmbeddedGrammars, AllSixteenLoad) {
    std::set<std::string> names;
    for (const auto& grammar : fst_text_normalizer::embeddedGrammars()) {
        SCOPED_TRACE(std::string(grammar.memberName));
        names.insert(std::string(grammar.memberName));
        const auto loaded = fst_text_normalizer::parseGrammar(grammar.bytes);
        EXPECT_GE(loaded.start(), 0);
        EXPECT_GT(loaded.stateCount(), 0u);
    }
    // Seven languages with two grammars each, plus two postprocess grammars, make sixteen.
    // Comparing whole sets reports a missing name as well as an extra one.
    std::set<std::string> expected;
    for (const char* code : languages) {
        expected.insert(std::string(code) + "_classify.fst");
        expected.insert(std::string(code) + "_verbalize.fst");
    }
    expected.insert("en_postprocess.fst");
    expected.insert("hi_postprocess.fst");
    EXPECT_EQ(names, expected);
}

TEST(NemoTnFst, ConcurrentCallsAgree) {
    const std::vector<std::string> texts = {"On Jan 5, 2024 at 7:30 pm I paid $3.50 for 2 km.", "plain words",
                                            "12 345", "  spaced  "};
    std::vector<std::vector<std::string>> expected;
    for (const char* code : languages) {
        std::vector<std::string> row;
        // Computed on one thread before the others start, so the threads below repeat calls that
        // have already been made once. raceFirstCalls() covers the first calls.
        for (const auto& t : texts) row.emplace_back(normalize(t.c_str(), code).get());
        expected.push_back(row);
    }
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed; the counters are read only after the joins.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t l = 0; l < std::size(languages); ++l) {
                    for (std::size_t i = 0; i < texts.size(); ++i) {
                        const auto r = normalize(texts[i].c_str(), languages[l]);
                        // Counted rather than asserted, which leaves the checks to the main
                        // thread.
                        if (!r || expected[l][i] != r.get()) ++mismatches[static_cast<std::size_t>(t)];
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto m : mismatches) EXPECT_EQ(m, 0);
}

// Threads released together make their first calls, each starting with a
// different language, so that several threads race to load every language's
// grammars; each must get what the same calls give one after another once
// everything is loaded. Returns the number of calls that differ.
int raceFirstCalls() {
    const std::vector<std::string> texts = {"On Jan 5, 2024 at 7:30 pm I paid $3.50 for 2 km.", "12 345", "3-4 hrs",
                                            "plain words"};
    constexpr int threadCount = 16;
    const std::size_t languageCount = std::size(languages);
    // Rotates the language list by the thread number: thread 2 starts with "ja", and thread 7 is
    // back at "en". With 16 threads and 7 languages, each language is the first for two or three
    // threads.
    auto codeOf = [&](int thread, std::size_t k) {
        return languages[(k + static_cast<std::size_t>(thread)) % languageCount];
    };
    // Sized before the threads start, so each one appends to its own inner vector and the outer
    // one never moves.
    std::vector<std::vector<std::string>> seen(threadCount);
    std::latch start(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            // Holds each thread until all have arrived, so that the first calls overlap as much as
            // possible.
            start.arrive_and_wait();
            for (std::size_t k = 0; k < languageCount; ++k) {
                for (const auto& text : texts) {
                    const auto r = normalize(text.c_str(), codeOf(t, k));
                    // A null result still takes a slot; otherwise later results would be compared
                    // with the wrong call.
                    seen[static_cast<std::size_t>(t)].emplace_back(r ? r.get() : "(null)");
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    int mismatches = 0;
    for (int t = 0; t < threadCount; ++t) {
        // Runs through the results in the order the thread stored them: language k and text i are
        // at k * 4 + i.
        std::size_t at = 0;
        for (std::size_t k = 0; k < languageCount; ++k) {
            for (const auto& text : texts) {
                const auto r = normalize(text.c_str(), codeOf(t, k));
                if (!r || seen[static_cast<std::size_t>(t)][at] != r.get()) ++mismatches;
                ++at;
            }
        }
    }
    return mismatches;
}

// In a process of its own, so that no grammar is loaded before the race.
TEST(NemoTnFstDeathTest, RacingFirstCallsGetTheSequentialResults) {
    // The child is a new run of the binary that executes just this test, so grammars loaded by
    // earlier tests are not in its memory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int mismatches = raceFirstCalls();
            std::fprintf(stderr, "mismatches: %d\n", mismatches);
            std::_Exit(mismatches == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "mismatches: 0");
}

TEST(GrammarHolder, RacingFirstReadersShareOneLoad) {
    // A holder of its own, so the threads below are its first readers.
    fst_text_normalizer::GrammarHolder holder("en_verbalize.fst");
    constexpr int threadCount = 8;
    std::vector<const fst_text_normalizer::Grammar*> got(threadCount, nullptr);
    std::latch start(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[static_cast<std::size_t>(t)] = &holder.get();
        });
    }
    for (auto& thread : threads) thread.join();
    // Equal addresses show that every thread got the same Grammar object, not merely an equal one.
    for (const auto* g : got) EXPECT_EQ(g, got.front());
    EXPECT_EQ(&holder.get(), got.front());
    EXPECT_GT(got.front()->stateCount(), 0u);
}

TEST(SharedBuild, ExportsOnlyTheTwoFunctions) {
    // Error output is merged in, so a failing nm yields unexpected entries and the comparison
    // fails.
    const std::string command = std::string("nm -D --defined-only ") + FST_TEXT_NORMALIZER_SHARED + " 2>&1";
    // pclose as the deleter closes the pipe on each way out of the test.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> symbols;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::string entry(line);
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
        // The symbol name is the last field of an nm line. A line without a space is kept whole,
        // so it cannot vanish from the comparison.
        const auto space = entry.rfind(' ');
        symbols.insert(space == std::string::npos ? entry : entry.substr(space + 1));
    }
    EXPECT_EQ(symbols, (std::set<std::string>{"nemo_free_string", "nemo_tn_fst"}));
}

}  // namespace
