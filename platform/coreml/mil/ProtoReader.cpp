// A bounded reader of the protobuf wire format.
#include "platform/coreml/mil/ProtoReader.hpp"

#include <cstring>

#include "platform/coreml/MLModelError.hpp"

namespace coreml::mil {

namespace {

const char* wireTypeName(WireType type) {
    switch (type) {
        case WireType::varint: return "varint";
        case WireType::fixed64: return "64-bit";
        case WireType::lengthDelimited: return "length-delimited";
        case WireType::startGroup:
        case WireType::endGroup: return "group";
        case WireType::fixed32: return "32-bit";
    }
    return "unknown";
}

}  // namespace

// The depth check runs for each nested reader, so a deeply nested message fails with an error
// before recursion in a caller can exhaust the stack.
ProtoReader::ProtoReader(std::span<const uint8_t> bytes, std::size_t base, int depth)
    : data_(bytes), base_(base), depth_(depth) {
    if (depth_ > kMaxDepth) fail(0, "messages nested more than " + std::to_string(kMaxDepth) + " deep");
}

// Positions are relative to this reader's span. Adding base_ turns them into offsets from the
// start of the outermost data, whichever nested reader fails.
void ProtoReader::fail(std::size_t at, const std::string& what) const {
    throw MLModelError::invalidModel("malformed protobuf at byte " + std::to_string(base_ + at) + ": " + what);
}

// Each byte carries seven bits, lowest group first, and its high bit says that more follow. The
// bytes AC 02 give 0x2C plus 2 shifted left by 7, which is 44 + 256 = 300.
uint64_t ProtoReader::readVarint() {
    const std::size_t start = pos_;
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos_ >= data_.size()) fail(start, "truncated varint");
        const uint8_t byte = data_[pos_++];
        // Nine bytes already supply 63 bits, so the tenth may add just the top bit, and anything
        // above 1 would be lost in the shift.
        if (i == 9 && byte > 1) fail(start, "varint overflows 64 bits");
        value |= static_cast<uint64_t>(byte & 0x7Fu) << (7 * i);
        if ((byte & 0x80u) == 0) return value;
    }
    fail(start, "varint longer than 10 bytes");
}

