/*
 * Exercises cooperative cancellation and the task and channel helpers next to it. A token is made
 * current for a thread by a scope, and blocking calls such as the sleep end with an error once
 * that token is cancelled. Callbacks registered on a token live as long as their handle, which the
 * tests release from outside and from within. The timing tests use flags and short sleeps to bring
 * two threads into a known order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Channel.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/TaskGroup.hpp"

using namespace std::chrono_literals;

TEST(Cancellation, ScopeSetsAndRestoresTheCurrentToken) {
    EXPECT_FALSE(platform::isCancelled());
    platform::CancellationToken token;
    {
        platform::CancellationScope scope(token);
        EXPECT_NO_THROW(platform::checkCancellation());
        token.cancel();
        EXPECT_THROW(platform::checkCancellation(), platform::CancellationError);
    }
    // The token is still cancelled here. The check passes because the end of the scope put back
    // the token that was current before.
    EXPECT_NO_THROW(platform::checkCancellation());
}

// An exit handler registered before the token of "no task" was first used runs
// after static destruction has passed it, as a detached task's thread can.
void readTheCurrentTokenAtExit() {
    const bool cancelled = platform::currentCancellationToken().isCancelled();
    // _Exit ends the process from inside the handler, so this status replaces the 0 given to
    // std::exit.
    std::_Exit(cancelled ? 1 : 0);
}

TEST(Cancellation, CurrentTokenStaysReadableWhileTheProcessExits) {
    // The threadsafe style starts the binary anew for the child and runs just this test, so no
    // earlier test has used the token of "no task" there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit handlers and static destructors run in reverse order of registration. The handler
    // therefore has to be registered before the scope first touches the token; the other way round
    // it would run while the token is still alive and prove nothing.
    EXPECT_EXIT(
        {
            std::atexit(readTheCurrentTokenAtExit);
            { platform::CancellationScope scope(platform::currentCancellationToken()); }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Cancellation, ChildFollowsParentButNotTheReverse) {
    platform::CancellationToken parent;
    auto child = parent.child();
    child.cancel();
    EXPECT_FALSE(parent.isCancelled());
    // A second child is needed, as the first is already cancelled and could not show that the
    // parent's cancellation reaches it.
    auto second = parent.child();
    parent.cancel();
    EXPECT_TRUE(second.isCancelled());
}

TEST(Cancellation, ReleasedHandleWaitsForItsRunningCallbackAndDropsAWaitingOne) {
    platform::CancellationToken token;
    std::atomic<bool> firstStarted{false}, go{false}, firstDone{false}, secondRan{false};
    auto first = token.onCancel([&] {
        firstStarted = true;
        while (!go) std::this_thread::sleep_for(1ms);
        // Keeps the callback busy while the main thread enters first.reset(). A release that did
        // not wait would then find firstDone still false.
        std::this_thread::sleep_for(20ms);
        firstDone = true;
    });
    auto second = token.onCancel([&] { secondRan = true; });
    // Cancelling needs its own thread: the first callback blocks until go is set, and this thread
    // must release the second handle before that.
    std::thread canceller([&] { token.cancel(); });
    while (!firstStarted) std::this_thread::sleep_for(1ms);
    second.reset();  // not yet run: it never runs
    go = true;
    first.reset();  // running on the other thread: the release waits for it
    EXPECT_TRUE(firstDone);
    canceller.join();
    EXPECT_FALSE(secondRan);

    // A callback may release its own handle while it runs.
    platform::CancellationToken other;
    std::shared_ptr<void> own;
    bool ownRan = false;
    // Waiting for the running callback would here mean waiting for itself, so a release from
    // inside it has to return without waiting.
    own = other.onCancel([&] {
        own.reset();
        ownRan = true;
    });
    other.cancel();
    EXPECT_TRUE(ownRan);
}

TEST(Cancellation, SleepWakesOnCancel) {
    platform::CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    platform::CancellationScope scope(token);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(platform::sleepFor(10s), platform::CancellationError);
    // The cancel comes after about 20 ms and the full sleep is 10 s, so 5 s tells the two apart
    // even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    canceller.join();
}

TEST(TaskGroup, FirstErrorCancelsTheRestAndIsRethrown) {
    std::atomic<int> started{0};
    EXPECT_THROW(platform::forEachConcurrently(100, 4,
                                               [&](std::size_t index) {
                                                   ++started;
                                                   if (index == 0) throw std::runtime_error("boom");
                                                   // The sleep reacts to cancellation and holds the
                                                   // other indices back until the error of index 0
                                                   // takes effect. How many start depends on timing, so
                                                   // the test only asks for fewer than 100.
                                                   platform::sleepFor(5ms);
                                               }),
                 std::runtime_error);
    EXPECT_LT(started.load(), 100);
}

TEST(TaskGroup, RunsEveryIndexOnce) {
    std::vector<std::atomic<int>> hits(50);
    platform::forEachConcurrently(hits.size(), 3, [&](std::size_t i) { ++hits[i]; });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(Channel, DrainsBufferedValuesAfterFinishAndRunsTerminationOnce) {
    platform::Channel<int> channel;
    int terminations = 0;
    channel.setOnTermination([&] { ++terminations; });
    channel.yield(1);
    channel.yield(2);
    channel.finish();
    channel.finish();
    EXPECT_FALSE(channel.yield(3));
    EXPECT_EQ(channel.next(), 1);
    EXPECT_EQ(channel.next(), 2);
    EXPECT_EQ(channel.next(), std::nullopt);
    EXPECT_EQ(terminations, 1);
}

TEST(Channel, BoundedChannelKeepsTheNewest) {
    platform::Channel<int> channel(2);
    // With room for two, 2 pushes out 0, 3 pushes out 1 and 4 pushes out 2, which leaves 3 and 4.
    for (int i = 0; i < 5; ++i) channel.yield(i);
    EXPECT_EQ(channel.tryNext(), 3);
    EXPECT_EQ(channel.tryNext(), 4);
    EXPECT_EQ(channel.tryNext(), std::nullopt);
}
