#pragma once

// Matrix products of the runtime. The right-hand operand B[K, N] is packed
// into column panels (K-major, as wide as the kernel's register tile) —
// once at load for constant weights, per call for runtime operands — and a
// register-tiled kernel (AVX-512 or AVX2+FMA, chosen for the processor at
// run time; plain loops elsewhere) walks the left operand in place through
// its strides. fp16 weights may stay fp16 in their panels, widened in the
// kernel. Products split over the model's thread pool by tiles; every
// output element is computed by the same sequence of operations whatever the
// split and whether its row is multiplied alone or with others, so results
// depend neither on the thread count nor on the batch.

#include <cstddef>
#include <cstdint>

#include "platform/coreml/mil/Tensor.hpp"

namespace coreml::mil {
class ThreadPool;
}

namespace coreml::mil::ops {

/// A matrix view: element (i, j) at data[i * rowStride + j * columnStride],
/// or, with a group length g, at data[i * rowStride + (j / g) * groupStride +
/// (j % g) * columnStride] (a convolution's input read in place: columns are
/// (channel, tap) pairs, a channel's taps `dilation` apart, channels a row apart).
struct MatrixView {
    const float* data = nullptr;
    int64_t rowStride = 0, columnStride = 1;
    int64_t groupLength = 0, groupStride = 0;  // no groups: 0
    static MatrixView rowMajor(const float* data, int64_t ld) { return {data, ld, 1}; }
    static MatrixView columnMajor(const float* data, int64_t ld) { return {data, 1, ld}; }
};

/// Where a product goes: element (i, j) at data[i * rowStride + j *
/// columnStride], rounded to fp16 values as it is written when
/// `halfRounding` (the result of an op that declares fp16).
struct OutputView {
    float* data = nullptr;
    int64_t rowStride = 0, columnStride = 1;
    bool halfRounding = false;
    static OutputView rowMajor(float* data, int64_t ld) { return {data, ld, 1}; }
    static OutputView columnMajor(float* data, int64_t ld) { return {data, 1, ld}; }
    OutputView roundedToHalf(bool rounded) const { return {data, rowStride, columnStride, rounded}; }
    /// The view from column j0 on.
    OutputView fromColumn(int64_t j0) const { return {data + j0 * columnStride, rowStride, columnStride, halfRounding}; }
};

class PackedMatrix;

/// The most products of one left operand PackedMatrix::multiplyEach runs together.
inline constexpr std::size_t kMaxProductsOfOneOperand = 8;

/// One of several products of one left operand (PackedMatrix::multiplyEach).
struct ProductOf {
    const PackedMatrix* b = nullptr;
    OutputView c;
    const float* bias = nullptr;
};

/// B[K, N] packed for the product kernels (one row of A against several
/// panels at once, so that a matrix-vector product streams its weights).
class PackedMatrix {
public:
    PackedMatrix() = default;
    /// Packs B = Wᵀ from W[N, K] row-major (a linear or convolution weight),
    /// the panels split over `pool` (may be null).
    static PackedMatrix fromRows(const float* w, int64_t n, int64_t k, ThreadPool* pool = nullptr);
    /// The same from fp16 elements: kept as fp16 and widened in the kernels
    /// where the processor converts fp16 (F16C), which halves what a
    /// product reads; else widened as they are packed. Either way the
    /// products give the bits of the widened weights.
    static PackedMatrix fromHalfRows(const uint16_t* w, int64_t n, int64_t k, ThreadPool* pool = nullptr);
    /// Packs B[K, N] from any strided view.
    static PackedMatrix fromView(MatrixView b, int64_t k, int64_t n);
    /// Packs into caller memory of at least `bytes(k, n)` (a scratch buffer).
    static PackedMatrix intoScratch(MatrixView b, int64_t k, int64_t n, float* scratch);
    /// A view of panels the caller has laid out already: ceil(n /
    /// packedPanelWidth()) panels of [k][packedPanelWidth()] floats one after
    /// another, 64-byte aligned.
    static PackedMatrix overPanel(const float* panel, int64_t k, int64_t n);
    static std::size_t bytes(int64_t k, int64_t n);
    /// A view of the first k rows and n columns (within this matrix's; it
    /// must outlive the view): a product over it gives the bits of the same
    /// block packed on its own.
    PackedMatrix leading(int64_t k, int64_t n) const;

