// scaled_dot_product_attention: softmax(Q·Kᵀ / sqrt(E) + mask) · V.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/CpuFeatures.hpp"
#include "platform/coreml/ops/Gemm.hpp"
#include "platform/coreml/ops/Lanes.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil {

void softmaxRows(const float* in, float* out, int64_t outer, int64_t size, int64_t inner, bool logarithm, ThreadPool* pool);

namespace {

using namespace ops;

/// Where the mask of batch bt starts (the offsets of its rows and columns
/// follow from the last two strides).
int64_t maskBase(int64_t bt, int r, const Shape& scoreShape, const int64_t* maskStrides) {
    int64_t base = 0, rest = bt;
    for (int d = r - 3; d >= 0; --d) {
        base += (rest % scoreShape[d]) * maskStrides[d];
        rest /= scoreShape[d];
    }
    return base;
}

/// Whether any of `rows` rows of weights (S apart) gives position j a
/// weight other than zero (NaN included).
bool weighed(const float* s, int64_t rows, int64_t S, int64_t j) {
    for (int64_t l = 0; l < rows; ++l)
        if (s[l * S + j] != 0.0f) return true;
    return false;
}

/// Query rows up to which the few-query path runs (the small-product loops
/// bound, whose arithmetic it repeats), and the value columns of one of its
/// tasks: 64 fp16 columns are two whole cache lines of a row, which the
/// processor fetches as a pair (narrower tasks would fetch each line twice,
/// on two cores).
constexpr int64_t kMaxFewQueries = 4, kValueColumns = 64;

/// The dimensions of one attention call.
struct AttentionShape {
    int r = 0;
    int64_t batches = 0, L = 0, E = 0, S = 0, EV = 0;
    Shape scoreShape;
    int64_t maskStrides[kMaxRank] = {};
    float scale = 1;
};

bool avx2Kernels() { return hasAvx2(); }
bool avx512Kernels() { return hasAvx512(); }

/// Element e of a row of floats or of fp16 bits, as a float.
float elementAt(const void* key, bool half, int64_t e) {
    return half ? platform::dsp::halfToFloat(static_cast<const uint16_t*>(key)[e]) : static_cast<const float*>(key)[e];
}

/// sums[l] = the dot product of query row l (of L, E apart) with one key
/// row, as the small-product loops make it: eight running sums over the
/// elements in steps of eight, added in pairs, then the rest in order.
void dotsGeneric(const float* q, int64_t L, int64_t E, const void* key, bool half, float* sums) {
    for (int64_t l = 0; l < L; ++l) {
        const float* x = q + l * E;
        float acc[8] = {};
        int64_t e = 0;
        for (; e + 8 <= E; e += 8)
            for (int k = 0; k < 8; ++k) acc[k] += x[e + k] * elementAt(key, half, e + k);
        float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
        for (; e < E; ++e) sum += x[e] * elementAt(key, half, e);
        sums[l] = sum;
    }
}

template <bool Half>
__attribute__((target("avx2,f16c"))) void dotsAvx2(const float* q, int64_t L, int64_t E, const void* key, float* sums) {
    __m256 acc[kMaxFewQueries];
    for (int64_t l = 0; l < L; ++l) acc[l] = _mm256_setzero_ps();
    int64_t e = 0;
    for (; e + 8 <= E; e += 8) {
        __m256 k;
        if constexpr (Half) k = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(key) + e)));
        else k = _mm256_loadu_ps(static_cast<const float*>(key) + e);
        for (int64_t l = 0; l < L; ++l) acc[l] = _mm256_add_ps(acc[l], _mm256_mul_ps(_mm256_loadu_ps(q + l * E + e), k));
    }
    for (int64_t l = 0; l < L; ++l) {
        alignas(32) float a[8];
        _mm256_store_ps(a, acc[l]);
        float sum = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
        for (int64_t t = e; t < E; ++t) sum += q[l * E + t] * elementAt(key, Half, t);
        sums[l] = sum;
    }
}

