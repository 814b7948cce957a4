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
// bit.

#include "fastcluster/fastcluster.h"

// GCC reports the intrinsics' own placeholder operands as uninitialised once
// inlined; they are not.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace {

using node_t = std::uint32_t;

/// Thrown when a squared distance is NaN; ends the computation with status 5.
struct nan_error {};

// ---------------------------------------------------------------------------
// Distance kernels over tiles: a tile holds the points of kLanes nodes,
// component-major (component k of lane l at k * kLanes + l).

constexpr std::size_t kLanes = 8;
/// Queries evaluated together against one tile by the block kernel.
constexpr std::size_t kBlockQueries = 4;

/// Squared distances of one query to `count` consecutive tiles:
/// out[t * kLanes + l] for lane l of tile t.
using ManyKernel = void (*)(const double* query, const double* tiles, std::size_t count, std::size_t dim,
                            double* out);
/// Squared distances of kBlockQueries queries to one tile: out[q * kLanes + l].
using BlockKernel = void (*)(const double* const* queries, const double* tile, std::size_t dim, double* out);

struct Kernels {
    ManyKernel many;
    BlockKernel block;
};

void manyPortable(const double* query, const double* tiles, std::size_t count, std::size_t dim, double* out) {
    for (std::size_t t = 0; t < count; ++t) {
        const double* tile = tiles + t * dim * kLanes;
        double acc[kLanes] = {};
        for (std::size_t k = 0; k < dim; ++k) {
            for (std::size_t l = 0; l < kLanes; ++l) {
                const double d = query[k] - tile[k * kLanes + l];
                acc[l] = std::fma(d, d, acc[l]);
            }
        }
        std::memcpy(out + t * kLanes, acc, sizeof acc);
    }
}

void blockPortable(const double* const* queries, const double* tile, std::size_t dim, double* out) {
    for (std::size_t q = 0; q < kBlockQueries; ++q) manyPortable(queries[q], tile, 1, dim, out + q * kLanes);
}

__attribute__((target("avx2,fma"))) void manyAvx2(const double* query, const double* tiles, std::size_t count,
                                                  std::size_t dim, double* out) {
    const std::size_t stride = dim * kLanes;
    std::size_t t = 0;
    for (; t + 2 <= count; t += 2) {
        const double* p = tiles + t * stride;
        const double* r = p + stride;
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
        const double* p = tiles + t * stride;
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
    __m256d acc[kBlockQueries][2];
    for (auto& pair : acc) pair[0] = pair[1] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < dim; ++k) {
        const __m256d lo = _mm256_loadu_pd(tile + k * kLanes);
        const __m256d hi = _mm256_loadu_pd(tile + k * kLanes + 4);
        for (std::size_t q = 0; q < kBlockQueries; ++q) {
            const __m256d v = _mm256_broadcast_sd(queries[q] + k);
            const __m256d d0 = _mm256_sub_pd(v, lo);
            const __m256d d1 = _mm256_sub_pd(v, hi);
            acc[q][0] = _mm256_fmadd_pd(d0, d0, acc[q][0]);
            acc[q][1] = _mm256_fmadd_pd(d1, d1, acc[q][1]);
        }
    }
    for (std::size_t q = 0; q < kBlockQueries; ++q) {
        _mm256_storeu_pd(out + q * kLanes, acc[q][0]);
        _mm256_storeu_pd(out + q * kLanes + 4, acc[q][1]);
    }
}

