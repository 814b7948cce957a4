/*
 * Checks how an audio stream cuts written samples into overlapping chunks and when it hands them
 * out. Usually a test builds its stream through one helper, writes ramps whose values name their
 * own position, then reads chunks back or receives them through a bound callback. The startup
 * strategy shapes the first chunks, the chunking strategy decides which unread audio survives, and
 * a timestamp can move the place where a block lands. Samples stay in the stream between calls, so
 * the values expected at one step depend on the writes and reads before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>
#include <thread>

#include "Ostrelline/Foundation/AudioStream.hpp"

using namespace ostrelline;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

// With the default start the sample at index i is i + 1, so the first value of a chunk tells which
// written sample it begins at. Zero never occurs in that default ramp, which keeps inserted
// silence apart from written audio. The values are exact, since a float holds whole numbers up to
// 16777216.
std::vector<float> counting(std::size_t n, float from = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
    return v;
}

// One-second chunks every half second at 16000 Hz: 16000 samples a chunk, 8000 a skip and 8000 of
// overlap. The default start of 10.0 s is not zero, so a chunk time that ignored it would be
// noticed.
AudioStream stream(Chunking chunking, Startup startup, double start = 10.0) {
    return AudioStream(1.0, 0.5, start, chunking, startup, 16000);
}

}  // namespace

TEST(AudioStream, SizesFollowTheDurations) {
    const AudioStream s(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(s.chunkSize(), 16000);
    EXPECT_EQ(s.skipSize(), 8000);
    EXPECT_EQ(s.overlapSize(), 8000);
    EXPECT_DOUBLE_EQ(s.chunkOverlap(), 0.5);
    EXPECT_FALSE(s.hasNewChunk());
}

TEST(AudioStream, InvalidParametersAreRefused) {
    struct Case {
        double duration;
        std::optional<double> skip, capacity;
        AudioStreamError::Kind kind;
    };
    // In order: a skip longer than the chunk, a chunk and then a skip below one sample (0.00001 s
    // at 16000 Hz is 0.16 samples), and a capacity shorter than one chunk.
    const Case cases[] = {
        {0.5, 0.6, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
        {0.00001, std::nullopt, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
        {1.0, 0.00001, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
        {1.0, std::nullopt, 0.5, AudioStreamError::Kind::bufferTooSmall},
    };
    for (const Case& c : cases) {
        try {
            AudioStream(c.duration, c.skip, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, c.capacity);
            // Reached only if the constructor accepts the values; without it a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const AudioStreamError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
    EXPECT_EQ(AudioStreamError(AudioStreamError::Kind::invalidChunkSkip).description(),
              "The operation couldn\xE2\x80\x99t be completed. (Ostrelline.AudioStreamError error 1.)");
}

TEST(AudioStream, StartupStrategies) {
    {
        // Half a chunk of silence stands before the first sample, so 8000 written samples already
        // complete a chunk. Its time is moved back by that silence: 10.0 - 0.5 = 9.5.
        auto s = stream(Chunking::useFixedSkip, Startup::startSilent);
        s.write(counting(8000));
        const auto chunk = s.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        ASSERT_EQ(chunk->chunk.size(), 16000u);
        EXPECT_EQ(chunk->chunk[7999], 0.0f);
        EXPECT_EQ(chunk->chunk[8000], 1.0f);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.5);
        EXPECT_FALSE(s.readChunkIfAvailable());
    }
    {
        // The first chunk is one skip long and the second a full chunk, both from the stream's
        // start. 24000 samples therefore give three chunks: samples 1 to 8000, 1 to 16000 and 8001
        // to 24000.
        auto s = stream(Chunking::useFixedSkip, Startup::rampUpChunkSize);
        s.write(counting(24000));
        const auto first = s.readChunkIfAvailable();
        const auto second = s.readChunkIfAvailable();
        const auto third = s.readChunkIfAvailable();
        ASSERT_TRUE(first && second && third);
        EXPECT_EQ(first->chunk.size(), 8000u);
        EXPECT_EQ(second->chunk.size(), 16000u);
        EXPECT_DOUBLE_EQ(first->chunkStartTime, 10.0);
        EXPECT_DOUBLE_EQ(second->chunkStartTime, 10.0);
        EXPECT_EQ(third->chunk.front(), 8001.0f);  // then it slides by one skip
        EXPECT_DOUBLE_EQ(third->chunkStartTime, 10.5);
    }
    {
        // One sample short of a chunk gives nothing; sample 16000 completes it, and no audio is
        // lost between the two writes.
        auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk);
        s.write(counting(15999));
        EXPECT_FALSE(s.hasNewChunk());
        s.write(counting(1, 16000));
        const auto chunk = s.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunk, counting(16000));
    }
}

TEST(AudioStream, FixedSkipKeepsTheLatestAudioOnOverflow) {
    auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    // Only 24000 samples are kept, a chunk plus a skip, so the first 16000 of the 40000 go. The
    // start time moves with them: 10.0 + 16000 / 16000 = 11.0.
    s.write(counting(40000));
    auto chunk = s.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.front(), 16001.0f);  // the last 24000 kept
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 11.0);
    chunk = s.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.front(), 24001.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 11.5);
    EXPECT_FALSE(s.readChunkIfAvailable());
}

TEST(AudioStream, MostRecentDropsOlderUnreadAudio) {
    auto s = stream(Chunking::useMostRecent, Startup::waitForFullChunk);
    // A read jumps to the newest full chunk, samples 24001 to 40000. The 24000 samples before it
    // last 1.5 s, which gives the start time 10.0 + 1.5.
    s.write(counting(40000));
    const auto chunk = s.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, counting(16000, 24001));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 11.5);
    EXPECT_FALSE(s.hasNewChunk());
    s.write(counting(8000, 40001));  // one overlap (8000) remained
    const auto next = s.readChunkIfAvailable();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->chunk.front(), 32001.0f);
    EXPECT_DOUBLE_EQ(next->chunkStartTime, 12.0);
}

// The time given to write is where the block ends, not where it begins: 8000 samples stamped 1.0 s
// begin at 0.5 s, index 8000. A stamp past the present end leaves a gap to fill with zeros, an
// earlier one cuts into what is already there.
TEST(AudioStream, TimestampsInsertSilenceOrOverwrite) {
    {
        auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 0.0);
        s.write(counting(4000));
        // Appended directly it would end at 0.75 s; stamped 1.0 s: 4000 zeros first.
        s.write(counting(8000, 5000), 1.0);
        s.write(counting(4000, 20000));
        const auto chunk = s.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunk[3999], 4000.0f);
        EXPECT_EQ(chunk->chunk[4000], 0.0f);
        EXPECT_EQ(chunk->chunk[7999], 0.0f);
        EXPECT_EQ(chunk->chunk[8000], 5000.0f);
    }
    {
        // 4000 samples ending at 0.5 s begin at 0.25 s, index 4000. The old samples 8000 to 11999
        // are dropped as well, so the last write lands at index 8000 and fills the chunk to
        // exactly 16000.
        auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 0.0);
        s.write(counting(12000));
        // Stamped to end at 0.5 s: it replaces samples 4000 … 7999 and what follows.
        s.write(counting(4000, -4000), 0.5);
        s.write(counting(8000, 100000));
        const auto chunk = s.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunk[3999], 4000.0f);
        EXPECT_EQ(chunk->chunk[4000], -4000.0f);
        EXPECT_EQ(chunk->chunk[8000], 100000.0f);
    }
}

TEST(AudioStream, ATimeThatIsNoFiniteNumberIsRefused) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    for (const double atTime : {std::numeric_limits<double>::quiet_NaN(), infinity, -infinity}) {
        auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 0.0);
        try {
            s.write(counting(100), atTime);
            ADD_FAILURE() << "no error for " << atTime;
        } catch (const AudioStreamError& e) {
            EXPECT_EQ(e.kind(), AudioStreamError::Kind::invalidTime);
        }
        // The refused write must neither append its 100 samples nor move the clock: this block
        // alone has to make the first chunk, starting at 0.0 with its own first sample.
        s.write(counting(16000));
        const auto chunk = s.readChunkIfAvailable();
        ASSERT_TRUE(chunk) << "the refused block left the stream as it was";
        EXPECT_EQ(chunk->chunkStartTime, 0.0);
        EXPECT_EQ(chunk->chunk[0], 1.0f);
    }
}

TEST(AudioStream, HugeTimesSaturateInsteadOfWrapping) {
    // Far ahead: silence fills the buffer up to the block; far behind: the block restarts the buffer.
    const struct {
        double atTime;
        std::size_t blockAt;  // where the block begins in the first chunk
    } cases[] = {{1e300, 8000}, {-1e300, 0}, {1e15, 8000}, {-1e15, 0}, {1e12, 8000}};
    // At 16000 Hz a time of 1e15 s is sample 1.6e19, beyond a signed 64-bit integer (about
    // 9.2e18), while 1e12 s is 1.6e16 and still fits. Both must end the same way: of 24000 samples
    // kept, the block takes the last 16000, which leaves 8000 zeros in front.
    for (const auto& c : cases) {
        auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk, 0.0);
        s.write(counting(4000));
        s.write(counting(16000, 5000), c.atTime);
        const auto chunk = s.readChunkIfAvailable();
        ASSERT_TRUE(chunk) << c.atTime;
        EXPECT_EQ(chunk->chunk.size(), 16000u);
        EXPECT_EQ(chunk->chunk[c.blockAt], 5000.0f) << c.atTime;
        if (c.blockAt > 0) {
            EXPECT_EQ(chunk->chunk[c.blockAt - 1], 0.0f) << c.atTime;
        }
        EXPECT_TRUE(std::isfinite(chunk->chunkStartTime)) << c.atTime;
        // A position that wrapped round would give a start time of the wrong sign.
        EXPECT_EQ(chunk->chunkStartTime > 0, c.atTime > 0) << c.atTime;
    }
}

TEST(AudioStream, BoundCallbacksReceiveEveryChunk) {
    auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    std::vector<std::pair<std::size_t, double>> seen;
    s.bind([&](const std::vector<float>& chunk, double start) { seen.emplace_back(chunk.size(), start); });
    s.write(std::vector<float>{});  // nothing at all
    // The first write delivers one chunk and leaves 12000 samples, the second brings these to
    // 24000 and delivers two more. The three start at 10.0, 10.5 and 11.0, and 8000 samples remain
    // for the next step.
    s.write(counting(20000));
    s.write(counting(12000));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[0].second, 10.0);
    EXPECT_DOUBLE_EQ(seen[2].second, 11.0);

    // Another collection type, and a callback that reads the stream.
    std::deque<float> last;
    // Binding again replaces the earlier callback, so seen stays at three entries. The chunk is
    // already taken from the stream when the callback runs, which is why none is pending inside
    // it.
    s.bind(std::function<void(std::deque<float>, double)>([&](std::deque<float> chunk, double) {
        last = std::move(chunk);
        EXPECT_FALSE(s.hasNewChunk());
    }));
    s.write(counting(8000, 7));
    ASSERT_EQ(last.size(), 16000u);

    s.unbind();
    s.write(counting(8000));
    EXPECT_TRUE(s.hasNewChunk());
    // An empty write delivers nothing even with a pending chunk.
    s.bind([&](const std::vector<float>& chunk, double start) { seen.emplace_back(chunk.size(), start); });
    s.write(std::vector<float>{});
    EXPECT_EQ(seen.size(), 3u);
}

TEST(AudioStream, AFailingCallbackEndsTheWrite) {
    auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    int calls = 0;
    s.bind([&](const std::vector<float>&, double) {
        ++calls;
        throw std::runtime_error("consumer failed");
    });
    // Two chunks are ready, but the exception from the first delivery leaves write at once, so the
    // callback runs a single time.
    EXPECT_THROW(s.write(counting(24000)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    s.unbind();
    EXPECT_TRUE(s.readChunkIfAvailable());  // the second chunk is still there
}

TEST(AudioStream, AsynchronousConsumersRunOnTheirOwnThreads) {
    auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    std::atomic<int> chunks{0};
    const auto writer = std::this_thread::get_id();
    std::atomic<bool> otherThread{true};
    s.bind(platform::TaskPriority::medium, [&](std::vector<float> chunk, double) {
        // The thread is checked before the chunk is counted, so once the count reaches 3 the flag
        // covers all three deliveries.
        if (std::this_thread::get_id() == writer) otherThread = false;
        if (chunk.size() == 16000) ++chunks;
    });
    s.write(counting(16000));
    s.write(counting(16000));
    // Delivery does not finish within write, so the test polls, for about a second at most. The
    // writes give 1 + 2 chunks, as the second adds to the 8000 samples left by the first.
    for (int i = 0; i < 200 && chunks < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(chunks, 3);
    EXPECT_TRUE(otherThread);
}

TEST(AudioStream, BuffersAreConvertedToTheStreamRate) {
    auto s = AudioStream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // 24000 stereo frames at 48000 Hz last 0.5 s, which makes the 8000 mono samples of one chunk
    // at the stream's rate.
    auto buffer = *platform::audio::AudioPCMBuffer::make(*platform::audio::AudioFormat::standard(48000, 2), 24000);
    buffer.setFrameLength(24000);
    for (int c = 0; c < 2; ++c) std::fill(buffer.floatChannelData()[c], buffer.floatChannelData()[c] + 24000, 0.25f);
    s.write(buffer);
    const auto chunk = s.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // Taken from the middle of the chunk, away from any edge effects of resampling, and compared
    // with a tolerance because conversion need not be exact.
    EXPECT_NEAR(chunk->chunk[4000], 0.25f, 1e-4);
    const auto result = s.withChunkIfAvailable<std::vector<float>>([](std::vector<float> c, double) { return c.size(); });
    EXPECT_FALSE(result);
    // A sample buffer that cannot be copied leaves the stream unchanged.
    const platform::audio::SampleBuffer broken(std::nullopt, 100, {});
    EXPECT_THROW(s.write(broken), AudioConverterError);
    EXPECT_FALSE(s.hasNewChunk());
}
