// The speaker stitcher against its examples and a brute-force reference of the same visiting order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "Ostrelline/EndToEndDiarization/SortformerSpeakerStitcher.hpp"

using namespace ostrelline;
using Labels = std::vector<std::int64_t>;

namespace {

// The identity mapping is also the expected answer whenever the stitcher has nothing usable to
// compare; for n = 0 it is empty.
Labels identity(std::int64_t n) {
    Labels v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

/// Every permutation in the visiting order, by the swap recursion written out again.
void visit(Labels& p, std::size_t k, std::vector<Labels>& out) {
    if (k == p.size()) {
        out.push_back(p);
        return;
    }
    // Positions before k are fixed. Since m = 0 swaps an element with itself, the identity is
    // visited first. For three columns the order is 012, 021, 102, 120, 210, 201, which is not
    // lexicographic at the end and decides who wins a tie.
    for (std::size_t m = 0; m + k < p.size(); ++m) {
        std::swap(p[k], p[k + m]);
        visit(p, k + 1, out);
        // Undoing the swap gives the next m the same starting arrangement; without it the visiting
        // order would change.
        std::swap(p[k], p[k + m]);
    }
}

/// The reference: score each permutation straight from the arrays (double sums), first best wins, then invert.
Labels reference(const std::vector<float>& g, const std::vector<float>& w, std::int64_t frames, std::int64_t n) {
    Labels start = identity(n);
    std::vector<Labels> all;
    visit(start, 0, all);
    const auto N = static_cast<std::size_t>(n);
    std::vector<float> score(N * N, 0.0f);
    for (std::size_t t = 0; t < static_cast<std::size_t>(frames); ++t) {
        for (std::size_t i = 0; i < N; ++i) {
            if (g[t * N + i] == 0.0f) continue;
            for (std::size_t j = 0; j < N; ++j) score[i * N + j] = g[t * N + i] * w[t * N + j] + score[i * N + j];
        }
    }
    Labels best = identity(n);
    // Any ordinary sum beats this start value. A NaN sum never compares greater, so the identity
    // stays.
    float bestScore = -std::numeric_limits<float>::max();
    for (const auto& p : all) {
        float s = 0;
        for (std::size_t i = 0; i < N; ++i) s += score[i * N + static_cast<std::size_t>(p[i])];
        // The comparison is strict, so a later permutation with an equal score does not replace an
        // earlier one.
        if (s > bestScore) {
            bestScore = s;
            best = p;
        }
    }
    Labels inverse(N);
    // best maps a global column to its window column, while callers want the global column for
    // each window column. For example, best {1, 2, 0} becomes {2, 0, 1}.
    for (std::size_t i = 0; i < N; ++i) inverse[static_cast<std::size_t>(best[i])] = static_cast<std::int64_t>(i);
    return inverse;
}

}  // namespace

TEST(SortformerSpeakerStitcher, Examples) {
    // Four global columns active in disjoint frames; the window swaps columns 0 and 2.
    std::vector<float> global(4 * 4, 0.0f), window(4 * 4, 0.0f);
    const float level[4] = {0.9f, 0.7f, 0.8f, 0.6f};
    for (int t = 0; t < 4; ++t) global[static_cast<std::size_t>(t * 4 + t)] = level[t];
    const int swapped[4] = {2, 1, 0, 3};
    // The right pairing scores 0.81 + 0.49 + 0.64 + 0.36 = 2.30. This swap is its own inverse, so
    // only the random trials can reveal a mapping returned in the wrong direction.
    for (int t = 0; t < 4; ++t) window[static_cast<std::size_t>(t * 4 + swapped[t])] = level[t];
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 4, 4), (Labels{2, 1, 0, 3}));
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, global, 4, 4), identity(4));

    const std::vector<float> zeros(16, 0.0f), nans(16, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(zeros, window, 4, 4), identity(4)) << "all scores 0: first visited";
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(nans, nans, 4, 4), identity(4));
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 5, 4), identity(4)) << "too few values";
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 0, 4), identity(4));
    // Frames times columns would overflow 64 bits here, so the size check has to cope with that
    // and still fall back to the identity.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, std::numeric_limits<std::int64_t>::max(), 4),
              identity(4));
    EXPECT_TRUE(SortformerSpeakerStitcher::alignment(global, window, 4, 0).empty());
    // Ties: two window columns equally good for global column 0 go to the first visited (window column 0).
    EXPECT_EQ(SortformerSpeakerStitcher::alignment({1, 0}, {1, 1}, 1, 2), (Labels{0, 1}));
}

TEST(SortformerSpeakerStitcher, MatchesTheBruteForceReference) {
    // A fixed seed makes every run use the same data.
    std::uint64_t state = 11;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 24 bits divided by 2^24 give a float in [0, 1) without rounding.
        return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
    };
    for (std::int64_t n = 1; n <= 5; ++n) {
        for (int trial = 0; trial < 40; ++trial) {
            const std::int64_t frames = 1 + trial % 6;
            std::vector<float> g(static_cast<std::size_t>(frames * n)), w(g.size());
            // Every fifth trial rounds to 0, 0.5 or 1, so 0.3 becomes 0.5 and anything below 0.25
            // becomes 0.
            for (auto& v : g) v = trial % 5 == 0 ? std::round(next() * 2) / 2 : next();  // some ties and zeros
            for (auto& v : w) v = trial % 5 == 0 ? std::round(next() * 2) / 2 : next();
            const auto got = SortformerSpeakerStitcher::alignment(g, w, frames, n);
            EXPECT_EQ(got, reference(g, w, frames, n)) << "n=" << n << " trial=" << trial;
            // Checked apart from the reference: each column must appear exactly once in the
            // result.
            Labels sorted = got;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, identity(n));
        }
    }
}
