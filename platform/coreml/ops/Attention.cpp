// scaled_dot_product_attention: softmax(Q·Kᵀ / sqrt(E) + mask) · V.

#include <cmath>

#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/Gemm.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"

namespace coreml::mil {

void softmaxRows(const float* in, float* out, int64_t outer, int64_t size, int64_t inner, bool logarithm, ThreadPool* pool);

namespace {

using namespace ops;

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
        int64_t maskStrides[kMaxRank];
        if (M) broadcastStrides(M->shape, scoreShape, maskStrides);
        const float scale = 1.0f / std::sqrt(static_cast<float>(E));
        // Batches (heads) split over the threads, each with its own scores
        // and product scratch in one block from the frame.
        const std::size_t scoreBytes = (static_cast<std::size_t>(std::max<int64_t>(L * S, 1)) * sizeof(float) + 63) / 64 * 64;
        const std::size_t productBytes = std::max(gemmScratchBytes(L, S, E, false), gemmScratchBytes(L, EV, S, false));
        const std::size_t perBatch = scoreBytes + productBytes;
        Scratch<std::byte> scratch(f, perBatch * static_cast<std::size_t>(std::max<int64_t>(batches, 0)));
        parallelFor(L * S * E >= 4096 ? f.pool : nullptr, batches, 1, [&](int64_t first, int64_t last) {
            for (int64_t bt = first; bt < last; ++bt) {
                std::byte* area = scratch.data() + static_cast<std::size_t>(bt) * perBatch;
                float* s = reinterpret_cast<float*>(area);
                std::byte* product = area + scoreBytes;
                gemm(false, true, L, S, E, Q.f32() + bt * L * E, E, K.f32() + bt * S * E, E, s, S, false, nullptr, product);
                for (int64_t i = 0; i < L * S; ++i) s[i] *= scale;
                if (M) {
                    // Offset of the mask for batch bt, row l, column j.
                    int64_t base = 0, rest = bt;
                    for (int d = r - 3; d >= 0; --d) {
                        base += (rest % scoreShape[d]) * maskStrides[d];
                        rest /= scoreShape[d];
                    }
                    for (int64_t l = 0; l < L; ++l)
                        for (int64_t j = 0; j < S; ++j) {
                            const int64_t o = base + l * maskStrides[r - 2] + j * maskStrides[r - 1];
                            if (M->storage() == Storage::b8) {
                                if (!M->b8()[o]) s[l * S + j] = -INFINITY;
                            } else {
                                s[l * S + j] += M->f32()[o];
                            }
                        }
                }
                softmaxRows(s, s, L, S, 1, false, nullptr);
                gemm(false, false, L, EV, S, s, S, V.f32() + bt * S * EV, EV, out.f32() + bt * L * EV, EV, false, nullptr, product);
            }
        });
    });
}

}  // namespace

void registerAttentionOps(OpRegistry& r) { r.add("scaled_dot_product_attention", makeAttention); }

}  // namespace coreml::mil
