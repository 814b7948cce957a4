// Centroid linkage by the generic agglomerative algorithm (Müllner 2011), in
// the variant where every merged cluster gets a fresh node number: each node
// keeps a candidate nearest neighbour among the active nodes with a smaller
// number, the candidate distances sit in a binary min-heap, and a candidate
// that was merged away is refreshed only when its node reaches the top.
//
// Every squared distance is one chain of fused multiply-adds over the
// components in index order, starting from 0. The candidate scans evaluate
// several candidates side by side, one candidate per SIMD lane; each lane
// keeps its own chain, so the results are those of the scalar loop, bit for
// bit. A scan's answer is the smallest distance, the smallest node number
// among equal ones; that is what the walk over the active nodes in ascending
// order with strict comparisons yields, so the scans may visit the nodes in
// any order and skip those that provably lie farther than a distance already
// found (below).

#include "fastcluster/fastcluster.h"

// GCC reports the intrinsics' own placeholder operands as uninitialised once
// inlined; they are not.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

using node_t = std::uint32_t;

/// Thrown when a squared distance is NaN; ends the computation with status 5.
struct nan_error {};

// ---------------------------------------------------------------------------
// Distance kernels over tiles: a tile holds the points of kLanes nodes,
// component-major (component k of lane l at k * kLanes + l).

constexpr std::size_t kLanes = 8;
/// Tiles one query is compared with at once, and queries compared with one
/// tile at once: enough independent chains to hide the latency of a fused
/// multiply-add.
constexpr std::size_t kBatch = 4;

/// Squared distances of one query to up to kBatch tiles: out[t * kLanes + l].
using ManyKernel = void (*)(const double* query, const double* const* tiles, std::size_t count, std::size_t dim,
                            double* out);
/// Squared distances of kBatch queries to one tile: out[q * kLanes + l].
using BlockKernel = void (*)(const double* const* queries, const double* tile, std::size_t dim, double* out);

struct Kernels {
    ManyKernel many;
    BlockKernel block;
};

void tilePortable(const double* query, const double* tile, std::size_t dim, double* out) {
    double acc[kLanes] = {};
    for (std::size_t k = 0; k < dim; ++k) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            const double d = query[k] - tile[k * kLanes + l];
            acc[l] = std::fma(d, d, acc[l]);
        }
    }
    std::memcpy(out, acc, sizeof acc);
}

void manyPortable(const double* query, const double* const* tiles, std::size_t count, std::size_t dim, double* out) {
    for (std::size_t t = 0; t < count; ++t) tilePortable(query, tiles[t], dim, out + t * kLanes);
}

void blockPortable(const double* const* queries, const double* tile, std::size_t dim, double* out) {
    for (std::size_t q = 0; q < kBatch; ++q) tilePortable(queries[q], tile, dim, out + q * kLanes);
}

__attribute__((target("avx2,fma"))) void manyAvx2(const double* query, const double* const* tiles, std::size_t count,
                                                  std::size_t dim, double* out) {
    std::size_t t = 0;
    for (; t + 2 <= count; t += 2) {
        const double* p = tiles[t];
        const double* r = tiles[t + 1];
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
        __m256d b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd();
        for (std::size_t k = 0; k < dim; ++k) {
            const __m256d q = _mm256_broadcast_sd(query + k);
            const __m256d d0 = _mm256_sub_pd(q, _mm256_loadu_pd(p + k * kLanes));
            const __m256d d1 = _mm256_sub_pd(q, _mm256_loadu_pd(p + k * kLanes + 4));
            const __m256d e0 = _mm256_sub_pd(q, _mm256_loadu_pd(r + k * kLanes));
            const __m256d e1 = _mm256_sub_pd(q, _mm256_loadu_pd(r + k * kLanes + 4));
            a0 = _mm256_fmadd_pd(d0, d0, a0);
            a1 = _mm256_fmadd_pd(d1, d1, a1);
            b0 = _mm256_fmadd_pd(e0, e0, b0);
            b1 = _mm256_fmadd_pd(e1, e1, b1);
        }
        _mm256_storeu_pd(out + t * kLanes, a0);
        _mm256_storeu_pd(out + t * kLanes + 4, a1);
        _mm256_storeu_pd(out + t * kLanes + 8, b0);
        _mm256_storeu_pd(out + t * kLanes + 12, b1);
    }
    for (; t < count; ++t) {
        const double* p = tiles[t];
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
        for (std::size_t k = 0; k < dim; ++k) {
            const __m256d q = _mm256_broadcast_sd(query + k);
            const __m256d d0 = _mm256_sub_pd(q, _mm256_loadu_pd(p + k * kLanes));
            const __m256d d1 = _mm256_sub_pd(q, _mm256_loadu_pd(p + k * kLanes + 4));
            a0 = _mm256_fmadd_pd(d0, d0, a0);
            a1 = _mm256_fmadd_pd(d1, d1, a1);
        }
        _mm256_storeu_pd(out + t * kLanes, a0);
        _mm256_storeu_pd(out + t * kLanes + 4, a1);
    }
}

