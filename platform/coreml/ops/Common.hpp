#pragma once

// Helpers shared by the op families: broadcasting, axis handling, typed
// element loops.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/coreml/mil/Kernel.hpp"
#include "platform/coreml/mil/OpRegistry.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"

namespace coreml::mil::ops {

[[noreturn]] inline void runtimeFail(const std::string& message) { throw MLModelError::predictionFailed(message); }

/// NumPy broadcast of two shapes (fails with predictionFailed).
Shape broadcastShapes(const Shape& a, const Shape& b);

/// Strides of `in` laid against the broadcast shape `out` (0 where broadcast).
void broadcastStrides(const Shape& in, const Shape& out, int64_t* strides);

/// Calls f(outIndex, aIndex, bIndex) for every element of the broadcast of a and b.
template <class F>
void forEachBroadcast(const Shape& out, const Shape& a, const Shape& b, F&& f) {
    const int64_t n = out.count();
    if (n == 0) return;
    if (a == out && b == out) {
        for (int64_t i = 0; i < n; ++i) f(i, i, i);
        return;
    }
    int64_t sa[kMaxRank], sb[kMaxRank];
    broadcastStrides(a, out, sa);
    broadcastStrides(b, out, sb);
    const int rank = out.rank;
    if (rank == 0) {
        f(0, 0, 0);
        return;
    }
    const int64_t inner = out[rank - 1];
    const int64_t ia = sa[rank - 1], ib = sb[rank - 1];
    int64_t index[kMaxRank] = {};
    int64_t offA = 0, offB = 0;
    for (int64_t o = 0; o < n; o += inner) {
        int64_t pa = offA, pb = offB;
        for (int64_t k = 0; k < inner; ++k, pa += ia, pb += ib) f(o + k, pa, pb);
        for (int d = rank - 2; d >= 0; --d) {
            if (++index[d] < out[d]) {
                offA += sa[d];
                offB += sb[d];
                break;
            }
            offA -= sa[d] * (out[d] - 1);
            offB -= sb[d] * (out[d] - 1);
            index[d] = 0;
        }
    }
}

/// Elements below which an elementwise loop stays on the calling thread.
inline constexpr int64_t kParallelElements = int64_t{1} << 15;

/// Elements per chunk of an elementwise loop over n elements on `pool`:
/// all of them up to kParallelElements (the loop stays on the calling
/// thread), else about two chunks a thread, of a quarter to all of
/// kParallelElements (a window's activations, a few hundred thousand
/// elements, then keep every thread busy instead of six or seven).
inline int64_t elementChunk(const ThreadPool* pool, int64_t n) {
    if (n <= kParallelElements) return std::max<int64_t>(n, 1);
    const int64_t threads = pool ? pool->threadCount() : 1;
    return std::clamp<int64_t>((n + 2 * threads - 1) / (2 * threads), kParallelElements / 4, kParallelElements);
}

/// Registers an element-wise float op of one input `x` made from the op's
/// parameters: make(b) gives a function of one float (plain arithmetic) or a
/// vector kernel (in, out, count) for the transcendental ones. Its kernel
/// splits the elements over the threads in chunks of `grain` elements (0:
/// elementChunk's); the same function is the op's element-wise form,
/// which the compiler fuses.
template <class Make>
void addFloatUnary(OpRegistry& r, const char* name, Make make, int64_t grain = 0) {
    r.add(name, [make, grain](OpBuilder& b) {
        b.expectOutputs(1);
        const Value x = b.input("x");
        if (!isFloat(x.dtype)) b.fail("expects a float input");
        auto fn = make(b);
        const int xs = x.slot, ys = b.output(0).slot;
        const DType t = b.output(0).dtype;
        return makeKernel([=](Frame& f) {
            const Tensor& a = f.in(xs);
            Tensor& out = f.output(ys, t, a.shape);
            const float* p = a.f32();
            float* o = out.f32();
            parallelFor(f.pool, a.count(), grain > 0 ? grain : elementChunk(f.pool, a.count()), [&](int64_t begin, int64_t end) {
                if constexpr (std::is_invocable_v<decltype(fn), float>) {
                    for (int64_t i = begin; i < end; ++i) o[i] = fn(p[i]);
                } else {
                    fn(p + begin, o + begin, end - begin);
                }
            });
        });
    });
    r.addElementwise(name, [make](OpBuilder& b) -> std::optional<ElementwiseForm> {
        const Value x = b.input("x");
        auto fn = make(b);
        if constexpr (std::is_invocable_v<decltype(fn), float>) return ElementwiseForm{{x.slot}, elementwise::unary(fn)};
        else return ElementwiseForm{{x.slot}, elementwise::vector(fn)};
    });
}

/// forEachBroadcast with the output split over `pool` in whole rows (the
/// last dimension) when it is large; f must only write element outIndex.
template <class F>
void forEachBroadcast(ThreadPool* pool, const Shape& out, const Shape& a, const Shape& b, F&& f) {
    const int64_t n = out.count();
    if (!pool || n < 2 * kParallelElements || out.rank == 0) {
        forEachBroadcast(out, a, b, f);
        return;
    }
    if (a == out && b == out) {
        parallelFor(pool, n, elementChunk(pool, n), [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) f(i, i, i);
        });
        return;
    }
    int64_t sa[kMaxRank], sb[kMaxRank];
    broadcastStrides(a, out, sa);
    broadcastStrides(b, out, sb);
    const int rank = out.rank;
    const int64_t inner = out[rank - 1], rows = n / inner;
    const int64_t ia = sa[rank - 1], ib = sb[rank - 1];
    parallelFor(pool, rows, std::max<int64_t>(1, elementChunk(pool, n) / std::max<int64_t>(inner, 1)), [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) {
            int64_t offA = 0, offB = 0, rest = row;
            for (int d = rank - 2; d >= 0; --d) {
                const int64_t index = rest % out[d];
                rest /= out[d];
                offA += index * sa[d];
                offB += index * sb[d];
            }
            const int64_t o = row * inner;
            for (int64_t k = 0; k < inner; ++k, offA += ia, offB += ib) f(o + k, offA, offB);
        }
    });
}

