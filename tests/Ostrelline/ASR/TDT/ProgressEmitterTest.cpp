/*
 * Checks the life of a progress session: opening one queues 0, reports are queued behind it, and
 * finishing adds 1 and ends the stream, while failing ends it with the error instead. The tests
 * read values only through the stream handle, which stays readable after its session or even its
 * emitter is gone.
 */
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/ProgressEmitter.hpp"

namespace ostrelline {
namespace {

std::vector<double> drain(const ProgressStream& stream) {
    // Waits in next() until the stream ends, so the session must be finished or its emitter
    // released, here or on another thread. A failed session throws out of the loop and the values
    // read so far are lost.
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

TEST(ProgressEmitterTest, SessionSendsZeroClampedValuesAndOne) {
    ProgressEmitter emitter;
    ProgressStream stream = emitter.ensureSession();
    EXPECT_TRUE(emitter.isActive());
    EXPECT_TRUE(emitter.ensureSession() == stream);  // same stream, nothing sent again
    emitter.report(0.4);
    emitter.report(1.7);
    // Values are clamped one by one and need not rise: 1.7 arrives as 1.0, then -0.2 as 0.0.
    emitter.report(-0.2);
    emitter.finishSession();
    EXPECT_FALSE(emitter.isActive());
    EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.4, 1.0, 0.0, 1.0}));

    ProgressStream next = emitter.ensureSession();
    EXPECT_FALSE(next == stream);
    EXPECT_EQ(next.tryNext(), std::optional<double>(0.0));
    // The session is still open, so next() would wait here; tryNext() returns at once.
    EXPECT_EQ(next.tryNext(), std::nullopt);
}

TEST(ProgressEmitterTest, IdleOperationsDoNothing) {
    ProgressEmitter emitter;
    emitter.report(0.5);
    emitter.finishSession();
    emitter.failSession(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_FALSE(emitter.isActive());
    ProgressStream stream = emitter.ensureSession();
    emitter.finishSession();
    // The 0.5 reported before the session opened is not replayed into it.
    EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitterTest, FailedSessionEndsWithItsErrorAndNoOne) {
    ProgressEmitter emitter;
    ProgressStream stream = emitter.ensureSession();
    emitter.report(0.25);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decode failed")));
    EXPECT_FALSE(emitter.isActive());
    EXPECT_EQ(stream.next(), std::optional<double>(0.0));
    EXPECT_EQ(stream.next(), std::optional<double>(0.25));
    // The error comes only after the queued values have been read.
    EXPECT_THROW(stream.next(), std::runtime_error);
    emitter.report(0.5);  // idle again: nothing reaches the old stream
    EXPECT_THROW(stream.tryNext(), std::runtime_error);
}

TEST(ProgressEmitterTest, ReaderOnAnotherThreadAndReleasedEmitter) {
    std::optional<ProgressStream> stream;
    std::vector<double> values;
    {
        ProgressEmitter emitter;
        stream = emitter.ensureSession();
        std::thread reader([&] { values = drain(*stream); });
        emitter.report(0.5);
        emitter.finishSession();
        // The join must come before values is read and before stream is assigned again, since the
        // reader uses both by reference.
        reader.join();
        EXPECT_EQ(values, (std::vector<double>{0.0, 0.5, 1.0}));
        stream = emitter.ensureSession();
    }
    // Releasing the emitter ends the open stream without sending anything.
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0}));
}

}  // namespace
}  // namespace ostrelline