__attribute__((target("avx2,fma"))) void blockAvx2(const double* const* queries, const double* tile, std::size_t dim,
                                                   double* out) {
    __m256d acc[kBatch][2];
    for (auto& pair : acc) pair[0] = pair[1] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < dim; ++k) {
        const __m256d lo = _mm256_loadu_pd(tile + k * kLanes);
        const __m256d hi = _mm256_loadu_pd(tile + k * kLanes + 4);
        for (std::size_t q = 0; q < kBatch; ++q) {
            const __m256d v = _mm256_broadcast_sd(queries[q] + k);
            const __m256d d0 = _mm256_sub_pd(v, lo);
            const __m256d d1 = _mm256_sub_pd(v, hi);
            acc[q][0] = _mm256_fmadd_pd(d0, d0, acc[q][0]);
            acc[q][1] = _mm256_fmadd_pd(d1, d1, acc[q][1]);
        }
    }
    for (std::size_t q = 0; q < kBatch; ++q) {
        _mm256_storeu_pd(out + q * kLanes, acc[q][0]);
        _mm256_storeu_pd(out + q * kLanes + 4, acc[q][1]);
    }
}

__attribute__((target("avx512f"))) void manyAvx512(const double* query, const double* const* tiles, std::size_t count,
                                                   std::size_t dim, double* out) {
    if (count == kBatch) {
        const double* p0 = tiles[0];
        const double* p1 = tiles[1];
        const double* p2 = tiles[2];
        const double* p3 = tiles[3];
        __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
        __m512d a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();
        for (std::size_t k = 0; k < dim; ++k) {
            const __m512d q = _mm512_set1_pd(query[k]);
            const std::size_t c = k * kLanes;
            const __m512d d0 = _mm512_sub_pd(q, _mm512_loadu_pd(p0 + c));
            const __m512d d1 = _mm512_sub_pd(q, _mm512_loadu_pd(p1 + c));
            const __m512d d2 = _mm512_sub_pd(q, _mm512_loadu_pd(p2 + c));
            const __m512d d3 = _mm512_sub_pd(q, _mm512_loadu_pd(p3 + c));
            a0 = _mm512_fmadd_pd(d0, d0, a0);
            a1 = _mm512_fmadd_pd(d1, d1, a1);
            a2 = _mm512_fmadd_pd(d2, d2, a2);
            a3 = _mm512_fmadd_pd(d3, d3, a3);
        }
        _mm512_storeu_pd(out, a0);
        _mm512_storeu_pd(out + kLanes, a1);
        _mm512_storeu_pd(out + 2 * kLanes, a2);
        _mm512_storeu_pd(out + 3 * kLanes, a3);
        return;
    }
    for (std::size_t t = 0; t < count; ++t) {
        const double* p = tiles[t];
        __m512d a0 = _mm512_setzero_pd();
        for (std::size_t k = 0; k < dim; ++k) {
            const __m512d d0 = _mm512_sub_pd(_mm512_set1_pd(query[k]), _mm512_loadu_pd(p + k * kLanes));
            a0 = _mm512_fmadd_pd(d0, d0, a0);
        }
        _mm512_storeu_pd(out + t * kLanes, a0);
    }
}

