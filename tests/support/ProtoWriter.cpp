/*
 * Appends protobuf wire-format fields to a growing byte buffer. The field writers emit a key and
 * then a payload, and return the writer so that calls can be chained. Nested messages are copied
 * in as length-prefixed bytes, so a child must be complete before it is added.
 */
#include "tests/support/ProtoWriter.hpp"

#include <cstring>

namespace testsupport {

// Writes seven bits at a time, lowest first, with the top bit set while more follow: 300 becomes
// AC 02. The loop tests at the end so that zero still yields one byte.
std::vector<uint8_t> ProtoWriter::encodeVarint(uint64_t value) {
    std::vector<uint8_t> out;
    do {
        uint8_t byte = value & 0x7Fu;
        value >>= 7;
        if (value) byte |= 0x80u;
        out.push_back(byte);
    } while (value);
    return out;
}

ProtoWriter& ProtoWriter::raw(std::span<const uint8_t> value) {
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

ProtoWriter& ProtoWriter::key(uint32_t field, uint32_t wireType) {
    // Widening before the shift keeps the top bits of large field numbers.
    return raw(encodeVarint(static_cast<uint64_t>(field) << 3 | wireType));
}

ProtoWriter& ProtoWriter::varint(uint32_t field, uint64_t value) { return key(field, 0).raw(encodeVarint(value)); }

ProtoWriter& ProtoWriter::fixed32(uint32_t field, uint32_t value) {
    key(field, 5);
    // Shifting fixes little-endian order whatever the host's own order.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

ProtoWriter& ProtoWriter::fixed64(uint32_t field, uint64_t value) {
    key(field, 1);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

ProtoWriter& ProtoWriter::float32(uint32_t field, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return fixed32(field, bits);
}

ProtoWriter& ProtoWriter::float64(uint32_t field, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return fixed64(field, bits);
}

ProtoWriter& ProtoWriter::bytes(uint32_t field, std::span<const uint8_t> value) {
    return key(field, 2).raw(encodeVarint(value.size())).raw(value);
}

ProtoWriter& ProtoWriter::string(uint32_t field, std::string_view value) {
    return bytes(field, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

ProtoWriter& ProtoWriter::message(uint32_t field, const ProtoWriter& value) { return bytes(field, value.data()); }

ProtoWriter& ProtoWriter::packedVarints(uint32_t field, const std::vector<int64_t>& values) {
    ProtoWriter run;
    // Negative values are sign-extended to 64 bits and take ten bytes each.
    for (int64_t v : values) run.raw(encodeVarint(static_cast<uint64_t>(v)));
    return bytes(field, run.data());
}

ProtoWriter& ProtoWriter::packedFloats(uint32_t field, const std::vector<float>& values) {
    std::vector<uint8_t> run(values.size() * 4);
    // The elements are copied in host byte order, which matches the wire on little-endian
    // machines. An empty vector may have a null data(), hence the guard.
    if (!values.empty()) std::memcpy(run.data(), values.data(), run.size());
    return bytes(field, run);
}

ProtoWriter& ProtoWriter::packedDoubles(uint32_t field, const std::vector<double>& values) {
    std::vector<uint8_t> run(values.size() * 8);
    if (!values.empty()) std::memcpy(run.data(), values.data(), run.size());
    return bytes(field, run);
}

}  // namespace testsupport
