// Finishable streams of values between a producer and a consumer thread, plain and throwing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"

namespace platform {

/// What became of a value given to a throwing channel.
enum class ChannelYieldResult {
    /// Buffered for the consumer.
    enqueued,
    /// The buffer was full: the oldest buffered value made room, or the
    /// value itself when the capacity is 0.
    dropped,
    /// The channel has finished or its consumer is gone; the value is dropped.
    terminated,
};

/// A blocking stream of values that the producer may end with an error
/// (the stand-in for a throwing async stream). Unbounded unless a capacity
/// is given; with a capacity the oldest buffered value is dropped when full
/// ("buffering newest"). The termination handler runs once, when the
/// producer finishes or the consumer cancels.
template <typename T>
class ThrowingChannel {
public:
    explicit ThrowingChannel(std::optional<std::size_t> capacity = std::nullopt) : capacity_(capacity) {}

    ThrowingChannel(const ThrowingChannel&) = delete;
    ThrowingChannel& operator=(const ThrowingChannel&) = delete;

    ~ThrowingChannel() { finish(); }

    ChannelYieldResult yield(T value) {
        ChannelYieldResult result = ChannelYieldResult::enqueued;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return ChannelYieldResult::terminated;
            if (capacity_ && *capacity_ == 0) return ChannelYieldResult::dropped;
            if (capacity_ && buffer_.size() >= *capacity_) {
                buffer_.pop_front();
                result = ChannelYieldResult::dropped;
            }
            buffer_.push_back(std::move(value));
        }
        ready_.notify_one();
        return result;
    }

    /// Ends the stream: the consumer drains what is buffered, then gets nullopt.
    void finish() { terminate(nullptr); }
    /// Ends the stream with an error: the consumer drains what is buffered,
    /// then `next()` throws the error (every later call too).
    void finish(std::exception_ptr error) { terminate(std::move(error)); }

    /// Blocks for the next value; nullopt once finished and drained, or the
    /// finishing error rethrown. When the current task is cancelled while
    /// waiting (or before), the channel terminates and `CancellationError`
    /// is thrown.
    std::optional<T> next() { return take(true); }

    /// The next value if one is buffered, without blocking (the finishing
    /// error is not thrown here).
    std::optional<T> tryNext() {
        std::lock_guard lock(mutex_);
        if (buffer_.empty()) return std::nullopt;
        T value = std::move(buffer_.front());
        buffer_.pop_front();
        return value;
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    /// Sets the handler run once when the stream terminates (at once when
    /// it already has).
    void setOnTermination(std::function<void()> handler) {
        std::unique_lock lock(mutex_);
        if (finished_) {
            lock.unlock();
            if (handler) handler();
            return;
        }
        onTermination_ = std::move(handler);
    }

private:
    template <typename>
    friend class Channel;

    void terminate(std::exception_ptr error) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            error_ = std::move(error);
            handler.swap(onTermination_);
        }
        ready_.notify_all();
        if (handler) handler();
    }

    std::optional<T> take(bool observeCancellation) {
        const CancellationToken token = currentCancellationToken();
        std::shared_ptr<void> wake;
        if (observeCancellation) {
            // Taking the lock before notifying means a waiter cannot miss the wake-up.
            wake = token.onCancel([this] {
                { std::lock_guard lock(mutex_); }
                ready_.notify_all();
            });
        }
        std::unique_lock lock(mutex_);
        const auto cancelled = [&] { return observeCancellation && token.isCancelled(); };
        ready_.wait(lock, [&] { return !buffer_.empty() || finished_ || cancelled(); });
        if (cancelled()) {
            buffer_.clear();
            lock.unlock();
            terminate(std::make_exception_ptr(CancellationError()));
            throw CancellationError();
        }
        if (buffer_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return std::nullopt;
        }
        T value = std::move(buffer_.front());
        buffer_.pop_front();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> buffer_;
    std::optional<std::size_t> capacity_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::function<void()> onTermination_;
};

/// A blocking, finishable stream of values (the stand-in for an async
/// stream). Unbounded unless a capacity is given; with a capacity, the
/// oldest buffered value is dropped when full ("buffering newest").
/// The termination handler runs once, when the channel is finished or
/// cancelled by the consumer.
template <typename T>
class Channel {
public:
    explicit Channel(std::optional<std::size_t> capacity = std::nullopt) : stream_(capacity) {}

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /// Appends a value; returns false (and drops it) when already finished.
    bool yield(T value) { return stream_.yield(std::move(value)) != ChannelYieldResult::terminated; }

    /// Ends the stream: consumers drain what is buffered, then get nullopt.
    void finish() { stream_.finish(); }

    /// Blocks for the next value; nullopt once finished and drained.
    std::optional<T> next() { return stream_.take(false); }

    /// The next value if one is buffered, without blocking.
    std::optional<T> tryNext() { return stream_.tryNext(); }

    bool isFinished() const { return stream_.isFinished(); }

    /// Sets the handler run once when the stream terminates (at once when
    /// it already has).
    void setOnTermination(std::function<void()> handler) { stream_.setOnTermination(std::move(handler)); }

private:
    ThrowingChannel<T> stream_;
};

}  // namespace platform
