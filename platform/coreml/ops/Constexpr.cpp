// Compressed constants (constexpr_*): evaluated once at load.
//
// Every input of these ops is a constant, so they are folded at load.

#include <cmath>

#include "platform/coreml/mil/QuantizedConstant.hpp"
#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

/// Element i of a numeric tensor as float.
float valueAt(const Tensor& t, int64_t i) { return static_cast<float>(t.at(i)); }

/// Writes a float result into a tensor of float or integer storage.
void store(Tensor& t, int64_t i, double v) {
    // The cast to float happens here, after the caller has computed in double where it does so.
    if (t.storage() == Storage::f32) t.f32()[i] = static_cast<float>(v);
    else t.i32()[i] = static_cast<int32_t>(std::lrint(v));
}

/// Unpacks the bit fields of a uint8 tensor (one byte per element) LSB first.
std::vector<int32_t> unpackBytes(const Tensor& bytes, int bits, int64_t count) {
    // Fields are packed without gaps and may straddle bytes. With bits = 4 a byte 0x2A yields 10
    // and then 2; with bits = 3 element 2 takes bits 6 and 7 of byte 0 and bit 0 of byte 1.
    std::vector<int32_t> out(sz(count));
    const int64_t available = bytes.count() * 8;
    for (int64_t i = 0; i < count; ++i) {
        int32_t v = 0;
        for (int b = 0; b < bits; ++b) {
            const int64_t bit = i * bits + b;
            if (bit >= available) runtimeFail("packed data too short");
            // Each source byte occupies a whole 32-bit integer in the tensor, so bit / 8 indexes
            // elements through i32(), not raw memory.
            if ((bytes.i32()[bit / 8] >> (bit % 8)) & 1) v |= 1 << b;
        }
        out[sz(i)] = v;
    }
    return out;
}

Shape shapeFromParam(OpBuilder& b, const char* name) {
    auto dims = b.intsParam(name);
    for (int64_t d : dims)
        if (d < 0) b.fail(std::string("negative dimension in '") + name + "'");
    return Shape::of(dims);
}

/// Index of the block an element's coordinate falls in, for a block tensor of `blocks` shape.
int64_t blockIndex(const Shape& dense, const Shape& blocks, int64_t flat) {
    // First splits the flat index into row-major coordinates, then folds the block coordinates
    // back into one index. For dense [4, 6] and blocks [2, 3], flat 15 is (2, 3); blocks are 2 x
    // 2, so it lies in block (1, 1), index 1 * 3 + 1 = 4.
    int64_t coord[kMaxRank];
    for (int d = dense.rank - 1; d >= 0; --d) {
        coord[d] = flat % dense[d];
        flat /= dense[d];
    }
    int64_t index = 0;
    for (int d = 0; d < dense.rank; ++d) {
        // Relies on checkBlocks having passed: a block count that is zero or larger than the axis
        // would lead to a division by zero.
        const int64_t blockSize = dense[d] / blocks[d];
        index = index * blocks[d] + coord[d] / blockSize;
    }
    return index;
}

// `blocks` holds the number of blocks along each axis, not their size, so 1 means a single value
// shared by the whole axis.
void checkBlocks(OpBuilder& b, const Shape& dense, const Shape& blocks, const char* what) {
    if (dense.rank != blocks.rank) b.fail(std::string(what) + " must have the data's rank");
    for (int d = 0; d < dense.rank; ++d)
        if (blocks[d] <= 0 || dense[d] % blocks[d] != 0)
            b.fail(std::string(what) + " shape " + blocks.text() + " does not divide " + dense.text());
}

/// A kernel producing fixed values computed at build time (constexpr ops
/// are folded right after the build, so computing eagerly is equivalent).
std::unique_ptr<Kernel> constantKernel(std::vector<int> slots, std::vector<Tensor> values) {
    // The tensors sit behind a shared pointer, so copying the kernel's closure does not copy their
    // data. Entry i of `slots` goes with entry i of `values`.
    auto shared = std::make_shared<std::vector<Tensor>>(std::move(values));
    return makeKernel([slots, shared](Frame& f) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const Tensor& v = (*shared)[i];
            Tensor& out = f.output(slots[i], v.dtype, v.shape);
            std::memcpy(out.data, v.data, sz(v.count()) * storageBytes(v.storage()));
        }
    });
}

Tensor newTensor(DType dtype, const Shape& shape) {
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    t.buffer = Buffer(sz(shape.count()) * storageBytes(storageOf(dtype)));
    t.data = t.buffer.data();
    return t;
}

