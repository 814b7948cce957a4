// scaled_dot_product_attention: softmax(Q·Kᵀ / sqrt(E) + mask) · V.

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/Gemm.hpp"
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

/// Query rows up to which the few-query path runs (the small-product loops
/// bound, whose arithmetic it repeats), and the value columns of one of its tasks.
constexpr int64_t kMaxFewQueries = 4, kValueColumns = 32;

/// The dimensions of one attention call.
struct AttentionShape {
    int r = 0;
    int64_t batches = 0, L = 0, E = 0, S = 0, EV = 0;
    Shape scoreShape;
    int64_t maskStrides[kMaxRank] = {};
    float scale = 1;
};

// The intrinsics' "undefined" pass-through operands trip GCC's
// uninitialised-value analysis.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

bool avx2Kernels() {
    static const bool value = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    return value;
}
bool avx512Kernels() {
    static const bool value = avx2Kernels() && __builtin_cpu_supports("avx512f");
    return value;
}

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

/// acc[l][0..32) += s[l * S + j] · value row j (columns c0 ... c0 + 32) for
/// the positions j of [0, S), in order; rows `stride` elements apart.
void valuesGeneric(const float* s, int64_t L, int64_t S, const void* v, bool half, int64_t stride, int64_t width, float* acc) {
    for (int64_t j = 0; j < S; ++j)
        for (int64_t l = 0; l < L; ++l) {
            const float x = s[l * S + j];
            float* row = acc + l * kValueColumns;
            for (int64_t c = 0; c < width; ++c) row[c] += x * elementAt(v, half, j * stride + c);
        }
}

template <bool Half>
__attribute__((target("avx512f"))) void valuesAvx512(const float* s, int64_t L, int64_t S, const void* v, int64_t stride, float* acc) {
    __m512 a0[kMaxFewQueries], a1[kMaxFewQueries];
    for (int64_t l = 0; l < L; ++l) {
        a0[l] = _mm512_loadu_ps(acc + l * kValueColumns);
        a1[l] = _mm512_loadu_ps(acc + l * kValueColumns + 16);
    }
    for (int64_t j = 0; j < S; ++j) {
        __m512 v0, v1;
        if constexpr (Half) {
            const uint16_t* p = static_cast<const uint16_t*>(v) + j * stride;
            v0 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
            v1 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)));
        } else {
            const float* p = static_cast<const float*>(v) + j * stride;
            v0 = _mm512_loadu_ps(p);
            v1 = _mm512_loadu_ps(p + 16);
        }
        for (int64_t l = 0; l < L; ++l) {
            const __m512 x = _mm512_set1_ps(s[l * S + j]);
            a0[l] = _mm512_add_ps(a0[l], _mm512_mul_ps(x, v0));
            a1[l] = _mm512_add_ps(a1[l], _mm512_mul_ps(x, v1));
        }
    }
    for (int64_t l = 0; l < L; ++l) {
        _mm512_storeu_ps(acc + l * kValueColumns, a0[l]);
        _mm512_storeu_ps(acc + l * kValueColumns + 16, a1[l]);
    }
}