__attribute__((target("avx512f"))) void blockAvx512(const double* const* queries, const double* tile,
                                                    std::size_t dim, double* out) {
    const double* q0 = queries[0];
    const double* q1 = queries[1];
    const double* q2 = queries[2];
    const double* q3 = queries[3];
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
    __m512d a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();
    for (std::size_t k = 0; k < dim; ++k) {
        const __m512d c = _mm512_loadu_pd(tile + k * kLanes);
        const __m512d d0 = _mm512_sub_pd(_mm512_set1_pd(q0[k]), c);
        const __m512d d1 = _mm512_sub_pd(_mm512_set1_pd(q1[k]), c);
        const __m512d d2 = _mm512_sub_pd(_mm512_set1_pd(q2[k]), c);
        const __m512d d3 = _mm512_sub_pd(_mm512_set1_pd(q3[k]), c);
        a0 = _mm512_fmadd_pd(d0, d0, a0);
        a1 = _mm512_fmadd_pd(d1, d1, a1);
        a2 = _mm512_fmadd_pd(d2, d2, a2);
        a3 = _mm512_fmadd_pd(d3, d3, a3);
    }
    _mm512_storeu_pd(out, a0);
    _mm512_storeu_pd(out + kLanes, a1);
    _mm512_storeu_pd(out + 2 * kLanes, a2);
    _mm512_storeu_pd(out + 3 * kLanes, a3);
}

/// The kernels FASTCLUSTER_ISA ("portable", "avx2", "avx512") asks for or,
/// when it is unset, OSTRELLINE_MAX_ISA ("generic", "avx2", "avx512", any
/// case: the cap the rest of the process's kernels follow); "avx512" or any
/// other value: the widest this processor runs. Every kernel can so be
/// checked on one machine.
std::string requestedKernels() {
    const char* own = std::getenv("FASTCLUSTER_ISA");
    if (own != nullptr && *own != '\0') return own;
    const char* cap = std::getenv("OSTRELLINE_MAX_ISA");
    std::string level = cap != nullptr ? cap : "";
    std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return level == "generic" ? "portable" : level;
}

