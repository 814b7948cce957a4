// The protobuf wire reader: varints, lengths, nested messages, unknown
// fields and truncated or malformed input.

#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/ProtoReader.hpp"
#include "tests/support/ProtoWriter.hpp"

using coreml::MLModelError;
using coreml::mil::ProtoReader;
using coreml::mil::WireType;
using testsupport::ProtoWriter;

namespace {

using Bytes = std::vector<uint8_t>;

/// The error text of `f`, or nullopt when it succeeds.
std::optional<std::string> protoErrorOf(const std::function<void()>& f) {
    // Anything thrown that is not an MLModelError passes through here and fails the test by
    // itself.
    try {
        f();
    } catch (const MLModelError& e) {
        // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The kind is
        // checked here, so the tests have only the text left to compare.
        EXPECT_EQ(e.kind(), MLModelError::Kind::invalidModel);
        return e.description();
    }
    return std::nullopt;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(ProtoReaderTest, Varints) {
    struct Case {
        Bytes encoded;
        std::optional<uint64_t> value;  // nullopt: malformed
        const char* error = "";
    };
    // Nine bytes of 0xFF carry 9 * 7 = 63 one bits and all ask for another byte. The tenth byte
    // has room for bit 63 alone: 0x01 completes UINT64_MAX, while 0x02 would be bit 64.
    const Bytes nines(9, 0xFF);
    // Groups of seven bits come lowest first: 0xAC 0x02 is 0x2C + (2 << 7) = 44 + 256 = 300.
    const std::vector<Case> cases{
        {{0x00}, 0},
        {{0x01}, 1},
        {{0x7F}, 127},
        {{0x80, 0x01}, 128},
        {{0xAC, 0x02}, 300},
        {{0x80, 0x80, 0x80, 0x80, 0x08}, 1ull << 31},
        {concat({nines, {0x01}}), UINT64_MAX},
        {{0x80, 0x00}, 0},  // a redundant continuation byte is still a varint
        {{0x80}, std::nullopt, "truncated varint"},
        {{0xFF, 0xFF}, std::nullopt, "truncated varint"},
        {concat({nines, {0x02}}), std::nullopt, "overflows 64 bits"},
        {concat({nines, {0x81, 0x00}}), std::nullopt, "overflows 64 bits"},
    };
    for (const auto& c : cases) {
        const Bytes message = concat({{0x08}, c.encoded});  // field 1, varint
        uint64_t got = 0;
        const auto error = protoErrorOf([&] {
            ProtoReader r(message);
            // ASSERT leaves the lambda, not the test, so the checks after it still run, with got
            // at 0.
            ASSERT_TRUE(r.next());
            got = r.varint();
            // Finding the end here shows that varint() took all the encoded bytes, including the
            // 0x00 of the redundant 0x80 0x00.
            EXPECT_FALSE(r.next());
        });
        if (c.value) {
            // The streamed text is evaluated only when the expectation fails, so an empty error is
            // not dereferenced.
            EXPECT_FALSE(error) << *error;
            EXPECT_EQ(got, *c.value);
        } else {
            ASSERT_TRUE(error) << "accepted " << c.encoded.size() << " bytes";
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        }
    }
}

TEST(ProtoReaderTest, SignedAndFixedWidthValues) {
    ProtoWriter w;
    // The cast sign-extends to 64 bits, so int32() has to accept a ten-byte varint and keep its
    // low 32 bits.
    w.varint(1, static_cast<uint64_t>(int64_t{-1}));
    w.varint(2, static_cast<uint64_t>(int64_t{-70000}));
    w.float32(3, -1.5f);
    // 0.1 has no exact binary form, but the eight bytes carry its bits unchanged, so the exact
    // comparison below holds.
    w.float64(4, 0.1);
    w.fixed32(5, 0xDEADBEEF);
    w.varint(6, 2);  // any non-zero varint is true
    // Each key takes one byte here, so the terms are 1 + 10, 1 + 10, 1 + 4, 1 + 8, 1 + 4 and 1 +
    // 1.
    EXPECT_EQ(w.data().size(), 11u + 11u + 5u + 9u + 5u + 2u) << "negative varints take ten bytes";
    // The accessors must follow the order of writing, as each next() moves to the following field
    // and the accessor has to match its type.
    ProtoReader r(w.data());
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.int32(), -1);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.int64(), -70000);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.float32(), -1.5f);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.float64(), 0.1);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.fixed32(), 0xDEADBEEFu);
    ASSERT_TRUE(r.next());
    EXPECT_TRUE(r.boolean());
    EXPECT_FALSE(r.next());
}