/// The key count of one call of the blocked score kernel, per level: with
/// AVX-512's 32 vector registers eight keys, four for four query rows (their
/// sums fill the registers); AVX2's 16 take half as many sums.
template <class F>
constexpr int keyBlock(int L) {
    return F::kRegisters == 32 ? (L <= 3 ? 8 : 4) : (L == 1 ? 8 : L == 2 ? 4 : 2);
}

/// The eight lanes of each of KB vectors summed as the small-product loops
/// sum them, ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)), into lane i
/// of the result for vector i (pairwise additions, so the bits are those of
/// the scalar sums).
template <int KB>
__attribute__((target("avx2,f16c"), always_inline)) inline void laneSums(const __m256* v, float* sums) {
    if constexpr (KB == 8) {
        const __m256 h0123 = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
        const __m256 h4567 = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
        _mm256_storeu_ps(sums, _mm256_add_ps(_mm256_permute2f128_ps(h0123, h4567, 0x20), _mm256_permute2f128_ps(h0123, h4567, 0x31)));
    } else {
        // Fewer than four vectors: the missing ones repeat the first, their sums dropped.
        const __m256 h01 = _mm256_hadd_ps(v[0], v[KB > 1 ? 1 : 0]), h23 = _mm256_hadd_ps(v[KB > 2 ? 2 : 0], v[KB > 3 ? 3 : 0]);
        const __m256 h0123 = _mm256_hadd_ps(h01, h23);  // [i: (a0+a1)+(a2+a3)] i < 4, then [i: (a4+a5)+(a6+a7)]
        const __m128 total = _mm_add_ps(_mm256_castps256_ps128(h0123), _mm256_extractf128_ps(h0123, 1));
        if constexpr (KB == 4) {
            _mm_storeu_ps(sums, total);
        } else {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, total);
            for (int i = 0; i < KB; ++i) sums[i] = lanes[i];
        }
    }
}

/// sums[l * KB + i] = the dot product of query row l with key row i (of KB,
/// E apart; E a multiple of 8), each as dotsAvx2 makes it: the keys' running
/// sums are independent, so a block of keys hides the additions' latency.
/// Inlined into each level's entry point, which picks KB for its registers.
template <int L, int KB, bool Half>
__attribute__((target("avx2,f16c"), always_inline)) inline void blockDotsBody(const float* q, int64_t E, const void* keys, float* sums) {
    __m256 acc[L][KB];
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l)
#pragma GCC unroll 8
        for (int i = 0; i < KB; ++i) acc[l][i] = _mm256_setzero_ps();
    // The block two blocks on is fetched as this one is read (a head's keys
    // come from memory, not the caches): the lines of one block in as many
    // steps as the block has.
    constexpr int64_t bytes = Half ? 2 : 4, linesPerStep = (KB * bytes * 8 + 63) / 64;
    const char* ahead = static_cast<const char*>(keys) + 2 * KB * E * bytes;
    for (int64_t e = 0; e < E; e += 8) {
#pragma GCC unroll 4
        for (int64_t m = 0; m < linesPerStep; ++m) _mm_prefetch(ahead + e * KB * bytes + 64 * m, _MM_HINT_T0);
        __m256 x[L];
#pragma GCC unroll 8
        for (int l = 0; l < L; ++l) x[l] = _mm256_loadu_ps(q + l * E + e);
#pragma GCC unroll 8
        for (int i = 0; i < KB; ++i) {
            __m256 k;
            if constexpr (Half) k = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(keys) + i * E + e)));
            else k = _mm256_loadu_ps(static_cast<const float*>(keys) + i * E + e);
#pragma GCC unroll 8
            for (int l = 0; l < L; ++l) acc[l][i] = _mm256_add_ps(acc[l][i], _mm256_mul_ps(x[l], k));
        }
    }
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) laneSums<KB>(acc[l], sums + l * KB);
}

using BlockDots = void (*)(const float*, int64_t, const void*, float*);

