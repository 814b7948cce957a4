/*
 * Compares SHA-256 digests with known values, for input given whole, in pieces and from a file.
 * update may be called repeatedly before hexDigest, and how the input is cut must not change the
 * result.
 */
#include "platform/foundation/Sha256.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/foundation/Error.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

struct DigestCase {
    std::string input;
    std::string digest;
};

// The standard's examples, with inputs that end at, before and after a block boundary.
const DigestCase digestCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

}  // namespace

TEST(Sha256, KnownDigestsWholeAndInUnevenPieces) {
    for (const auto& c : digestCases) {
        SCOPED_TRACE(c.input.size());
        platform::Sha256 whole;
        whole.update(c.input);
        EXPECT_EQ(whole.hexDigest(), c.digest);

        platform::Sha256 pieces;
        // Steps run 1, 14, 27 and so on up to 105, then drop to 21, so pieces start and end at
        // shifting places within the 64-byte blocks. The position advances by the old step before
        // the next is computed.
        for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step % 97 + 13) {
            pieces.update(std::string_view(c.input).substr(at, step));
        }
        EXPECT_EQ(pieces.hexDigest(), c.digest);
    }
}

TEST(Sha256, DigestOfAFileAndOfOneThatIsMissing) {
    velmora::testsupport::TemporaryDirectory root;
    // Three mebibytes and three bytes: the last block is only partly filled.
    const auto file = root.write("data.bin", std::string(3 << 20, 'a') + "abc");
    platform::Sha256 expected;
    expected.update(std::string(3 << 20, 'a') + "abc");
    EXPECT_EQ(platform::Sha256::hexDigestOfFile(file), expected.hexDigest());
    EXPECT_THROW(platform::Sha256::hexDigestOfFile(root.path() / "missing.bin"), platform::PlatformError);
}
