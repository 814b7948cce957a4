/*
 * Checks the helpers that streaming engines use on a sample buffer owned by the caller. Converted
 * audio is appended to that buffer, the remainder is passed on as one fixed-size chunk through a
 * callback, and a reset clears the buffer, the token ids and the chunk counter together. The
 * buffer is edited in place, so the tests look at what is left in it as well as at what the
 * callback received.
 */
#include "Ostrelline/Streaming/StreamingAsrUtils.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline {
namespace {

TEST(StreamingAsrUtilsTest, RemainingAudioIsHandedOverOneZeroPaddedChunkAtATime) {
    struct Case {
        const char* label;
        std::vector<float> buffer;
        bool processed;
        std::vector<float> chunk;
        std::vector<float> left;
    };
    const std::vector<Case> cases{
        {"nothing buffered", {}, false, {}, {}},
        {"a short rest is padded", {1, 2}, true, {1, 2, 0, 0}, {}},
        {"a whole chunk", {1, 2, 3, 4}, true, {1, 2, 3, 4}, {}},
        {"more than a chunk keeps the rest", {1, 2, 3, 4, 5}, true, {1, 2, 3, 4}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The helper consumes its buffer, so it works on a copy of the constant case.
        auto buffer = c.buffer;
        std::vector<std::vector<float>> chunks;
        // One call hands over at most one chunk of 4. From {1, 2, 3, 4, 5} the callback gets the
        // first four and {5} waits for another call.
        const bool processed = StreamingAsrUtils::processRemainingAudio(
            buffer, 4, [&](std::span<const float> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });
        EXPECT_EQ(processed, c.processed);
        EXPECT_EQ(chunks.size(), c.processed ? 1u : 0u);
        if (!chunks.empty()) {
            EXPECT_EQ(chunks[0], c.chunk);
        }
        EXPECT_EQ(buffer, c.left);
    }
}

// Samples leave the buffer only once the callback has succeeded. The padding must not leak into it
// either: it stays {1, 2}, not {1, 2, 0, 0}.
TEST(StreamingAsrUtilsTest, AFailingChunkLeavesTheBufferAsItWas) {
    std::vector<float> buffer{1, 2};
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 4,
                                                          [](std::span<const float>) {
                                                              throw std::runtime_error("model refused");
                                                          }),
                 std::runtime_error);
    EXPECT_EQ(buffer, (std::vector<float>{1, 2}));
}

TEST(StreamingAsrUtilsTest, AppendedAudioIsConvertedAndTheSharedStateResets) {
    // The 9 already in the buffer shows that new audio is appended and does not overwrite.
    std::vector<float> buffer{9};
    std::vector<int> ids{1, 2};
    int chunks = 3;
    const std::vector<float> samples{0.25f, -0.5f};
    StreamingAsrUtils::appendAudio(testing::monoBuffer(samples), AudioConverter(), buffer);
    EXPECT_EQ(buffer, (std::vector<float>{9, 0.25f, -0.5f}));
    StreamingAsrUtils::resetSharedState(buffer, ids, chunks);
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(chunks, 0);
}

}  // namespace
}  // namespace ostrelline