/// Attention of a few query rows (a decoding step) against a long key and
/// value sequence, split over the threads by heads and blocks of positions
/// (the scores) and by heads and blocks of value columns (the product), so
/// that one head's cache is read by several threads. Every element gets the
/// operations of the general path in their order: a score is the 8-lane dot
/// product of the small-product loops (0 + sum, then scaled), a masked-out
/// score is −∞ without its product (the general path overwrites it), a
/// softmax per row, and each output element the sum over the positions in
/// order starting from zero.
void fewQueryAttention(Frame& f, const AttentionShape& a, const Tensor& Q, const Tensor& K, const Tensor& V, const Tensor* M, Tensor& out) {
    const int64_t batches = a.batches, L = a.L, E = a.E, S = a.S, EV = a.EV;
    Scratch<float> scores(f, sz(std::max<int64_t>(batches * L * S, 1)));
    constexpr int64_t kPositions = 256;
    const int64_t positionBlocks = (S + kPositions - 1) / kPositions;
    const bool halfK = K.halfBits, halfV = V.halfBits;
    const std::size_t keyBytes = halfK ? 2 : 4, valueBytes = halfV ? 2 : 4;
    const bool maskBits = M && M->storage() == Storage::b8;
    parallelFor(f.pool, batches * positionBlocks, 1, [&](int64_t first, int64_t last) {
        float sums[kMaxFewQueries];
        for (int64_t task = first; task < last; ++task) {
            const int64_t bt = task / positionBlocks, j0 = task % positionBlocks * kPositions, j1 = std::min(S, j0 + kPositions);
            const int64_t base = M ? maskBase(bt, a.r, a.scoreShape, a.maskStrides) : 0;
            const int64_t rowStride = a.maskStrides[a.r - 2], columnStride = a.maskStrides[a.r - 1];
            const float* q = Q.f32() + bt * L * E;
            float* s = scores.data() + bt * L * S;
            for (int64_t j = j0; j < j1; ++j) {
                bool any = !maskBits;
                for (int64_t l = 0; l < L && !any; ++l) any = M->b8()[base + l * rowStride + j * columnStride] != 0;
                if (!any) {
                    // Every row masks the position out: no product needed.
                    for (int64_t l = 0; l < L; ++l) s[l * S + j] = -INFINITY;
                    continue;
                }
                const void* key = static_cast<const char*>(K.data) + static_cast<std::size_t>((bt * S + j) * E) * keyBytes;
                if (avx2Kernels()) halfK ? dotsAvx2<true>(q, L, E, key, sums) : dotsAvx2<false>(q, L, E, key, sums);
                else dotsGeneric(q, L, E, key, halfK, sums);
                for (int64_t l = 0; l < L; ++l) {
                    const int64_t o = base + l * rowStride + j * columnStride;
                    float score = (0.0f + sums[l]) * a.scale;
                    if (maskBits) {
                        if (!M->b8()[o]) score = -INFINITY;
                    } else if (M) {
                        score += M->f32()[o];
                    }
                    s[l * S + j] = score;
                }
            }
        }
    });
    parallelFor(f.pool, batches * L, 1, [&](int64_t first, int64_t last) {
        for (int64_t row = first; row < last; ++row) softmaxRows(scores.data() + row * S, scores.data() + row * S, 1, S, 1, false, nullptr);
    });
    const int64_t columnBlocks = (EV + kValueColumns - 1) / kValueColumns;
    parallelFor(f.pool, batches * columnBlocks, 1, [&](int64_t first, int64_t last) {
        alignas(64) float acc[kMaxFewQueries * kValueColumns];
        for (int64_t task = first; task < last; ++task) {
            const int64_t bt = task / columnBlocks, c0 = task % columnBlocks * kValueColumns;
            const int64_t width = std::min(kValueColumns, EV - c0);
            const float* s = scores.data() + bt * L * S;
            const void* v = static_cast<const char*>(V.data) + static_cast<std::size_t>(bt * S * EV + c0) * valueBytes;
            std::fill(acc, acc + L * kValueColumns, 0.0f);
            if (width == kValueColumns && avx512Kernels()) halfV ? valuesAvx512<true>(s, L, S, v, EV, acc) : valuesAvx512<false>(s, L, S, v, EV, acc);
            else valuesGeneric(s, L, S, v, halfV, EV, width, acc);
            for (int64_t l = 0; l < L; ++l) std::copy(acc + l * kValueColumns, acc + l * kValueColumns + width, out.f32() + (bt * L + l) * EV + c0);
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
                    const int64_t bt = task / blocks, block = task % blocks;
                    const int64_t l0 = block * perBlock + std::min(block, extra), rows = perBlock + (block < extra ? 1 : 0);
                    packedKeys[sz(bt)].multiply(MatrixView::rowMajor(Q.f32() + (bt * L + l0) * E, E), rows, OutputView::rowMajor(s, S), nullptr,
                                                nullptr);
                    for (int64_t i = 0; i < rows * S; ++i) s[i] *= scale;
                    if (M) {
                        // Offset of the mask for batch bt, row l, column j.
                        const int64_t base = maskBase(bt, r, scoreShape, maskStrides);
                        for (int64_t l = 0; l < rows; ++l)
                            for (int64_t j = 0; j < S; ++j) {
                                const int64_t o = base + (l0 + l) * maskStrides[r - 2] + j * maskStrides[r - 1];
                                if (M->storage() == Storage::b8) {
                                    if (!M->b8()[o]) s[l * S + j] = -INFINITY;
                                } else {
                                    s[l * S + j] += M->f32()[o];
                                }
                            }
                    }
                    softmaxRows(s, s, rows, S, 1, false, nullptr);
                    packedValues[sz(bt)].multiply(MatrixView::rowMajor(s, S), rows, OutputView::rowMajor(out.f32() + (bt * L + l0) * EV, EV),
                                                  nullptr, nullptr);
                }
            }
        });
    });
}

}  // namespace

void registerAttentionOps(OpRegistry& r) { r.add("scaled_dot_product_attention", makeAttention); }

}  // namespace coreml::mil