/// Integer data of at most 8 bits, which the quantized form keeps as bytes.
bool fitsBytes(DType t) { return t == DType::int8 || t == DType::uint8 || t == DType::int4 || t == DType::uint4; }

/// Defines the op's result in quantized form (data, scales and offsets per
/// block already checked) and returns its kernel: there is nothing to run.
std::unique_ptr<Kernel> defineQuantized(OpBuilder& b, const Tensor& data, DType dataType, const Shape& blocks,
                                        std::vector<float> scale, std::vector<float> offset) {
    // From here on the result exists as bytes plus parameters; callers use this only when
    // fitsBytes holds and the output is a float type.
    auto q = std::make_shared<QuantizedConstant>();
    q->dtype = b.output(0).dtype;
    q->shape = data.shape;
    q->blocks = blocks;
    q->isSigned = dataType == DType::int8 || dataType == DType::int4;
    q->bits = dataType == DType::int4 || dataType == DType::uint4 ? 4 : 8;
    q->data.resize(sz(data.count()));
    // The cast keeps the low 8 bits, so -3 becomes 253, and isSigned tells readers how to
    // interpret it. 4-bit values also take a full byte each here; `bits` records their width.
    for (int64_t i = 0; i < data.count(); ++i) q->data[sz(i)] = static_cast<uint8_t>(data.i32()[i]);
    q->scale = std::move(scale);
    // An all-zero offset is left out, so an empty q->offset means that there is nothing to
    // subtract.
    if (std::any_of(offset.begin(), offset.end(), [](float v) { return v != 0.0f; })) q->offset = std::move(offset);
    b.defineQuantized(b.output(0), std::move(q));
    return makeKernel([](Frame&) {});
}

std::unique_ptr<Kernel> affineDequantize(OpBuilder& b) {
    b.expectOutputs(1);
    const Tensor& q = b.constTensor("quantized_data");
    const Tensor& zp = b.constTensor("zero_point");
    const Tensor& scale = b.constTensor("scale");
    const int axis = static_cast<int>(b.intParam("axis"));
    // Negative axes count from the end. A rank-0 tensor has no valid axis and fails here.
    if (axis < -q.shape.rank || axis >= q.shape.rank) b.fail("axis out of range");
    const int ax = axis < 0 ? axis + q.shape.rank : axis;
    const AxisSplit s = splitAt(q.shape, ax);
    if ((scale.count() != 1 && scale.count() != s.size) || (zp.count() != 1 && zp.count() != s.size))
        b.fail("scale and zero_point must be scalars or have the axis length");
    const Value out = b.output(0);
    const DType dataType = b.input("quantized_data").dtype;
    if (fitsBytes(dataType) && isFloat(out.dtype)) {
        // Describes the per-axis parameters as a block grid: every axis has one block except `ax`,
        // which has one per channel if either parameter varies. For shape [2, 3, 4] and axis 1
        // that is [1, 3, 1].
        Shape blocks;
        for (int d = 0; d < q.shape.rank; ++d) blocks.push(1);
        const bool perChannel = scale.count() != 1 || zp.count() != 1;
        if (perChannel) blocks[ax] = s.size;
        std::vector<float> scales, offsets;
        // If only one of scale and zero_point is per channel, the other is repeated so that both
        // lists have one entry per block.
        for (int64_t c = 0; c < (perChannel ? s.size : 1); ++c) {
            scales.push_back(valueAt(scale, scale.count() == 1 ? 0 : c));
            offsets.push_back(valueAt(zp, zp.count() == 1 ? 0 : c));
        }
        return defineQuantized(b, q, dataType, blocks, std::move(scales), std::move(offsets));
    }
    Tensor t = newTensor(out.dtype, q.shape);
    for (int64_t i = 0; i < q.count(); ++i) {
        // Recovers the coordinate along the axis from the flat index: for shape [2, 3, 4] and axis
        // 1, inner is 4, so i = 17 gives 4 % 3 = 1.
        const int64_t c = (i / s.inner) % s.size;
        const float sc = valueAt(scale, scale.count() == 1 ? 0 : c), z = valueAt(zp, zp.count() == 1 ? 0 : c);
        // The zero point is subtracted before scaling, so it is expressed in quantized units.
        store(t, i, (valueAt(q, i) - z) * sc);
    }
    std::vector<Tensor> values;
    values.push_back(std::move(t));
    return constantKernel({out.slot}, std::move(values));
}