    int64_t rows() const { return k_; }
    int64_t columns() const { return n_; }
    bool empty() const { return panels_ == nullptr; }

    /// C[m, N] = A[m, K] · B (+ bias[N] when given), over `pool` when the
    /// product is large enough (pool may be null). A grouped view's group
    /// length divides K; its products give the bits of the same A gathered
    /// into a plain view.
    void multiply(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const;
    /// C_i = A[m, K] · B_i (+ bias_i) for every part (B_i of one depth K):
    /// A is packed once for all of them and their tasks share one parallel
    /// loop (the query, key and value projections of a window of frames).
    /// Each output element gets the bits `multiply` gives it.
    static void multiplyEach(const ProductOf* parts, std::size_t count, MatrixView a, int64_t m, ThreadPool* pool);

    /// A one-row product (m = 1, K > 0, a plain view) in tasks, so that
    /// several products of one row can share a parallel loop: the number of
    /// tasks when the product is split over `threads` (1: not split), and
    /// tasks [begin, end) of that split. Each output element gets the bits
    /// `multiply` gives it.
    int64_t rowTasks(int threads) const;
    void runRowTasks(const float* a, int64_t columnStride, OutputView c, const float* bias, int threads, int64_t begin, int64_t end) const;

private:
    /// Whether `multiply` splits a product of m rows over `threads`.
    bool worthSplitting(int64_t m, int threads) const;
    void pack(MatrixView b);
    template <class T, class P>
    void packRows(const T* w, ThreadPool* pool);
    template <class T, class P>
    static PackedMatrix ofRows(const T* w, int64_t n, int64_t k, ThreadPool* pool);
    template <class P>
    void multiplyWith(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const;
    template <class P>
    void runRowTasksWith(const float* a, int64_t columnStride, OutputView c, const float* bias, int threads, int64_t begin,
                         int64_t end) const;
    /// Panels of one one-row task.
    int64_t rowTaskPanels(int threads) const;
    /// Whether a product of m rows of `a` runs in depth blocks.
    bool blocked(MatrixView a, int64_t m) const;
    template <class P>
    static void multiplyBlocked(const ProductOf* parts, std::size_t count, MatrixView a, int64_t m, ThreadPool* pool);
    /// Elements from one panel to the next.
    int64_t panelStride() const;
    Buffer storage_;
    const void* panels_ = nullptr;  // floats, or fp16 bits when half_
    int64_t k_ = 0, n_ = 0;
    int64_t stride_ = 0;  // 0: k_ panel rows
    bool half_ = false;
};

/// C[M, N] = A · B (+ C when accumulate), with optional transposes; lda/ldb
/// are the row lengths of A and B as stored. Over `pool` when given.
/// `scratch` (64-byte aligned, `gemmScratchBytes` long) holds the packed B
/// and the product; without it the calling thread's own buffers are used,
/// grown as needed and kept.
void gemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
          int64_t ldb, float* c, int64_t ldc, bool accumulate, ThreadPool* pool = nullptr, void* scratch = nullptr);

/// The scratch bytes a `gemm` of that size uses (a multiple of 64).
std::size_t gemmScratchBytes(int64_t m, int64_t n, int64_t k, bool accumulate);

/// The column width of a packed panel on this processor (for tests).
int packedPanelWidth();

/// Writes a computed tile (rows × cols of `out`, rows nr apart) to C at
/// (i0, j0), adding bias[j0 + j] when given, rounded when C asks for it.
void storeTile(const float* out, int nr, int rows, int cols, OutputView c, int64_t i0, int64_t j0, const float* bias);

}  // namespace coreml::mil::ops