Kernels selectKernels() {
    __builtin_cpu_init();
    const std::string requested = requestedKernels();
    const bool avx512 = requested != "portable" && requested != "avx2", avx2 = requested != "portable";
    if (avx512 && __builtin_cpu_supports("avx512f")) return {manyAvx512, blockAvx512};
    if (avx2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {manyAvx2, blockAvx2};
    return {manyPortable, blockPortable};
}

inline void checkDistance(double squared) {
    if (std::isnan(squared)) throw nan_error{};
}

/// The running answer of a scan: smallest distance, then smallest node.
struct Nearest {
    bool found = false;
    node_t node = 0;
    double distance = std::numeric_limits<double>::infinity();

    void offer(node_t candidate, double d) {
        checkDistance(d);
        if (!found || d < distance || (d == distance && candidate < node)) {
            found = true;
            node = candidate;
            distance = d;
        }
    }
};

// ---------------------------------------------------------------------------
// Skipping far candidates. The points are projected onto a few orthonormal
// directions (the means of a coarse partition); the squared length of the
// projected difference never exceeds the squared distance, so a candidate
// whose projected distance exceeds the best distance found so far cannot be
// the answer. Computed distances carry relative rounding errors far below
// kMargin; the projected coordinates carry absolute ones, bounded by a few
// dim × ε × the largest point norm, which the test adds to the reach of the
// best distance (for near-duplicate points they dwarf any relative margin).
// Together they keep the test on the safe side. The candidates are stored grouped by
// that partition, so whole tiles of a far group are skipped together. This
// needs inputs whose distances cannot overflow: with anything not finite or
// beyond kLargest, every candidate is computed (and every distance checked
// for NaN).

constexpr std::size_t kGroups = 8;
constexpr double kMargin = 1e-6;
constexpr double kLargest = 1e100;

double plainSquaredDistance(const double* a, const double* b, std::size_t dim) {
    double sum = 0;
    for (std::size_t k = 0; k < dim; ++k) {
        const double d = a[k] - b[k];
        sum += d * d;
    }
    return sum;
}

/// The points of all nodes (input rows and merged centroids), member counts,
/// and the candidate scans over the active nodes.
class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* x, std::size_t n, std::size_t dim, Kernels kernels)
        : x_(x),
          n_(n),
          dim_(dim),
          kernels_(kernels),
          centroids_((n - 1) * dim, 0.0),
          counts_(2 * n - 1, 0),
          groupOf_(2 * n - 1, 0),
          slotOf_(2 * n - 1, 0) {
        std::fill(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(n), 1);
        const bool bounded = std::all_of(x, x + n * dim, [](double v) { return std::fabs(v) <= kLargest; });
        partition(bounded);
        for (node_t p = 0; p < n; ++p) append(p);
    }

    const double* point(node_t p) const { return p < n_ ? x_ + std::size_t{p} * dim_ : centroids_.data() + (p - n_) * dim_; }
    std::int32_t count(node_t p) const { return counts_[p]; }

    /// Candidate of every input node i ≥ 1 among the nodes below it. The
    /// queries go group by group, so that one group's tiles of far nodes can
    /// be skipped for a whole block of queries.
    void initialCandidates(node_t* neighbour, double* distance) {
        constexpr std::size_t kQueriesPerPass = 64;  // a pass's queries stay in cache while tiles stream by
        std::vector<Nearest> best(kQueriesPerPass);
        double block[kBatch * kLanes];
        for (std::size_t own = 0; own < groups_.size(); ++own) {
            std::vector<node_t> queries = groups_[own].node;
            if (!queries.empty() && queries.front() == 0) queries.erase(queries.begin());
            for (std::size_t first = 0; first < queries.size(); first += kQueriesPerPass) {
                const std::size_t count = std::min(kQueriesPerPass, queries.size() - first);
                const node_t* pass = queries.data() + first;
                const node_t highest = pass[count - 1];
                // Node 0 with +∞ until something is strictly nearer.
                std::fill(best.begin(), best.end(), Nearest{true, 0, std::numeric_limits<double>::infinity()});
                for (std::size_t step = 0; step < groups_.size(); ++step) {
                    const Group& group = groups_[step == 0 ? own : (step <= own ? step - 1 : step)];
                    for (std::size_t t = 0; t * kLanes < group.node.size() && group.node[t * kLanes] < highest; ++t) {
                        const double* tile = group.tiles.data() + t * kLanes * dim_;
                        const std::size_t lanes = std::min(kLanes, group.node.size() - t * kLanes);
                        // The queries above the tile's first node.
                        const std::size_t above = static_cast<std::size_t>(
                            std::upper_bound(pass, pass + count, group.node[t * kLanes]) - pass);
                        for (std::size_t g = above; g < count; g += kBatch) {
                            const std::size_t size = std::min(kBatch, count - g);
                            if (pruning_ && allFarther(group, t, lanes, pass + g, size, best.data() + g)) continue;
                            const double* points[kBatch];
                            for (std::size_t q = 0; q < kBatch; ++q) points[q] = point(pass[g + std::min(q, size - 1)]);
                            kernels_.block(points, tile, dim_, block);
                            for (std::size_t q = 0; q < size; ++q) {
                                const node_t i = pass[g + q];
                                for (std::size_t l = 0; l < lanes; ++l) {
                                    const node_t j = group.node[t * kLanes + l];
                                    if (j >= i) break;
                                    best[g + q].offer(j, block[q * kLanes + l]);
                                }
                            }
                        }
                    }
                }
                for (std::size_t q = 0; q < count; ++q) {
                    neighbour[pass[q]] = best[q].node;
                    distance[pass[q]] = best[q].distance;
                }
            }
        }
    }

    /// The candidate of node q among the active nodes below `limit`.
    node_t nearest(node_t q, node_t limit, double& distance) {
        Nearest best;
        const double* query = point(q);
        const double* projection = projection_.data() + std::size_t{q} * basisSize_;
        const double* batch[kBatch];
        std::size_t batchTiles[kBatch];
        std::size_t pending = 0;
        Group* batchGroup = nullptr;
        const auto flush = [&] {
            if (pending == 0) return;
            kernels_.many(query, batch, pending, dim_, distances_);
            for (std::size_t b = 0; b < pending; ++b) {
                const std::size_t base = batchTiles[b] * kLanes;
                const std::size_t lanes = std::min(kLanes, batchGroup->node.size() - base);
                for (std::size_t l = 0; l < lanes; ++l) {
                    const node_t j = batchGroup->node[base + l];
                    if (batchGroup->alive[base + l] && j < limit) best.offer(j, distances_[b * kLanes + l]);
                }
            }
            pending = 0;
        };
        // Its own group first: the nearest candidates are likely there.
        const std::size_t own = groupOf_[q];
        for (std::size_t step = 0; step < groups_.size(); ++step) {
            const std::size_t g = step == 0 ? own : (step <= own ? step - 1 : step);
            Group& group = groups_[g];
            batchGroup = &group;
            const std::size_t slots = static_cast<std::size_t>(
                std::lower_bound(group.node.begin(), group.node.end(), limit) - group.node.begin());
            for (std::size_t t = 0; t * kLanes < slots; ++t) {
                const std::size_t base = t * kLanes;
                const std::size_t lanes = std::min(kLanes, slots - base);
                bool eligible = false;
                for (std::size_t l = 0; l < lanes; ++l) eligible |= group.alive[base + l] != 0;
                if (!eligible) continue;
                if (pruning_ && best.found && farther(group, t, lanes, projection, best.distance)) continue;
                batch[pending] = group.tiles.data() + base * dim_;
                batchTiles[pending] = t;
                if (++pending == kBatch) flush();
            }
            flush();
        }
        distance = best.distance;
        return best.node;
    }

    /// Node i as the merge of a and b: its centroid, member count and group.
    void merge(node_t a, node_t b, node_t i) {
        const double* pa = point(a);
        const double* pb = point(b);
        const double ca = counts_[a];
        const double cb = counts_[b];
        const double total = ca + cb;
        double* centroid = centroids_.data() + (i - n_) * dim_;
        for (std::size_t k = 0; k < dim_; ++k) centroid[k] = std::fma(pa[k], ca, pb[k] * cb) / total;
        counts_[i] = counts_[a] + counts_[b];
        groupOf_[i] = counts_[a] >= counts_[b] ? groupOf_[a] : groupOf_[b];
        project(i);
    }

    /// Makes node i (the newest, so the largest number) a candidate for later scans.
    void activate(node_t i) { append(i); }

    void deactivate(node_t p) {
        Group& group = groups_[groupOf_[p]];
        group.alive[slotOf_[p]] = 0;
        --group.live;
        // Scans read dead slots too: keep them under a fifth of the group.
        if (4 * (group.node.size() - group.live) > group.live + kLanes) compact(group);
    }

