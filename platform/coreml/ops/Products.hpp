#pragma once

// The kernels of linear ops with constant weights, and the fused step that
// runs several of them on one input: the query, key and value projections
// of a decoder's hidden state, or its gate and up projections, are each
// read from memory in a few microseconds, and one parallel loop over all
// their weights keeps every thread streaming instead of joining a loop per
// product.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/mil/Kernel.hpp"
#include "platform/coreml/ops/QuantizedGemm.hpp"

namespace coreml::mil::ops {

/// y = x · Wᵀ (+ bias) with W packed at load; fp16 results are rounded as
/// the product writes them.
class ConstantProduct : public Kernel {
public:
    ConstantProduct(int input, int bias, int output, DType type, std::shared_ptr<const WeightMatrix> weights)
        : input_(input), bias_(bias), output_(output), type_(type), weights_(std::move(weights)) {}
    void run(Frame& frame) const override;

    int input() const { return input_; }
    int bias() const { return bias_; }  // -1: none
    const WeightMatrix& weights() const { return *weights_; }

    /// Checks the input and bias against the weights and makes the output
    /// (a product over no depth is the bias, or zero); returns the number
    /// of input rows, 0 when the output is complete already.
    int64_t prepare(Frame& frame) const;
    /// The output as the product writes it.
    OutputView outputView(Frame& frame) const;
    const float* biasValues(Frame& frame) const;
    /// The product of `rows` input rows (after `prepare`).
    void multiply(Frame& frame, int64_t rows) const;

private:
    int input_, bias_, output_;
    DType type_;
    std::shared_ptr<const WeightMatrix> weights_;
};

/// matmul of two runtime operands. An operand may be read through a
/// permutation of another value's axes that keeps its last axis last (a
/// transpose the compiler folds in): the product then reads that value in
/// place, each element with the bits the transposed copy would give.
class RuntimeProduct : public Kernel {
public:
    RuntimeProduct(int x, int y, int output, bool transposeX, bool transposeY, DType type)
        : slots_{x, y}, output_(output), transposeX_(transposeX), transposeY_(transposeY), type_(type) {}
    void run(Frame& frame) const override;

    /// The slot operand 0 (x) or 1 (y) is read from.
    int operand(int index) const { return slots_[static_cast<std::size_t>(index)]; }
    /// Whether a permutation may be folded in (float operands only).
    static bool keepsRows(const std::vector<int64_t>& perm);
    /// Reads operand `index` as `perm` of the axes of `source`.
    void readThrough(int index, int source, std::vector<int64_t> perm);
    bool floats() const { return storageOf(type_) == Storage::f32; }

private:
    std::array<int, 2> slots_;
    std::array<std::vector<int64_t>, 2> perms_;
    int output_;
    bool transposeX_, transposeY_;
    DType type_;
};

/// One kernel for `parts` (ConstantProducts of one input, at most
/// kMaxFusedProducts): a one-row input runs every part's tasks in one
/// parallel loop, each output element with the bits its own product gives;
/// other inputs run the parts one after the other. A part's failure is
/// reported under its own step's name (`names`).
constexpr std::size_t kMaxFusedProducts = kMaxProductsOfOneOperand;
std::unique_ptr<Kernel> fuseProducts(std::vector<std::unique_ptr<Kernel>> parts, std::vector<std::string> names);

}  // namespace coreml::mil::ops