TEST(ProtoReaderTest, LengthsAreBoundedByTheRemainingBytes) {
    struct Case {
        Bytes message;
        std::optional<std::string> value;
        const char* error = "";
    };
    // The key 0x12 is (2 << 3) | 2: field 2, length-delimited. The last two lengths are 2^32 - 1
    // and 2^64 - 1; added to an offset, the latter would wrap to a small number, so they catch a
    // bounds check done by addition.
    const std::vector<Case> cases{
        {{0x12, 0x00}, ""},
        {{0x12, 0x03, 'a', 'b', 'c'}, "abc"},
        {{0x12, 0x04, 'a', 'b', 'c'}, std::nullopt, "length 4 of field 2 exceeds the 3 bytes that remain"},
        {{0x12, 0x80}, std::nullopt, "truncated varint"},
        {{0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}, std::nullopt, "length 4294967295 of field 2 exceeds"},
        {concat({{0x12}, Bytes(9, 0xFF), {0x01}}), std::nullopt, "length 18446744073709551615 of field 2 exceeds"},
    };
    for (const auto& c : cases) {
        std::string got;
        const auto error = protoErrorOf([&] {
            ProtoReader r(c.message);
            ASSERT_TRUE(r.next());
            // The wire type comes from the key, so it is known before the length is read and holds
            // for the cases with a bad length too.
            EXPECT_EQ(r.wireType(), WireType::lengthDelimited);
            got = r.string();
        });
        // Success must coincide with an expected value. The guards below then avoid dereferencing
        // an empty optional when the two disagree.
        EXPECT_EQ(!error, c.value.has_value()) << (error ? *error : got);
        if (c.value && !error) {
            EXPECT_EQ(got, *c.value);
        }
        if (error) {
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        }
    }
}

TEST(ProtoReaderTest, NestedMessagesAndUnknownFieldsOfEveryWireType) {
    ProtoWriter leaf;
    leaf.string(1, "deep");
    ProtoWriter middle;
    // Unknown fields stand on both sides of the leaf, so the inner reader must skip before and
    // after the one it wants.
    middle.varint(99, 5).message(2, leaf).fixed64(98, 1);
    ProtoWriter top;
    top.varint(1000, 7)          // unknown varint
        .fixed64(1001, 9)        // unknown 64-bit
        .string(1002, "skip me") // unknown length-delimited
        .fixed32(1003, 3)        // unknown 32-bit
        .message(3, middle)
        .varint(4, 44);
    std::string deep;
    int64_t four = 0;
    ProtoReader r(top.data());
    // Nothing is read for fields 1000 to 1003, so next() must step over an unread value of each
    // wire type by itself.
    while (r.next()) {
        if (r.field() == 3) {
            // message() takes the whole nested value from r, which then continues at field 4
            // however far m has been read.
            ProtoReader m = r.message();
            while (m.next())
                if (m.field() == 2) {
                    ProtoReader l = m.message();
                    while (l.next())
                        if (l.field() == 1) deep = l.string();
                }
        } else if (r.field() == 4) {
            four = r.int64();
        }
    }
    EXPECT_EQ(deep, "deep");
    EXPECT_EQ(four, 44);

    // An error inside a nested message names its byte in the outer buffer.
    ProtoWriter bad;
    // The outer bytes are 08 01 12 02 08 80. The unfinished varint 0x80 is at offset 5 there but
    // at offset 1 of the inner message, so an error counted from the inner start would not match.
    bad.varint(1, 1).bytes(2, Bytes{0x08, 0x80});  // field 1 of the inner message: truncated varint
    const auto error = protoErrorOf([&] {
        ProtoReader outer(bad.data());
        while (outer.next())
            if (outer.field() == 2) {
                ProtoReader inner = outer.message();
                while (inner.next()) inner.varint();
            }
    });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("byte 5"), std::string::npos) << *error;
}