private:
    struct Group {
        std::vector<node_t> node;  // ascending
        std::vector<std::uint8_t> alive;
        std::vector<double> tiles;       // dim × kLanes per tile
        std::vector<double> projection;  // basisSize × kLanes per tile
        std::size_t live = 0;
    };

    /// Chooses the groups (nearest of kGroups far-apart seed points) and, when
    /// skipping is possible, the projection directions (their means, made
    /// orthonormal); projects the input points.
    void partition(bool bounded) {
        const std::size_t seeds = std::min(kGroups, n_);
        std::vector<node_t> seed{0};
        std::vector<double> nearestSeed(n_, std::numeric_limits<double>::infinity());
        for (;;) {
            const double* s = point(seed.back());
            node_t farthest = 0;
            for (node_t j = 0; j < n_; ++j) {
                const double d = plainSquaredDistance(point(j), s, dim_);
                if (d < nearestSeed[j]) {
                    nearestSeed[j] = d;
                    groupOf_[j] = static_cast<node_t>(seed.size() - 1);
                }
                if (nearestSeed[j] > nearestSeed[farthest]) farthest = j;
            }
            if (seed.size() == seeds || !(nearestSeed[farthest] > 0)) break;
            seed.push_back(farthest);
        }
        groups_.resize(seed.size());
        distanceBuffer_.assign(kBatch * kLanes, 0.0);
        distances_ = distanceBuffer_.data();

        pruning_ = bounded && seed.size() > 1;
        if (pruning_) {
            std::vector<double> means(seed.size() * dim_, 0.0);
            for (node_t j = 0; j < n_; ++j) {
                double* m = means.data() + groupOf_[j] * dim_;
                const double* p = point(j);
                for (std::size_t k = 0; k < dim_; ++k) m[k] += p[k];
            }
            // Modified Gram–Schmidt; nearly dependent directions are dropped.
            for (std::size_t g = 0; g < seed.size(); ++g) {
                std::vector<double> v(means.begin() + static_cast<std::ptrdiff_t>(g * dim_),
                                      means.begin() + static_cast<std::ptrdiff_t>((g + 1) * dim_));
                const double original = std::sqrt(plainSquaredDistance(v.data(), std::vector<double>(dim_, 0.0).data(), dim_));
                for (std::size_t r = 0; r < basisSize_; ++r) {
                    const double* e = basis_.data() + r * dim_;
                    double dot = 0;
                    for (std::size_t k = 0; k < dim_; ++k) dot += v[k] * e[k];
                    for (std::size_t k = 0; k < dim_; ++k) v[k] -= dot * e[k];
                }
                double length = 0;
                for (double value : v) length += value * value;
                length = std::sqrt(length);
                if (!(length > 1e-3 * original)) continue;
                for (double& value : v) value /= length;
                basis_.insert(basis_.end(), v.begin(), v.end());
                ++basisSize_;
            }
            pruning_ = basisSize_ > 0;
            // Each projected coordinate is a dot product of dim terms with a
            // unit direction: its error is below (dim + 2) × ε × the point's
            // norm, and a difference of two doubles that; over the basis the
            // error of a projected difference stays below this slack.
            double largest = 0;
            for (node_t j = 0; j < n_; ++j) {
                const double* p = point(j);
                double sum = 0;
                for (std::size_t k = 0; k < dim_; ++k) sum += p[k] * p[k];
                largest = std::max(largest, sum);
            }
            slack_ = 4 * std::sqrt(static_cast<double>(basisSize_)) * static_cast<double>(dim_ + 2) *
                     std::numeric_limits<double>::epsilon() * std::sqrt(largest);
        }
        projection_.assign((2 * n_ - 1) * basisSize_, 0.0);
        for (node_t j = 0; j < n_; ++j) project(j);

        // Storage for the input points at once, with room for the merged
        // nodes a group takes in later.
        std::vector<std::size_t> members(groups_.size(), 0);
        for (node_t j = 0; j < n_; ++j) ++members[groupOf_[j]];
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            const std::size_t tiles = (members[g] + kLanes - 1) / kLanes;
            const std::size_t room = 2 * tiles + 1;
            groups_[g].node.reserve(room * kLanes);
            groups_[g].alive.reserve(room * kLanes);
            groups_[g].tiles.reserve(room * kLanes * dim_);
            groups_[g].projection.reserve(room * kLanes * basisSize_);
            groups_[g].tiles.resize(tiles * kLanes * dim_);
            groups_[g].projection.resize(tiles * kLanes * basisSize_);
        }
    }

    void project(node_t p) {
        if (basisSize_ == 0) return;
        const double* v = point(p);
        double* out = projection_.data() + std::size_t{p} * basisSize_;
        for (std::size_t r = 0; r < basisSize_; ++r) {
            const double* e = basis_.data() + r * dim_;
            double dot = 0;
            for (std::size_t k = 0; k < dim_; ++k) dot += v[k] * e[k];
            out[r] = dot;
        }
    }

    /// Whether every live lane of tile t lies provably farther than `bound`
    /// from the point whose projection is given.
    bool farther(const Group& group, std::size_t t, std::size_t lanes, const double* projection, double bound) const {
        const double* tile = group.projection.data() + t * kLanes * basisSize_;
        double lower[kLanes] = {};
        for (std::size_t r = 0; r < basisSize_; ++r) {
            for (std::size_t l = 0; l < kLanes; ++l) {
                const double d = projection[r] - tile[r * kLanes + l];
                lower[l] += d * d;
            }
        }
        const double reach = std::sqrt(bound * (1 + kMargin)) + slack_;
        const double limit = reach * reach;
        for (std::size_t l = 0; l < lanes; ++l) {
            if (group.alive[t * kLanes + l] && !(lower[l] * (1 - kMargin) > limit)) return false;
        }
        return true;
    }

    /// Whether tile t is provably farther than the best so far for each of
    /// the given queries.
    bool allFarther(const Group& group, std::size_t t, std::size_t lanes, const node_t* queries, std::size_t count,
                    const Nearest* best) const {
        for (std::size_t q = 0; q < count; ++q) {
            const double* projection = projection_.data() + std::size_t{queries[q]} * basisSize_;
            if (!farther(group, t, lanes, projection, best[q].distance)) return false;
        }
        return true;
    }

    void append(node_t p) {
        Group& group = groups_[groupOf_[p]];
        const std::size_t slot = group.node.size();
        // The tile storage only grows (compaction leaves it as it is): the
        // lanes past the last slot are computed but never read.
        const std::size_t tiles = slot / kLanes + 1;
        if (group.tiles.size() < tiles * kLanes * dim_) {
            const std::size_t grown = std::max(tiles, 2 * group.tiles.size() / (kLanes * dim_));
            group.tiles.resize(grown * kLanes * dim_, 0.0);
            group.projection.resize(grown * kLanes * basisSize_, 0.0);
        }
        writeColumn(group, slot, p);
        group.node.push_back(p);
        group.alive.push_back(1);
        slotOf_[p] = static_cast<node_t>(slot);
        ++group.live;
    }

    void writeColumn(Group& group, std::size_t slot, node_t p) {
        const double* values = point(p);
        double* column = group.tiles.data() + (slot / kLanes) * kLanes * dim_ + slot % kLanes;
        for (std::size_t k = 0; k < dim_; ++k) column[k * kLanes] = values[k];
        const double* projected = projection_.data() + std::size_t{p} * basisSize_;
        double* projectionColumn = group.projection.data() + (slot / kLanes) * kLanes * basisSize_ + slot % kLanes;
        for (std::size_t r = 0; r < basisSize_; ++r) projectionColumn[r * kLanes] = projected[r];
    }

    /// Drops the dead slots of a group, keeping the live ones in ascending order.
    void compact(Group& group) {
        std::size_t kept = 0;
        for (std::size_t s = 0; s < group.node.size(); ++s) {
            if (!group.alive[s]) continue;
            if (kept != s) {
                // Slot `kept` is dead or already moved: nothing live is overwritten.
                writeColumn(group, kept, group.node[s]);
                group.node[kept] = group.node[s];
                group.alive[kept] = 1;
                slotOf_[group.node[kept]] = static_cast<node_t>(kept);
            }
            ++kept;
        }
        group.node.resize(kept);
        group.alive.resize(kept);
    }

    const double* x_;
    std::size_t n_;
    std::size_t dim_;
    Kernels kernels_;
    std::vector<double> centroids_;
    std::vector<std::int32_t> counts_;
    std::vector<node_t> groupOf_;
    std::vector<node_t> slotOf_;
    std::vector<Group> groups_;

    bool pruning_ = false;
    std::vector<double> basis_;  // basisSize_ rows of dim_
    std::size_t basisSize_ = 0;
    double slack_ = 0;                // bound on the error of a projected difference's length
    std::vector<double> projection_;  // basisSize_ values per node
    std::vector<double> distanceBuffer_;
    double* distances_ = nullptr;
};

