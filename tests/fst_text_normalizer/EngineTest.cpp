// The grammar engine on grammars the tests write: reading the file format,
// the cheapest path, ties, empty and epsilon-only outputs, UTF-8 repair.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fst_text_normalizer/Engine.hpp"
#include "fst_text_normalizer/Grammar.hpp"
#include "tests/fst_text_normalizer/TestGrammar.hpp"

namespace fst_text_normalizer {
namespace {

using testing::TestFst;

Grammar load(const TestFst& f, int version = 2) { return parseGrammar(f.gzip(version)); }

TEST(GrammarEngine, CheapestPathOfAVersion3FileWithUnsortedNegativeAndEpsilonArcs) {
    // "ab" has three readings: "X" at cost 2, "Y" at -1 (negative arcs), and
    // "Z" through epsilon arcs at 0.5. Arcs are written in descending label order.
    TestFst f;
    f.start = f.addState();
    const auto a1 = f.addState(), a2 = f.addState(), a3 = f.addState(), eps = f.addState();
    const auto end = f.addState(0);
    f.arc(f.start, 0, 0, 0.5, eps);  // epsilon arc
    f.arc(eps, 'a', 'Z', 0, a3);
    f.arc(a3, 'b', 0, 0, end);
    f.arc(f.start, 'a', 'Y', -3, a2);
    f.arc(a2, 'b', 0, 2, end);
    f.arc(f.start, 'a', 'X', 1, a1);
    f.arc(a1, 'b', 0, 1, end);
    const auto grammar = load(f, 3);
    EXPECT_EQ(engine::apply(grammar, "ab"), "Y");
    EXPECT_EQ(engine::apply(grammar, "a"), std::nullopt);
    EXPECT_EQ(engine::apply(grammar, "abc"), std::nullopt);
}

TEST(GrammarEngine, EmptyTextIsTheStartStateAlone) {
    TestFst f;
    f.start = f.addState();
    f.path(f.start, "", "");  // the start is final, nothing written
    const auto silent = load(f);
    EXPECT_EQ(engine::apply(silent, ""), std::nullopt);

    TestFst g;
    g.start = g.addState();
    const auto out = g.addState(0);
    g.arc(g.start, 0, 'e', 0, out);
    EXPECT_EQ(engine::apply(load(g), ""), "e");
}

TEST(GrammarEngine, BytesReadOnlyAfterArcsThatReadNothing) {
    // The next byte is read two arcs that read nothing on, through a state
    // with one way on and through one with two: neither is trimmed, with or
    // without a cycle of such arcs.
    for (const bool cycle : {false, true}) {
        SCOPED_TRACE(cycle ? "cycle" : "no cycle");
        TestFst f;
        f.start = f.addState();
        const auto one = f.addState(), two = f.addState(), other = f.addState(), end = f.addState(0);
        f.arc(f.start, 0, 'x', 0, one);
        f.arc(one, 0, 'y', 0, two);
        f.arc(one, 0, 'w', 1, other);
        f.arc(two, 'a', 'z', 0, end);
        f.arc(other, 'b', 'v', 0, end);
        if (cycle) f.arc(other, 0, 0, 1, f.start);
        const auto grammar = load(f);
        EXPECT_EQ(engine::apply(grammar, "a"), "xyz");
        EXPECT_EQ(engine::apply(grammar, "b"), "xwv");
        EXPECT_EQ(engine::apply(grammar, "c"), std::nullopt);
    }
}

TEST(GrammarEngine, EpsilonOnlyOutputIsNone) {
    const auto grammar = load(TestFst::pairs({{"abc", ""}, {"abd", "x"}}));
    EXPECT_EQ(engine::apply(grammar, "abc"), std::nullopt);
    EXPECT_EQ(engine::apply(grammar, "abd"), "x");
}

TEST(GrammarEngine, EqualCostTiesGoToTheFirstDiscoveredPath) {
    // Two final states reached at the same cost: the lower-numbered (first
    // discovered, in arc order) wins; the same when two paths meet in one state.
    const auto finals = load(TestFst::pairs({{"a", "first"}, {"a", "second"}}));
    EXPECT_EQ(engine::apply(finals, "a"), "first");

    TestFst f;
    f.start = f.addState();
    const auto left = f.addState(), right = f.addState(), end = f.addState(0);
    f.arc(f.start, 'a', 'L', 1, left);
    f.arc(f.start, 'a', 'R', 1, right);
    f.arc(left, 'b', 0, 1, end);
    f.arc(right, 'b', 0, 1, end);
    EXPECT_EQ(engine::apply(load(f), "ab"), "L");
}

// Small random grammars with many equal costs, arcs that read nothing
// included (acyclic, so the engine searches by position): on every text the
// engine gives what the whole lattice gives, ties and dead ends alike.
TEST(GrammarEngine, TheSearchByPositionGivesTheLatticesResult) {
    std::mt19937 random(20261217);
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const float weights[] = {0, 0, 1, 0.5f, -0.5f, 2, 0.25f, 3.75f};
    const int outputs[] = {0, 0, 'x', 'y', 'z'};
    std::vector<std::string> texts = {""};
    for (std::size_t i = 0; texts.size() < 63; ++i) {
        for (const char c : {'a', 'b'}) texts.push_back(texts[i] + c);
    }
    for (int g = 0; g < 400; ++g) {
        TestFst f;
        const int states = 2 + below(9);
        for (int s = 0; s < states; ++s) f.addState(below(3) == 0 ? weights[below(8)] : TestFst::none);
        f.start = 0;
        for (int s = 0; s < states; ++s) {
            for (int k = below(5); k > 0; --k) {
                // Arcs that read nothing lead to higher states only.
                const bool epsilon = s + 1 < states && below(3) == 0;
                const int to = epsilon ? s + 1 + below(states - s - 1) : below(states);
                f.arc(s, epsilon ? 0 : "ab"[below(2)], outputs[below(5)], weights[below(8)], to);
            }
        }
        // Runs of output after one byte, through states with one way in and one way on.
        for (int k = below(4); k > 0; --k) {
            const std::string written(1, "ab"[below(2)]);
            const auto end = f.path(below(states), written, written + "xyz" + std::string(1, "xyz"[below(3)]),
                                    weights[below(8)], below(2) ? weights[below(8)] : TestFst::none);
            f.arc(end, "ab"[below(2)], outputs[below(5)], weights[below(8)], below(states));
        }
        const auto grammar = load(f);
        for (const auto& text : texts) {
            ASSERT_EQ(engine::apply(grammar, text), engine::applyOverLattice(grammar, text))
                << "grammar " << g << ", text \"" << text << "\"";
        }
    }
}

// Equal costs meeting where the search's order and the lattice's differ:
// each grammar under every numbering of its states (the numbering decides
// which state the search expands first), ties that write the same output
// either way and ties that do not, in a node on the path, before it, and
// between two final states.
TEST(GrammarEngine, TiesAreTheLatticesUnderEveryNumberingOfTheStates) {
    struct Arc {
        int from, ilabel, olabel, to;
    };
    struct Case {
        const char* name;
        int states;
        std::vector<Arc> arcs;
        std::vector<int> finals;
        std::vector<const char*> texts;
    };
    const std::vector<Case> cases = {
        {"outputs differ, one arc before the end", 5,
         {{0, 'a', 'L', 1}, {0, 'a', 'R', 2}, {1, 'b', 0, 3}, {2, 'b', 0, 3}, {3, 'c', 'c', 4}}, {4}, {"abc"}},
        {"the same output, written at different arcs", 4,
         {{0, 'a', 'x', 1}, {0, 'a', 0, 2}, {1, 'b', 0, 3}, {2, 'b', 'x', 3}}, {3}, {"ab"}},
        {"outputs differ after arcs that read nothing", 5,
         {{0, 0, 'L', 1}, {0, 0, 'R', 2}, {1, 'a', 0, 3}, {2, 'a', 0, 3}, {3, 0, 'e', 4}}, {4}, {"a"}},
        {"a tie after a node reached two ways", 7,
         {{0, 'a', 'R', 2}, {0, 'a', 'L', 1}, {0, 'a', 0, 3}, {1, 'b', 0, 4}, {2, 'b', 0, 4}, {3, 'b', 'L', 5},
          {4, 'c', 0, 6}, {5, 'c', 0, 6}},
         {6}, {"abc"}},
        {"two final states, one reached two ways", 6,
         {{0, 'a', 0, 1}, {0, 'a', 0, 2}, {0, 'a', 0, 3}, {1, 'b', 'L', 4}, {2, 'b', 'R', 4}, {3, 'b', 'R', 5}},
         {4, 5}, {"ab"}},
        {"two final states, one reached two ways, the other first", 6,
         {{0, 'a', 0, 3}, {0, 'a', 0, 1}, {0, 'a', 0, 2}, {1, 'b', 'L', 4}, {2, 'b', 'R', 4}, {3, 'b', 'L', 5}},
         {4, 5}, {"ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> number(static_cast<std::size_t>(c.states));
        std::iota(number.begin(), number.end(), 0);
        do {
            TestFst f;
            for (int s = 0; s < c.states; ++s) f.addState();
            auto numbered = [&](int s) { return number[static_cast<std::size_t>(s)]; };
            f.start = numbered(0);
            for (const auto& a : c.arcs) f.arc(numbered(a.from), a.ilabel, a.olabel, 1, numbered(a.to));
            for (const auto s : c.finals) f.finals[static_cast<std::size_t>(numbered(s))] = 0;
            const auto grammar = load(f);
            for (const auto* text : c.texts) {
                ASSERT_EQ(engine::apply(grammar, text), engine::applyOverLattice(grammar, text)) << text;
            }
        } while (std::next_permutation(number.begin(), number.end()));
    }
}

// Two copies of one reader that meet again at every position and at the end:
// ties far from where the paths split, thousands of them, still read as the
// lattice reads them.
TEST(GrammarEngine, ALongTextWithTiesAtEveryPosition) {
    TestFst f;
    f.start = f.addState();
    const auto left = f.addState(), right = f.addState(), meet = f.addState(), aside = f.addState();
    const auto end = f.addState(0);
    for (const auto copy : {left, right}) {
        f.arc(f.start, 0, 0, 0, copy);
        f.arc(copy, 'a', 'x', 1, copy);
        f.arc(copy, 0, 0, 0, meet);
        f.arc(copy, 0, 0, 0, end);
    }
    f.arc(meet, 'a', 'y', 5, aside);
    const auto grammar = load(f);
    const std::string text(3000, 'a');
    const auto read = engine::apply(grammar, text);
    EXPECT_EQ(read, std::string(3000, 'x'));
    EXPECT_EQ(read, engine::applyOverLattice(grammar, text));
}

TEST(GrammarEngine, InvalidOutputBytesBecomeReplacementCharacters) {
    TestFst f;
    f.start = f.addState();
    const auto s1 = f.addState(), s2 = f.addState(), s3 = f.addState(0);
    f.arc(f.start, 'a', 'x', 0, s1);
    f.arc(s1, 0, 0xFF, 0, s2);   // never valid in UTF-8
    f.arc(s2, 0, 0xC3, 0, s3);   // a lead byte with no continuation
    EXPECT_EQ(engine::apply(load(f), "a"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
    // A label above 255 keeps only its low byte.
    TestFst g;
    g.start = g.addState();
    const auto e = g.addState(0);
    g.arc(g.start, 'a', 0x100 + 'q', 0, e);
    EXPECT_EQ(engine::apply(load(g), "a"), "q");
}

TEST(GrammarEngine, NoStartStateOrNoPathGivesNone) {
    TestFst f;
    f.addState(0);
    EXPECT_EQ(engine::apply(load(f), ""), std::nullopt);
    TestFst cycle;  // a negative cycle on epsilon arcs cannot hang the read-back
    cycle.start = cycle.addState();
    const auto loop = cycle.addState(0);
    cycle.arc(cycle.start, 'a', 'a', 0, loop);
    cycle.arc(loop, 0, 'b', -1, cycle.start);
    EXPECT_NO_FATAL_FAILURE(engine::apply(load(cycle), "a"));
}

TEST(GrammarFile, MalformedFilesAreTypedErrors) {
    TestFst good = TestFst::pairs({{"a", "b"}});
    const auto bytes = good.binary();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    auto mutate = [&](std::size_t offset, std::uint8_t value) {
        auto copy = bytes;
        copy[offset] = value;
        return copy;
    };
    std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 3);
    std::vector<Case> cases = {
        {"magic", mutate(0, 0)},
        {"type", good.binary(2, "const")},
        {"arc type", good.binary(2, "log")},
        {"version", good.binary(1)},
        {"truncated", truncated},
        {"empty", {}},
    };
    // A next state outside the file, and a state count far beyond its bytes.
    TestFst outside = good;
    outside.arcs[0][0].next = 99;
    cases.push_back({"next state", outside.binary()});
    auto huge = bytes;
    const std::int64_t many = std::int64_t{1} << 40;
    std::memcpy(huge.data() + 4 + 4 + 6 + 4 + 8 + 4 + 4 + 8 + 8, &many, sizeof many);
    cases.push_back({"state count", huge});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parseGrammarBinary(c.bytes);
            ADD_FAILURE() << "parsed";
        } catch (const GrammarError& error) {
            EXPECT_EQ(error.kind(), GrammarError::Kind::binary) << error.what();
        }
    }
    for (const auto& damaged : {std::vector<std::uint8_t>{0x1f, 0x8b, 8, 0}, std::vector<std::uint8_t>{1, 2, 3}}) {
        try {
            parseGrammar(damaged);
            ADD_FAILURE() << "decompressed";
        } catch (const GrammarError& error) {
            EXPECT_EQ(error.kind(), GrammarError::Kind::gzip);
        }
    }
    EXPECT_EQ(engine::apply(parseGrammar(good.gzip()), "a"), "b");
}

TEST(GrammarFileDeathTest, DamagedBundledGrammarsStopWithTheirMessages) {
    const std::vector<std::uint8_t> notGzip = {1, 2, 3, 4};
    EXPECT_DEATH(load_gz(notGzip), "bundled grammar is valid gzip");
    const auto notFst = TestFst::gzipBytes({1, 2, 3, 4});
    EXPECT_DEATH(load_gz(notFst), "bundled grammar is valid OpenFST binary");
}

}  // namespace
}  // namespace fst_text_normalizer
