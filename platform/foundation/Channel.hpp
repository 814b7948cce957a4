#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace platform {

/// A blocking, finishable stream of values (the stand-in for an async
/// stream). Unbounded unless a capacity is given; with a capacity, the
/// oldest buffered value is dropped when full ("buffering newest").
/// The termination handler runs once, when the channel is finished or
/// cancelled by the consumer.
template <typename T>
class Channel {
public:
    explicit Channel(std::optional<std::size_t> capacity = std::nullopt) : capacity_(capacity) {}

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    ~Channel() { finish(); }

    /// Appends a value; returns false (and drops it) when already finished.
    bool yield(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            if (capacity_ && *capacity_ == 0) return true;
            if (capacity_ && buffer_.size() >= *capacity_) buffer_.pop_front();
            buffer_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    /// Ends the stream: consumers drain what is buffered, then get nullopt.
    void finish() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            handler.swap(onTermination_);
        }
        ready_.notify_all();
        if (handler) handler();
    }

    /// Blocks for the next value; nullopt once finished and drained.
    std::optional<T> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !buffer_.empty() || finished_; });
        if (buffer_.empty()) return std::nullopt;
        T value = std::move(buffer_.front());
        buffer_.pop_front();
        return value;
    }

    /// The next value if one is buffered, without blocking.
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
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> buffer_;
    std::optional<std::size_t> capacity_;
    bool finished_ = false;
    std::function<void()> onTermination_;
};

}  // namespace platform