std::unique_ptr<Kernel> constexprCast(OpBuilder& b) {
    b.expectOutputs(1);
    const Tensor& src = b.constTensor("source_val");
    const std::string dtype = b.stringParam("output_dtype");
    // The parameter is only validated; the dtype of the result is taken from the op's declared
    // output.
    if (!parseDType(dtype) || !isFloat(*parseDType(dtype))) b.fail("unsupported output_dtype '" + dtype + "'");
    const Value out = b.output(0);
    Tensor t = newTensor(out.dtype, src.shape);
    for (int64_t i = 0; i < src.count(); ++i) store(t, i, src.at(i));
    std::vector<Tensor> values;
    values.push_back(std::move(t));
    return constantKernel({out.slot}, std::move(values));
}

/// The iOS18 lookup: indices typed (one per element), lut [g..., P, V].
Tensor lutLookup(OpBuilder& b, const Shape& indexShape, const std::vector<int32_t>& indices, const Tensor& lut,
                 int64_t vectorAxis, DType outType) {
    const int r = indexShape.rank;
    if (lut.shape.rank != r + 2) b.fail("lut must have rank " + std::to_string(r + 2));
    // P is the number of palette entries and V the number of values each entry holds. The leading
    // axes of the lut say how many separate palettes there are along each index axis.
    const int64_t P = lut.shape[r], V = lut.shape[r + 1];
    Shape groups;
    for (int d = 0; d < r; ++d) groups.push(lut.shape[d]);
    checkBlocks(b, indexShape, groups, "lut");
    int ax = 0;
    // With one value per entry no axis grows, so vector_axis is neither checked nor used.
    if (V > 1) {
        if (vectorAxis < -r || vectorAxis >= r) b.fail("vector_axis out of range");
        ax = static_cast<int>(vectorAxis < 0 ? vectorAxis + r : vectorAxis);
    }
    Shape outShape = indexShape;
    // Each index expands into V neighbours along `ax`, while the palette groups are still laid
    // over the shape of the indices.
    if (V > 1) outShape[ax] *= V;
    Tensor t = newTensor(outType, outShape);
    int64_t outStrides[kMaxRank];
    contiguousStrides(outShape, outStrides);
    for (int64_t i = 0; i < indexShape.count(); ++i) {
        const int32_t idx = indices[sz(i)];
        if (idx < 0 || idx >= P) b.fail("palette index " + std::to_string(idx) + " out of range");
        const int64_t g = blockIndex(indexShape, groups, i);
        // The lut is row-major [groups, P, V], so group g starts at g * P * V and entry idx lies
        // idx * V further on.
        const int64_t base = (g * P + idx) * V;
        if (V == 1) {
            store(t, i, lut.at(base));
            continue;
        }
        int64_t coord[kMaxRank];
        int64_t flat = i;
        for (int d = r - 1; d >= 0; --d) {
            coord[d] = flat % indexShape[d];
            flat /= indexShape[d];
        }
        // The scaled coordinate is the first of the V places the entry fills. With indices [2, 3],
        // V = 2 and ax = 0 the output is [4, 3] with strides [3, 1]; i = 4 is (1, 1), moves to (2,
        // 1), and writes positions 7 and 10.
        coord[ax] *= V;
        int64_t o = 0;
        for (int d = 0; d < r; ++d) o += coord[d] * outStrides[d];
        for (int64_t v = 0; v < V; ++v) store(t, o + v * outStrides[ax], lut.at(base + v));
    }
    return t;
}

std::vector<int32_t> intsOf(const Tensor& t) {
    std::vector<int32_t> out(sz(t.count()));
    for (int64_t i = 0; i < t.count(); ++i) out[sz(i)] = static_cast<int32_t>(t.at(i));
    return out;
}

std::unique_ptr<Kernel> lutToDense(OpBuilder& b) {
    b.expectOutputs(1);
    const Value out = b.output(0);
    const Tensor& indices = b.constTensor("indices");
    const Tensor& lut = b.constTensor("lut");
    std::vector<Tensor> values;
    if (b.has("shape")) {  // iOS16 form: packed uint8 stream, flat lut
        const Shape shape = shapeFromParam(b, "shape");
        const int64_t P = lut.count();
        // The index width is not stored but follows from the palette size: 16 entries mean 4 bits.
        // A size of 6 stops at bits = 3, where 8 != 6 fails, and a single entry fails because bits
        // stays 0.
        int bits = 0;
        while ((int64_t{1} << bits) < P) ++bits;
        if ((int64_t{1} << bits) != P || bits < 1 || bits > 8) b.fail("lut size must be a power of two up to 256");
        const auto idx = unpackBytes(indices, bits, shape.count());
        Tensor t = newTensor(out.dtype, shape);
        // No range check is needed: an index of `bits` bits cannot reach P = 2^bits.
        for (int64_t i = 0; i < shape.count(); ++i) store(t, i, lut.at(idx[sz(i)]));
        values.push_back(std::move(t));
    } else {
        // Without a `shape` parameter the indices are already one per element, and their own shape
        // drives the lookup.
        values.push_back(lutLookup(b, indices.shape, intsOf(indices), lut, b.intParam("vector_axis", 0), out.dtype));
    }
    return constantKernel({out.slot}, std::move(values));
}