template <class F, bool Half, int... L>
constexpr std::array<BlockDots, sizeof...(L)> blockDotsKernels(std::integer_sequence<int, L...>) {
    return {entryPoint<F, blockDotsBody<L + 1, keyBlock<F>(L + 1), Half>>...};
}

template <class F>
std::pair<BlockDots, int64_t> blockDotsAt(int64_t L, bool half) {
    constexpr auto rows = std::make_integer_sequence<int, kMaxFewQueries>{};
    static const std::array<BlockDots, kMaxFewQueries> kernels[2] = {blockDotsKernels<F, false>(rows), blockDotsKernels<F, true>(rows)};
    return {kernels[half ? 1 : 0][sz(L - 1)], keyBlock<F>(static_cast<int>(L))};
}

/// The blocked score kernel for L query rows and its key count (null and 1
/// where there is none).
std::pair<BlockDots, int64_t> blockDotsFor(int64_t L, bool half) {
    if (L < 1 || L > kMaxFewQueries) return {nullptr, 1};
    if (avx512Kernels()) return blockDotsAt<F32x16>(L, half);
    if (avx2Kernels()) return blockDotsAt<F32x8>(L, half);
    return {nullptr, 1};
}

/// acc[l][c] += s[l * S + j] · value row j (columns c0 + c, c < width)
/// for the positions j of [j0, j1), in order; rows `stride` elements apart,
/// accumulator rows kValueColumns apart.
void valuesGeneric(const float* s, int64_t L, int64_t S, int64_t j0, int64_t j1, const void* v, bool half, int64_t stride, int64_t width,
                   float* acc) {
    for (int64_t j = j0; j < j1; ++j)
        for (int64_t l = 0; l < L; ++l) {
            const float x = s[l * S + j];
            float* row = acc + l * kValueColumns;
            for (int64_t c = 0; c < width; ++c) row[c] += x * elementAt(v, half, j * stride + c);
        }
}

/// valuesGeneric over C vectors of columns: the weights of a position held
/// for every row, and one row vector at a time.
template <class F, int L, bool Half, int C>
void values(const float* s, int64_t S, int64_t j0, int64_t j1, const void* v, int64_t stride, float* acc) {
    constexpr int W = F::kLanes;
    F a[L][C];
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) a[l][c] = F::load(acc + l * kValueColumns + W * c);
    constexpr int64_t bytes = Half ? 2 : 4, lines = (W * C * bytes + 63) / 64, kAhead = 16;
    for (int64_t j = j0; j < j1; ++j) {
        // The row kAhead positions on, from memory while these are summed.
        const char* next = static_cast<const char*>(v) + (j + kAhead) * stride * bytes;
#pragma GCC unroll 4
        for (int64_t m = 0; m < lines; ++m) _mm_prefetch(next + 64 * m, _MM_HINT_T0);
        F x[L];
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) x[l] = F::broadcast(s[l * S + j]);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            F row;
            if constexpr (Half) row = F::loadHalf(static_cast<const uint16_t*>(v) + j * stride + W * c);
            else row = F::load(static_cast<const float*>(v) + j * stride + W * c);
#pragma GCC unroll 4
            for (int l = 0; l < L; ++l) a[l][c] = a[l][c] + x[l] * row;
        }
    }
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) store(acc + l * kValueColumns + W * c, a[l][c]);
}

using ValueKernel = void (*)(const float*, int64_t, int64_t, int64_t, const void*, int64_t, float*);

/// The most vectors of columns one call of the value kernel takes for L
/// query rows: a task's columns, or with 16 registers as many as leave room
/// for the sums, one row vector and the weights.
template <class F>
constexpr int valueVectors(int L) {
    return F::kRegisters == 32 ? kValueColumns / F::kLanes : L == 1 ? 8 : L == 2 ? 4 : L == 3 ? 3 : 2;
}

template <class F, int L, bool Half, int... C>
constexpr std::array<ValueKernel, sizeof...(C)> valueKernels(std::integer_sequence<int, C...>) {
    return {entryPoint<F, values<F, L, Half, std::min(C + 1, valueVectors<F>(L))>>...};
}

