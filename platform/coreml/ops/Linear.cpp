// Linear ops: linear, matmul and einsum.
//
// Float products go through the packed kernels of Gemm.hpp; constant
// weights are packed once at load.

#include <array>
#include <memory>
#include <vector>

#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/Gemm.hpp"
#include "platform/coreml/ops/Products.hpp"
#include "platform/coreml/ops/QuantizedGemm.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"

namespace coreml::mil {


namespace ops {

// Checks the frame's input against the packed weights, creates the output and returns how many
// rows are left to multiply. For input [2, 3, 4] and weights of 4 inputs by 5 outputs, the output
// is [2, 3, 5] and the result is 24 / 4 = 6. A result of 0 means the output needs no product. It
// must run before outputView or multiply in the same frame, since those pick up the output made
// here.
int64_t ConstantProduct::prepare(Frame& f) const {
    const Tensor& a = f.in(input_);
    const int64_t in = weights_->rows(), out = weights_->columns();
    if (a.shape.rank < 1 || a.shape[a.shape.rank - 1] != in)
        runtimeFail("weight [" + std::to_string(out) + ", " + std::to_string(in) + "] does not fit input " + a.shape.text());
    const Tensor* biasT = bias_ >= 0 ? &f.in(bias_) : nullptr;
    // The bias is later read as a raw float pointer with one value per output, so both its count
    // and its storage class are checked here.
    if (biasT && (biasT->count() != out || biasT->storage() != Storage::f32))
        runtimeFail("bias of " + std::to_string(biasT->count()) + " values for " + std::to_string(out) + " outputs");
    Shape shape = a.shape;
    shape[shape.rank - 1] = out;
    Tensor& y = f.output(output_, type_, shape);
    // With no input channels each sum is empty, so the output is just the bias, or zero. It is
    // written here because the row count below would divide by zero. The std::max protects the
    // loop bound in the same way when there are no outputs.
    if (in == 0) {
        for (int64_t r = 0; r < shape.count() / std::max<int64_t>(out, 1); ++r)
            for (int64_t j = 0; j < out; ++j) y.f32()[r * out + j] = biasT ? biasT->f32()[j] : 0.0f;
        // This path skips the product, which otherwise does the rounding through outputView, so an
        // fp16 result has to be rounded here.
        if (type_ == DType::fp16) roundToHalf(y.f32(), y.count(), nullptr);
        return 0;
    }
    return a.count() / in;
}

// Describes the output as rows of columns() values, with fp16 rounding folded into the write. It
// reads the slot directly, so it relies on prepare having put this frame's output there.
OutputView ConstantProduct::outputView(Frame& f) const {
    return OutputView::rowMajor(f.values[sz(output_)].f32(), weights_->columns()).roundedToHalf(type_ == DType::fp16);
}

// Null stands for no bias, as a negative slot does in prepare.
const float* ConstantProduct::biasValues(Frame& f) const { return bias_ >= 0 ? f.in(bias_).f32() : nullptr; }

// Runs the product over rows that prepare has already counted. FusedProducts calls it separately
// so that every part is prepared before the first one is multiplied.
void ConstantProduct::multiply(Frame& f, int64_t rows) const {
    weights_->multiply(MatrixView::rowMajor(f.in(input_).f32(), weights_->rows()), rows, outputView(f), biasValues(f), f.pool);
}

void ConstantProduct::run(Frame& f) const {
    if (const int64_t rows = prepare(f); rows > 0) multiply(f, rows);
}

namespace {

// Runs several constant-weight products of the same input as one step. It picks one of three ways:
// a single row split into tasks across all parts, one shared pass over the packed weights, or one
// product after another. The input is taken from the first part, so the parts must read the same
// slot.
class FusedProducts : public Kernel {
public:
    FusedProducts(std::vector<std::unique_ptr<Kernel>> parts, std::vector<std::string> names)
        : kernels_(std::move(parts)), names_(std::move(names)) {
        // The cast is unchecked, so each part must really be a ConstantProduct. These pointers
        // only borrow: kernels_ owns the objects, which stay at their heap addresses when the
        // vector is moved.
        for (const auto& k : kernels_) parts_.push_back(static_cast<const ConstantProduct*>(k.get()));
    }

