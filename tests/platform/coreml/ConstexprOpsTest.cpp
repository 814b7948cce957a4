// Weight blobs (every data type, sub-byte packing) and the constexpr ops.

#include <cstring>
#include <fstream>

#include "platform/coreml/mil/Blob.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;
using coreml::mil::DType;

// Checks how weights are stored and how the constexpr ops expand them. Elements are packed from
// the lowest bit of each byte upwards and must decode to the same numbers; a BlobWriter must place
// its entries at fixed offsets; and constants of several types must come through a Runner
// unchanged. The last test builds one program with a decompression op per output and compares the
// outputs, in the order they were pushed, with results worked out by hand. The chosen values are
// exact in their types, so the comparisons allow no tolerance.
TEST(WeightBlobs, SubBytePackingMatchesTheFormat) {
    struct Case {
        DType type;
        std::vector<double> values;
        std::vector<uint8_t> bytes;
    };
    // An element may straddle two bytes: the uint3 values 5, 6, 7 give 5 + (6 << 3) + (7 << 6) =
    // 0x1F5, stored as F5 01. Unused high bits of the last byte are zero, and two uint6 values
    // take 12 bits and so two bytes.
    const Case cases[] = {
        {DType::uint4, {1, 2, 3}, {0x21, 0x03}},
        {DType::int4, {-1, 7}, {0x7F}},
        {DType::uint3, {5, 6, 7}, {0xF5, 0x01}},
        {DType::uint1, {1, 0, 1, 1, 0, 0, 0, 0, 1}, {0x0D, 0x01}},
        {DType::uint6, {63, 1}, {0x7F, 0x00}},
        {DType::uint2, {3, 0, 1, 2, 1}, {0x93, 0x01}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(coreml::mil::encodeElements(c.type, c.values), c.bytes) << coreml::mil::dtypeName(c.type);
        // Decoding into int32 also checks the sign: the int4 nibble F must come back as -1, not
        // 15.
        std::vector<int32_t> decoded(c.values.size());
        coreml::mil::decodeElements(c.type, c.bytes.data(), c.values.size(), decoded.data());
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(decoded[i], c.values[i]) << coreml::mil::dtypeName(c.type) << " " << i;
    }
}

TEST(WeightBlobs, WriterLayoutAndEveryTypeRoundTrip) {
    coreml::mil::BlobWriter writer;
    // The returned offset is where the entry's record starts, not its data. The first 64 bytes
    // precede the first record, and the second record starts at 192 although the first entry holds
    // only 6 bytes of data.
    EXPECT_EQ(writer.appendValues(DType::fp16, std::vector<double>{1, 2, 3}), 64u);
    EXPECT_EQ(writer.appendValues(DType::uint4, std::vector<double>{1, 2, 3, 4, 5}), 192u);
    const auto bytes = writer.bytes();
    uint32_t head[2];
    std::memcpy(head, bytes.data(), 8);
    EXPECT_EQ(head[0], 2u);
    EXPECT_EQ(head[1], 2u);
    uint64_t padding;
    // Five uint4 values fill 20 bits of 3 bytes, leaving 4 bits unused. The record, at byte 24
    // from its start, must hold that number, since the byte count alone cannot tell five elements
    // from six.
    std::memcpy(&padding, bytes.data() + 192 + 24, 8);
    EXPECT_EQ(padding, 4u);

    Runner runner;
    const std::vector<double> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // The values 0 to 11 are exact in each of these types, so any difference is an error in
    // storing, loading or casting. Float types are read back through fp32 and integer types
    // through int32.
    for (const char* dtype : {"fp16", "fp32", "int8", "uint8", "int16", "uint16", "int32", "uint32"}) {
        auto y = runner.run({}, [&](FunctionBuilder& f, const std::vector<Var>&) {
            auto c = f.constant(dtype, {12}, values);  // 12 elements: stored in weight.bin
            const bool isFloat = std::string(dtype) == "fp16" || std::string(dtype) == "fp32";
            return std::vector<Var>{isFloat ? f.op("cast", {{"x", c}, {"dtype", lit::str("fp32")}}, "fp32", {12}, "y")
                                            : f.op("cast", {{"x", c}, {"dtype", lit::str("int32")}}, "int32", {12}, "y")};
        });
        expectNear(*y[0], std::vector<float>(values.begin(), values.end()), 0, dtype);
    }
}

TEST(ConstexprOps, DecompressionOpsInBothParameterStyles) {
    Runner runner;
    auto r = runner.run({}, [&](FunctionBuilder& f, const std::vector<Var>&) {
        std::vector<Var> outs;
        // iOS16 style: parameters as attributes.
        outs.push_back(f.opWithAttributes("constexpr_affine_dequantize",
                                          {{"quantized_data", lit::tensor("int8", {2, 2}, {-1, 0, 1, 2})},
                                           {"zero_point", lit::tensor("int8", {2}, {0, 1})},
                                           {"scale", lit::floats({0.5, 2})},
                                           {"axis", lit::i32(0)}},
                                          "fp32", {2, 2}, "affine"));
        outs.push_back(f.opWithAttributes("constexpr_cast", {{"source_val", lit::tensor("fp16", {2}, {1.5, -2})}, {"output_dtype", lit::str("fp32")}},
                                          "fp32", {2}, "casted"));
        // 2-bit palette, packed in uint8 bytes: indices 3, 0, 1, 2, 1.
        outs.push_back(f.opWithAttributes("constexpr_lut_to_dense",
                                          {{"indices", lit::tensor("uint8", {2}, {0x93, 0x01})},
                                           {"lut", lit::floats({10, 20, 30, 40})},
                                           {"shape", lit::tensor("uint32", {1}, {5})}},
                                          "fp32", {5}, "lut16"));
        // Mask byte 0x05 has bits 0 and 2 set, so 7 goes to position 0 and 8 to position 2. The
        // shape is needed because one byte could describe up to eight positions.
        outs.push_back(f.opWithAttributes("constexpr_sparse_to_dense",
                                          {{"nonzero_data", lit::floats({7, 8})}, {"mask", lit::tensor("uint8", {1}, {0x05})},
                                           {"shape", lit::tensor("uint32", {1}, {4})}},
                                          "fp32", {4}, "sparse16"));
        // iOS18 style: parameters as arguments, sub-byte data in the blob.
        outs.push_back(f.op("constexpr_blockwise_shift_scale",
                            {{"data", f.blob("int4", {2, 4}, {-8, -1, 0, 7, 1, 2, 3, 4})},
                             {"scale", lit::tensor("fp16", {2, 2}, {1, 0.5, 2, 0.25})},
                             {"offset", lit::tensor("int4", {2, 2}, {0, 1, -1, 0})}},
                            "fp16", {2, 4}, "blockwise"));
        // The lut's first dimension gives each row of indices its own palette: row 0 picks from
        // {1, 2} and row 1 from {3, 4}, so the same index means a different value in each row.
        outs.push_back(f.op("constexpr_lut_to_dense",
                            {{"indices", f.blob("uint1", {2, 2}, {1, 0, 0, 1})},
                             {"lut", lit::tensor("fp32", {2, 1, 2, 1}, {1, 2, 3, 4})}},
                            "fp32", {2, 2}, "lut18"));
        // Here a palette entry is a vector of two values, {1, 2} or {3, 4}, laid along the last
        // axis. Indices 1, 0 therefore give 3, 4, 1, 2, and the axis grows from 2 to 4.
        outs.push_back(f.op("constexpr_lut_to_dense",
                            {{"indices", lit::tensor("uint1", {1, 2}, {1, 0})},
                             {"lut", lit::tensor("fp32", {1, 1, 2, 2}, {1, 2, 3, 4})},
                             {"vector_axis", lit::i32(-1)}},
                            "fp32", {1, 4}, "lutVector"));
        // Yields two results, the mask and the scaled nonzero values 4 * 0.5 = 2 and 6 * 0.5 = 3.
        // The next op takes them by name, with sparse[0] as its mask.
        auto sparse = f.ops("constexpr_sparse_blockwise_shift_scale",
                            {{"data_mask", lit::tensor("uint1", {4}, {0, 1, 1, 0})}, {"nonzero_data", lit::tensor("int8", {2}, {4, 6})},
                             {"scale", lit::floats({0.5})}},
                            {{"mask", "uint1", {4}}, {"nz", "fp32", {2}}});
        outs.push_back(f.op("constexpr_sparse_to_dense", {{"nonzero_data", sparse[1]}, {"mask", sparse[0]}}, "fp32", {4}, "sparse18"));
        return outs;
    });
    // Each row has its own zero point and scale: (-1 - 0) * 0.5 = -0.5 in row 0 and (2 - 1) * 2 =
    // 2 in row 1.
    expectNear(*r[0], {-0.5f, 0, 0, 2}, 0, "affine_dequantize");
    expectNear(*r[1], {1.5f, -2}, 0, "constexpr_cast");
    expectNear(*r[2], {40, 10, 20, 30, 20}, 0, "lut_to_dense iOS16");
    expectNear(*r[3], {7, 0, 8, 0}, 0, "sparse_to_dense iOS16");
    // Four columns share two scales per row, so a block is two columns wide. In row 0 the second
    // block gives (7 - 1) * 0.5 = 3; in row 1 the first gives (1 + 1) * 2 = 4, as its offset is
    // -1.
    expectNear(*r[4], {-8, -1, -0.5f, 3, 4, 6, 0.75f, 1}, 0, "blockwise_shift_scale");
    expectNear(*r[5], {2, 1, 3, 4}, 0, "lut_to_dense grouped");
    expectNear(*r[6], {3, 4, 1, 2}, 0, "lut_to_dense vector");
    expectNear(*r[7], {0, 2, 3, 0}, 0, "sparse blockwise then dense");
}