TEST(ProtoReaderTest, RepeatedScalarsPackedOrOneByOne) {
    ProtoWriter w;
    // A field may mix both forms, and the elements must come out in wire order: 3, then the run 4,
    // -5, 300, then 6. The -5 takes ten bytes inside the run, so elements differ in size.
    w.varint(1, 3).packedVarints(1, {4, -5, 300}).varint(1, 6);
    w.float32(2, 1.0f).packedFloats(2, {2.0f, 3.0f});
    w.packedDoubles(3, {0.25}).float64(3, 0.5);
    std::vector<int64_t> ints;
    std::vector<float> floats;
    std::vector<double> doubles;
    ProtoReader r(w.data());
    while (r.next()) {
        if (r.field() == 1) r.appendVarints(ints);
        else if (r.field() == 2) r.appendFloats(floats);
        else if (r.field() == 3) r.appendDoubles(doubles);
    }
    EXPECT_EQ(ints, (std::vector<int64_t>{3, 4, -5, 300, 6}));
    EXPECT_EQ(floats, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(doubles, (std::vector<double>{0.25, 0.5}));

    // A packed run of floats must hold whole elements.
    ProtoWriter ragged;
    // The first four bytes are 1.0f in little-endian order; the fifth is a remainder of 5 % 4 = 1.
    // What floats holds afterwards no longer matters, as its check is already done.
    ragged.bytes(2, Bytes{0, 0, 0x80, 0x3F, 0});
    EXPECT_TRUE(protoErrorOf([&] {
        ProtoReader rr(ragged.data());
        rr.next();
        rr.appendFloats(floats);
    }));
}

TEST(ProtoReaderTest, MalformedKeysAndMismatchedWireTypes) {
    struct Case {
        const char* name;
        Bytes message;
        std::function<void(ProtoReader&)> read;
        const char* error;
    };
    // Calls no accessor, so bad keys and values cut short have to be reported by next() itself.
    auto skipAll = [](ProtoReader& r) {
        while (r.next()) {
        }
    };
    // The low three bits of a key are the wire type and the rest is the field number: 0x0B is
    // field 1 with type 3, 0x0E is field 1 with type 6. The truncated cases supply 2 of 4 bytes
    // (0x0D) and 7 of 8 (0x09).
    const std::vector<Case> cases{
        {"field number zero", {0x00, 0x01}, skipAll, "field number 0"},
        {"start group", {0x0B, 0x0C}, skipAll, "groups"},
        {"end group", {0x0C}, skipAll, "groups"},
        {"wire type 6", {0x0E, 0x00}, skipAll, "wire type 6"},
        {"wire type 7", {0x0F}, skipAll, "wire type 7"},
        {"truncated key", {0x80}, skipAll, "truncated varint"},
        {"truncated fixed32", {0x0D, 0x01, 0x02}, skipAll, "remain"},
        {"truncated fixed64", {0x09, 1, 2, 3, 4, 5, 6, 7}, skipAll, "remain"},
        {"string from a varint", {0x08, 0x01},
         [](ProtoReader& r) {
             // The key is well formed, so next() succeeds and the mismatch shows when the accessor
             // compares the wire type with the one it needs.
             r.next();
             r.string();
         },
         "is varint, expected length-delimited"},
        {"varint from a 32-bit field", {0x0D, 0, 0, 0, 0},
         [](ProtoReader& r) {
             r.next();
             r.varint();
         },
         "is 32-bit, expected varint"},
    };
    for (const auto& c : cases) {
        const auto error = protoErrorOf([&] {
            ProtoReader r(c.message);
            c.read(r);
        });
        ASSERT_TRUE(error) << c.name;
        EXPECT_NE(error->find(c.error), std::string::npos) << c.name << ": " << *error;
    }
}

TEST(ProtoReaderTest, NestingDepthIsLimited) {
    // Wraps a flat message levels times, so reading to the bottom takes exactly that many calls of
    // message().
    auto nested = [](int levels) {
        ProtoWriter w;
        w.varint(1, 1);
        for (int i = 0; i < levels; ++i) {
            ProtoWriter outer;
            outer.message(2, w);
            // The bytes of w are already embedded in outer, so w can be replaced and wrapped again
            // in the next round.
            w = outer;
        }
        return w.data();
    };
    auto descend = [](const Bytes& bytes) {
        // A std::function lets the lambda call itself through the captured reference. Each call
        // has its own reader, so the outer loop resumes where it was.
        std::function<void(ProtoReader)> walk = [&](ProtoReader r) {
            while (r.next())
                if (r.field() == 2) walk(r.message());
        };
        walk(ProtoReader(bytes));
    };
    // The two checks pin the limit from both sides: kMaxDepth levels are read, one more is
    // refused.
    EXPECT_FALSE(protoErrorOf([&] { descend(nested(ProtoReader::kMaxDepth)); }));
    const auto error = protoErrorOf([&] { descend(nested(ProtoReader::kMaxDepth + 1)); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("nested"), std::string::npos) << *error;
}

TEST(ProtoReaderTest, EveryTruncationInsideAFieldIsAnError) {
    ProtoWriter inner;
    inner.string(1, "abc").varint(2, 300);
    ProtoWriter w;
    // Prefix lengths that end between two top-level fields: 0, 3, 13, 18, 27 and 33. An empty
    // message is valid, hence the 0. A field added to w needs its own insert, or the loop below
    // expects an error at its end.
    std::set<std::size_t> boundaries{0};
    w.varint(1, 300);
    boundaries.insert(w.data().size());
    w.message(2, inner);
    boundaries.insert(w.data().size());
    w.float32(3, 2.5f);
    boundaries.insert(w.data().size());
    w.fixed64(4, 7);
    boundaries.insert(w.data().size());
    w.packedVarints(5, {1, 128, 3});
    boundaries.insert(w.data().size());

    auto readAll = [](std::span<const uint8_t> bytes) {
        ProtoReader r(bytes);
        while (r.next()) {
            switch (r.field()) {
                case 1: r.varint(); break;
                case 2: {
                    // A cut inside the inner message already leaves its declared length larger
                    // than the bytes that remain in the outer one.
                    ProtoReader m = r.message();
                    while (m.next()) m.skip();
                    break;
                }
                case 3: r.float32(); break;
                case 4: r.fixed64(); break;
                case 5: {
                    std::vector<int64_t> v;
                    r.appendVarints(v);
                    break;
                }
            }
        }
    };
    const Bytes& all = w.data();
    // n runs up to and including the full size, so the complete message is checked as well.
    for (std::size_t n = 0; n <= all.size(); ++n) {
        // The span ends at n, so the reader is given the prefix alone although the buffer goes on.
        const auto error = protoErrorOf([&] { readAll(std::span(all.data(), n)); });
        EXPECT_EQ(error.has_value(), boundaries.count(n) == 0) << "prefix of " << n << " bytes";
    }
}