    void run(Frame& f) const override {
        const std::size_t n = parts_.size();
        int64_t rows = 0;
        // Every output is prepared before any product starts, because the shared loops below write
        // to all of them. Each part's weights must match the last axis of the common input, so the
        // parts agree on the row count and keeping the last one is enough.
        for (std::size_t i = 0; i < n; ++i) {
            try {
                rows = parts_[i]->prepare(f);
            } catch (const MLModelError& e) {
                if (i == 0) throw;  // the step's own name is added to it
                throw MLModelError::predictionFailed(names_[i] + ": " + e.message());
            }
        }
        const Tensor& a = f.in(parts_[0]->input());
        const int threads = f.pool ? f.pool->threadCount() : 1;
        // One row split over the threads: every part's tasks in one loop.
        bool together = rows == 1 && threads > 1;
        int64_t volume = 0;
        for (const ConstantProduct* p : parts_) {
            // Row tasks exist only on packed float weights, so one part without them rules out the
            // joint loop. The volume adds up the weights of all parts: three of 512 × 256 give
            // 393216 and pass the limit of 262144 below, though none would alone.
            together = together && p->weights().packed() != nullptr;
            volume += p->weights().rows() * p->weights().columns();
        }
        if (together && volume >= (int64_t{1} << 18)) {
            // Running totals of the tasks per part, with a leading zero. Parts with 4, 3 and 5
            // tasks give 0, 4, 7, 12, so global task 5 is task 1 of the second part. The arrays
            // have a fixed size, so no more than kMaxFusedProducts parts may be fused.
            std::array<int64_t, kMaxFusedProducts + 1> first{};
            std::array<OutputView, kMaxFusedProducts> outputs{};
            std::array<const float*, kMaxFusedProducts> biases{};
            for (std::size_t i = 0; i < n; ++i) {
                first[i + 1] = first[i] + parts_[i]->weights().packed()->rowTasks(threads);
                outputs[i] = parts_[i]->outputView(f);
                biases[i] = parts_[i]->biasValues(f);
            }
            parallelFor(f.pool, first[n], 1, [&](int64_t begin, int64_t end) {
                // A thread's range may cross parts, so it is cut at each boundary and shifted to
                // the part's own numbering. With totals 0, 4, 7, 12, the range 3 to 8 becomes task
                // 3 of part 0, tasks 0 to 2 of part 1 and task 0 of part 2. The inner loop also
                // steps over a part that has no tasks.
                std::size_t i = 0;
                while (begin < end) {
                    while (first[i + 1] <= begin) ++i;
                    const int64_t stop = std::min(end, first[i + 1]);
                    parts_[i]->weights().packed()->runRowTasks(a.f32(), 1, outputs[i], biases[i], threads, begin - first[i], stop - first[i]);
                    begin = stop;
                }
            });
            return;
        }
        // No rows means prepare has already finished the outputs, or that they are empty.
        if (rows <= 0) return;
        // Packed float weights: the input is packed once for all of them.
        std::array<ProductOf, kMaxFusedProducts> products{};
        bool packed = true;
        // Stops at the first part without packed float weights. The partly filled list is then
        // ignored and each part goes through its own multiply at the end.
        for (std::size_t i = 0; i < n && packed; ++i) {
            const PackedMatrix* b = parts_[i]->weights().packed();
            packed = b != nullptr;
            if (packed) products[i] = {b, parts_[i]->outputView(f), parts_[i]->biasValues(f)};
        }
        if (packed) {
            // The first part's input width serves as the row stride for all, which holds because
            // prepare matched each part against the same last axis.
            PackedMatrix::multiplyEach(products.data(), n, MatrixView::rowMajor(a.f32(), parts_[0]->weights().rows()), rows, f.pool);
            return;
        }
        for (const ConstantProduct* p : parts_) p->multiply(f, rows);
    }

private:
    std::vector<std::unique_ptr<Kernel>> kernels_;
    std::vector<const ConstantProduct*> parts_;
    std::vector<std::string> names_;
};

}  // namespace

// Expects at least one part, no more than kMaxFusedProducts, all of them ConstantProduct kernels
// on one input slot, with one name per part in the same order. The names are used to prefix the
// errors of the parts after the first.
std::unique_ptr<Kernel> fuseProducts(std::vector<std::unique_ptr<Kernel>> parts, std::vector<std::string> names) {
    return std::make_unique<FusedProducts>(std::move(parts), std::move(names));
}


// Makes operand 0 or 1 read another slot through a permutation of its axes, so that run works on
// the source value in place instead of a transposed copy. An empty permutation means the value is
// read as it is.
void RuntimeProduct::readThrough(int operand, int source, std::vector<int64_t> perm) {
    slots_[sz(operand)] = source;
    perms_[sz(operand)] = std::move(perm);
}

// Tells whether a permutation leaves the last axis last, written either as rank - 1 or as -1. The
// product takes a row stride but assumes adjacent columns, so {0, 2, 1, 3} can be read in place
// and {0, 1, 3, 2} cannot.
bool RuntimeProduct::keepsRows(const std::vector<int64_t>& perm) {
    const int64_t rank = static_cast<int64_t>(perm.size());
    return rank >= 2 && (perm.back() == rank - 1 || perm.back() == -1);
}

namespace {

/// An operand as the product reads it: its shape and the strides of its
/// elements in `data` (a permutation of a value's axes, or the value itself).
struct Operand {
    const float* data = nullptr;
    Shape shape;
    int64_t strides[kMaxRank] = {};
};

// Builds the view by reordering shape and strides while the data pointer stays put. Shape [2, 3,
// 4] has strides 12, 4, 1; through {1, 0, 2} it reads as [3, 2, 4] with strides 4, 12, 1.
Operand operandOf(const Tensor& t, const std::vector<int64_t>& perm) {
    Operand o;
    o.data = t.f32();
    if (perm.empty()) {
        o.shape = t.shape;
        contiguousStrides(t.shape, o.strides);
        return o;
    }
    if (static_cast<int>(perm.size()) != t.shape.rank) runtimeFail("perm length differs from the rank");
    int64_t strides[kMaxRank];
    contiguousStrides(t.shape, strides);
    // Duplicates are tested after the axis is normalised, so that in rank 3 a pair such as 2 and
    // -1 is caught as the same axis.
    bool seen[kMaxRank] = {};
    for (int k = 0; k < t.shape.rank; ++k) {
        const int p = normalizeAxis(perm[sz(k)], t.shape.rank, "transpose");
        if (seen[sz(p)]) runtimeFail("perm is not a permutation");
        seen[sz(p)] = true;
        o.shape.push(t.shape[p]);
        o.strides[k] = strides[p];
    }
    return o;
}

/// The offset of batch item `index` (row-major over `dims`, the operand's
/// leading axes) through the operand's strides.
int64_t batchOffset(int64_t index, const Shape& dims, const int64_t* strides) {
    // Peels digits off the index from the last axis to the first. With dims [2, 3] and strides 12,
    // 4, index 5 gives 2 · 4, then 1 · 12, so 20. With no batch axes the offset is 0.
    int64_t offset = 0;
    for (int d = dims.rank - 1; d >= 0; --d) {
        offset += index % dims[d] * strides[d];
        index /= dims[d];
    }
    return offset;
}

}  // namespace

// Multiplies two runtime operands with broadcast batch axes. Both are viewed through their
// permutations, rank-1 operands become matrices, and each batch item is resolved to plain offsets.
// Integers then go through a direct loop and floats through gemm.
void RuntimeProduct::run(Frame& f) const {
    const Tensor& A = f.in(slots_[0]);
    const Tensor& B = f.in(slots_[1]);
    const bool tx = transposeX_, ty = transposeY_;
    if (A.shape.rank < 1 || B.shape.rank < 1) runtimeFail("operands must have rank 1 or more");
    const Operand oa = operandOf(A, perms_[0]), ob = operandOf(B, perms_[1]);
    if ((tx && oa.shape.rank == 1) || (ty && ob.shape.rank == 1)) runtimeFail("transpose of a rank-1 operand");
    Shape as = oa.shape, bs = ob.shape;
    const bool xVector = as.rank == 1, yVector = bs.rank == 1;
    // Row strides of the stored matrices (their columns are adjacent).
    const int64_t rowA = xVector ? as[0] : oa.strides[as.rank - 2], rowB = yVector ? 1 : ob.strides[bs.rank - 2];
    // A vector on the left becomes a single row and one on the right a single column. The axis
    // added here is left out of the output shape again, so two vectors give a rank-0 result.
    if (xVector) as = Shape{1, as[0]};
    if (yVector) bs = Shape{bs[0], 1};
    // Sizes after transposition: m × k times k × n gives m × n. A stored 3 × 5 left operand with
    // transposeX_ set has m = 5 and k = 3.
    const int64_t m = tx ? as[as.rank - 1] : as[as.rank - 2];
    const int64_t k = tx ? as[as.rank - 2] : as[as.rank - 1];
    const int64_t k2 = ty ? bs[bs.rank - 1] : bs[bs.rank - 2];
    const int64_t n = ty ? bs[bs.rank - 2] : bs[bs.rank - 1];
    if (k != k2) runtimeFail("inner dimensions differ: " + oa.shape.text() + " and " + ob.shape.text());
    Shape batchA, batchB;
    for (int i = 0; i < as.rank - 2; ++i) batchA.push(as[i]);
    for (int i = 0; i < bs.rank - 2; ++i) batchB.push(bs[i]);
    const Shape batch = broadcastShapes(batchA, batchB);
    Shape outShape = batch;
    if (!xVector) outShape.push(m);
    if (!yVector) outShape.push(n);
    Tensor& out = f.output(output_, type_, outShape);
    const int64_t cStride = m * n;
    struct Item {
        int64_t o, ia, ib;  // the output's product, the operands' element offsets
    };
    // Offsets are worked out once, in order, so that the threads can pick any item by its index.
    // The batch index of each operand goes through its strides because permuted batch axes are not
    // contiguous.
    Scratch<Item> items(f, sz(batch.count()));
    std::size_t itemCount = 0;
    forEachBroadcast(batch, batchA, batchB, [&](int64_t o, int64_t ia, int64_t ib) {
        items[itemCount++] = {o, batchOffset(ia, batchA, oa.strides), batchOffset(ib, batchB, ob.strides)};
    });
    if (A.storage() != Storage::f32) {
        // Integer operands are never read through a permutation: rows are k (or m) apart.
        for (std::size_t i = 0; i < itemCount; ++i) {
            const int32_t* pa = A.i32() + items[i].ia;
            const int32_t* pb = B.i32() + items[i].ib;
            int32_t* pc = out.i32() + items[i].o * cStride;
            for (int64_t r = 0; r < m; ++r)
                for (int64_t j = 0; j < n; ++j) {
                    // The sum is kept in 64 bits and narrowed only when stored, so intermediate
                    // products may exceed the 32-bit range. A transposed operand is indexed with
                    // its stored row length, m on the left and k on the right.
                    int64_t sum = 0;
                    for (int64_t l = 0; l < k; ++l)
                        sum += static_cast<int64_t>(tx ? pa[l * m + r] : pa[r * k + l]) * (ty ? pb[j * k + l] : pb[l * n + j]);
                    pc[r * n + j] = static_cast<int32_t>(sum);
                }
        }
        return;
    }
    // Batches (attention heads) split over the threads, one product each;
    // a single product splits inside. Each product packs into its own part
    // of one scratch block.
    const std::size_t perProduct = gemmScratchBytes(m, n, k, false);
    Scratch<std::byte> scratch(f, perProduct * itemCount);
    const bool half = type_ == DType::fp16;
    // Computes one batch item into its own m × n block of the output, using its own slice of the
    // scratch, so items can run at the same time without sharing anything they write.
    auto product = [&](std::size_t i, ThreadPool* pool) {
        const Item& it = items[i];
        float* c = out.f32() + it.o * cStride;
        gemm(tx, ty, m, n, k, oa.data + it.ia, rowA, ob.data + it.ib, rowB, c, n, false, pool,
             scratch.data() + i * perProduct);
        if (half) roundToHalf(c, cStride, pool);  // while the product is in cache
    };
    if (itemCount == 1) {
        product(0, f.pool);
    } else {
        // Here the threads take whole products, and each product gets a null pool so that it does
        // not split again inside a worker. The limit looks at one product's size: 16 × 16 × 16 is
        // 4096 and goes to the pool, 16 × 16 × 8 stays on the caller.
        parallelFor(m * n * k >= 4096 ? f.pool : nullptr, static_cast<int64_t>(itemCount), 1, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) product(sz(i), nullptr);
        });
    }
}

}  // namespace ops