std::unique_ptr<Kernel> sparseToDense(OpBuilder& b) {
    b.expectOutputs(1);
    const Value out = b.output(0);
    const Tensor& data = b.constTensor("nonzero_data");
    const Tensor& mask = b.constTensor("mask");
    Shape shape;
    std::vector<int32_t> bits;
    // The presence of `shape` chooses the mask format: one bit per element packed into bytes, or a
    // mask tensor that carries the shape itself.
    if (b.has("shape")) {
        shape = shapeFromParam(b, "shape");
        bits = unpackBytes(mask, 1, shape.count());
    } else {
        shape = mask.shape;
        bits = intsOf(mask);
    }
    Tensor t = newTensor(out.dtype, shape);
    // Advances only on set bits, as the nonzero values are stored in row-major order of the
    // positions they fill. Mask 1, 0, 1 with data 5, 7 gives 5, 0, 7.
    int64_t next = 0;
    for (int64_t i = 0; i < shape.count(); ++i) {
        if (bits[sz(i)]) {
            if (next >= data.count()) b.fail("mask has more set bits than nonzero_data values");
            store(t, i, data.at(next++));
        } else {
            store(t, i, 0);
        }
    }
    std::vector<Tensor> values;
    values.push_back(std::move(t));
    return constantKernel({out.slot}, std::move(values));
}

/// scale[q] * (x - offset[q]) for the block of dense position `flat`.
double shiftScale(const Tensor& scale, const Tensor* offset, const Shape& dense, int64_t flat, double x) {
    const int64_t q = blockIndex(dense, scale.shape, flat);
    const double off = offset ? offset->at(q) : 0.0;
    // The scale is narrowed to float first, the same precision as the scales passed to
    // defineQuantized; the subtraction and product are then done in double.
    return static_cast<double>(static_cast<float>(scale.at(q))) * (x - off);
}

std::unique_ptr<Kernel> blockwiseShiftScale(OpBuilder& b) {
    b.expectOutputs(1);
    const Value out = b.output(0);
    const Tensor& data = b.constTensor("data");
    const Tensor& scale = b.constTensor("scale");
    const Tensor* offset = b.has("offset") ? &b.constTensor("offset") : nullptr;
    checkBlocks(b, data.shape, scale.shape, "scale");
    // One block index, derived from the scale's shape, is used to read both tensors, so their
    // shapes have to be equal.
    if (offset && !(offset->shape == scale.shape)) b.fail("offset must have the shape of scale");
    const DType dataType = b.input("data").dtype;
    // Byte-sized data with a float result stays quantized; any other combination is expanded
    // element by element below.
    if (fitsBytes(dataType) && isFloat(out.dtype)) {
        // Offsets start at zero, so an op without an offset passes only zeros, which
        // defineQuantized then drops.
        std::vector<float> scales(sz(scale.count())), offsets(sz(scale.count()), 0.0f);
        for (int64_t i = 0; i < scale.count(); ++i) {
            scales[sz(i)] = valueAt(scale, i);
            if (offset) offsets[sz(i)] = valueAt(*offset, i);
        }
        return defineQuantized(b, data, dataType, scale.shape, std::move(scales), std::move(offsets));
    }
    Tensor t = newTensor(out.dtype, data.shape);
    for (int64_t i = 0; i < data.count(); ++i) store(t, i, shiftScale(scale, offset, data.shape, i, data.at(i)));
    std::vector<Tensor> values;
    values.push_back(std::move(t));
    return constantKernel({out.slot}, std::move(values));
}