/// One value kernel for L query rows and the vectors of columns (16 for
/// AVX-512, 8 for AVX2) it takes: as many of `vectors` as one call holds.
struct ValueStep {
    ValueKernel kernel = nullptr;
    int64_t vectors = 0;
};

template <class F>
ValueStep valuesAt(int64_t L, bool half, int64_t vectors) {
    using Table = std::array<ValueKernel, 8>;
    constexpr auto eight = std::make_integer_sequence<int, 8>{};
    static const Table kernels[2][kMaxFewQueries] = {
        {valueKernels<F, 1, false>(eight), valueKernels<F, 2, false>(eight), valueKernels<F, 3, false>(eight), valueKernels<F, 4, false>(eight)},
        {valueKernels<F, 1, true>(eight), valueKernels<F, 2, true>(eight), valueKernels<F, 3, true>(eight), valueKernels<F, 4, true>(eight)}};
    const int64_t taken = std::min<int64_t>({vectors, 8, valueVectors<F>(static_cast<int>(L))});
    return {kernels[half ? 1 : 0][L - 1][sz(taken - 1)], taken};
}

ValueStep valuesFor(int64_t L, bool half, int64_t vectors) {
    return avx512Kernels() ? valuesAt<F32x16>(L, half, vectors) : valuesAt<F32x8>(L, half, vectors);
}

