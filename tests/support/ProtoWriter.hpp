#pragma once

// Writes the protobuf wire format, for tests that build model packages and
// malformed messages by hand.
//
//   testsupport::ProtoWriter inner;
//   inner.string(1, "main");
//   testsupport::ProtoWriter outer;
//   outer.varint(1, 9).message(2, inner);

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace testsupport {

class ProtoWriter {
public:
    /// int32, int64, uint64, bool and enum fields (negative values take ten bytes).
    ProtoWriter& varint(uint32_t field, uint64_t value);
    ProtoWriter& fixed32(uint32_t field, uint32_t value);
    ProtoWriter& fixed64(uint32_t field, uint64_t value);
    ProtoWriter& float32(uint32_t field, float value);
    ProtoWriter& float64(uint32_t field, double value);
    ProtoWriter& bytes(uint32_t field, std::span<const uint8_t> value);
    ProtoWriter& string(uint32_t field, std::string_view value);
    ProtoWriter& message(uint32_t field, const ProtoWriter& value);
    /// Packed repeated scalars (one length-delimited run).
    ProtoWriter& packedVarints(uint32_t field, const std::vector<int64_t>& values);
    ProtoWriter& packedFloats(uint32_t field, const std::vector<float>& values);
    ProtoWriter& packedDoubles(uint32_t field, const std::vector<double>& values);
    /// A field key alone, and raw bytes: for malformed messages.
    ProtoWriter& key(uint32_t field, uint32_t wireType);
    ProtoWriter& raw(std::span<const uint8_t> value);

    const std::vector<uint8_t>& data() const { return out_; }
    bool empty() const { return out_.empty(); }

    static std::vector<uint8_t> encodeVarint(uint64_t value);

private:
    std::vector<uint8_t> out_;
};

}  // namespace testsupport
