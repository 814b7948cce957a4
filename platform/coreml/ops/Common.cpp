// Helpers shared by the op families: broadcasting, axis handling, strided copies.
#include "platform/coreml/ops/Common.hpp"

#include "platform/coreml/mil/ThreadPool.hpp"

namespace coreml::mil::ops {

KernelFactory movingValues(KernelFactory factory, const char* input) {
    // The lambda keeps the bare `input` pointer, not a copy of the text, so it must outlive the
    // registered factory, as a string literal does.
    return [factory = std::move(factory), input](OpBuilder& b) {
        auto kernel = factory(b);
        // One input or output of a different dtype is enough to withhold the mark, since values
        // may then change on the way.
        bool same = true;
        for (const Value& v : b.inputList(input))
            for (int i = 0; i < b.outputCount(); ++i) same = same && v.dtype == b.output(i).dtype;
        if (same) b.roundsOwnResults();
        return kernel;
    };
}

Shape broadcastShapes(const Shape& a, const Shape& b) {
    Shape out;
    out.rank = std::max(a.rank, b.rank);
    for (int i = 0; i < out.rank; ++i) {
        // Shapes are aligned at their last axes, and an axis one of them lacks counts as 1: [3, 1]
        // with [4] gives [3, 4].
        const int ia = a.rank - out.rank + i, ib = b.rank - out.rank + i;
        const int64_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
        if (da != db && da != 1 && db != 1)
            runtimeFail("shapes " + a.text() + " and " + b.text() + " do not broadcast");
        // Taking the other size when da is 1 also lets a zero win over a 1, so an empty input
        // yields an empty result.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

void broadcastStrides(const Shape& in, const Shape& out, int64_t* strides) {
    int64_t s = 1;
    for (int i = out.rank - 1; i >= 0; --i) {
        const int j = in.rank - out.rank + i;
        // A zero stride makes every step along the axis reread the same element. For in = [3, 1]
        // and out = [2, 3, 4] the strides come out as [0, 1, 0].
        if (j < 0 || in[j] == 1) {
            strides[i] = 0;
        } else {
            strides[i] = s;
        }
        if (j >= 0) s *= in[j];
    }
}

namespace {

template <class E>
void stridedCopyT(const E* src, int64_t start, const int64_t* strides, const Shape& outShape, E* dst, ThreadPool* pool) {
    const int64_t n = outShape.count();
    if (n == 0) return;
    const int rank = outShape.rank;
    if (rank == 0) {
        dst[0] = src[start];
        return;
    }
    const int64_t inner = outShape[rank - 1], innerStride = strides[rank - 1];
    if (inner == 0) return;
    // Rows of the output, split over the threads for large copies.
    const int64_t rows = n / inner;
    // Output rows whose elements lie side by side in the source (a swap of
    // the last two axes) go in groups: each step reads one run of the group's
    // rows, not one element a row of the source apart per row.
    constexpr int64_t kGroup = 8;
    // Example: transposing a 3 x 4 source gives output [4, 3] with strides [1, 4]. One group of
    // four rows then reads source elements 0 to 3 in a single run for k = 0 and writes them to
    // out[0], out[3], out[6] and out[9].
    const bool grouped = rank >= 2 && innerStride != 1 && strides[rank - 2] == 1;
    const int64_t chunk = std::max<int64_t>(1, elementChunk(pool, n) / inner);
    // Below 65,536 elements no pool is passed on. The split is by whole rows, so two chunks never
    // write the same element.
    parallelFor(n >= (int64_t{1} << 16) ? pool : nullptr, rows, chunk, [&](int64_t first, int64_t last) {
        int64_t index[kMaxRank] = {};
        int64_t offset = start;
        // Each chunk finds its own starting position by peeling the row number from the last outer
        // axis inwards: with output [2, 3, 4], row 4 is index [1, 1].
        for (int64_t d = rank - 2, r = first; d >= 0; --d) {
            index[d] = r % outShape[static_cast<int>(d)];
            r /= outShape[static_cast<int>(d)];
            offset += index[d] * strides[d];
        }
        for (int64_t row = first; row < last;) {
            E* out = dst + row * inner;
            int64_t group = 1;
            if (innerStride == 1) {
                std::memcpy(out, src + offset, sz(inner) * sizeof(E));
            } else if (grouped && (group = std::min({kGroup, last - row, outShape[rank - 2] - index[rank - 2]})) > 1) {
                for (int64_t k = 0; k < inner; ++k) {
                    const E* from = src + offset + k * innerStride;
                    for (int64_t i = 0; i < group; ++i) out[i * inner + k] = from[i];
                }
            } else {
                int64_t p = offset;
                for (int64_t k = 0; k < inner; ++k, p += innerStride) out[k] = src[p];
            }
            row += group;
            if (group > 1) {
                // The group's rows lie within one index of the axes before the last two.
                index[rank - 2] += group - 1;
                offset += (group - 1) * strides[rank - 2];
            }
            for (int d = rank - 2; d >= 0; --d) {
                if (++index[d] < outShape[d]) {
                    offset += strides[d];
                    break;
                }
                // Rewinds the finished axis to its index 0 before the carry moves to the next one
                // out.
                offset -= strides[d] * (outShape[d] - 1);
                index[d] = 0;
            }
        }
    });
}

}  // namespace

void stridedCopy(const Tensor& src, int64_t start, const int64_t* strides, Tensor& dst, ThreadPool* pool) {
    // Elements are moved as raw bits, so one 4-byte version serves both float and integer storage.
    // The output must have the source's storage.
    if (src.storage() == Storage::b8) stridedCopyT(src.b8(), start, strides, dst.shape, dst.b8(), pool);
    else stridedCopyT(static_cast<const uint32_t*>(src.data), start, strides, dst.shape, static_cast<uint32_t*>(dst.data), pool);
}

void copyAll(const Tensor& src, Tensor& dst, ThreadPool* pool) {
    parallelCopy(dst.data, src.data, sz(src.count()) * storageBytes(src.storage()), pool);
}

}  // namespace coreml::mil::ops