/// Min-heap of node numbers keyed by their candidate distances.
class binary_min_heap {
public:
    binary_min_heap(double* keys, std::size_t capacity, std::size_t nodes) : keys_(keys), A_(capacity), R_(nodes) {}

    /// Holds the nodes first, first + 1, …, first + count − 1 in heap order.
    void heapify(node_t first, std::size_t count) {
        size_ = count;
        for (std::size_t p = 0; p < count; ++p) {
            A_[p] = static_cast<node_t>(first + p);
            R_[first + p] = static_cast<node_t>(p);
        }
        for (std::size_t p = size_ / 2; p-- > 0;) siftDown(p);
    }

    node_t top() const { return A_[0]; }

    /// After the key of `node` grew.
    void updateGreater(node_t node) { siftDown(R_[node]); }

    void remove(node_t node) {
        const double removedKey = keys_[node];
        const std::size_t position = R_[node];
        --size_;
        if (position == size_) return;
        A_[position] = A_[size_];
        R_[A_[position]] = static_cast<node_t>(position);
        if (key(position) <= removedKey) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

    void replace(node_t old, node_t replacement, double newKey) {
        const std::size_t position = R_[old];
        A_[position] = replacement;
        R_[replacement] = static_cast<node_t>(position);
        keys_[replacement] = newKey;
        if (newKey <= keys_[old]) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

private:
    double key(std::size_t position) const { return keys_[A_[position]]; }

    void swap(std::size_t i, std::size_t j) {
        std::swap(A_[i], A_[j]);
        R_[A_[i]] = static_cast<node_t>(i);
        R_[A_[j]] = static_cast<node_t>(j);
    }

    void siftDown(std::size_t i) {
        for (;;) {
            const std::size_t l = 2 * i + 1;
            if (l >= size_) return;
            const std::size_t r = l + 1;
            std::size_t next;
            if (key(l) >= key(i)) {
                if (r >= size_ || key(r) >= key(i)) return;
                next = r;
            } else {
                next = (r < size_ && key(r) < key(l)) ? r : l;
            }
            swap(i, next);
            i = next;
        }
    }

    void siftUp(std::size_t i) {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(key(i) < key(parent))) return;
            swap(i, parent);
            i = parent;
        }
    }

