/*
 * Checks the centroid linkage routine against hand-worked dendrograms, its status codes and two
 * plain implementations. In the comparing tests the points go through linkage(), which lays them
 * out flat, calls the routine and cuts its output into rows of two node numbers, a distance and a
 * cluster size. referenceLinkage() and PlainGenericLinkage compute the same rows with the same
 * fused arithmetic, so results are compared bit for bit rather than within a tolerance. Tests that
 * choose a kernel set FASTCLUSTER_ISA before they call linkage().
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fastcluster/fastcluster.h"
#include "tests/support/ScopedEnv.hpp"

namespace {

using Points = std::vector<std::vector<double>>;
using Rows = std::vector<std::vector<double>>;

// Row-major layout: component k of point i lands at i * dim + k, which holds only if all points
// have the same length.
std::vector<double> flatten(const Points& points) {
    std::vector<double> flat;
    for (const auto& p : points) flat.insert(flat.end(), p.begin(), p.end());
    return flat;
}

/// Runs the routine; returns the status and the rows it wrote.
int linkage(const Points& points, Rows& rows) {
    const std::size_t n = points.size();
    // With no points there is no row to take the dimension from, so 1 stands in.
    const std::size_t dim = n == 0 ? 1 : points[0].size();
    const std::vector<double> flat = flatten(points);
    // Each of the n - 1 merges takes four doubles, so three points need 8. The fill of -7.0 can be
    // no node number, distance or size, so a row left unwritten shows up in the comparison.
    std::vector<double> out(n < 2 ? 1 : 4 * (n - 1), -7.0);
    const double dummy = 0;
    // data() of an empty vector may be null, and a null x is refused with status 1 even for n 0,
    // hence the dummy.
    const int status = fastcluster_compute_centroid_linkage(flat.empty() ? &dummy : flat.data(), n, dim, out.data(),
                                                            n < 2 ? 0 : out.size());
    rows.clear();
    // Rows are cut out whatever the status was, so callers check the status before they look at
    // them.
    if (n >= 2) {
        for (std::size_t k = 0; k + 1 < n; ++k) rows.emplace_back(out.begin() + 4 * k, out.begin() + 4 * k + 4);
    }
    return status;
}

// fma rounds once per component, and the components are added in index order. Both matter: another
// order or a separate multiply could change the last bit and break the exact comparisons. For
// (0,0) and (3,4) the sum goes 9, then 25.
double squaredDistance(const std::vector<double>& p, const std::vector<double>& q) {
    double sum = 0;
    for (std::size_t k = 0; k < p.size(); ++k) {
        const double d = p[k] - q[k];
        sum = std::fma(d, d, sum);
    }
    return sum;
}

/// Centroid linkage the slow way: at every step merge the closest pair of
/// active clusters (the larger node number first in the centroid formula).
Rows referenceLinkage(const Points& points) {
    const std::size_t n = points.size();
    Points centre = points;
    std::vector<double> count(n, 1.0);
    std::vector<bool> active(n, true);
    Rows rows;
    // n points take n - 1 merges. Writing the bound as step + 1 < n keeps it right for n 0, where
    // n - 1 would wrap around.
    for (std::size_t step = 0; step + 1 < n; ++step) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t bestA = 0, bestB = 0;
        // Input points are nodes 0 to n - 1 and the merge of step s becomes node n + s, so the
        // range scanned grows by one with each step.
        for (std::size_t a = 0; a < centre.size(); ++a) {
            if (!active[a]) continue;
            for (std::size_t b = 0; b < a; ++b) {
                if (!active[b]) continue;
                const double d = squaredDistance(centre[a], centre[b]);
                // The strict comparison keeps the first pair found among equals: the lowest a,
                // then the lowest b. For points 0, 1, 2 the pair (1,0) is met before (2,1) and
                // stays.
                if (d < best) {
                    best = d;
                    bestA = a;
                    bestB = b;
                }
            }
        }
        active[bestA] = active[bestB] = false;
        // b is below a in the scan, so the smaller node number comes first in the row. Distances
        // stay squared until here; the root is taken only for output.
        rows.push_back({double(bestB), double(bestA), std::sqrt(best), count[bestA] + count[bestB]});
        std::vector<double> merged(points[0].size());
        const double ca = count[bestA], cb = count[bestB];
        for (std::size_t k = 0; k < merged.size(); ++k) {
            // The mean weighted by cluster size. The product for b is rounded before the fma while
            // the one for a is not, so exchanging a and b could change the last bit.
            merged[k] = std::fma(centre[bestA][k], ca, centre[bestB][k] * cb) / (ca + cb);
        }
        // The three vectors grow together so that one node number indexes them all.
        centre.push_back(merged);
        count.push_back(ca + cb);
        active.push_back(true);
    }
    return rows;
}

/// The routine's algorithm step by step, every candidate computed: each node
/// keeps its nearest active node below it (the lowest number among equal
/// distances), the candidate distances sit in a binary min-heap, a candidate
/// merged away is refreshed when its node reaches the top. The heap's moves
/// are those of the routine, so equal distances are taken in its order.
class PlainGenericLinkage {
public:
    // Holds one run only: run() takes n from centre_.size() and then appends merged nodes to
    // centre_, count_ and the heap. It needs at least one point, since 2 * n - 1 wraps for none.
    explicit PlainGenericLinkage(const Points& points) : centre_(points), count_(points.size(), 1.0) {}

    Rows run() {
        const std::size_t n = centre_.size();
        // n points and n - 1 merged nodes; the per-node arrays get their full size at once.
        const std::size_t nodes = 2 * n - 1;
        active_.assign(nodes, false);
        std::fill_n(active_.begin(), n, true);
        neighbour_.assign(nodes, 0);
        key_.assign(nodes, std::numeric_limits<double>::infinity());
        position_.assign(nodes, 0);
        // Node 0 has nothing below it, so it gets no neighbour and no heap entry; the heap starts
        // with n - 1 nodes.
        for (std::size_t i = 1; i < n; ++i) neighbour_[i] = nearest(i, i, key_[i]);
        for (std::size_t i = 1; i < n; ++i) {
            heap_.push_back(i);
            position_[i] = i - 1;
        }
        // Builds the heap from the last parent up to the root. The test p-- > 0 lets the unsigned
        // index reach 0 without wrapping.
        for (std::size_t p = heap_.size() / 2; p-- > 0;) siftDown(p);
        Rows rows;
        for (std::size_t i = n; i < nodes; ++i) {
            std::size_t a = heap_[0];
            // A stale key is still a lower bound: new nodes get higher numbers, so the set of
            // active nodes below a only shrinks and its nearest distance cannot fall. That is why
            // a refresh is needed only at the top, and why sifting down is enough.
            while (!active_[neighbour_[a]]) {
                neighbour_[a] = nearest(a, a, key_[a]);
                siftDown(position_[a]);
                a = heap_[0];
            }
            const std::size_t b = neighbour_[a];
            active_[a] = active_[b] = false;
            rows.push_back({double(std::min(a, b)), double(std::max(a, b)), std::sqrt(key_[a]), count_[a] + count_[b]});
            // The last merge leaves no other active node, so there is no candidate to compute and
            // the search for the head below would find nothing.
            if (i == nodes - 1) break;
            std::vector<double> merged(centre_[0].size());
            for (std::size_t k = 0; k < merged.size(); ++k)
                merged[k] = std::fma(centre_[a][k], count_[a], centre_[b][k] * count_[b]) / (count_[a] + count_[b]);
            // The centre must be stored before nearest() is called, which reads centre_[i].
            centre_.push_back(std::move(merged));
            count_.push_back(count_[a] + count_[b]);
            double newKey = 0;
            neighbour_[i] = nearest(i, i, newKey);
            // The lowest active node has no lower neighbour and so must have no heap entry. If b
            // was that node, it had no entry and the new lowest one gives up its own; otherwise
            // b's entry goes. Merging (1,0) of nodes 0, 1, 2 leaves head 2, so node 2 is removed
            // and node 3 takes the slot of node 1.
            std::size_t head = 0;
            while (!active_[head]) ++head;
            remove(std::max(b, head));
            // Runs after remove(), which may have moved a; replace() looks the slot up again
            // through position_.
            replace(a, i, newKey);
            active_[i] = true;
        }
        return rows;
    }

private:
    // Returns the lowest-numbered active node below limit at the smallest squared distance. The
    // found flag accepts the first active node even if its distance is infinite, so the result is
    // an active node whenever there is one; with none it is 0 at infinity.
    std::size_t nearest(std::size_t q, std::size_t limit, double& distance) const {
        std::size_t best = 0;
        distance = std::numeric_limits<double>::infinity();
        bool found = false;
        for (std::size_t j = 0; j < limit; ++j) {
            if (!active_[j]) continue;
            const double d = squaredDistance(centre_[q], centre_[j]);
            if (!found || d < distance) {
                found = true;
                best = j;
                distance = d;
            }
        }
        return best;
    }
    double key(std::size_t p) const { return key_[heap_[p]]; }
    // Keeps position_ the inverse of heap_: position_[heap_[p]] == p for each slot p.
    void swap(std::size_t i, std::size_t j) {
        std::swap(heap_[i], heap_[j]);
        position_[heap_[i]] = i;
        position_[heap_[j]] = j;
    }
    // Moves an entry down only past a strictly smaller child, and takes the left child when both
    // are equal. With parent 2 and children 1 and 1 it goes left. These choices decide the order
    // of tied merges, so they must not change.
    void siftDown(std::size_t i) {
        for (;;) {
            const std::size_t l = 2 * i + 1, r = l + 1;
            if (l >= heap_.size()) return;
            std::size_t next;
            if (key(l) >= key(i)) {
                if (r >= heap_.size() || key(r) >= key(i)) return;
                next = r;
            } else {
                next = (r < heap_.size() && key(r) < key(l)) ? r : l;
            }
            swap(i, next);
            i = next;
        }
    }
    // Strict here too: an entry stops below a parent with an equal key.
    void siftUp(std::size_t i) {
        while (i > 0 && key(i) < key((i - 1) / 2)) {
            swap(i, (i - 1) / 2);
            i = (i - 1) / 2;
        }
    }
    // Fills the hole with the last entry. That entry may come from another subtree and be smaller
    // than the removed key, so it may have to rise instead of sink.
    void remove(std::size_t node) {
        const double removed = key_[node];
        const std::size_t p = position_[node];
        const std::size_t last = heap_.size() - 1;
        if (p != last) {
            heap_[p] = heap_[last];
            position_[heap_[p]] = p;
        }
        heap_.pop_back();
        if (p == last) return;
        if (key(p) <= removed) {
            siftUp(p);
        } else {
            siftDown(p);
        }
    }
    // Puts node into the slot of old. The new key can be the smaller one: for (0,0), (2,0),
    // (1,1.8) the first merge has key 4 and the merged centre then lies at 3.24 from the third
    // point.
    void replace(std::size_t old, std::size_t node, double newKey) {
        const std::size_t p = position_[old];
        heap_[p] = node;
        position_[node] = p;
        key_[node] = newKey;
        if (newKey <= key_[old]) {
            siftUp(p);
        } else {
            siftDown(p);
        }
    }

    // Indexed by node number, as are count_, active_, neighbour_, position_ and key_; key_ holds
    // squared distances.
    Points centre_;
    std::vector<double> count_;
    std::vector<bool> active_;
    // heap_ alone is indexed by heap slot and holds node numbers.
    std::vector<std::size_t> neighbour_, heap_, position_;
    std::vector<double> key_;
};

// Draws points with unit spread around random middles. The fixed seed and the order of the draws
// make the points repeatable within a build; centres must be at least 1 because of the remainder
// below.
Points randomPoints(std::size_t n, std::size_t dim, std::size_t centres, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Points middle(centres, std::vector<double>(dim));
    for (auto& c : middle)
        for (auto& v : c) v = 3.0 * normal(rng);
    Points points(n, std::vector<double>(dim));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = middle[rng() % centres];
        for (std::size_t k = 0; k < dim; ++k) points[i][k] = c[k] + normal(rng);
    }
    return points;
}

/// n = 2^27 needs gigabytes of working storage; the address space allows 256 MiB.
/// The points are never read: storage is set up before any distance.
[[noreturn]] void exitWithStatusUnderSmallAddressSpace() {
    const rlimit limit{std::size_t{256} << 20, std::size_t{256} << 20};
    // The limit stays for the rest of the process, so this function must run in a child and never
    // returns.
    setrlimit(RLIMIT_AS, &limit);
    const double x[2] = {0, 1};
    double out[4] = {};
    // The largest possible outLen passes the length check, so the call gets as far as allocating.
    // The status becomes the exit code.
    _exit(fastcluster_compute_centroid_linkage(x, std::size_t{1} << 27, 1, out, ~std::size_t{0}));
}

}  // namespace

TEST(CentroidLinkage, KnownDendrograms) {
    struct Case {
        const char* label;
        Points points;
        Rows rows;
    };
    // Rows come in merge order, not sorted by distance. In the tie case nodes 0 and 1 become node
    // 3 with centre 0.5, and node 2 joins it at 1.5. In the third case the merged centre (1,0) is
    // 1.8 from the last point, less than the 2.0 before it.
    const Case cases[] = {
        {"two points", {{0, 0}, {3, 4}}, {{0, 1, 5, 2}}},
        {"a tie between (0,1) and (1,2) goes to (1,0)", {{0}, {1}, {2}}, {{0, 1, 1.0, 2}, {2, 3, 1.5, 3}}},
        {"a later merge closer than an earlier one keeps its place",
         {{0, 0}, {2, 0}, {1, 1.8}},
         {{0, 1, 2.0, 2}, {2, 3, 1.8, 3}}},
        {"identical points", {{0}, {0}, {0}, {5}}, {{0, 1, 0.0, 2}, {2, 4, 0.0, 3}, {3, 5, 5.0, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rows rows;
        ASSERT_EQ(linkage(c.points, rows), 0);
        ASSERT_EQ(rows.size(), c.rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            EXPECT_EQ(rows[k][0], c.rows[k][0]) << "row " << k;
            EXPECT_EQ(rows[k][1], c.rows[k][1]) << "row " << k;
            EXPECT_DOUBLE_EQ(rows[k][2], c.rows[k][2]) << "row " << k;
            EXPECT_EQ(rows[k][3], c.rows[k][3]) << "row " << k;
        }
    }
}

TEST(CentroidLinkage, Statuses) {
    const std::vector<double> x(64, 0.5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        const double* x;
        std::size_t n;
        std::size_t dim;
        bool nullOut;
        std::size_t outLen;
        int status;
    };
    const std::size_t big = std::size_t{1} << 31;
    // x holds 64 values and out 16, so the oversized cases must be refused before either is used.
    // The limits are hit exactly: (2^16 + 1 - 1) * 2^16 is 2^32, and n 4 needs 4 * 3 = 12 output
    // values.
    const Case cases[] = {
        {"null x, n 0", nullptr, 0, 2, false, 100, 1},
        {"null out, n 0", x.data(), 0, 2, true, 100, 1},
        {"n 0", x.data(), 0, 0, false, 0, 0},
        {"dim 0", x.data(), 3, 0, false, 100, 1},
        {"n 2^31", x.data(), big, 1, false, ~std::size_t{0}, 2},
        {"dim 2^31", x.data(), 2, big, false, 100, 2},
        {"(n-1)*dim 2^32", x.data(), (std::size_t{1} << 16) + 1, std::size_t{1} << 16, false, ~std::size_t{0}, 2},
        {"outLen 4n-5", x.data(), 4, 2, false, 11, 3},
        {"outLen 4n-4", x.data(), 4, 2, false, 12, 0},
        {"n 1 with outLen 0", x.data(), 1, 3, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<double> out(16, -7.0);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.x, c.n, c.dim, c.nullOut ? nullptr : out.data(), c.outLen),
                  c.status);
        // Only a successful call with at least two points may write to out.
        if (c.status != 0 || c.n < 2) {
            EXPECT_EQ(out, std::vector<double>(16, -7.0));
        }
    }

    // A NaN in any point: status 5 and nothing written.
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{39}}) {
        Points points = randomPoints(40, 3, 2, 7);
        points[at][1] = nan;
        const std::vector<double> flat = flatten(points);
        std::vector<double> out(4 * 39, -7.0);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(flat.data(), 40, 3, out.data(), out.size()), 5) << at;
        EXPECT_EQ(out, std::vector<double>(4 * 39, -7.0)) << at;
    }
}

TEST(CentroidLinkage, FailedAllocationIsStatusFour) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer maps its own shadow and allocator regions and
    // aborts ("Failed to mmap") once a small address space refuses them; its
    // operator new aborts instead of throwing. The case runs in the other builds.
    GTEST_SKIP() << "an address-space limit cannot be tried under the address sanitizer";
#endif
    // This style starts the test binary anew for the child, so the address-space limit does not
    // touch the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithStatusUnderSmallAddressSpace(), ::testing::ExitedWithCode(4), "");
}

TEST(CentroidLinkage, EqualsTheClosestPairReferenceOnEveryKernel) {
    struct Case {
        std::size_t n, dim, centres;
        unsigned seed;
    };
    // Dimensions such as 5, 7 and 19 are no multiple of 4 or 8 doubles, so vector kernels of those
    // widths are left with a remainder; 64 and 40 divide evenly.
    const Case cases[] = {{2, 3, 1, 1}, {9, 1, 2, 2}, {37, 5, 3, 3}, {90, 7, 1, 4}, {203, 19, 4, 5}, {130, 64, 4, 6}, {260, 40, 6, 7}};
    for (const char* isa : {"", "avx512", "avx2", "portable"}) {
        velmora::testsupport::ScopedEnv env("FASTCLUSTER_ISA", std::string(isa));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("isa '") + isa + "' n " + std::to_string(c.n) + " dim " + std::to_string(c.dim));
            const Points points = randomPoints(c.n, c.dim, c.centres, c.seed);
            Rows rows;
            ASSERT_EQ(linkage(points, rows), 0);
            const Rows expected = referenceLinkage(points);
            ASSERT_EQ(rows.size(), expected.size());
            for (std::size_t k = 0; k < rows.size(); ++k) ASSERT_EQ(rows[k], expected[k]) << "row " << k;
        }
    }
}

TEST(CentroidLinkage, SkippingFarCandidatesChangesNothing) {
    // Scaling by a power of two changes no rounding, and beyond 1e100 the
    // routine computes every candidate instead of skipping the far ones: both
    // runs must merge the same nodes in the same order, ties included.
    const double scale = std::ldexp(1.0, 340);
    // The coordinates repeat after 60 points, so each lattice point occurs two or three times and
    // equal distances are plentiful.
    Points lattice;
    for (int i = 0; i < 150; ++i) lattice.push_back({double(i % 5), double((i / 5) % 4), double(i % 3)});
    const Points inputs[] = {lattice, randomPoints(300, 24, 4, 8), randomPoints(64, 3, 1, 9)};
    for (const Points& points : inputs) {
        SCOPED_TRACE("n " + std::to_string(points.size()));
        Points scaled = points;
        for (auto& p : scaled)
            for (auto& v : p) v *= scale;
        Rows rows, scaledRows;
        ASSERT_EQ(linkage(points, rows), 0);
        ASSERT_EQ(linkage(scaled, scaledRows), 0);
        ASSERT_EQ(rows.size(), scaledRows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            ASSERT_EQ(scaledRows[k][0], rows[k][0]) << "row " << k;
            ASSERT_EQ(scaledRows[k][1], rows[k][1]) << "row " << k;
            // Exact as well: squared distances grow by 2^680, still within the range of double,
            // and the root brings that back to 2^340.
            ASSERT_EQ(scaledRows[k][2], rows[k][2] * scale) << "row " << k;
            ASSERT_EQ(scaledRows[k][3], rows[k][3]) << "row " << k;
        }
    }
}

TEST(CentroidLinkage, DuplicateAndOneUlpRowsMergeAsTheAlgorithmSaysOnEveryKernel) {
    // Rows repeated exactly or moved by one ulp in one component, as embeddings
    // reused for identical masks are: their squared distances (0, or about
    // 1e-33) lie far below the rounding of the projections used for skipping.
    std::vector<Points> inputs;
    for (unsigned seed = 0; seed < 6; ++seed) {
        std::mt19937_64 rng(100 + seed);
        const Points base = randomPoints(100 + 40 * seed, 32, 5, 50 + seed);
        Points points;
        for (const auto& p : base) {
            // Two to four copies of each point; the first stays exact and about half of the others
            // are moved.
            const std::size_t copies = 2 + rng() % 3;
            for (std::size_t c = 0; c < copies; ++c) {
                std::vector<double> row = p;
                if (c > 0 && rng() % 2) {
                    double& v = row[rng() % row.size()];
                    // The far value only gives the direction; nextafter moves to the adjacent
                    // double.
                    v = std::nextafter(v, rng() % 2 ? 1e9 : -1e9);
                }
                points.push_back(std::move(row));
            }
        }
        // Scatters the copies so that equal rows do not have neighbouring node numbers.
        std::shuffle(points.begin(), points.end(), rng);
        inputs.push_back(std::move(points));
    }
    for (const Points& points : inputs) {
        // Ties are common here, and the heap order settles them. referenceLinkage() settles them
        // by scan order and could list equal merges differently.
        const Rows expected = PlainGenericLinkage(points).run();
        for (const char* isa : {"", "portable"}) {
            velmora::testsupport::ScopedEnv env("FASTCLUSTER_ISA", std::string(isa));
            SCOPED_TRACE(std::string("isa '") + isa + "' n " + std::to_string(points.size()));
            Rows rows;
            ASSERT_EQ(linkage(points, rows), 0);
            ASSERT_EQ(rows.size(), expected.size());
            for (std::size_t k = 0; k < rows.size(); ++k) ASSERT_EQ(rows[k], expected[k]) << "row " << k;
        }
    }
}
