#pragma once

// A small reader of the protobuf wire format: a cursor over the fields of
// one message. Every length is bounded by the bytes that remain, nesting is
// limited, and anything malformed is an MLModelError (invalid model) naming
// the byte offset. Unknown fields are skipped by their wire type.
//
//   ProtoReader r(bytes);
//   while (r.next()) {
//       switch (r.field()) {
//           case 1: version = r.int64(); break;
//           case 2: name = r.string(); break;
//           case 3: readChild(r.message()); break;
//           default: break;            // skipped by the next call to next()
//       }
//   }

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace coreml::mil {

enum class WireType : uint8_t {
    varint = 0,
    fixed64 = 1,
    lengthDelimited = 2,
    startGroup = 3,
    endGroup = 4,
    fixed32 = 5,
};

class ProtoReader {
public:
    /// Messages nested deeper than this are refused.
    static constexpr int kMaxDepth = 100;

    explicit ProtoReader(std::span<const uint8_t> bytes) : ProtoReader(bytes, 0, 0) {}

    /// Moves to the next field, first skipping the value of the current one
    /// when it was not read. False at the end of the message.
    bool next();
    uint32_t field() const { return field_; }
    WireType wireType() const { return wireType_; }

    // The current field's value; each checks the wire type.
    uint64_t varint();
    int64_t int64() { return static_cast<int64_t>(varint()); }
    /// int32 and enum values (negative ones arrive sign-extended to 64 bits).
    int32_t int32() { return static_cast<int32_t>(static_cast<uint32_t>(varint())); }
    bool boolean() { return varint() != 0; }
    uint32_t fixed32();
    uint64_t fixed64();
    float float32();
    double float64();
    std::span<const uint8_t> bytes();
    std::string string();
    /// A nested message.
    ProtoReader message();
    /// Skips the current field's value.
    void skip();

    /// Repeated scalars, accepted packed (one length-delimited run) or one
    /// element per field.
    void appendVarints(std::vector<int64_t>& out);
    void appendFloats(std::vector<float>& out);
    void appendDoubles(std::vector<double>& out);

    /// The bytes of the whole message.
    std::span<const uint8_t> data() const { return data_; }
    /// Offset of the current field's value in the outermost buffer.
    std::size_t offset() const { return base_ + pos_; }

private:
    ProtoReader(std::span<const uint8_t> bytes, std::size_t base, int depth);
    [[noreturn]] void fail(std::size_t at, const std::string& what) const;
    void expect(WireType type);
    uint64_t readVarint();
    std::span<const uint8_t> take(std::size_t n);
    /// A packed run of little-endian floats or doubles.
    template <class T>
    void appendFixed(std::vector<T>& out);

    std::span<const uint8_t> data_;
    std::size_t base_ = 0;
    std::size_t pos_ = 0;
    int depth_ = 0;
    uint32_t field_ = 0;
    WireType wireType_ = WireType::varint;
    bool pending_ = false;  // the current value is not read yet
};

}  // namespace coreml::mil
