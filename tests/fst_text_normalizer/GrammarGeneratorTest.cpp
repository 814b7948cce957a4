// The grammar generator's refusal of grammars the engine cannot read exactly:
// a cycle of arcs that read no input (the engine relaxes a composition once,
// in depth-first order, which needs it acyclic).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/fst_text_normalizer/TestGrammar.hpp"

namespace fst_text_normalizer {
namespace {

using testing::TestFst;

struct GeneratorVerdict {
    int status;
    std::string output;
};

GeneratorVerdict generatorCheck(const TestFst& grammar, const std::string& name) {
    const auto path = std::filesystem::temp_directory_path() / ("grammar-check-" + name + ".fst");
    const auto bytes = grammar.binary();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const std::string command = std::string("'") + FST_GRAMMAR_GENERATOR + "' --check '" + path.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    const int status = pclose(pipe.release());
    std::filesystem::remove(path);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(GrammarGenerator, RefusesACycleOfArcsThatReadNoInput) {
    struct Case {
        const char* name;
        void (*plant)(TestFst&, std::int32_t start, std::int32_t end);
        bool refused;
    };
    const Case cases[] = {
        // Reading arcs may loop: the composition still advances through the text.
        {"reading-loop", [](TestFst& f, std::int32_t s, std::int32_t) { f.arc(s, 'a', 'a', 0, s); }, false},
        // An input-epsilon arc that leads on, without returning.
        {"epsilon-chain", [](TestFst& f, std::int32_t s, std::int32_t e) { f.arc(s, 0, 'z', 1, e); }, false},
        {"epsilon-self-loop", [](TestFst& f, std::int32_t s, std::int32_t) { f.arc(s, 0, 'z', 1, s); }, true},
        // Two states writing in turn, reading nothing, one of them a dead end otherwise.
        {"epsilon-two-cycle",
         [](TestFst& f, std::int32_t s, std::int32_t) {
             const auto other = f.addState();
             f.arc(s, 0, 'y', 0, other);
             f.arc(other, 0, 0, 0, s);
         },
         true},
        // A cycle that mixes a reading arc with epsilons is fine.
        {"mixed-cycle",
         [](TestFst& f, std::int32_t s, std::int32_t) {
             const auto other = f.addState();
             f.arc(s, 0, 'y', 0, other);
             f.arc(other, 'b', 0, 0, s);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFst f;
        f.start = f.addState();
        const auto end = f.path(f.start, "x", "X");
        c.plant(f, f.start, end);
        const auto result = generatorCheck(f, c.name);
        EXPECT_EQ(result.status, c.refused ? 1 : 0) << result.output;
        EXPECT_EQ(result.output.find("cycle") != std::string::npos, c.refused) << result.output;
    }
}

}  // namespace
}  // namespace fst_text_normalizer
