#pragma once

// Matrix products against weights kept as small integers (int8/uint8 data,
// or int4/uint4 packed two per byte, with a scale, and optionally an
// offset, per block). Two kernels:
//
//  - exact: each weight is dequantized in registers to q - offset, exactly,
//    multiplied in fp32, and each block's sum scaled once; the results
//    differ from the expanded weights' only by rounding order. Up to 8
//    rows share each weight read (a window of decoder frames costs little
//    more than one frame); from 17 rows on, each panel is expanded to floats
//    once per call instead and the float kernels run on it.
//  - dynamicActivations: each row of the left operand is quantized to 8
//    bits (its own minimum and step), the integer dot products run on
//    vpdpbusd (AVX-512 VNNI; without it on the AVX2 products of bytes and
//    16-bit words, or in plain loops), and the scales are applied once per
//    output and block. Faster, but its error is that of 8-bit activations
//    (about 0.5 % of a typical output's magnitude), beyond float tolerance.
//
// (fp16 constants: the weights are used as (q - offset) · scale without the
// expanded constant's rounding to fp16, a difference below the rounding of
// the fp16 result.)
//
// Like PackedMatrix, B = Wᵀ from W[N, K] is packed once at load into column
// panels, and products split over the thread pool by tiles with results
// independent of the split. Both kernels exist for AVX-512, AVX2 and plain
// loops, with the same panels: every level keeps the weights as stored and
// gives the same bits wherever it has fused multiply-adds (AVX2 on); the
// plain loops round each product and sum apart.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/ops/Gemm.hpp"

namespace coreml::mil {
struct QuantizedConstant;
class OpBuilder;
struct Value;
}  // namespace coreml::mil

namespace coreml::mil::ops {

enum class Int8Products { exact, dynamicActivations };

/// For tests: whether the dynamicActivations kernel may use VNNI where the
/// processor has it (false: the form AVX-512 processors without VNNI run).
/// Returns the previous setting.
bool allowVnniForTesting(bool allowed);

class QuantizedMatrix {
public:
    /// Packs B = Wᵀ from rows [firstRow, firstRow + rowCount) of a rank-2
    /// quantized W[N, K]; empty when expanding it is faster: blocks along K
    /// too small to pay off. dynamicActivations falls back to exact where
    /// the weight's blocks do not allow it.
    static std::optional<QuantizedMatrix> fromRows(const QuantizedConstant& w, int64_t firstRow, int64_t rowCount,
                                                   Int8Products kind);

    int64_t rows() const { return k_; }
    int64_t columns() const { return n_; }
    Int8Products kind() const { return kind_; }
    /// Bytes held (packed integers, scales, offsets).
    std::size_t bytes() const;

    /// C[m, N] = A[m, K] · B (+ bias[N] when given), over `pool` when the
    /// product is large enough (pool may be null).
    void multiply(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const;

    /// Whether 4-bit weights are packed two per byte.
    bool isNibblePacked() const { return nibbles_; }

private:
    void multiplyExact(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const;
    void multiplyDynamic(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const;
    /// Groups of four inputs the dynamic kernel runs over (even for nibbles).
    int64_t groupsOfFour() const;
    /// Bytes of one panel.
    int64_t panelBytes() const;

    Int8Products kind_ = Int8Products::exact;
    int64_t k_ = 0, n_ = 0;
    int64_t blockLength_ = 0, blockCount_ = 1;  // along K
    int panelWidth_ = 16;
    bool folded_ = false;           // dynamic: one integral offset, folded into the integer sums
    bool nibbles_ = false;          // 4-bit weights, two per byte
    int64_t offsetStep_ = 32;       // 0: one offset for every block and column (uniformOffset_ when dynamic)
    float uniformOffset_ = 0.0f;
    bool integralOffsets_ = true;   // exact: every offset is an integer
    bool signedBytes_ = false;      // exact: 8-bit panels hold q, not q + 128, and no offsets
    int8_t* panelData() const { return static_cast<int8_t*>(panels_.data()); }

    Buffer panels_;  // 64-byte aligned (a panel line is one cache line), in huge pages where large
    std::size_t panelBytes_ = 0;
    // Per block and column: scale, offset of the unsigned bytes (exact, per
    // panel [block][32]; 32 copies of the one offset when all are alike);
    // scale, scale · offset (none when all offsets are alike) and scale ·
    // (Σ q − offset · block length) (dynamic, per group of four panels
    // [block][panel][16]; when folded_, that correction summed over the
    // blocks, per panel and column).
    std::vector<float> scale_, offset_, correction_;
};

/// A constant weight W[N, K] of a product: packed floats, or quantized
/// integers when a dequantizing constexpr op defined it.
class WeightMatrix {
public:
    explicit WeightMatrix(PackedMatrix packed) : packed_(std::move(packed)) {}
    explicit WeightMatrix(QuantizedMatrix quantized) : quantized_(std::move(quantized)) {}

    int64_t rows() const { return quantized_ ? quantized_->rows() : packed_.rows(); }
    int64_t columns() const { return quantized_ ? quantized_->columns() : packed_.columns(); }
    bool isQuantized() const { return quantized_.has_value(); }
    /// The packed floats (null when quantized).
    const PackedMatrix* packed() const { return quantized_ ? nullptr : &packed_; }
    void multiply(MatrixView a, int64_t m, OutputView c, const float* bias, ThreadPool* pool) const {
        if (quantized_) quantized_->multiply(a, m, c, bias, pool);
        else packed_.multiply(a, m, c, bias, pool);
    }

private:
    PackedMatrix packed_;
    std::optional<QuantizedMatrix> quantized_;
};

/// The constant float matrix `w` [N, K] of an op, rows [firstRow, firstRow +
/// rowCount) (all when rowCount < 0), ready for products: kept quantized
/// when it comes from a dequantizing constexpr op (with the dynamicActivations
/// kernel where the model's configuration allows it), else packed floats.
/// The op keeps its copy, so the model may drop the original.
std::shared_ptr<const WeightMatrix> constantWeight(OpBuilder& b, const Value& w, const std::string& name, int64_t firstRow = 0,
                                                   int64_t rowCount = -1);

/// The constant float tensor `w` seen as W[N, K] (K the product of its
/// other dimensions), rows [firstRow, firstRow + rowCount) (all when
/// rowCount < 0), packed for products: straight from the weight file while
/// it is still there (fp16 widened as it is packed), else from its values.
/// The op keeps the packed copy (`consumed`).
PackedMatrix packedConstantRows(OpBuilder& b, const Value& w, const std::string& name, int64_t firstRow = 0, int64_t rowCount = -1);

}  // namespace coreml::mil::ops
