/*
 * Checks the channel that can end with an error: what a yield reports, and how the stream ends by
 * finish, by a producer's error or by cancellation of a waiting consumer. Values buffered before a
 * finish are still delivered in order, and only then does the consumer see the end or the error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Channel.hpp"

using platform::ChannelYieldResult;
using platform::ThrowingChannel;

TEST(ThrowingChannel, YieldAnswers) {
    ThrowingChannel<int> unbounded;
    EXPECT_EQ(unbounded.yield(1), ChannelYieldResult::enqueued);
    ThrowingChannel<int> bounded(1);
    EXPECT_EQ(bounded.yield(1), ChannelYieldResult::enqueued);
    // "Dropped" tells that a value was lost, not that this one was refused: the new 2 takes the
    // place of the older 1, as the next line shows.
    EXPECT_EQ(bounded.yield(2), ChannelYieldResult::dropped);
    EXPECT_EQ(bounded.tryNext(), 2);
    ThrowingChannel<int> none(0);
    // Without any room the yielded value itself is the one lost.
    EXPECT_EQ(none.yield(1), ChannelYieldResult::dropped);
    unbounded.finish();
    EXPECT_EQ(unbounded.yield(2), ChannelYieldResult::terminated);
    EXPECT_EQ(unbounded.next(), 1);
    EXPECT_EQ(unbounded.next(), std::nullopt);
}

TEST(ThrowingChannel, FinishWithAnErrorDrainsThenThrows) {
    ThrowingChannel<int> channel;
    int terminations = 0;
    channel.setOnTermination([&] { ++terminations; });
    channel.yield(1);
    channel.yield(2);
    channel.finish(std::make_exception_ptr(std::runtime_error("producer failed")));
    channel.finish();  // the first finish holds
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(channel.next(), 1);
    EXPECT_EQ(channel.next(), 2);
    // Two attempts show that the error stays with the channel and does not turn into a plain end
    // after it was thrown once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)channel.next();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "producer failed");
        }
    }
}

TEST(ThrowingChannel, ConsumerCancelledWhileWaitingTerminatesTheStream) {
    ThrowingChannel<int> channel;
    bool terminated = false;
    channel.setOnTermination([&] { terminated = true; });
    platform::CancellationToken token;
    std::thread consumer([&] {
        platform::CancellationScope scope(token);
        EXPECT_THROW((void)channel.next(), platform::CancellationError);
    });
    // Gives the consumer time to be waiting inside next() before the token is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
    consumer.join();
    EXPECT_TRUE(terminated);
    EXPECT_EQ(channel.yield(3), ChannelYieldResult::terminated);
    // This thread has no scope for the token yet, so the error comes from the ended channel
    // itself.
    EXPECT_THROW((void)channel.next(), platform::CancellationError);

    // A plain channel does not observe cancellation.
    platform::Channel<int> plain;
    plain.yield(4);
    platform::CancellationScope scope(token);
    EXPECT_EQ(plain.next(), 4);
}