namespace {

using namespace ops;

// Chooses between two kernels: constant float weights are packed at load into a ConstantProduct,
// while weights known only at run time, or integer ones, are handled by the lambda below. The
// weight is laid out as [outputs, inputs] in both cases.
std::unique_ptr<Kernel> makeLinear(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x"), w = b.input("weight");
    const auto bias = b.optionalInput("bias");
    if (storageOf(x.dtype) != storageOf(w.dtype)) b.fail("x and weight differ in type class");
    if (storageOf(x.dtype) == Storage::b8 || storageOf(x.dtype) == Storage::str) b.fail("expects numeric operands");
    if (w.rank() != 2) b.fail("weight must be of rank 2");
    // A slot of -1 marks a missing bias, which is what both kernels test for.
    const int xs = x.slot, ws = w.slot, bs = bias ? bias->slot : -1, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    if (b.isConstant(w) && storageOf(w.dtype) == Storage::f32) {
        // Constant weights: packed once here (kept quantized when they come
        // from a dequantizing constexpr op), the original dropped.
        auto packed = constantWeight(b, w, "weight");
        b.roundsOwnResults();  // fp16 results rounded as the product writes them
        return std::make_unique<ConstantProduct>(xs, bs, ys, t, std::move(packed));
    }
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        const Tensor& weight = f.in(ws);
        if (a.shape.rank < 1) runtimeFail("x must have rank 1 or more");
        const int64_t in = a.shape[a.shape.rank - 1];
        const int64_t out = weight.shape[0];
        if (weight.shape.rank != 2 || weight.shape[1] != in)
            runtimeFail("weight " + weight.shape.text() + " does not fit input " + a.shape.text());
        const Tensor* biasT = bs >= 0 ? &f.in(bs) : nullptr;
        if (biasT && biasT->count() != out) runtimeFail("bias of " + std::to_string(biasT->count()) + " values for " + std::to_string(out) + " outputs");
        Shape shape = a.shape;
        shape[shape.rank - 1] = out;
        Tensor& y = f.output(ys, t, shape);
        // With no input channels the row count comes from the output shape instead. For x [3, 0]
        // and weight [5, 0] that is 15 / 5 = 3 rows, which still receive their bias.
        const int64_t rows = in ? a.count() / in : shape.count() / std::max<int64_t>(out, 1);
        if (a.storage() == Storage::f32) {
            float* o = y.f32();
            // Each output row starts as a copy of the bias, and gemm is then told to add to what
            // is there. Without a bias that flag is false and the old contents of the output are
            // not used. The flag and this copy must change together.
            if (biasT) {
                for (int64_t r = 0; r < rows; ++r) std::memcpy(o + r * out, biasT->f32(), sz(out) * 4);
            }
            Scratch<std::byte> scratch(f, gemmScratchBytes(rows, out, in, biasT != nullptr));
            // The weight is passed as a transposed right operand, since its rows are outputs and
            // its columns inputs.
            gemm(false, true, rows, out, in, a.f32(), in, weight.f32(), in, o, out, biasT != nullptr, f.pool, scratch.data());
        } else {
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t j = 0; j < out; ++j) {
                    int64_t s = biasT ? biasT->i32()[j] : 0;
                    for (int64_t i = 0; i < in; ++i) s += static_cast<int64_t>(a.i32()[r * in + i]) * weight.i32()[j * in + i];
                    y.i32()[r * out + j] = static_cast<int32_t>(s);
                }
        }
    });
}