/// Splits a shape around an axis: outer (product before), size, inner (product after).
struct AxisSplit {
    int64_t outer = 1, size = 1, inner = 1;
};
inline AxisSplit splitAt(const Shape& s, int axis) {
    AxisSplit r;
    for (int i = 0; i < axis; ++i) r.outer *= s[i];
    r.size = s.rank ? s[axis] : 1;
    for (int i = axis + 1; i < s.rank; ++i) r.inner *= s[i];
    return r;
}

/// Copies `count` elements of a tensor's storage.
inline void copyElements(const Tensor& from, void* to, int64_t fromOffset, int64_t count) {
    const std::size_t size = storageBytes(from.storage());
    std::memcpy(static_cast<char*>(to), static_cast<const char*>(from.data) + fromOffset * static_cast<int64_t>(size),
                static_cast<std::size_t>(count) * size);
}

/// An element copy between tensors of the same storage.
inline void copyElement(const Tensor& from, int64_t i, Tensor& to, int64_t j) {
    if (from.storage() == Storage::b8) to.b8()[j] = from.b8()[i];
    else to.i32()[j] = from.i32()[i];  // f32 and i32 are both 4 bytes
}

/// Runs a kernel body for the storage kind: f(float tag) or f(int tag).
template <class F>
void dispatchNumeric(Storage s, F&& f) {
    if (s == Storage::f32) f(float{});
    else if (s == Storage::i32) f(int32_t{});
    else runtimeFail("expected a numeric tensor");
}

template <class T>
T* typed(const Tensor& t) {
    return static_cast<T*>(t.data);
}

/// The number of elements of a shape as size_t.
inline std::size_t sz(int64_t n) { return static_cast<std::size_t>(n); }

/// The factory of an op that only moves the values of its `input` parameter
/// (reshapes, transposes, slices, gathers): results of the input's type hold
/// those values unchanged, so fp16 results are rounded already.
KernelFactory movingValues(KernelFactory factory, const char* input = "x");

/// Calls f(i, offset) for the i-th element (row-major) of `shape`, whose
/// element at position p sits at `start + Σ p[d] * strides[d]`.
template <class F>
void forEachStrided(const Shape& shape, int64_t start, const int64_t* strides, F&& f) {
    const int64_t n = shape.count();
    int64_t index[kMaxRank] = {};
    int64_t offset = start;
    for (int64_t i = 0; i < n; ++i) {
        f(i, offset);
        for (int d = shape.rank - 1; d >= 0; --d) {
            if (++index[d] < shape[d]) {
                offset += strides[d];
                break;
            }
            offset -= strides[d] * (shape[d] - 1);
            index[d] = 0;
        }
    }
}

/// Copies elements of `src` along an odometer over `dst.shape`: the element
/// at output position p comes from `start + Σ p[d] * strides[d]` of the
/// source. Large copies split their rows over `pool` when one is given.
void stridedCopy(const Tensor& src, int64_t start, const int64_t* strides, Tensor& dst, ThreadPool* pool = nullptr);
/// Copies every element of `src` into `dst` (same storage, count at least
/// src's), large ones split over `pool` when one is given.
void copyAll(const Tensor& src, Tensor& dst, ThreadPool* pool = nullptr);

}  // namespace coreml::mil::ops