std::span<const uint8_t> ProtoReader::take(std::size_t n) {
    // Compares with what remains instead of adding n to pos_, since the sum could wrap around for
    // a huge n. It relies on pos_ never passing the end.
    if (n > data_.size() - pos_)
        fail(pos_, "length " + std::to_string(n) + " exceeds the " + std::to_string(data_.size() - pos_) +
                       " bytes that remain");
    // This is a view into the source bytes, not a copy, so the caller's buffer must outlive it.
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

// Moves to the next field and returns false at the end of the data. A value the caller did not
// read is skipped first, so unknown fields can be ignored by simply calling next() again.
bool ProtoReader::next() {
    if (pending_) skip();
    if (pos_ >= data_.size()) return false;
    const std::size_t start = pos_;
    const uint64_t key = readVarint();
    // The low three bits of the key are the wire type and the rest is the field number: key 0x12
    // is field 2, type 2, length-delimited.
    const uint64_t number = key >> 3;
    const auto type = static_cast<uint8_t>(key & 7u);
    if (number == 0 || number > 0x1FFFFFFFu) fail(start, "field number " + std::to_string(number) + " out of range");
    if (type == 3 || type == 4) fail(start, "groups are not supported (field " + std::to_string(number) + ")");
    if (type > 5) fail(start, "unknown wire type " + std::to_string(type) + " (field " + std::to_string(number) + ")");
    field_ = static_cast<uint32_t>(number);
    wireType_ = static_cast<WireType>(type);
    pending_ = true;
    return true;
}

// Lets each value be read once, and only as the type its key announced. A second read without
// next() fails, because the first cleared pending_.
void ProtoReader::expect(WireType type) {
    if (!pending_) fail(pos_, "no field value to read");
    if (wireType_ != type)
        fail(pos_, "field " + std::to_string(field_) + " is " + wireTypeName(wireType_) + ", expected " +
                       wireTypeName(type));
    pending_ = false;
}

uint64_t ProtoReader::varint() {
    expect(WireType::varint);
    return readVarint();
}

uint32_t ProtoReader::fixed32() {
    expect(WireType::fixed32);
    const auto b = take(4);
    // Builds the number from little-endian bytes by shifting, so the result does not depend on the
    // host's byte order.
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

uint64_t ProtoReader::fixed64() {
    expect(WireType::fixed64);
    const auto b = take(8);
    uint64_t v = 0;
    // Starts at the last byte, which is the most significant, and shifts it up as the lower ones
    // arrive.
    for (int i = 7; i >= 0; --i) v = v << 8 | b[static_cast<std::size_t>(i)];
    return v;
}

float ProtoReader::float32() {
    const uint32_t bits = fixed32();
    float f;
    // Copies the bit pattern. A cast would convert the number, and a pointer cast would break the
    // aliasing rules.
    std::memcpy(&f, &bits, 4);
    return f;
}

double ProtoReader::float64() {
    const uint64_t bits = fixed64();
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

std::span<const uint8_t> ProtoReader::bytes() {
    expect(WireType::lengthDelimited);
    const std::size_t at = pos_;
    const uint64_t length = readVarint();
    // Checked on the full 64-bit length before the cast below, which could otherwise cut a huge
    // length down to a small one where size_t is narrower.
    if (length > data_.size() - pos_)
        fail(at, "length " + std::to_string(length) + " of field " + std::to_string(field_) + " exceeds the " +
                     std::to_string(data_.size() - pos_) + " bytes that remain");
    return take(static_cast<std::size_t>(length));
}

std::string ProtoReader::string() {
    const auto b = bytes();
    // The explicit size keeps embedded zero bytes, and the copy frees the result from the source
    // buffer's lifetime.
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The child reads the same underlying bytes, while this reader has already moved past them, so the
// two advance independently. With base_ 100 and a payload at position 12, the child reports errors
// from 112 on.
ProtoReader ProtoReader::message() {
    const auto b = bytes();
    const std::size_t start = static_cast<std::size_t>(b.data() - data_.data());
    return ProtoReader(b, base_ + start, depth_ + 1);
}

// Reads the value with its normal reader and drops it, so skipped fields get the same bounds
// checks as used ones.
void ProtoReader::skip() {
    if (!pending_) return;
    switch (wireType_) {
        case WireType::varint: varint(); return;
        case WireType::fixed64: fixed64(); return;
        case WireType::fixed32: fixed32(); return;
        case WireType::lengthDelimited: bytes(); return;
        case WireType::startGroup:
        case WireType::endGroup: break;
    }
    fail(pos_, "cannot skip a group");
}

// Accepts both encodings of a repeated field: one value per key, or a packed run in one
// length-delimited field. Values are appended, so calling it for each occurrence collects them
// all.
void ProtoReader::appendVarints(std::vector<int64_t>& out) {
    if (wireType_ != WireType::lengthDelimited) {
        out.push_back(int64());
        return;
    }
    const auto run = bytes();
    ProtoReader packed(run, base_ + static_cast<std::size_t>(run.data() - data_.data()), depth_ + 1);
    while (packed.pos_ < run.size()) out.push_back(static_cast<int64_t>(packed.readVarint()));
}

// Expects a packed run of fixed-size elements. The length must be a multiple of the element size:
// 10 bytes of 4-byte floats is an error, 12 bytes adds three.
template <class T>
void ProtoReader::appendFixed(std::vector<T>& out) {
    const std::size_t at = pos_;
    const auto run = bytes();
    if (run.size() % sizeof(T) != 0)
        fail(at, "packed run of " + std::to_string(run.size()) + " bytes for " + std::to_string(sizeof(T)) + "-byte elements");
    const std::size_t first = out.size();
    out.resize(first + run.size() / sizeof(T));
    // An empty run is left out because memcpy must not be given null pointers, even for zero
    // bytes.
    if (!run.empty()) std::memcpy(out.data() + first, run.data(), run.size());
}

// A packed run is copied in one block, and any other wire type goes to float32(), which rejects
// all but a 32-bit value.
void ProtoReader::appendFloats(std::vector<float>& out) {
    if (wireType_ == WireType::lengthDelimited) appendFixed(out);
    else out.push_back(float32());
}

void ProtoReader::appendDoubles(std::vector<double>& out) {
    if (wireType_ == WireType::lengthDelimited) appendFixed(out);
    else out.push_back(float64());
}

}  // namespace coreml::mil