    double* keys_;
    std::vector<node_t> A_;  // node at each position
    std::vector<node_t> R_;  // position of each node
    std::size_t size_ = 0;
};

struct Merge {
    node_t a;
    node_t b;
    double squaredDistance;
};

int linkage(const double* x, std::size_t n, std::size_t dim, double* out) {
    const Kernels kernels = selectKernels();
    CentroidDissimilarity nodes(x, n, dim, kernels);
    const std::size_t nodeCount = 2 * n - 1;
    std::vector<node_t> neighbour(nodeCount - 1, 0);
    std::vector<double> distance(nodeCount - 1, std::numeric_limits<double>::infinity());
    // Active list over 0 … 2n−2; successor 0 marks an inactive node.
    std::vector<node_t> successor(nodeCount + 1);
    std::vector<node_t> predecessor(nodeCount + 1, 0);
    for (node_t k = 0; k <= nodeCount; ++k) {
        successor[k] = k + 1;
        predecessor[k] = k == 0 ? 0 : k - 1;
    }
    binary_min_heap heap(distance.data(), n - 1, nodeCount - 1);
    std::vector<Merge> merges(n - 1);

    nodes.initialCandidates(neighbour.data(), distance.data());
    heap.heapify(1, n - 1);

    node_t head = 0;
    const auto deactivate = [&](node_t k) {
        if (k == head) {
            head = successor[k];
        } else {
            successor[predecessor[k]] = successor[k];
        }
        predecessor[successor[k]] = predecessor[k];
        successor[k] = 0;
        nodes.deactivate(k);
    };

    const node_t root = static_cast<node_t>(nodeCount - 1);
    for (node_t i = static_cast<node_t>(n); i <= root; ++i) {
        node_t a = heap.top();
        while (successor[neighbour[a]] == 0) {
            neighbour[a] = nodes.nearest(a, a, distance[a]);
            heap.updateGreater(a);
            a = heap.top();
        }
        const node_t b = neighbour[a];
        deactivate(a);
        deactivate(b);
        merges[i - n] = {a, b, distance[a]};
        if (i == root) break;
        nodes.merge(a, b, i);
        double newDistance = 0;
        neighbour[i] = nodes.nearest(i, i, newDistance);
        heap.remove(std::max(b, head));
        heap.replace(a, i, newDistance);
        nodes.activate(i);
    }

    for (std::size_t k = 0; k + 1 < n; ++k) {
        const Merge& m = merges[k];
        double* row = out + 4 * k;
        row[0] = static_cast<double>(std::min(m.a, m.b));
        row[1] = static_cast<double>(std::max(m.a, m.b));
        row[2] = std::sqrt(m.squaredDistance);
        row[3] = static_cast<double>(nodes.count(m.a)) + static_cast<double>(nodes.count(m.b));
    }
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fastcluster_compute_centroid_linkage(
    const double* x, size_t n, size_t dim, double* out, size_t outLen) {
    constexpr std::size_t limit31 = std::size_t{1} << 31;
    constexpr std::size_t limit32 = std::size_t{1} << 32;
    if (x == nullptr || out == nullptr) return 1;
    if (n == 0) return 0;
    if (dim == 0) return 1;
    if (n >= limit31 || dim >= limit31) return 2;
    if ((n - 1) * dim >= limit32) return 2;  // the centroid storage is addressed with 32 bits
    if (outLen < 4 * n - 4) return 3;
    if (n == 1) return 0;
    try {
        return linkage(x, n, dim, out);
    } catch (const nan_error&) {
        return 5;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