std::unique_ptr<Kernel> lutToSparse(OpBuilder& b) {
    b.expectOutputs(2);
    const Tensor& mask = b.constTensor("indices_mask");
    const Tensor& nonzero = b.constTensor("indices_nonzero_data");
    const Tensor& lut = b.constTensor("lut");
    const auto maskBits = intsOf(mask);
    // Positions outside the mask get index 0, which is valid in any non-empty palette. The values
    // looked up for them are discarded when the result is packed.
    std::vector<int32_t> dense(maskBits.size(), 0);
    int64_t next = 0;
    for (std::size_t i = 0; i < maskBits.size(); ++i)
        if (maskBits[i]) {
            if (next >= nonzero.count()) b.fail("mask has more set bits than indices");
            dense[i] = static_cast<int32_t>(nonzero.at(next++));
        }
    const int64_t vectorAxis = b.intParam("vector_axis", 0);
    // This call must come before the mask table is built: it checks that the lut has two axes more
    // than the mask, and the table reads V from the last of them.
    Tensor values = lutLookup(b, mask.shape, dense, lut, vectorAxis, b.output(1).dtype);
    // Expanded mask (float/int storage of uint1 values).
    std::vector<int32_t> expandedIndices(maskBits.begin(), maskBits.end());
    Tensor maskLut = newTensor(DType::fp32, Shape{});
    Tensor ones;
    {
        // Reuse the lookup with a two-entry table [0, 1] (per vector element) to expand the mask.
        Shape lutShape;
        // Sizes of 1 for the group axes make a single palette that serves the whole mask.
        for (int d = 0; d < mask.shape.rank; ++d) lutShape.push(1);
        lutShape.push(2);
        lutShape.push(lut.shape[lut.shape.rank - 1]);
        ones = newTensor(DType::int32, lutShape);
        const int64_t V = lutShape[lutShape.rank - 1];
        for (int64_t v = 0; v < V; ++v) {
            // Entry 0 is V zeros and entry 1 is V ones, so each mask element is repeated V times
            // along the vector axis. A mask value other than 0 or 1 would fail as a palette index
            // out of range.
            ones.i32()[v] = 0;
            ones.i32()[V + v] = 1;
        }
    }
    Tensor expanded = lutLookup(b, mask.shape, expandedIndices, ones, vectorAxis, b.output(0).dtype);
    Tensor packed = newTensor(b.output(1).dtype, Shape{0});
    int64_t count = 0;
    // The set elements are counted first because the packed tensor's size must be known before it
    // is allocated.
    for (int64_t i = 0; i < expanded.count(); ++i) count += expanded.at(i) != 0;
    packed = newTensor(b.output(1).dtype, Shape{count});
    int64_t k = 0;
    for (int64_t i = 0; i < expanded.count(); ++i)
        if (expanded.at(i) != 0) store(packed, k++, values.at(i));
    std::vector<Tensor> outs;
    outs.push_back(std::move(expanded));
    outs.push_back(std::move(packed));
    return constantKernel({b.output(0).slot, b.output(1).slot}, std::move(outs));
}

std::unique_ptr<Kernel> sparseBlockwiseShiftScale(OpBuilder& b) {
    b.expectOutputs(2);
    const Tensor& mask = b.constTensor("data_mask");
    const Tensor& nonzero = b.constTensor("nonzero_data");
    const Tensor& scale = b.constTensor("scale");
    const Tensor* offset = b.has("offset") ? &b.constTensor("offset") : nullptr;
    checkBlocks(b, mask.shape, scale.shape, "scale");
    Tensor maskOut = newTensor(b.output(0).dtype, mask.shape);
    Tensor values = newTensor(b.output(1).dtype, nonzero.shape);
    int64_t next = 0;
    for (int64_t i = 0; i < mask.count(); ++i) {
        store(maskOut, i, mask.at(i));
        if (mask.at(i) != 0) {
            if (next >= nonzero.count()) b.fail("mask has more set bits than nonzero_data values");
            // Two positions are at work: the dense one, i, selects the scale's block, while `next`
            // selects the value in the packed data. The result stays packed, in the same order.
            store(values, next, shiftScale(scale, offset, mask.shape, i, nonzero.at(next)));
            ++next;
        }
    }
    std::vector<Tensor> outs;
    outs.push_back(std::move(maskOut));
    outs.push_back(std::move(values));
    // The mask goes to output 0 and the values to output 1; the tensors must be pushed in the
    // order of the slots.
    return constantKernel({b.output(0).slot, b.output(1).slot}, std::move(outs));
}

}  // namespace

void registerConstexprOps(OpRegistry& r) {
    r.add("constexpr_affine_dequantize", affineDequantize);
    r.add("constexpr_cast", constexprCast);
    r.add("constexpr_lut_to_dense", lutToDense);
    r.add("constexpr_sparse_to_dense", sparseToDense);
    r.add("constexpr_blockwise_shift_scale", blockwiseShiftScale);
    r.add("constexpr_lut_to_sparse", lutToSparse);
    r.add("constexpr_sparse_blockwise_shift_scale", sparseBlockwiseShiftScale);
}

}  // namespace coreml::mil