/// Attention of a few query rows (a decoding step) against a long key and
/// value sequence, split over the threads by heads and blocks of positions
/// (the scores, and a head's softmax once its last block is scored) and by
/// heads and blocks of value columns (the product), both in one parallel
/// loop, so that one head's cache is read by several threads. Every element gets the
/// operations of the general path in their order: a score is the 8-lane dot
/// product of the small-product loops (0 + sum, then scaled), a masked-out
/// score is −∞ without its product (the general path overwrites it), a
/// softmax per row, and each output element the sum over the positions in
/// order starting from zero. The positions before the first and after the
/// last one that any row weighs (a causal cache's unwritten tail) are left
/// out of that sum: they add zeros, so the bits are those of the whole sum
/// unless such a position's value row holds an infinity or NaN (the whole
/// sum is NaN then, as the weight zero times it is).
void fewQueryAttention(Frame& f, const AttentionShape& a, const Tensor& Q, const Tensor& K, const Tensor& V, const Tensor* M, Tensor& out) {
    const int64_t batches = a.batches, L = a.L, E = a.E, S = a.S, EV = a.EV;
    Scratch<float> scores(f, sz(std::max<int64_t>(batches * L * S, 1)));
    constexpr int64_t kPositions = 256;
    const int64_t positionBlocks = (S + kPositions - 1) / kPositions;
    const bool halfK = K.halfBits, halfV = V.halfBits;
    const std::size_t keyBytes = halfK ? 2 : 4, valueBytes = halfV ? 2 : 4;
    const bool maskBits = M && M->storage() == Storage::b8;
    // Blocks of keys at once where the depth is whole vectors.
    const std::pair<BlockDots, int64_t> blocking = E % 8 == 0 ? blockDotsFor(L, halfK) : std::pair<BlockDots, int64_t>{nullptr, 1};
    const BlockDots blocked = blocking.first;
    const int64_t keysPerBlock = blocking.second;
    // The softmax of each row, and per head the span of positions any of its
    // rows weighs: made by the task that scores the head's last block.
    Scratch<int64_t> spans(f, sz(2 * batches)), scored(f, sz(batches)), normalised(f, sz(batches));
    std::fill(scored.data(), scored.data() + batches, int64_t{0});
    std::fill(normalised.data(), normalised.data() + batches, int64_t{0});
    const auto normalise = [&](int64_t bt) {
        float* s = scores.data() + bt * L * S;
        for (int64_t l = 0; l < L; ++l) softmaxRows(s + l * S, s + l * S, 1, S, 1, false, nullptr);
        int64_t j0 = 0, j1 = S;
        while (j1 > 0 && !weighed(s, L, S, j1 - 1)) --j1;
        while (j0 < j1 && !weighed(s, L, S, j0)) ++j0;
        spans.data()[2 * bt] = j0;
        spans.data()[2 * bt + 1] = j1;
        std::atomic_ref<int64_t>(normalised.data()[bt]).store(1, std::memory_order_release);
    };
    const auto scoreTask = [&](int64_t task) {
        alignas(32) float sums[kMaxFewQueries * 8];
        const int64_t bt = task / positionBlocks, j0 = task % positionBlocks * kPositions, j1 = std::min(S, j0 + kPositions);
        const int64_t base = M ? maskBase(bt, a.r, a.scoreShape, a.maskStrides) : 0;
        const int64_t rowStride = a.maskStrides[a.r - 2], columnStride = a.maskStrides[a.r - 1];
        const float* q = Q.f32() + bt * L * E;
        float* s = scores.data() + bt * L * S;
        const auto seen = [&](int64_t j) {
            bool any = !maskBits;
            for (int64_t l = 0; l < L && !any; ++l) any = M->b8()[base + l * rowStride + j * columnStride] != 0;
            return any;
        };
        const auto keyAt = [&](int64_t j) { return static_cast<const char*>(K.data) + static_cast<std::size_t>((bt * S + j) * E) * keyBytes; };
        // Position j's scores from its dot products sums[l * stride + i].
        const auto score = [&](int64_t j, const float* d, int64_t stride) {
            for (int64_t l = 0; l < L; ++l) {
                const int64_t o = base + l * rowStride + j * columnStride;
                float value = (0.0f + d[l * stride]) * a.scale;
                if (maskBits) {
                    if (!M->b8()[o]) value = -INFINITY;
                } else if (M) {
                    value += M->f32()[o];
                }
                s[l * S + j] = value;
            }
        };
        const auto hidden = [&](int64_t j) {
            // Every row masks the position out: no product needed.
            for (int64_t l = 0; l < L; ++l) s[l * S + j] = -INFINITY;
        };
        // A mask of one row for all (a causal cache's), or none: a
        // block every row sees gets its scores in one pass.
        const bool sharedRow = !M || (maskBits && (L == 1 || rowStride == 0));
        const auto wholeBlock = [&](int64_t j) {
            if (!M) return true;
            for (int64_t i = 0; i < keysPerBlock; ++i)
                if (!M->b8()[base + (j + i) * columnStride]) return false;
            return true;
        };
        int64_t j = j0;
        for (; j + keysPerBlock <= j1 && keysPerBlock > 1; j += keysPerBlock) {
            if (sharedRow && wholeBlock(j)) {
                blocked(q, E, keyAt(j), sums);
                for (int64_t l = 0; l < L; ++l)
                    for (int64_t i = 0; i < keysPerBlock; ++i) s[l * S + j + i] = (0.0f + sums[l * keysPerBlock + i]) * a.scale;
                continue;
            }
            bool any = false;
            for (int64_t i = 0; i < keysPerBlock && !any; ++i) any = seen(j + i);
            if (!any) {
                for (int64_t i = 0; i < keysPerBlock; ++i) hidden(j + i);
                continue;
            }
            blocked(q, E, keyAt(j), sums);
            for (int64_t i = 0; i < keysPerBlock; ++i) {
                if (seen(j + i)) score(j + i, sums + i, keysPerBlock);
                else hidden(j + i);
            }
        }
        for (; j < j1; ++j) {
            if (!seen(j)) {
                hidden(j);
                continue;
            }
            if (avx2Kernels()) halfK ? dotsAvx2<true>(q, L, E, keyAt(j), sums) : dotsAvx2<false>(q, L, E, keyAt(j), sums);
            else dotsGeneric(q, L, E, keyAt(j), halfK, sums);
            score(j, sums, 1);
        }
        // The block's scores are visible to the task that sees the head's count complete.
        if (std::atomic_ref<int64_t>(scored.data()[bt]).fetch_add(1, std::memory_order_acq_rel) + 1 == positionBlocks) normalise(bt);
    };
    const int64_t columnBlocks = (EV + kValueColumns - 1) / kValueColumns;
    const auto valueTask = [&](int64_t task) {
        alignas(64) float acc[kMaxFewQueries * kValueColumns];
        const int64_t bt = task / columnBlocks, c0 = task % columnBlocks * kValueColumns;
        // The head's weights come from the tasks scoring it, claimed
        // before this one and waiting for nothing.
        std::atomic_ref<int64_t> ready(normalised.data()[bt]);
        for (int spins = 0; !ready.load(std::memory_order_acquire); ++spins) {
            if (spins < 4096) _mm_pause();
            else std::this_thread::yield();
        }
        const int64_t width = std::min(kValueColumns, EV - c0), j0 = spans.data()[2 * bt], j1 = spans.data()[2 * bt + 1];
        const float* s = scores.data() + bt * L * S;
        const void* v = static_cast<const char*>(V.data) + static_cast<std::size_t>(bt * S * EV + c0) * valueBytes;
        std::fill(acc, acc + L * kValueColumns, 0.0f);
        // Whole vectors of columns in as few calls as the registers allow, the rest one by one.
        const int64_t lanes = avx512Kernels() ? 16 : avx2Kernels() ? 8 : 0;
        int64_t c = 0;
        for (; lanes && c + lanes <= width;) {
            const ValueStep step = valuesFor(L, halfV, (width - c) / lanes);
            step.kernel(s, S, j0, j1, static_cast<const char*>(v) + sz(c) * valueBytes, EV, acc + c);
            c += step.vectors * lanes;
        }
        if (c < width)
            valuesGeneric(s, L, S, j0, j1, static_cast<const char*>(v) + sz(c) * valueBytes, halfV, EV, width - c, acc + c);
        for (int64_t l = 0; l < L; ++l) std::copy(acc + l * kValueColumns, acc + l * kValueColumns + width, out.f32() + (bt * L + l) * EV + c0);
    };
    // One loop: the score tasks first, then the value tasks. Tasks are
    // claimed in order, so a value task waiting for its head's weights only
    // waits for score tasks already running; the heads scored first have
    // their values read while the last ones are still scored, with no join
    // between the two passes.
    const int64_t scoreTasks = batches * positionBlocks, valueTasks = batches * columnBlocks;
    parallelFor(f.pool, scoreTasks + valueTasks, 1, [&](int64_t first, int64_t last) {
        for (int64_t task = first; task < last; ++task) {
            if (task < scoreTasks) scoreTask(task);
            else valueTask(task - scoreTasks);
        }
    });
}