__attribute__((target("avx512f"))) void manyAvx512(const double* query, const double* tiles, std::size_t count,
                                                   std::size_t dim, double* out) {
    const std::size_t stride = dim * kLanes;
    std::size_t t = 0;
    for (; t + 4 <= count; t += 4) {
        const double* p = tiles + t * stride;
        __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
        __m512d a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();
        for (std::size_t k = 0; k < dim; ++k) {
            const __m512d q = _mm512_set1_pd(query[k]);
            const double* c = p + k * kLanes;
            const __m512d d0 = _mm512_sub_pd(q, _mm512_loadu_pd(c));
            const __m512d d1 = _mm512_sub_pd(q, _mm512_loadu_pd(c + stride));
            const __m512d d2 = _mm512_sub_pd(q, _mm512_loadu_pd(c + 2 * stride));
            const __m512d d3 = _mm512_sub_pd(q, _mm512_loadu_pd(c + 3 * stride));
            a0 = _mm512_fmadd_pd(d0, d0, a0);
            a1 = _mm512_fmadd_pd(d1, d1, a1);
            a2 = _mm512_fmadd_pd(d2, d2, a2);
            a3 = _mm512_fmadd_pd(d3, d3, a3);
        }
        _mm512_storeu_pd(out + t * kLanes, a0);
        _mm512_storeu_pd(out + (t + 1) * kLanes, a1);
        _mm512_storeu_pd(out + (t + 2) * kLanes, a2);
        _mm512_storeu_pd(out + (t + 3) * kLanes, a3);
    }
    for (; t < count; ++t) {
        const double* p = tiles + t * stride;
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

/// The widest kernels this processor runs. FASTCLUSTER_ISA ("portable",
/// "avx2", "avx512") narrows the choice, so every kernel can be checked on
/// one machine.
Kernels selectKernels() {
    __builtin_cpu_init();
    const char* requested = std::getenv("FASTCLUSTER_ISA");
    const auto allows = [&](const char* isa) {
        if (requested == nullptr || *requested == '\0') return true;
        if (std::strcmp(requested, "portable") == 0) return false;
        if (std::strcmp(requested, "avx2") == 0) return std::strcmp(isa, "avx2") == 0;
        return true;
    };
    if (allows("avx512") && __builtin_cpu_supports("avx512f")) return {manyAvx512, blockAvx512};
    if (allows("avx2") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {manyAvx2, blockAvx2};
    return {manyPortable, blockPortable};
}

inline void checkDistance(double squared) {
    if (std::isnan(squared)) throw nan_error{};
}

// ---------------------------------------------------------------------------

/// The points of all nodes (input rows and merged centroids), member counts,
/// and the candidate scans over the active nodes.
class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* x, std::size_t n, std::size_t dim, Kernels kernels)
        : x_(x), n_(n), dim_(dim), kernels_(kernels), centroids_((n - 1) * dim, 0.0), counts_(2 * n - 1, 0) {
        std::fill(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(n), 1);
        // Live slots never exceed n, and dead ones stay below a quarter of them
        // (plus the merge in flight).
        const std::size_t maxSlots = 2 * n + kLanes;
        slotNode_.reserve(maxSlots);
        slotAlive_.reserve(maxSlots);
        tiles_.reserve((maxSlots / kLanes + 1) * kLanes * dim);
        slotOf_.assign(2 * n - 1, 0);
        distances_.assign(maxSlots + kLanes, 0.0);
        for (node_t p = 0; p < n; ++p) append(p);
    }

    const double* point(node_t p) const { return p < n_ ? x_ + std::size_t{p} * dim_ : centroids_.data() + (p - n_) * dim_; }
    std::int32_t count(node_t p) const { return counts_[p]; }

    /// Candidate of every input node i ≥ 1 among the nodes below it: the
    /// smallest squared distance, the smallest node number among equals.
    void initialCandidates(node_t* neighbour, double* distance) {
        constexpr std::size_t kQueriesPerPass = 64;  // a pass's queries stay in cache while tiles stream by
        double block[kBlockQueries * kLanes];
        for (std::size_t first = 1; first < n_; first += kQueriesPerPass) {
            const std::size_t last = std::min(n_, first + kQueriesPerPass);
            for (std::size_t i = first; i < last; ++i) {
                neighbour[i] = 0;
                distance[i] = std::numeric_limits<double>::infinity();
            }
            const std::size_t tileCount = (last - 2) / kLanes + 1;
            for (std::size_t t = 0; t < tileCount; ++t) {
                const double* tile = tiles_.data() + t * kLanes * dim_;
                // Queries with at least one node of this tile below them.
                for (std::size_t g = std::max(first, t * kLanes + 1); g < last; g += kBlockQueries) {
                    const std::size_t groupSize = std::min(kBlockQueries, last - g);
                    const double* queries[kBlockQueries];
                    for (std::size_t q = 0; q < kBlockQueries; ++q) queries[q] = point(static_cast<node_t>(g + std::min(q, groupSize - 1)));
                    kernels_.block(queries, tile, dim_, block);
                    for (std::size_t q = 0; q < groupSize; ++q) {
                        const std::size_t i = g + q;
                        const std::size_t lanes = std::min(kLanes, i - t * kLanes);
                        for (std::size_t l = 0; l < lanes; ++l) {
                            const double d = block[q * kLanes + l];
                            checkDistance(d);
                            if (d < distance[i]) {
                                distance[i] = d;
                                neighbour[i] = static_cast<node_t>(t * kLanes + l);
                            }
                        }
                    }
                }
            }
        }
    }

    /// The candidate of node q among the active nodes below `limit`: the
    /// first (the head) unless a later one is strictly nearer.
    node_t nearest(node_t q, node_t limit, double& distance) {
        const std::size_t slots = static_cast<std::size_t>(
            std::lower_bound(slotNode_.begin(), slotNode_.end(), limit) - slotNode_.begin());
        kernels_.many(point(q), tiles_.data(), (slots + kLanes - 1) / kLanes, dim_, distances_.data());
        bool found = false;
        node_t best = 0;
        for (std::size_t s = 0; s < slots; ++s) {
            if (!slotAlive_[s]) continue;
            const double d = distances_[s];
            checkDistance(d);
            if (!found || d < distance) {
                found = true;
                distance = d;
                best = slotNode_[s];
            }
        }
        return best;
    }

    /// Node i as the merge of a and b: its centroid and member count.
    void merge(node_t a, node_t b, node_t i) {
        const double* pa = point(a);
        const double* pb = point(b);
        const double ca = counts_[a];
        const double cb = counts_[b];
        const double total = ca + cb;
        double* centroid = centroids_.data() + (i - n_) * dim_;
        for (std::size_t k = 0; k < dim_; ++k) centroid[k] = std::fma(pa[k], ca, pb[k] * cb) / total;
        counts_[i] = counts_[a] + counts_[b];
    }

    /// Makes node i (the newest, so the largest active number) a candidate
    /// for later scans.
    void activate(node_t i) { append(i); }

    void deactivate(node_t p) {
        slotAlive_[slotOf_[p]] = 0;
        --live_;
        // Scans read dead slots too: keep them under a fifth of the store.
        if (4 * (slotNode_.size() - live_) > live_) compact();
    }

private:
    void append(node_t p) {
        const std::size_t slot = slotNode_.size();
        if (slot % kLanes == 0) tiles_.resize(tiles_.size() + kLanes * dim_, 0.0);
        writeColumn(slot, point(p));
        slotNode_.push_back(p);
        slotAlive_.push_back(1);
        slotOf_[p] = static_cast<node_t>(slot);
        ++live_;
    }

    void writeColumn(std::size_t slot, const double* values) {
        double* column = tiles_.data() + (slot / kLanes) * kLanes * dim_ + slot % kLanes;
        for (std::size_t k = 0; k < dim_; ++k) column[k * kLanes] = values[k];
    }

    /// Drops the dead slots, keeping the live ones in ascending node order.
    void compact() {
        std::size_t kept = 0;
        for (std::size_t s = 0; s < slotNode_.size(); ++s) {
            if (!slotAlive_[s]) continue;
            if (kept != s) {
                // Slot `kept` is dead or already moved: nothing live is overwritten.
                writeColumn(kept, point(slotNode_[s]));
                slotNode_[kept] = slotNode_[s];
                slotAlive_[kept] = 1;
                slotOf_[slotNode_[kept]] = static_cast<node_t>(kept);
            }
            ++kept;
        }
        slotNode_.resize(kept);
        slotAlive_.resize(kept);
        tiles_.resize((kept + kLanes - 1) / kLanes * kLanes * dim_);
    }

    const double* x_;
    std::size_t n_;
    std::size_t dim_;
    Kernels kernels_;
    std::vector<double> centroids_;
    std::vector<std::int32_t> counts_;

    // The active nodes in ascending order, kLanes to a tile.
    std::vector<node_t> slotNode_;
    std::vector<std::uint8_t> slotAlive_;
    std::vector<node_t> slotOf_;
    std::vector<double> tiles_;
    std::size_t live_ = 0;
    std::vector<double> distances_;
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
