/*
 * Checks raw deflate compression by round trips, and the error message for each kind of damaged
 * stream.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/Compression.hpp"

namespace compression = platform::compression;

TEST(Compression, RoundTrips) {
    std::string large;  // more than one 64 KiB output buffer, in both directions
    for (int i = 0; i < 200000; ++i) large += static_cast<char>('a' + (i * 7919) % 26);
    for (const std::string& text : {std::string(), std::string("ab\tabab\n"), large}) {
        EXPECT_EQ(compression::inflateRaw(compression::deflateRaw(text)), text) << text.size();
    }
}

TEST(Compression, RefusesBrokenStreams) {
    std::string sample;
    for (int i = 0; i < 5000; ++i) sample += std::to_string(i * 7919 % 1000);
    // One valid stream serves two cases: half of it lacks the final block's end, and an extra byte
    // lies beyond that end.
    const std::string good = compression::deflateRaw(sample);
    struct Case {
        const char* name;
        std::string stream;
        std::string message;
    };
    // Deflate reads bits from the lowest up. In 0x07 the first 1 marks the final block and the
    // next two give type 3, which the format reserves.
    const Case cases[] = {
        {"empty", "", "truncated stream"},
        {"cut", good.substr(0, good.size() / 2), "truncated stream"},
        {"trailing", good + "x", "data after the end of the stream"},
        {"reserved block type", "\x07", "invalid block type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            compression::inflateRaw(c.stream);
            ADD_FAILURE() << "nothing thrown";
        } catch (const compression::CompressionError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
    }
}