/// A float copy of a key or value tensor held as fp16 bits (for the general path).
Tensor widened(const Tensor& t, Frame& f) {
    Tensor w = Tensor::allocate(DType::fp32, t.shape);
    const int64_t n = t.count();
    parallelFor(f.pool, n, int64_t{1} << 16, [&](int64_t begin, int64_t end) {
        platform::dsp::halfToFloat(static_cast<const uint16_t*>(t.data) + begin, w.f32() + begin, sz(end - begin));
    });
    return w;
}

std::unique_ptr<Kernel> makeAttention(OpBuilder& b) {
    b.expectOutputs(1);
    const Value q = b.input("query"), k = b.input("key"), v = b.input("value");
    const auto mask = b.optionalInput("attn_mask");
    if (!isFloat(q.dtype) || !isFloat(k.dtype) || !isFloat(v.dtype)) b.fail("expects float query, key and value");
    if (mask && storageOf(mask->dtype) == Storage::i32) b.fail("attn_mask must be bool or float");
    const int qs = q.slot, ks = k.slot, vs = v.slot, ms = mask ? mask->slot : -1, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& Q = f.in(qs);
        const Tensor& K = f.in(ks);
        const Tensor& V = f.in(vs);
        const int r = Q.shape.rank;
        if (r < 3 || K.shape.rank != r || V.shape.rank != r) runtimeFail("query, key and value need one rank of 3 or more");
        for (int d = 0; d < r - 2; ++d)
            if (K.shape[d] != Q.shape[d] || V.shape[d] != Q.shape[d]) runtimeFail("query, key and value differ in batch dims");
        const int64_t L = Q.shape[r - 2], E = Q.shape[r - 1], S = K.shape[r - 2], EV = V.shape[r - 1];
        if (K.shape[r - 1] != E || V.shape[r - 2] != S) runtimeFail("key or value does not fit the query");
        Shape outShape = Q.shape;
        outShape[r - 1] = EV;
        Shape scoreShape = Q.shape;
        scoreShape[r - 1] = S;
        const Tensor* M = ms >= 0 ? &f.in(ms) : nullptr;
        if (M) (void)broadcastShapes(M->shape, scoreShape);  // fails unless it broadcasts
        Tensor& out = f.output(ys, t, outShape);
        const int64_t batches = Q.count() / std::max<int64_t>(L * E, 1);
        AttentionShape shape{.r = r, .batches = batches, .L = L, .E = E, .S = S, .EV = EV, .scoreShape = scoreShape};
        if (M) broadcastStrides(M->shape, scoreShape, shape.maskStrides);
        shape.scale = 1.0f / std::sqrt(static_cast<float>(E));
        if (L <= kMaxFewQueries) {
            fewQueryAttention(f, shape, Q, K, V, M, out);
            return;
        }
        const Tensor wideK = K.halfBits ? widened(K, f) : Tensor(), wideV = V.halfBits ? widened(V, f) : Tensor();
        const float* keys = K.halfBits ? wideK.f32() : K.f32();
        const float* values = V.halfBits ? wideV.f32() : V.f32();
        const int64_t* maskStrides = shape.maskStrides;
        const float scale = shape.scale;
        // Each head's keys and values are packed once. The query rows of the
        // heads are then split into blocks (of five rows or more, to keep the
        // product tiles full) spread over the threads: a packed product gives
        // a row the same bits in a block as in one product of all rows.
        ThreadPool* pool = L * S * E >= 4096 ? f.pool : nullptr;
        const int64_t threads = pool ? pool->threadCount() : 1;
        const int64_t blocks = std::clamp<int64_t>((3 * threads + batches - 1) / std::max<int64_t>(batches, 1), 1, L / 5);
        const auto aligned = [](std::size_t bytes) { return (bytes + 63) / 64 * 64; };
        const std::size_t keyBytes = aligned(PackedMatrix::bytes(E, S)), valueBytes = aligned(PackedMatrix::bytes(S, EV));
        Scratch<std::byte> packs(f, (keyBytes + valueBytes) * sz(batches));
        std::vector<PackedMatrix> packedKeys(sz(batches)), packedValues(sz(batches));
        parallelFor(pool, 2 * batches, 1, [&](int64_t first, int64_t last) {
            for (int64_t i = first; i < last; ++i) {
                const int64_t bt = i / 2;
                std::byte* area = packs.data() + sz(bt) * (keyBytes + valueBytes);
                if (i % 2 == 0)
                    packedKeys[sz(bt)] = PackedMatrix::intoScratch(MatrixView{keys + bt * S * E, 1, E}, E, S, reinterpret_cast<float*>(area));
                else
                    packedValues[sz(bt)] = PackedMatrix::intoScratch(MatrixView::rowMajor(values + bt * S * EV, EV), S, EV,
                                                                     reinterpret_cast<float*>(area + keyBytes));
            }
        });
        // Per thread, the scores of one block at a time; blocks are taken in turn.
        const int64_t tasks = batches * blocks, lanes = std::min(threads, tasks), perBlock = L / blocks, extra = L % blocks;
        const std::size_t laneBytes = aligned(sz((perBlock + 1) * std::max<int64_t>(S, 1)) * sizeof(float));
        Scratch<std::byte> laneScores(f, laneBytes * sz(lanes));
        std::atomic<int64_t> nextTask{0};
        parallelFor(pool, lanes, 1, [&](int64_t firstLane, int64_t lastLane) {
            for (int64_t lane = firstLane; lane < lastLane; ++lane) {
                float* s = reinterpret_cast<float*>(laneScores.data() + sz(lane) * laneBytes);
                for (int64_t task = nextTask++; task < tasks; task = nextTask++) {
                    // Later blocks first: under a causal mask they see the most positions.
                    const int64_t bt = task / blocks, block = blocks - 1 - task % blocks;
                    const int64_t l0 = block * perBlock + std::min(block, extra), rows = perBlock + (block < extra ? 1 : 0);
                    // Offset of the mask for batch bt, row l, column j.
                    const int64_t base = M ? maskBase(bt, r, scoreShape, maskStrides) : 0;
                    const auto maskAt = [&](int64_t l, int64_t j) { return base + (l0 + l) * maskStrides[r - 2] + j * maskStrides[r - 1]; };
                    // A boolean mask may hide the last positions from every row of the block (a causal mask):
                    // their scores are −∞ whatever the product, so only the positions before are multiplied.
                    int64_t seen = S;
                    if (M && M->storage() == Storage::b8) {
                        const auto any = [&](int64_t j) {
                            for (int64_t l = 0; l < rows; ++l)
                                if (M->b8()[maskAt(l, j)]) return true;
                            return false;
                        };
                        while (seen > 0 && !any(seen - 1)) --seen;
                    }
                    packedKeys[sz(bt)].leading(E, seen).multiply(MatrixView::rowMajor(Q.f32() + (bt * L + l0) * E, E), rows,
                                                                 OutputView::rowMajor(s, S), nullptr, nullptr);
                    // Scaled, then masked: one pass per row (a row of the mask is contiguous, or one
                    // value repeated, in the masks models carry).
                    const bool boolMask = M && M->storage() == Storage::b8;
                    const int64_t columnStride = M ? maskStrides[r - 1] : 0;
                    for (int64_t l = 0; l < rows; ++l) {
                        float* row = s + l * S;
                        if (!M) {
                            for (int64_t j = 0; j < seen; ++j) row[j] *= scale;
                        } else if (boolMask && columnStride == 1) {
                            const uint8_t* visible = M->b8() + maskAt(l, 0);
                            for (int64_t j = 0; j < seen; ++j) row[j] = visible[j] ? row[j] * scale : -INFINITY;
                        } else if (!boolMask && columnStride == 1) {
                            const float* add = M->f32() + maskAt(l, 0);
                            for (int64_t j = 0; j < seen; ++j) row[j] = row[j] * scale + add[j];
                        } else {
                            for (int64_t j = 0; j < seen; ++j) {
                                const int64_t o = maskAt(l, j);
                                const float v = row[j] * scale;
                                row[j] = boolMask ? (M->b8()[o] ? v : -INFINITY) : v + M->f32()[o];
                            }
                        }
                        std::fill(row + seen, row + S, -INFINITY);
                    }
                    softmaxRows(s, s, rows, S, 1, false, nullptr);
                    // The positions after the last one any row weighs add zeros to the sums: left out (the same
                    // bits unless such a position's value row holds an infinity or NaN, which the weight zero
                    // would turn into NaN).
                    int64_t last = S;
                    while (last > 0 && !weighed(s, rows, S, last - 1)) --last;
                    packedValues[sz(bt)].leading(last, EV).multiply(MatrixView::rowMajor(s, S), rows,
                                                                       OutputView::rowMajor(out.f32() + (bt * L + l0) * EV, EV), nullptr, nullptr);
                }
            }
        });
    });
}

}  // namespace

void registerAttentionOps(OpRegistry& r) { r.add("scaled_dot_product_attention", makeAttention); }

}  // namespace coreml::mil