std::unique_ptr<Kernel> makeMatmul(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x"), yv = b.input("y");
    if (storageOf(x.dtype) != storageOf(yv.dtype)) b.fail("operands differ in type class");
    if (storageOf(x.dtype) == Storage::b8 || storageOf(x.dtype) == Storage::str) b.fail("expects numeric operands");
    const bool tx = b.boolParam("transpose_x", false), ty = b.boolParam("transpose_y", false);
    // Claimed for floats only: RuntimeProduct rounds each fp16 product itself, while its integer
    // path does no rounding.
    if (storageOf(x.dtype) == Storage::f32) b.roundsOwnResults();
    return std::make_unique<RuntimeProduct>(x.slot, yv.slot, b.output(0).slot, tx, ty, b.output(0).dtype);
}

// Supports two contraction patterns, and any other equation is rejected at load. Both sum over the
// last axis of the first value and the matching axis of the second.
std::unique_ptr<Kernel> makeEinsum(OpBuilder& b) {
    b.expectOutputs(1);
    const auto values = b.inputList("values");
    if (values.size() != 2) b.fail("takes exactly two values");
    std::string eq = b.stringParam("equation");
    eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
    // Recognise "abcd,adbe->abce" (rank 4) and "abc,cbd->abd" (rank 3) by letter positions.
    const auto comma = eq.find(','), arrow = eq.find("->");
    if (comma == std::string::npos || arrow == std::string::npos) b.unsupported("equation '" + eq + "'");
    const std::string l = eq.substr(0, comma), r = eq.substr(comma + 1, arrow - comma - 1), o = eq.substr(arrow + 2);
    bool rank4 = false;
    // Compares letters by position, so the names themselves are free. The rank-4 form accepted
    // here is "abcd,adce->abce"; "nchw,nwhu->nchu" fits it too. The third letter is shared by both
    // operands and kept in the output.
    if (l.size() == 4 && r.size() == 4 && o.size() == 4 && r[0] == l[0] && r[1] == l[3] && r[2] == l[2] && o[0] == l[0] &&
        o[1] == l[1] && o[2] == l[2] && o[3] == r[3]) {
        rank4 = true;
    } else if (!(l.size() == 3 && r.size() == 3 && o.size() == 3 && r[0] == l[2] && r[1] == l[1] && o[0] == l[0] &&
                 o[1] == l[1] && o[2] == r[2])) {
        b.unsupported("equation '" + eq + "'");
    }
    const int xs = values[0].slot, ysl = values[1].slot, os = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& X = f.in(xs);
        const Tensor& Y = f.in(ysl);
        if (X.storage() != Storage::f32 || Y.storage() != Storage::f32) runtimeFail("expects float operands");
        // View rank 3 as rank 4 with B = 1.
        Shape xs4 = X.shape, ys4 = Y.shape;
        if (!rank4) {
            if (X.shape.rank != 3 || Y.shape.rank != 3) runtimeFail("expects rank-3 operands");
            xs4 = Shape{1, X.shape[0], X.shape[1], X.shape[2]};
            ys4 = Shape{1, Y.shape[0], Y.shape[1], Y.shape[2]};
        } else if (X.shape.rank != 4 || Y.shape.rank != 4) {
            runtimeFail("expects rank-4 operands");
        }
        // Axes B and H may broadcast, so their size is the larger of the two and a size of 1 is
        // stretched. The summed axis W has to match exactly.
        const int64_t B = std::max(xs4[0], ys4[0]), C = xs4[1], H = std::max(xs4[2], ys4[2]), W = xs4[3], U = ys4[3];
        if (ys4[1] != W || (xs4[0] != ys4[0] && xs4[0] != 1 && ys4[0] != 1) || (xs4[2] != ys4[2] && xs4[2] != 1 && ys4[2] != 1))
            runtimeFail("operands " + X.shape.text() + " and " + Y.shape.text() + " do not fit the equation");
        Shape outShape = rank4 ? Shape{B, C, H, U} : Shape{C, H, U};
        Tensor& out = f.output(os, t, outShape);
        for (int64_t bb = 0; bb < B; ++bb)
            for (int64_t c = 0; c < C; ++c)
                for (int64_t h = 0; h < H; ++h)
                    for (int64_t u = 0; u < U; ++u) {
                        double s = 0;
                        // An axis of size 1 is pinned to index 0, which repeats its single entry
                        // along the broadcast axis.
                        const int64_t xb = xs4[0] == 1 ? 0 : bb, yb = ys4[0] == 1 ? 0 : bb;
                        const int64_t xh = xs4[2] == 1 ? 0 : h, yh = ys4[2] == 1 ? 0 : h;
                        // X is laid out [B, C, H, W], so w moves by one element, while Y is [B, W,
                        // H, U], so w moves by a whole H × U block: 6 elements when H is 2 and U
                        // is 3. The sum stays in double and is narrowed once.
                        for (int64_t w = 0; w < W; ++w)
                            s += static_cast<double>(X.f32()[((xb * C + c) * xs4[2] + xh) * W + w]) *
                                 Y.f32()[((yb * W + w) * ys4[2] + yh) * U + u];
                        out.f32()[((bb * C + c) * H + h) * U + u] = static_cast<float>(s);
                    }
    });
}

}  // namespace

void registerLinearOps(OpRegistry& r) {
    r.add("linear", makeLinear);
    r.add("matmul", makeMatmul);
    r.add("einsum", makeEinsum);
}

}  // namespace coreml::mil
